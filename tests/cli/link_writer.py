#!/usr/bin/python3
"""Makes what the service stores for a link: its sealed stream(s) and its sealed file list.

Written from the formats alone, with another library (python3-cryptography, python3-argon2), so that the
client's reading is checked against a second writer.

    link_writer.py [--password-file FILE] [--per-file] [--wrong-sha INDEX] [--flip OFFSET] [--swap I J]
                   [--truncate N] NAME PATH [NAME PATH ...]

Prints one JSON object: id, auth, password_proof (with a password), manifest (base64url of the sealed list),
streams (base64url of each sealed stream), key (the link key text), list (the file list's JSON text) and
content_keys (base64url of each stream's key). The stream changes (--flip, --swap, --truncate) act on the
first stream after sealing.
"""

import argparse
import base64
import hashlib
import hmac
import json
import os
import struct
import sys
import unicodedata

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

BLOCK = 1048576
TAG = 16


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def derive(key, label, ident):
    """HKDF-SHA-512 without salt, info "velmorix/v1/" + label + 0x00 + id, 32 bytes."""
    prk = hmac.new(b"\0" * 64, key, hashlib.sha512).digest()
    info = b"velmorix/v1/" + label.encode("ascii") + b"\0" + ident
    return hmac.new(prk, info + b"\x01", hashlib.sha512).digest()[:32]


def link_keys(ident, secret, password):
    keys = {"auth": derive(secret, "auth", ident)}
    if password is None:
        keys["content"] = derive(secret, "content", ident)
        keys["meta"] = derive(secret, "meta", ident)
        return keys
    salt = derive(secret, "password-salt", ident)[:16]
    stretched = hash_secret_raw(password, salt, time_cost=3, memory_cost=65536, parallelism=1, hash_len=32,
                                type=Type.ID, version=0x13)
    both = secret + stretched
    keys["content"] = derive(both, "content+password", ident)
    keys["meta"] = derive(both, "meta+password", ident)
    keys["password_proof"] = derive(both, "password-proof", ident)
    return keys


def json_text(text):
    out = ['"']
    short = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r"}
    for ch in text:
        if ch in short:
            out.append(short[ch])
        elif ord(ch) < 0x20:
            out.append("\\u%04x" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def list_json(entries, list_key):
    """The file list, compact, members in their declared order; absent members left out."""
    files = []
    for entry in entries:
        members = ['"name":' + json_text(entry["name"]), '"size":%d' % entry["size"]]
        if entry.get("type"):
            members.append('"type":' + json_text(entry["type"]))
        members.append('"sha256":' + json_text(entry["sha256"]))
        if entry.get("modified") is not None:
            members.append('"modified":%d' % entry["modified"])
        if entry.get("key") is not None:
            members.append('"key":' + json_text(entry["key"]))
        files.append("{" + ",".join(members) + "}")
    text = '{"v":1,"files":[' + ",".join(files) + "]"
    if list_key is not None:
        text += ',"key":' + json_text(list_key)
    return text + "}"


def pad(data):
    framed = struct.pack(">I", len(data)) + data
    return framed + b"\0" * (-len(framed) % 256)


def seal_list(keys, ident, text):
    nonce = os.urandom(12)
    aad = b"velmorix/v1/manifest\0" + ident
    return nonce + AESGCM(keys["meta"]).encrypt(nonce, pad(text.encode("utf-8")), aad)


def seal_stream(key, plain):
    """1 MiB blocks, each sealed with no associated data under 00 00 00 || index (u64 BE) || last flag."""
    count = max(1, -(-len(plain) // BLOCK))
    cipher = AESGCM(key)
    sealed = []
    for index in range(count):
        nonce = b"\0\0\0" + struct.pack(">Q", index) + (b"\x01" if index == count - 1 else b"\x00")
        sealed.append(cipher.encrypt(nonce, plain[index * BLOCK:(index + 1) * BLOCK], None))
    return b"".join(sealed)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--password-file")
    parser.add_argument("--per-file", action="store_true", help="one stream per file, each with its own key")
    parser.add_argument("--wrong-sha", type=int, action="append", default=[])
    parser.add_argument("--flip", type=int, action="append", default=[])
    parser.add_argument("--swap", type=int, nargs=2)
    parser.add_argument("--truncate", type=int, default=0)
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()
    if not args.files or len(args.files) % 2:
        parser.error("give NAME PATH pairs")
    pairs = list(zip(args.files[0::2], args.files[1::2]))

    password = None
    if args.password_file:
        with open(args.password_file, "rb") as f:
            first = f.read().decode("utf-8").split("\n", 1)[0]
        password = unicodedata.normalize("NFC", first.removesuffix("\r")).encode("utf-8")

    ident, secret = os.urandom(16), os.urandom(32)
    keys = link_keys(ident, secret, password)
    contents, entries = [], []
    for index, (name, path) in enumerate(pairs):
        with open(path, "rb") as f:
            data = f.read()
        digest = hashlib.sha256(data if index not in args.wrong_sha else data + b"!").digest()
        entry = {"name": name, "size": len(data), "type": "text/plain" if name.endswith(".txt") else "",
                 "sha256": b64url(digest), "modified": 1700000000000 + index}
        contents.append(data)
        entries.append(entry)

    if args.per_file:
        stream_keys = [os.urandom(32) for _ in pairs]
        for entry, key in zip(entries, stream_keys):
            entry["key"] = b64url(key)
        streams = [seal_stream(key, data) for key, data in zip(stream_keys, contents)]
    else:
        stream_keys = [keys["content"]]
        streams = [seal_stream(keys["content"], b"".join(contents))]

    first = bytearray(streams[0])
    for offset in args.flip:
        first[offset] ^= 1
    if args.swap:
        i, j = args.swap
        a, b = first[i * (BLOCK + TAG):(i + 1) * (BLOCK + TAG)], first[j * (BLOCK + TAG):(j + 1) * (BLOCK + TAG)]
        first[i * (BLOCK + TAG):(i + 1) * (BLOCK + TAG)] = b
        first[j * (BLOCK + TAG):(j + 1) * (BLOCK + TAG)] = a
    if args.truncate:
        del first[len(first) - args.truncate:]
    streams[0] = bytes(first)

    text = list_json(entries, None)
    out = {"id": b64url(ident), "auth": b64url(keys["auth"]), "manifest": b64url(seal_list(keys, ident, text)),
           "streams": [b64url(s) for s in streams], "key": b64url(b"\x01" + secret), "list": text,
           "content_keys": [b64url(k) for k in stream_keys]}
    if "password_proof" in keys:
        out["password_proof"] = b64url(keys["password_proof"])
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
