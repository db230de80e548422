"""GOST 28147-89 (block encryption and decryption, byte-wise 64-bit cipher feedback) and GOST R 34.11-94 in plain
Python.

Written from the algorithms' descriptions, independently of the agent's C++ code, so that tests and the fake central
server can check what the agent writes and sends. Both use the substitution table of the GOST R 34.11-94 test
parameter set; the hash adds its checksum with the agent's carry rule (see _add_to_sum). Standard library only.
"""

import struct

# Row k1 substitutes the least significant four bits of a word, k8 the most significant.
SBOX = (
    (4, 10, 9, 2, 13, 8, 0, 14, 6, 11, 1, 12, 7, 15, 5, 3),
    (14, 11, 4, 12, 6, 13, 15, 10, 2, 3, 8, 1, 0, 7, 5, 9),
    (5, 8, 1, 13, 10, 3, 4, 2, 14, 15, 12, 7, 6, 0, 9, 11),
    (7, 13, 10, 1, 0, 8, 9, 15, 14, 4, 6, 12, 11, 2, 5, 3),
    (6, 12, 7, 1, 5, 15, 13, 8, 4, 10, 9, 14, 0, 3, 11, 2),
    (4, 11, 10, 0, 7, 2, 1, 13, 3, 6, 8, 5, 9, 12, 15, 14),
    (13, 11, 4, 1, 3, 15, 5, 9, 0, 10, 14, 7, 6, 8, 2, 12),
    (1, 15, 13, 0, 5, 7, 10, 4, 9, 2, 3, 14, 6, 11, 8, 12),
)

MASK32 = 0xFFFFFFFF


def _byte_tables():
    """Four 256-entry tables: byte b of a word through rows 2b+1 and 2b+2, placed and rotated left by 11."""
    tables = []
    for b in range(4):
        low, high = SBOX[2 * b], SBOX[2 * b + 1]
        table = []
        for x in range(256):
            v = ((high[x >> 4] << 4) | low[x & 15]) << (8 * b)
            table.append(((v << 11) | (v >> 21)) & MASK32)
        tables.append(table)
    return tables


_T0, _T1, _T2, _T3 = _byte_tables()


def _f(x):
    return _T0[x & 0xFF] ^ _T1[(x >> 8) & 0xFF] ^ _T2[(x >> 16) & 0xFF] ^ _T3[x >> 24]


def encrypt_block(key, n1, n2):
    """Basic GOST 28147-89 encryption of the block (n1, n2) with eight key words; returns the two output words."""
    order = list(key) * 3 + list(reversed(key))
    for i, k in enumerate(order):
        if i % 2 == 0:
            n2 ^= _f((n1 + k) & MASK32)
        else:
            n1 ^= _f((n2 + k) & MASK32)
    return n2, n1


def decrypt_block(key, n1, n2):
    """The inverse of encrypt_block: the key words once forwards, then backwards three times."""
    order = list(key) + list(reversed(key)) * 3
    for i, k in enumerate(order):
        if i % 2 == 0:
            n2 ^= _f((n1 + k) & MASK32)
        else:
            n1 ^= _f((n2 + k) & MASK32)
    return n2, n1


class Cfb:
    """Byte-wise cipher feedback over a 64-bit gamma; the gamma and the byte position carry over between calls."""

    def __init__(self, key_words, iv=b"\0" * 8):
        self.key = tuple(key_words)
        self.gamma = bytearray(iv)
        self.position = 0

    def _next_gamma(self):
        n1, n2 = struct.unpack("<II", bytes(self.gamma))
        self.gamma = bytearray(struct.pack("<II", *encrypt_block(self.key, n1, n2)))

    def _run(self, data, encrypting):
        out = bytearray(len(data))
        for j, byte in enumerate(data):
            if self.position == 0:
                self._next_gamma()
            c = byte ^ self.gamma[self.position]
            out[j] = c
            self.gamma[self.position] = c if encrypting else byte
            self.position = (self.position + 1) & 7
        return bytes(out)

    def encrypt(self, data):
        return self._run(data, True)

    def decrypt(self, data):
        return self._run(data, False)


# ---- GOST R 34.11-94 ----

_C3 = bytes.fromhex("ff00ffff000000ffff0000ff00ffff0000ff00ff00ff00ffff00ff00ff00ff00")  # big-endian


def _to_int(words):
    return sum(w << (32 * i) for i, w in enumerate(words))


def _to_words(value):
    return [(value >> (32 * i)) & MASK32 for i in range(8)]


def _a(y):
    """A(y4|y3|y2|y1) = (y1 xor y2)|y4|y3|y2, 64-bit quarters, y1 the least significant."""
    y1 = y & ((1 << 64) - 1)
    y2 = (y >> 64) & ((1 << 64) - 1)
    return (y >> 64) | ((y1 ^ y2) << 192)


def _p(y):
    """Byte 4k+i (0-based, i<4, k<8) of P(y) is byte 8i+k of y."""
    src = y.to_bytes(32, "little")
    out = bytearray(32)
    for i in range(4):
        for k in range(8):
            out[4 * k + i] = src[8 * i + k]
    return int.from_bytes(out, "little")


def _psi(y):
    """Shift right by one 16-bit piece; the new top piece is y1^y2^y3^y4^y13^y16 (pieces numbered from 1)."""
    p = [(y >> (16 * i)) & 0xFFFF for i in range(16)]
    top = p[0] ^ p[1] ^ p[2] ^ p[3] ^ p[12] ^ p[15]
    return (y >> 16) | (top << 240)


def _step(h, m):
    c3 = int.from_bytes(_C3, "big")
    u, v = h, m
    keys = []
    for j in range(4):
        if j > 0:
            u = _a(u)
            if j == 2:
                u ^= c3
            v = _a(_a(v))
        keys.append(_to_words(_p(u ^ v)))
    s = 0
    for i in range(4):
        part = (h >> (64 * i)) & ((1 << 64) - 1)
        e1, e2 = encrypt_block(keys[i], part & MASK32, part >> 32)
        s |= (e1 | (e2 << 32)) << (64 * i)
    for _ in range(12):
        s = _psi(s)
    s = _psi(m ^ s)
    s = h ^ s
    for _ in range(61):
        s = _psi(s)
    return s


def _add_to_sum(total, block):
    """The agent's checksum: 32-bit word additions whose carry out is taken as (sum < block word), so an addition
    that wraps round to exactly the block word passes no carry on where a true 256-bit sum would."""
    t, m = _to_words(total), _to_words(block)
    carry = 0
    out = []
    for i in range(8):
        s = (m[i] + t[i] + carry) & MASK32
        out.append(s)
        carry = 1 if m[i] > s else 0
    return _to_int(out)


def gost_hash(data):
    """GOST R 34.11-94 with the zero starting value: 32 bytes, word 0 first, each word least significant byte
    first."""
    h = 0
    total = 0
    length = 0
    for start in range(0, len(data), 32):
        chunk = data[start:start + 32]
        block = int.from_bytes(chunk.ljust(32, b"\0"), "little")
        total = _add_to_sum(total, block)
        h = _step(h, block)
        length += 8 * len(chunk)
    h = _step(h, length)
    h = _step(h, total)
    return h.to_bytes(32, "little")


def key_words(key_text):
    """The cipher key of a key text: the eight words of its hash."""
    return struct.unpack("<8I", gost_hash(key_text))


def cfb_encrypt(key_text, data):
    return Cfb(key_words(key_text)).encrypt(data) if data else b""


def cfb_decrypt(key_text, data):
    return Cfb(key_words(key_text)).decrypt(data) if data else b""
