#!/usr/bin/env python3
"""Prints the C4 id of each file given: the SHA-512 digest of its bytes as a
base-58 number (alphabet without 0, O, I and l), left-padded with '1' to 88
digits, after the prefix "c4"."""
import hashlib
import sys

ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def c4_id(data: bytes) -> str:
    n = int.from_bytes(hashlib.sha512(data).digest(), "big")
    digits = ""
    while n:
        n, r = divmod(n, 58)
        digits = ALPHABET[r] + digits
    return "c4" + digits.rjust(88, "1")


for path in sys.argv[1:]:
    with open(path, "rb") as f:
        print(c4_id(f.read()))
