#!/usr/bin/python3
"""Fills My files of a test account on the local test service: folders, and stored files whose sealed
streams, sealed file lists and sealed records it writes itself.

Written from the formats alone, with another library (python3-cryptography), so that the client's reading of
My files is checked against a second writer. It talks to the service as a client does: /api/v1/account (the
vault key is unwrapped with the API key), /api/v1/folders, /api/v1/files, the parts, storage and complete of
each stored file, and /api/v1/files/entries for the record with its file-set digest.

    store_writer.py --server URL --account ACCOUNT_JSON [--ca FILE] [--folder PATH]... [--file PATH LOCAL]...

ACCOUNT_JSON is what velmorix_provision printed for the key. --folder makes a folder of My files and every
folder on the way; --file stores the local file LOCAL at the My-files path PATH (folders on the way made
first), named by the path's last piece. Paths are names joined by '/', from the top.

Prints one JSON object: folders [{id, path}] and files [{id, path, name, folder, size, modified, type, sha256,
key, set}], in the order made, and listings: for the top ("") and each folder made, the array that
`files ls --json` of that folder prints.
"""

import argparse
import base64
import hashlib
import hmac
import json
import os
import ssl
import struct
import sys
import urllib.error
import urllib.request

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

BLOCK = 1048576
MOST_PARTS_ASKED = 32
TYPES = {".txt": "text/plain", ".pdf": "application/pdf", ".jpg": "image/jpeg", ".png": "image/png"}


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def derive(key, label, ident):
    """HKDF-SHA-512 without salt, info "velmorix/v1/" + label + 0x00 + id, 32 bytes."""
    prk = hmac.new(b"\0" * 64, key, hashlib.sha512).digest()
    info = b"velmorix/v1/" + label.encode("ascii") + b"\0" + ident
    return hmac.new(prk, info + b"\x01", hashlib.sha512).digest()[:32]


def json_text(text):
    return json.dumps(text, ensure_ascii=False)  # escapes '"', '\' and control characters only


def pad(data):
    framed = struct.pack(">I", len(data)) + data
    return framed + b"\0" * (-len(framed) % 256)


def seal(key, aad, text):
    nonce = os.urandom(12)
    return nonce + AESGCM(key).encrypt(nonce, pad(text.encode("utf-8")), aad)


