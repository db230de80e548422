#!/usr/bin/env python3
"""Checks gost.py against the published GOST R 34.11-94 examples for the test parameter set and against libgcrypt
(through ctypes) on random inputs; libgcrypt uses the same substitution table."""

import ctypes
import ctypes.util
import os
import random
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gost  # noqa: E402

GCRY_CIPHER_GOST28147 = 315
GCRY_CIPHER_MODE_ECB = 1
GCRY_CIPHER_MODE_CFB = 2
GCRY_MD_GOSTR3411_94 = 308


def load_gcrypt():
    lib = ctypes.CDLL(ctypes.util.find_library("gcrypt") or "libgcrypt.so.20")
    lib.gcry_check_version.restype = ctypes.c_char_p
    lib.gcry_check_version(None)
    return lib


GCRYPT = load_gcrypt()


def gcry_run(mode, key, iv, data, encrypting):
    handle = ctypes.c_void_p()
    assert GCRYPT.gcry_cipher_open(ctypes.byref(handle), GCRY_CIPHER_GOST28147, mode, 0) == 0
    try:
        assert GCRYPT.gcry_cipher_setkey(handle, key, len(key)) == 0
        if iv is not None:
            assert GCRYPT.gcry_cipher_setiv(handle, iv, len(iv)) == 0
        buffer = ctypes.create_string_buffer(bytes(data), len(data))
        call = GCRYPT.gcry_cipher_encrypt if encrypting else GCRYPT.gcry_cipher_decrypt
        assert call(handle, buffer, len(data), None, 0) == 0
        return buffer.raw
    finally:
        GCRYPT.gcry_cipher_close(handle)


def gcry_cfb(key, iv, data, encrypting):
    return gcry_run(GCRY_CIPHER_MODE_CFB, key, iv, data, encrypting)


def gcry_ecb(key, block, encrypting):
    return gcry_run(GCRY_CIPHER_MODE_ECB, key, None, block, encrypting)


def gcry_hash(data):
    out = ctypes.create_string_buffer(32)
    GCRYPT.gcry_md_hash_buffer(GCRY_MD_GOSTR3411_94, out, data, len(data))
    return out.raw


class HashTest(unittest.TestCase):
    def test_published_examples(self):
        cases = [
            (b"This is message, length=32 bytes",
             "b1c466d37519b82e8319819ff32595e047a28cb6f83eff1c6916a815a637fffa"),
            (b"Suppose the original message has length = 50 bytes",
             "471aba57a60a770d3a76130635c1fbea4ef14de51f78b4ae57dd893b62f55208"),
            (b"", "ce85b99cc46752fffee35cab9a7b0278abb4c2d2055cff685af4912c49490f8d"),
        ]
        for message, digest in cases:
            with self.subTest(message=message):
                self.assertEqual(gost.gost_hash(message).hex(), digest)

    def test_random_messages_match_libgcrypt(self):
        rng = random.Random(23)
        for length in [0, 1, 31, 32, 33, 63, 64, 65, 200] + [rng.randrange(600) for _ in range(40)]:
            message = bytes(rng.randrange(256) for _ in range(length))
            with self.subTest(length=length):
                self.assertEqual(gost.gost_hash(message).hex(), gcry_hash(message).hex())

    def test_checksum_carry_rule_is_the_only_difference_from_libgcrypt(self):
        # Sum word 0 wraps to 0 (carry 1), then word 1 wraps to exactly the message word: no carry under our rule.
        message = b"\xff" * 8 + b"\0" * 24 + struct.pack("<II", 1, 0x12345678) + b"\0" * 24
        self.assertNotEqual(gost.gost_hash(message), gcry_hash(message))
        ours = gost._add_to_sum
        try:
            gost._add_to_sum = lambda total, block: (total + block) & ((1 << 256) - 1)
            self.assertEqual(gost.gost_hash(message), gcry_hash(message))
        finally:
            gost._add_to_sum = ours


class BlockTest(unittest.TestCase):
    def test_both_directions_match_libgcrypt_and_invert_each_other(self):
        rng = random.Random(2814789)
        for _ in range(30):
            key = bytes(rng.randrange(256) for _ in range(32))
            plain = bytes(rng.randrange(256) for _ in range(8))
            words = struct.unpack("<8I", key)
            scrambled = struct.pack("<II", *gost.encrypt_block(words, *struct.unpack("<II", plain)))
            with self.subTest(key=key.hex(), block=plain.hex()):
                self.assertEqual(scrambled, gcry_ecb(key, plain, True))
                self.assertEqual(struct.pack("<II", *gost.decrypt_block(words, *struct.unpack("<II", scrambled))),
                                 plain)
                self.assertEqual(struct.pack("<II", *gost.decrypt_block(words, *struct.unpack("<II", plain))),
                                 gcry_ecb(key, plain, False))


class CfbTest(unittest.TestCase):
    def test_random_inputs_match_libgcrypt_cfb(self):
        rng = random.Random(28147)
        for length in [0, 1, 7, 8, 9, 16, 17] + [rng.randrange(300) for _ in range(40)]:
            key = bytes(rng.randrange(256) for _ in range(32))
            iv = bytes(rng.randrange(256) for _ in range(8))
            data = bytes(rng.randrange(256) for _ in range(length))
            words = struct.unpack("<8I", key)
            with self.subTest(length=length):
                scrambled = gost.Cfb(words, iv).encrypt(data)
                self.assertEqual(scrambled, gcry_cfb(key, iv, data, True))
                self.assertEqual(gost.Cfb(words, iv).decrypt(scrambled), data)
                self.assertEqual(gcry_cfb(key, iv, scrambled, False), data)

    def test_any_slicing_gives_the_same_bytes(self):
        rng = random.Random(5)
        words = [rng.getrandbits(32) for _ in range(8)]
        data = bytes(rng.randrange(256) for _ in range(100))
        whole = gost.Cfb(words).encrypt(data)
        sliced = gost.Cfb(words)
        pieces, at = [], 0
        while at < len(data):
            step = rng.randrange(1, 12)
            pieces.append(sliced.encrypt(data[at:at + step]))
            at += step
        self.assertEqual(b"".join(pieces), whole)

    def test_key_text_scrambling_starts_from_the_zero_gamma(self):
        key = b"c0ffe9a1"
        data = b"0123456789abcdef"
        words = gost.key_words(key)
        block = struct.pack("<II", *gost.encrypt_block(words, 0, 0))
        self.assertEqual(gost.cfb_encrypt(key, data)[:8], bytes(a ^ b for a, b in zip(data, block)))
        self.assertEqual(gost.cfb_encrypt(key, data), gcry_cfb(gost.gost_hash(key), b"\0" * 8, data, True))
        self.assertEqual(gost.cfb_decrypt(key, gost.cfb_encrypt(key, data)), data)
        self.assertEqual(gost.cfb_encrypt(key, b""), b"")


if __name__ == "__main__":
    unittest.main(verbosity=2)
