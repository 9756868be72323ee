#!/usr/bin/python3
"""A second reader of what a sent link stores, for the tests: opens the sealed file list and the sealed
stream with the key from the link, checks every file's size and SHA-256, and writes the files out.

  stored_reader.py LINK MANIFEST STREAM OUT [PASSWORD_FILE]

LINK is the printed link "{server}/d/{id}#{key}"; MANIFEST the sealed file list as base64url text; STREAM a
file holding the sealed stream; OUT the folder the files are written to, by their names in the list. With
PASSWORD_FILE, its first line is the link's password. Prints the file list's JSON text.

Keys: derive(key, label, id) = HKDF-SHA-512, no salt, info "velmorix/v1/" + label + 0x00 + id, 32 bytes.
Without a password content = derive(secret, "content"), meta = derive(secret, "meta"); with one, Argon2id
(64 MiB, 3 passes, 1 lane, 32 bytes, salt = first 16 bytes of derive(secret, "password-salt")) gives a, and
k = secret || a keys "content+password" and "meta+password". The file list is AES-256-GCM under meta
(nonce first, tag last) with associated data "velmorix/v1/manifest" 0x00 id, around u32 big-endian length,
the JSON text and zero padding. The stream is 1 MiB blocks sealed under content with the nonce
00 00 00 || index (u64 big-endian) || 01 for the last block, else 00, no associated data.
"""
import base64
import hashlib
import hmac
import json
import os
import struct
import sys
import unicodedata

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

BLOCK = 1 << 20
TAG = 16


def fail(why):
    sys.stderr.write("stored_reader: " + why + "\n")
    sys.exit(1)


def unb64(text):
    if "=" in text:
        fail("padding in base64url")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def derive(key, label, ident):
    prk = hmac.new(b"\0" * 64, key, hashlib.sha512).digest()
    info = b"velmorix/v1/" + label.encode() + b"\0" + ident
    return hmac.new(prk, info + b"\x01", hashlib.sha512).digest()[:32]


def link_keys(ident, secret, password):
    if password is None:
        return derive(secret, "content", ident), derive(secret, "meta", ident)
    from argon2.low_level import Type, hash_secret_raw
    salt = derive(secret, "password-salt", ident)[:16]
    a = hash_secret_raw(password, salt, time_cost=3, memory_cost=65536, parallelism=1, hash_len=32,
                        type=Type.ID, version=19)
    k = secret + a
    return derive(k, "content+password", ident), derive(k, "meta+password", ident)


def parse_link(link):
    place, _, key_text = link.partition("#")
    ident_text = place.rsplit("/d/", 1)[1]
    ident = unb64(ident_text)
    key = unb64(key_text)
    if len(ident) != 16 or len(key) != 33 or key[0] != 1:
        fail("not a link")
    return ident, key[1:]


def open_manifest(meta, ident, sealed):
    aad = b"velmorix/v1/manifest\0" + ident
    padded = AESGCM(meta).decrypt(sealed[:12], sealed[12:], aad)
    if len(padded) % 256:
        fail("padding not a multiple of 256")
    (length,) = struct.unpack(">I", padded[:4])
    if any(padded[4 + length:]):
        fail("padding not zero")
    return padded[4:4 + length].decode()


def open_stream(content, sealed):
    blocks = max(1, -(-len(sealed) // (BLOCK + TAG)))
    aead = AESGCM(content)
    plain = bytearray()
    for index in range(blocks):
        piece = sealed[index * (BLOCK + TAG):(index + 1) * (BLOCK + TAG)]
        nonce = b"\0\0\0" + struct.pack(">Q", index) + (b"\x01" if index == blocks - 1 else b"\x00")
        plain += aead.decrypt(nonce, piece, None)
    return bytes(plain)


def main():
    if len(sys.argv) not in (5, 6):
        fail("usage: stored_reader.py LINK MANIFEST STREAM OUT [PASSWORD_FILE]")
    link, manifest_text, stream_path, out = sys.argv[1:5]
    password = None
    if len(sys.argv) == 6:
        with open(sys.argv[5], "rb") as f:
            line = f.read().split(b"\n", 1)[0]
        if line.endswith(b"\r"):
            line = line[:-1]
        password = unicodedata.normalize("NFC", line.decode()).encode()
    ident, secret = parse_link(link)
    content, meta = link_keys(ident, secret, password)
    text = open_manifest(meta, ident, unb64(manifest_text))
    listing = json.loads(text)
    with open(stream_path, "rb") as f:
        plain = open_stream(content, f.read())
    offset = 0
    for entry in listing["files"]:
        data = plain[offset:offset + entry["size"]]
        offset += entry["size"]
        if len(data) != entry["size"]:
            fail("the stream is shorter than the list")
        if b64(hashlib.sha256(data).digest()) != entry["sha256"]:
            fail("fingerprint of " + entry["name"] + " differs")
        path = os.path.join(out, *entry["name"].split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    if offset != len(plain):
        fail("the stream is longer than the list")
    sys.stdout.write(text)


main()