def seal_stream(key, plain):
    """1 MiB blocks, each sealed with no associated data under 00 00 00 || index (u64 BE) || last flag."""
    count = max(1, -(-len(plain) // BLOCK))
    cipher = AESGCM(key)
    nonce = lambda i: b"\0\0\0" + struct.pack(">Q", i) + (b"\x01" if i == count - 1 else b"\x00")
    return b"".join(cipher.encrypt(nonce(i), plain[i * BLOCK:(i + 1) * BLOCK], None) for i in range(count))


class Service:
    def __init__(self, server, bearer, ca):
        self.server, self.bearer = server.rstrip("/"), bearer
        self.context = ssl.create_default_context(cafile=ca) if ca else None

    def exchange(self, method, url, body, headers):
        request = urllib.request.Request(url, data=body, method=method, headers=headers)
        try:
            with urllib.request.urlopen(request, context=self.context) as answer:
                return answer.read()
        except urllib.error.HTTPError as refusal:
            why = refusal.read().decode("utf-8", "replace")
            sys.exit("store_writer: %s %s: %d %s" % (method, url, refusal.code, why))

    def post(self, path, value):
        body = json.dumps(value, separators=(",", ":")).encode("utf-8")
        headers = {"content-type": "application/json", "authorization": self.bearer}
        return json.loads(self.exchange("POST", self.server + path, body, headers))


class Store:
    def __init__(self, service, account):
        self.service = service
        reply = service.post("/api/v1/account", {})
        raw = unb64url(account["api_key"][4:])
        key_id, secret = raw[:16], raw[16:48]
        self.account = unb64url(reply["account"])
        self.vault = reply["vault"]
        wrapped = unb64url(reply["wrapped_vault"])
        vault_key = AESGCM(derive(secret, "api-key-wrap", key_id)).decrypt(
            wrapped[:12], wrapped[12:], b"velmorix/v1/vault-key\0\x04" + self.account)
        self.item_key = derive(vault_key, "vault-item", self.account)
        self.item_id_key = derive(vault_key, "vault-item-id", self.account)
        self.folders = {"": ""}  # path -> folder id text; the top is the empty id
        self.made_folders, self.made_files = [], []

    def seal_record(self, bound, text):
        return b64url(seal(self.item_key, b"velmorix/v1/vault-item\0" + self.account + bound, text))

    def name_tag(self, ident):
        return derive(self.item_id_key, "vault-item-name", ident)[:16]

    def plan_folders(self, path):
        """Folder records for every folder on the way to `path` not made yet, parents first."""
        records, done = [], []
        for name in [piece for piece in path.split("/") if piece]:
            parent = "/".join(done)
            done.append(name)
            here = "/".join(done)
            if here not in self.folders:
                ident = os.urandom(16)
                self.folders[here] = b64url(ident)
                text = '{"v":1,"kind":"folder","name":%s,"parent":%s}' % (json_text(name),
                                                                          json_text(self.folders[parent]))
                records.append({"id": b64url(ident), "sealed": self.seal_record(ident, text)})
                self.made_folders.append({"id": b64url(ident), "path": here})
        return records

    def make_folders(self, paths):
        records = [record for path in paths for record in self.plan_folders(path)]
        for start in range(0, len(records), 100):
            self.service.post("/api/v1/folders", {"folders": records[start:start + 100], "vault": self.vault})

    def put_file(self, path, local):
        folder_path, _, name = path.strip("/").rpartition("/")
        with open(local, "rb") as f:
            data = f.read()
        modified = os.stat(local).st_mtime_ns // 1000000
        ident, secret, owner = os.urandom(16), os.urandom(32), b64url(os.urandom(32))
        auth, content, meta = (derive(secret, label, ident) for label in ("auth", "content", "meta"))
        stream = seal_stream(content, data)
        sha = hashlib.sha256(data).digest()
        kind = TYPES.get(os.path.splitext(name)[1].lower(), "")
        record = '{"v":1,"kind":"file","key":%s,"name":%s,"folder":%s,"type":%s,"modified":%d,"size":%d' % (
            json_text(b64url(b"\x01" + secret)), json_text(name), json_text(self.folders[folder_path]),
            json_text(kind), modified, len(data))
        made = self.service.post("/api/v1/files", {
            "auth": b64url(auth), "entry": self.seal_record(self.name_tag(ident), record + "}"), "id": b64url(ident),
            "owner": owner, "sealed_size": len(stream)})
        part_size = 8388736 if len(stream) < 53687910401 else 16777472
        part_count = max(1, -(-len(stream) // part_size))
        if (made["part_size"], made["part_count"]) != (part_size, part_count):
            sys.exit("store_writer: the service laid %s out as %s" % (path, made))
        numbers = list(range(1, part_count + 1))
        for start in range(0, part_count, MOST_PARTS_ASKED):
            asked = numbers[start:start + MOST_PARTS_ASKED]
            answer = self.service.post("/api/v1/transfers/%s/parts" % b64url(ident), {"owner": owner, "parts": asked})
            for address in answer["urls"]:
                n = address["part"]
                self.service.exchange("PUT", address["url"], stream[(n - 1) * part_size:n * part_size], {})
        listed = '{"v":1,"files":[{"name":%s,"size":%d%s,"sha256":%s,"modified":%d}]}' % (
            json_text(name), len(data), ',"type":' + json_text(kind) if kind else "", json_text(b64url(sha)), modified)
        manifest = seal(meta, b"velmorix/v1/manifest\0" + ident, listed)
        self.service.post("/api/v1/transfers/%s/complete" % b64url(ident),
                          {"manifest": b64url(manifest), "owner": owner})
        digest = b64url(hashlib.sha256(b"velmorix/files/1\0" + struct.pack(">Q", len(data)) + sha).digest())
        entry = self.seal_record(self.name_tag(ident), record + ',"set":%s}' % json_text(digest))
        self.service.post("/api/v1/files/entries",
                          {"entries": [{"id": b64url(ident), "sealed": entry}], "vault": self.vault})
        self.made_files.append({"id": b64url(ident), "path": path.strip("/"), "name": name,
                                "folder": self.folders[folder_path], "size": len(data), "modified": modified,
                                "type": kind, "sha256": b64url(sha), "key": b64url(b"\x01" + secret), "set": digest})

    def listings(self):
        """What `files ls --json` of each folder prints: folders first, then files, each by lower-cased name."""
        order = lambda name: name.lower().encode("utf-8")
        out = {}
        for path, ident in self.folders.items():
            folders = sorted((f["path"].rpartition("/")[2] for f in self.made_folders
                              if f["path"].rpartition("/")[0] == path), key=order)
            files = sorted((f for f in self.made_files if f["folder"] == ident), key=lambda f: order(f["name"]))
            out[path] = [{"kind": "folder", "name": name} for name in folders] + [
                {"blocked": False, "kind": "file", "modified": f["modified"], "name": f["name"], "ready": True,
                 "size": f["size"]} for f in files]
        return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--account", required=True, help="the JSON that velmorix_provision printed")
    parser.add_argument("--ca", help="the CA file of an https service")
    parser.add_argument("--folder", action="append", default=[])
    parser.add_argument("--file", nargs=2, action="append", default=[], metavar=("PATH", "LOCAL"))
    args = parser.parse_args()
    with open(args.account, encoding="utf-8") as f:
        account = json.load(f)
    store = Store(Service(args.server, account["bearer"], args.ca), account)
    store.make_folders(args.folder + [path.strip("/").rpartition("/")[0] for path, _ in args.file])
    for path, local in args.file:
        store.put_file(path, local)
    json.dump({"folders": store.made_folders, "files": store.made_files, "listings": store.listings()}, sys.stdout)


if __name__ == "__main__":
    main()
