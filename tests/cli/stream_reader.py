#!/usr/bin/python3
"""A second reader of the sealed stream and the file-set digest, for the tests.

  stream_reader.py open KEY_HEX SEALED OUT   opens a whole sealed stream into OUT; prints the block count
  stream_reader.py digest FILE...            prints the file-set digest of the files' sizes and contents

The stream: 1 MiB plaintext blocks, each sealed with AES-256-GCM under the content key, no associated data,
nonce 00 00 00 || index (u64 big-endian) || 01 for the last block, 00 otherwise; ciphertext then 16-byte tag,
blocks back to back.
"""
import base64
import hashlib
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

BLOCK = 1 << 20
TAG = 16
SEALED_BLOCK = BLOCK + TAG
MAX_BLOCKS = 102400


def fail(why):
    sys.stderr.write("stream_reader: " + why + "\n")
    sys.exit(1)


def open_stream(key, sealed):
    if len(sealed) < TAG:
        fail("shorter than one tag")
    blocks, rest = divmod(len(sealed), SEALED_BLOCK)
    if rest:
        if rest < TAG:
            fail("a last block shorter than its tag")
        blocks += 1
    if blocks > MAX_BLOCKS:
        fail("too many blocks")
    aead = AESGCM(key)
    plain = bytearray()
    for index in range(blocks):
        piece = sealed[index * SEALED_BLOCK:(index + 1) * SEALED_BLOCK]
        last = index == blocks - 1
        if len(piece) == TAG and index != 0:
            fail("an empty block after the first")
        nonce = b"\0\0\0" + struct.pack(">Q", index) + (b"\x01" if last else b"\x00")
        plain += aead.decrypt(nonce, piece, None)
    return blocks, bytes(plain)


def file_set_digest(paths):
    records = []
    for path in paths:
        with open(path, "rb") as f:
            data = f.read()
        fingerprint = hashlib.sha256(data).digest()
        text = base64.urlsafe_b64encode(fingerprint).rstrip(b"=")
        records.append((text, len(data), fingerprint))
    records.sort()
    h = hashlib.sha256(b"velmorix/files/1\0")
    for _, size, fingerprint in records:
        h.update(struct.pack(">Q", size) + fingerprint)
    return base64.urlsafe_b64encode(h.digest()).rstrip(b"=").decode()


def main(argv):
    if len(argv) == 5 and argv[1] == "open":
        with open(argv[3], "rb") as f:
            sealed = f.read()
        blocks, plain = open_stream(bytes.fromhex(argv[2]), sealed)
        with open(argv[4], "wb") as f:
            f.write(plain)
        print(blocks)
    elif len(argv) >= 2 and argv[1] == "digest":
        print(file_set_digest(argv[2:]))
    else:
        fail("usage: open KEY_HEX SEALED OUT | digest FILE...")


if __name__ == "__main__":
    main(sys.argv)
