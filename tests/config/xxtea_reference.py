#!/usr/bin/env python3
"""Independent reference for the encrypted configuration form.

XXTEA here follows Wheeler and Needham's published "Corrected Block TEA"
(btea) routine line by line; Base64 is Python's own. Prints C++ initialisers
for tests/config/crypt_test.cpp: {key, plaintext hex, base64 of the ciphertext}.
"""
import base64
import struct

DELTA = 0x9E3779B9
M = 0xFFFFFFFF


def mx(s, y, z, p, e, k):
    return ((((z >> 5) ^ (y << 2) & M) + ((y >> 3) ^ (z << 4) & M)) & M) ^ (((s ^ y) + (k[(p & 3) ^ e] ^ z)) & M)


def btea_encode(v, k):
    n = len(v)
    rounds = 6 + 52 // n
    s = 0
    z = v[n - 1]
    for _ in range(rounds):
        s = (s + DELTA) & M
        e = (s >> 2) & 3
        for p in range(n - 1):
            y = v[p + 1]
            v[p] = (v[p] + mx(s, y, z, p, e, k)) & M
            z = v[p]
        p = n - 1
        y = v[0]
        v[n - 1] = (v[n - 1] + mx(s, y, z, p, e, k)) & M
        z = v[n - 1]
    return v


def encrypt(plain: bytes, key: bytes) -> bytes:
    padded = plain + b"\0" * (-len(plain) % 4)
    v = list(struct.unpack("<%dI" % (len(padded) // 4), padded)) + [len(plain)]
    k = list(struct.unpack("<4I", key))
    v = btea_encode(v, k)
    return struct.pack("<%dI" % len(v), *v)


CASES = [
    (b"forumsync-key-01", b"[site]\nhostname = \"bbs\"\n"),
    (b"0123456789abcdef", b"a"),
    (b"0123456789abcdef", b"abcd"),
    (b"0123456789abcdef", b"abcde"),
    (b"~!@#$%^&*()_+{}|", "[forum]\ntype = \"discuz\"\n# 论坛\n".encode()),
]

def raw_block(words, length, key: bytes) -> bytes:
    """Enciphers `words` followed by an arbitrary length word."""
    v = list(words) + [length]
    k = list(struct.unpack("<4I", key))
    v = btea_encode(v, k)
    return struct.pack("<%dI" % len(v), *v)


# Three words: two of text and a length word; lengths 5..8 are in range.
LENGTH_CASES = [3, 4, 5, 8, 9, 0xFFFFFFFF]

if __name__ == "__main__":
    for key, plain in CASES:
        print('{"%s", "%s", "%s"},' % (key.decode(), plain.hex(), base64.b64encode(encrypt(plain, key)).decode()))
    print()
    words = struct.unpack("<2I", b"abcdefgh")
    for m in LENGTH_CASES:
        print('{%du, "%s"},' % (m, base64.b64encode(raw_block(words, m, b"0123456789abcdef")).decode()))
