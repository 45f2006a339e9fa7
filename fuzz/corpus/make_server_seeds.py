#!/usr/bin/env python3
"""Writes the seed inputs of the repl_server and fast_link_record fuzz targets.

repl_server: client message sequences in the target's framing ({u8 type, u8 switches, u16 n,
n bytes}, see fuzz/repl_server_fuzz.cpp). fast_link_record: records as a replication server
writes them to its router (common/wire/repl_protocol.h), built here with struct. Run from
fuzz/corpus/.
"""
import os
import struct


def u16(v): return struct.pack('<H', v)
def u32(v): return struct.pack('<I', v)
def u64(v): return struct.pack('<Q', v)
def i64(v): return struct.pack('<q', v)


def msg(mtype, switches=0, data=b''):
    return bytes([mtype, switches]) + u16(len(data)) + data


NEWEST = 16  # Tq_Repl_Channel of the newest channel
SESSION = 2
FILTER = 8

OPEN10 = msg(0, 0)
OPEN12 = msg(0, 2 << 5)
OPEN13 = msg(0, 3 << 5)
SCHEME = msg(3, NEWEST | FILTER)
COMBINE = msg(7, NEWEST | SESSION, u32(1) + u32(0))  # session 1; the body: one i64 0
ACK = msg(10, NEWEST | SESSION, u32(1) + u32(0))
PING = msg(11, NEWEST | SESSION, u32(9))
CLOSE = msg(13, NEWEST)

server = {
    'open_versions': OPEN10 + OPEN12 + OPEN13,
    'snapshot10': OPEN10 + SCHEME + COMBINE + ACK + ACK,
    'snapshot12_flags2': OPEN12 + SCHEME + msg(7, NEWEST | SESSION | 4, i64(0)) + ACK,
    'start_online': OPEN10 + SCHEME + msg(6, NEWEST | SESSION, u32(5)),
    'wrong_states': OPEN10 + COMBINE + OPEN10 + SCHEME + SCHEME + OPEN10 + msg(5, NEWEST),
    'filter_index': OPEN10 + msg(3, NEWEST | FILTER, u32(7) + u32(0)),
    'other_sender': OPEN10 + msg(13, NEWEST | 1) + PING + CLOSE,
}


def lfield(fid, data): return u16(fid) + u32(len(data)) + data


def dest(addr, cid, session, counter):
    return lfield(1, addr + b'\0') + u16(4) + u64(cid) + u32(session) + u32(counter)


data_info = u32(0x10) + u32(30) + u32(0) + u32(0) + u32(1) + u32(0) + u32(0) + bytes([0])
rdi2 = u32(0) + i64(5)
body = i64(1) + i64(5) + i64(0) + u32(2) + b'a\0'
records = {
    'data_two_members': (u16(2) + u32(9) + lfield(3, body) + lfield(5, data_info) + lfield(6, rdi2)
                         + lfield(7, b'\0') + dest(b'N2.cli', 0x100000002, 1, 4)
                         + dest(b'N3.cli', 0x200000002, 7, 0) + u16(0)),
    'clear_deleted': (u16(2) + u32(14) + lfield(3, u32(1) + u32(0) + i64(3))
                      + dest(b'N2.cli', 0x100000002, 1, 0) + u16(0)),
    'close_redirect': (u16(2) + u32(13) + lfield(3, u32(40975)) + lfield(8, b'S_SNAPSHOT\0')
                       + lfield(1, b'N2.cli\0') + u16(4) + u64(0x100000002) + u32(0) + u32(0) + u16(0)),
    'reconnect_no_id': u16(2) + u32(15) + lfield(3, b'\x01') + lfield(1, b'N2.cli\0') + u16(0),
    'bad_data': u16(2) + u32(9) + dest(b'N2.cli', 0x100000002, 1, 5) + u16(0),
}

for folder, seeds in (('repl_server', server), ('fast_link_record', records)):
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), 'wb') as f:
            f.write(data)
