#!/usr/bin/env python3
"""Writes the seed inputs of the repl_llmsg, repl_data and repl_bodies fuzz targets.

The bytes are built here with struct from the replication wire format
(common/wire/repl_protocol.h), independently of the library; the compressed bodies are
literal-only LZO1X and snappy streams written below. Run from fuzz/corpus/.
"""
import os
import struct


def u16(v): return struct.pack('<H', v)
def u32(v): return struct.pack('<I', v)
def u64(v): return struct.pack('<Q', v)
def i64(v): return struct.pack('<q', v)


def lfield(fid, data): return u16(fid) + u32(len(data)) + data


def chan(cid, session, counter): return u16(4) + u64(cid) + u32(session) + u32(counter)


def llmsg(fields, to=b'N2.router', sender=b'N1.srv'):
    to = to + b'\0'
    return u32(len(to)) + to + sender + b'\0' + fields


CLOSE_FIELDS = (u16(2) + u32(13) + lfield(3, u32(40968)) + lfield(1, b'N2.cli\0')
                + chan(0x0000000100000002, 0, 0) + u16(0))
assert len(CLOSE_FIELDS) == 49

# Table 0 of the data target: a, i1, u2, i4, u8, f, t, d9.3, s5.2, c10, w4, b3, z8.
EVERY = (b'Q' + b'\xfe' + u16(0x1234) + u32(5) + u64(7) + struct.pack('<d', 1.5)
         + u16(2024) + bytes([3, 5, 7, 8, 9]) + u16(12)
         + u16(0x0903) + bytes([0, 1, 23, 45, 67])
         + u16(0x0502) + bytes([1, 23, 45])
         + u32(4) + b'abc\0' + u32(6) + 'hi'.encode('utf-16-le') + b'\0\0'
         + u32(3) + b'\x09\x08\x07' + u32(2) + b'\xaa\xbb')
# Table 1: id, rev, act, c8; the second row deleted (reduced under flag 0x20).
LIVE = i64(1) + i64(10) + i64(0) + u32(3) + b'ab\0'
DELETED = i64(2) + i64(11) + i64(2)


def data_info(flags, size, method, entries):
    out = u32(flags) + u32(size) + u32(method)
    for table, records, body_at, null_at, eot in entries:
        out += u32(table) + u32(records) + u32(body_at) + u32(null_at) + bytes([eot])
    return out


def data_input(info, rdi2, nulls, body):
    return u32(len(info)) + info + u32(len(rdi2)) + rdi2 + u32(len(nulls)) + nulls + body


def rdi(*pairs): return b''.join(u32(t) + i64(r) for t, r in pairs)


def lzo1x_literal(raw):
    """An LZO1X stream of literals only: a first literal run, then the end marker."""
    n = len(raw)
    assert 18 <= n
    # First byte > 17 is a literal run of (byte - 17) bytes for short runs; longer runs use the
    # 0 + extension form: 0x00, then 255-steps, then a byte, meaning 18 + sum.
    rest = n - 18
    head = b'\x00' + b'\x00' * (rest // 255) + bytes([rest % 255])
    return head + raw + b'\x11\x00\x00'


def snappy_literal(raw):
    """A raw snappy stream of one literal."""
    n = len(raw)
    varint = b''
    v = n
    while True:
        b = v & 0x7F
        v >>= 7
        varint += bytes([b | (0x80 if v else 0)])
        if not v:
            break
    if n <= 60:
        tag = bytes([(n - 1) << 2])
    elif n < 256:
        tag = bytes([60 << 2, n - 1])
    else:
        tag = bytes([61 << 2]) + u16(n - 1)
    return varint + tag + raw


two_tables = EVERY + LIVE + DELETED
info2 = data_info(0x20, len(two_tables), 0,
                  [(0, 1, 0, 0, 0), (1, 2, len(EVERY), 2, 1)])
big = (LIVE * 30)
FILES = {
    'repl_llmsg/close.bin': llmsg(CLOSE_FIELDS),
    'repl_llmsg/data.bin': llmsg(u16(2) + u32(9) + lfield(3, b'') + lfield(5, data_info(4, 0, 0, []))
                                 + lfield(6, rdi((0, 5))) + lfield(1, b'N2.cli\0') + chan(7, 1, 0) + u16(0)),
    'repl_llmsg/named_and_reader_only.bin': llmsg(u16(0xFFFF) + u32(3) + b'abc' + u32(1) + b'x'
                                                  + u16(9) + u32(12) + lfield(13, b'tok\0')
                                                  + lfield(8, b'N3.srv\0') + u16(2) + u32(13)),
    'repl_llmsg/twice_no_end.bin': llmsg(chan(1, 2, 3) + chan(1, 2, 4) + u16(2) + u32(12)),
    'repl_llmsg/bad_id.bin': llmsg(u16(2) + u32(9) + u16(14) + u32(0)),
    'repl_data/every_type.bin': data_input(data_info(0, len(EVERY), 0, [(0, 1, 0, 0, 0)]),
                                           rdi((0, 77)), b'\x08\x00', EVERY),
    'repl_data/two_tables_reduced.bin': data_input(info2, rdi((0, 1), (1, 11)), b'\x00\x00\x00\x00',
                                                   two_tables),
    'repl_data/lzo.bin': data_input(data_info(0, len(big), 1, [(1, 30, 0, 0, 1)]), rdi((1, 10)),
                                    b'\x00' * 30, lzo1x_literal(big)),
    'repl_data/snappy.bin': data_input(data_info(0, len(big), 2, [(1, 30, 0, 0, 1)]), rdi((1, 10)),
                                       b'', snappy_literal(big)),
    'repl_bodies/clear_deleted.bin': b'\x00' + u32(2) + u32(1) + i64(500) + u32(3) + i64(-1),
    'repl_bodies/revisions.bin': bytes([1 + 4 * 2]) + i64(5) + i64(1 << 32),
    'repl_bodies/filters.bin': b'\x02' + u32(2) + u32(2) + b'\xab\xcd' + u32(0) + u32(0),
    'repl_bodies/u4.bin': b'\x03' + u32(40968),
}

if __name__ == '__main__':
    for name, data in FILES.items():
        os.makedirs(os.path.dirname(name), exist_ok=True)
        with open(name, 'wb') as f:
            f.write(data)
