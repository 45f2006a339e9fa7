#!/usr/bin/env python3
"""Writes the seed inputs of the message_block and ll_header fuzz targets.

The bytes are built here with struct, independently of the library, so the unit tests also
compare the encoder's output with message_block/full.bin. Run from fuzz/corpus/.
"""
import struct

NULL = struct.pack('<I', 0xFFFFFFFF)


def s(text):
    if text is None:
        return NULL
    b = text.encode() + b'\0'
    return struct.pack('<I', len(b)) + b


def blob(data):
    return NULL if data is None else struct.pack('<I', len(data)) + data


def head(typ=0, send_id=0, reply_id=0):
    return struct.pack('<I', 5) + b'ZORK\0' + struct.pack('<IiQQ', 1, typ, send_id, reply_id)


END = NULL + NULL
EMPTY = head() + s(None) + s(None) + blob(None) + s(None) + END
assert len(EMPTY) == 57
FULL = (head(-3, 0x0102030405060708, 0xF0E0D0C0B0A09080) + s('NODE1.client') + s('NODE2.server')
        + blob(bytes([0, 1, 255, 127, 128])) + s('Tq_System')
        + s('Tq_LoginId') + blob(struct.pack('<I', 0xDEADBEEF)) + s('Null') + blob(None)
        + s('Empty') + blob(b'') + s('Text') + blob(b'hello\0') + END)

LL_SIGN = 0x29292D3B


def hdr(size, typ, flags=0, sign=LL_SIGN):
    return struct.pack('<IIIII', sign, 1, size, typ, flags)


RESULT = struct.pack('<IIQ', 1, 0, 12345)
FILES = {
    'message_block/empty.bin': EMPTY,
    'message_block/full.bin': FULL,
    'message_block/with_trailer.bin': FULL + b'\x01\x02\x03',
    'message_block/grnt.bin': head(0, 7, 0) + s('.app') + s('N.x') + blob(b'') + s('c')
    + s('Tq_GrntId') + blob(struct.pack('<Q', 99)) + s('Tq_Flags') + blob(struct.pack('<I', 1)) + END,
    'message_block/bad_version.bin': struct.pack('<I', 5) + b'ZORK\0' + struct.pack('<I', 2) + EMPTY[13:],
    'll_header/keepalive.bin': hdr(0, 0x1005),
    'll_header/oper_result.bin': hdr(len(RESULT), 0x5001) + RESULT,
    'll_header/router_status.bin': hdr(57, 0x5002) + EMPTY,
    'll_header/too_big.bin': hdr(0x1000001, 0x4004),
    'll_header/bad_sign.bin': hdr(4, 0x4004, 0, 0x29292D3A) + b'abcd',
    'll_header/direct_post.bin': hdr(57, 0x4004, 3) + EMPTY,
}

if __name__ == '__main__':
    for name, data in FILES.items():
        with open(name, 'wb') as f:
            f.write(data)
