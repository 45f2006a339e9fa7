#!/usr/bin/env python3
"""Writes the seed inputs of the resume_blob fuzz target.

Each blob is built here with struct from the documented layout (repl/client/resume_blob.h)
around the version-5 scheme block of the scheme_block corpus (one table), and closed with a
MurmurHash2 written below from its published definition. Run from fuzz/corpus/.
"""
import os
import struct

SEED = 0xE5C9CFAC


def murmur2(data, seed):
    m = 0x5BD1E995
    h = (seed ^ len(data)) & 0xFFFFFFFF
    n = len(data) // 4
    for i in range(n):
        k = struct.unpack_from('<I', data, 4 * i)[0]
        k = (k * m) & 0xFFFFFFFF
        k ^= k >> 24
        k = (k * m) & 0xFFFFFFFF
        h = (h * m) & 0xFFFFFFFF
        h ^= k
    tail = data[4 * n:]
    if len(tail) == 3:
        h ^= tail[2] << 16
    if len(tail) >= 2:
        h ^= tail[1] << 8
    if len(tail) >= 1:
        h ^= tail[0]
        h = (h * m) & 0xFFFFFFFF
    h ^= h >> 13
    h = (h * m) & 0xFFFFFFFF
    h ^= h >> 15
    return h


def u32(v): return struct.pack('<I', v)
def i64(v): return struct.pack('<q', v)


def blob(version, block, flags, revisions, token=None):
    body = u32(version) + u32(len(block)) + block + u32(flags)
    body += b''.join(i64(r) for r in revisions)
    if token is not None:
        t = token + b'\0'
        body += u32(len(t)) + t
    return body + u32(murmur2(body, SEED))


block = open(os.path.join('scheme_block', 'example_v5.bin'), 'rb').read()
seeds = {
    'v2.bin': blob(2, block, 1, [42], b'tok'),
    'v2_empty_token.bin': blob(2, block, 2, [0]),
    'v1.bin': blob(1, block, 0, [7]),
    'v3.bin': blob(3, block, 0, [7], b''),
}
bad = bytearray(seeds['v2.bin'])
bad[-1] ^= 0xFF
seeds['bad_check.bin'] = bytes(bad)
os.makedirs('resume_blob', exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join('resume_blob', name), 'wb') as f:
        f.write(data)
