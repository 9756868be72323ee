#!/usr/bin/python3
# Known answers for the core library, computed from the formats with other code than ours:
# hand-written HKDF over Python's hmac, pure-Python X25519, AES-GCM from python3-cryptography,
# Argon2id from python3-argon2, and a JSON writer of its own.
#
# Regenerate the checked-in data from the repository root with Debian's Python:
#   /usr/bin/python3 tests/core/known_answers.py > tests/core/known_answers.txt
#
# Each output line is "name value": bytes as lower-case hex, texts as they are (the rest of the line).
# Lines named "input.*" are the fixed inputs below, so the test reads them from the same file.

import base64
import hashlib
import hmac
import struct
import sys

from argon2.low_level import Type, hash_secret_raw
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

# ---- fixed inputs -------------------------------------------------------------------------------

LINK_ID = bytes(range(0x00, 0x10))
LINK_SECRET = bytes(range(0x20, 0x40))
OTHER_ID = LINK_ID[:15] + bytes([LINK_ID[15] ^ 1])  # the link id with its last bit flipped
OWNER_TOKEN = bytes(range(0x80, 0xA0))
PASSWORD = "tr0ub4dor & Äpfel".encode("utf-8")  # already NFC

DERIVE_KEY_32 = bytes(range(0x40, 0x60))
DERIVE_KEY_64 = bytes(range(0x40, 0x80))
DERIVE_KEY_96 = bytes(range(0x40, 0xA0))

API_KEY_ID = bytes.fromhex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf")
API_KEY_SECRET = bytes.fromhex("b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecf")
ACCOUNT_ID = bytes.fromhex("d0d1d2d3d4d5d6d7d8d9dadbdcdddedf")
VAULT_KEY = bytes.fromhex("e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff")
ITEM_ID = bytes.fromhex("1011121314151617f0f1f2f3f4f5f6f7")
ITEM_DATA = '{"kind":"file","name":"Bericht März.pdf","size":48213}'.encode("utf-8")

NONCE_VAULT_KEY = bytes.fromhex("010101010101010101010101")
NONCE_INBOX_KEY = bytes.fromhex("020202020202020202020202")
NONCE_ITEM = bytes.fromhex("030303030303030303030303")
NONCE_NOTE = bytes.fromhex("040404040404040404040404")
NONCE_MANIFEST = bytes.fromhex("05060708090a0b0c0d0e0f10")

# X25519 key pairs of RFC 7748 section 6.1: Alice's secret as the note's ephemeral secret,
# Bob's pair as the account's inbox.
EPHEMERAL_SECRET = bytes.fromhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")
EPHEMERAL_PUBLIC_RFC = bytes.fromhex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a")
INBOX_PRIVATE = bytes.fromhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb")
INBOX_PUBLIC_RFC = bytes.fromhex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f")
SHARED_RFC = bytes.fromhex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742")

NOTE = (
    '{"bytes":1048577,"count":3,"created":1766102400,"expires":16725225600,"id":"AAECAwQFBgcICQoLDA0ODw",'
    '"key":"ASAhIiMkJSYnKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4_","kind":"sent",'
    '"names":["Fotos/Strand \\"Süd\\".jpg","notes.txt","a\u2028b.dat"],'
    '"owner":"b3duZXItdG9rZW4","password":false,"set":"c2V0","v":1}'
).encode("utf-8")

# The file list: (name, size, type, sha256 of this content, modified); one content key for the list.
FILES = [
    ("Fotos/Strand \"Süd\".jpg", 1048577, "image/jpeg", b"beach", 1766102400123),
    ("notes.txt", 0, "", b"", None),
    ("a\u2028b.dat", 7, 'application/x-test; q="a\\b"', b"seven!!", 0),
]
MANIFEST_KEY = bytes(range(0x60, 0x80))

# ---- primitives ---------------------------------------------------------------------------------


def b64url(data):
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
    out = []
    for i in range(0, len(data), 3):
        chunk = data[i : i + 3]
        n = int.from_bytes(chunk + bytes(3 - len(chunk)), "big")
        chars = [alphabet[(n >> shift) & 63] for shift in (18, 12, 6, 0)]
        out.extend(chars[: len(chunk) + 1])
    return "".join(out)


def hkdf(hash_name, ikm, salt, info, length):
    # RFC 5869 step by step; an absent salt is HashLen zero bytes.
    size = hashlib.new(hash_name).digest_size
    prk = hmac.new(salt or bytes(size), ikm, hash_name).digest()
    okm, block = b"", b""
    for counter in range(1, -(-length // size) + 1):
        block = hmac.new(prk, block + info + bytes([counter]), hash_name).digest()
        okm += block
    return okm[:length]


def derive(key, label, id16):
    assert len(id16) == 16
    info = b"velmorix/v1/" + label.encode("ascii") + b"\x00" + id16
    return hkdf("sha512", key, None, info, 32)


P25519 = 2**255 - 19


def x25519(scalar, u_bytes):
    # RFC 7748 section 5, Montgomery ladder.
    k = bytearray(scalar)
    k[0] &= 248
    k[31] &= 127
    k[31] |= 64
    k = int.from_bytes(k, "little")
    u = int.from_bytes(u_bytes, "little") & ((1 << 255) - 1)
    x1, x2, z2, x3, z3, swap = u, 1, 0, u, 1, 0
    for t in reversed(range(255)):
        bit = (k >> t) & 1
        swap ^= bit
        if swap:
            x2, x3, z2, z3 = x3, x2, z3, z2
        swap = bit
        a, b = (x2 + z2) % P25519, (x2 - z2) % P25519
        aa, bb = a * a % P25519, b * b % P25519
        e = (aa - bb) % P25519
        c, d = (x3 + z3) % P25519, (x3 - z3) % P25519
        da, cb = d * a % P25519, c * b % P25519
        x3 = (da + cb) ** 2 % P25519
        z3 = x1 * (da - cb) ** 2 % P25519
        x2 = aa * bb % P25519
        z2 = e * (aa + 121665 * e) % P25519
    if swap:
        x2, z2 = x3, z3
    return (x2 * pow(z2, P25519 - 2, P25519) % P25519).to_bytes(32, "little")


def seal(key, nonce, ad, plaintext):
    return nonce + AESGCM(key).encrypt(nonce, plaintext, ad)


def open_sealed(key, ad, blob):
    return AESGCM(key).decrypt(blob[:12], blob[12:], ad)


def pad(data):
    total = len(data) + 4
    total += (-total) % 256
    return struct.pack(">I", len(data)) + data + bytes(total - len(data) - 4)


def unpad(padded):
    (length,) = struct.unpack(">I", padded[:4])
    assert length <= len(padded) - 4
    return padded[4 : 4 + length]


def ad(label, *fields):
    return b"velmorix/v1/" + label.encode("ascii") + b"\x00" + b"".join(fields)


def json_string(text):
    # Quotation mark and backslash escaped, controls as short escapes or \u00xx, the rest as UTF-8.
    short = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r"}
    out = []
    for ch in text:
        if ch in short:
            out.append(short[ch])
        elif ord(ch) < 0x20:
            out.append("\\u%04x" % ord(ch))
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def manifest_json(files, list_key):
    entries = []
    for name, size, media_type, content, modified in files:
        members = ['"name":' + json_string(name), '"size":%d' % size]
        if media_type:
            members.append('"type":' + json_string(media_type))
        members.append('"sha256":' + json_string(b64url(hashlib.sha256(content).digest())))
        if modified is not None:
            members.append('"modified":%d' % modified)
        entries.append("{" + ",".join(members) + "}")
    text = '{"v":1,"files":[' + ",".join(entries) + "]"
    if list_key is not None:
        text += ',"key":' + json_string(b64url(list_key))
    return (text + "}").encode("utf-8")


def argon2id(password, salt):
    return hash_secret_raw(
        secret=password, salt=salt, time_cost=3, memory_cost=65536, parallelism=1, hash_len=32, type=Type.ID,
        version=19,
    )


# ---- self-checks against published vectors ------------------------------------------------------


def self_check():
    for n in range(0, 40):
        data = bytes(range(200, 200 + n % 56)) + bytes(n)
        assert b64url(data) == base64.urlsafe_b64encode(data).decode().rstrip("="), "base64url"
    # RFC 5869 test case 1 (SHA-256): the same hkdf routine, another hash.
    okm = hkdf(
        "sha256", bytes([0x0B] * 22), bytes(range(0x0D)), bytes(range(0xF0, 0xFA)), 42,
    )
    assert okm.hex() == (
        "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"
    ), "HKDF test case 1"
    # The hand-written HKDF-SHA-512 agrees with python3-cryptography's.
    other = HKDF(algorithm=hashes.SHA512(), length=32, salt=None, info=b"velmorix/v1/x\x00" + LINK_ID).derive(
        LINK_SECRET
    )
    assert other == derive(LINK_SECRET, "x", LINK_ID), "HKDF-SHA-512 cross-check"
    # AES-256-GCM, test case 14 of the GCM submission (zero key, zero IV, one zero block).
    blob = AESGCM(bytes(32)).encrypt(bytes(12), bytes(16), b"")
    assert blob.hex() == "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919", "AES-GCM vector"
    # X25519, RFC 7748 section 6.1.
    assert x25519(EPHEMERAL_SECRET, (9).to_bytes(32, "little")) == EPHEMERAL_PUBLIC_RFC, "X25519 Alice"
    assert x25519(INBOX_PRIVATE, (9).to_bytes(32, "little")) == INBOX_PUBLIC_RFC, "X25519 Bob"
    assert x25519(EPHEMERAL_SECRET, INBOX_PUBLIC_RFC) == SHARED_RFC, "X25519 shared"
    # Argon2id v19, m=65536 KiB, t=2, p=1, "password" / "somesalt": the reference implementation's test vector.
    ref = hash_secret_raw(
        secret=b"password", salt=b"somesalt", time_cost=2, memory_cost=65536, parallelism=1, hash_len=32,
        type=Type.ID, version=19,
    )
    assert ref.hex() == "09316115d5cf24ed5a15a31a3ba326e5cf32edc24702987c02b6566f61913cf7", "Argon2id vector"


# ---- known answers ------------------------------------------------------------------------------


def main():
    self_check()
    lines = []

    def put(name, value):
        lines.append("%s %s" % (name, value.hex() if isinstance(value, (bytes, bytearray)) else value))

    put("input.link_id", LINK_ID)
    put("input.link_secret", LINK_SECRET)
    put("input.other_id", OTHER_ID)
    put("input.owner_token", OWNER_TOKEN)
    put("input.password", PASSWORD.decode("utf-8"))
    put("input.derive_key32", DERIVE_KEY_32)
    put("input.derive_key64", DERIVE_KEY_64)
    put("input.derive_key96", DERIVE_KEY_96)
    put("input.api_key_id", API_KEY_ID)
    put("input.api_key_secret", API_KEY_SECRET)
    put("input.account_id", ACCOUNT_ID)
    put("input.vault_key", VAULT_KEY)
    put("input.item_id", ITEM_ID)
    put("input.item_data", ITEM_DATA.decode("utf-8"))
    put("input.nonce_vault_key", NONCE_VAULT_KEY)
    put("input.nonce_inbox_key", NONCE_INBOX_KEY)
    put("input.nonce_item", NONCE_ITEM)
    put("input.nonce_note", NONCE_NOTE)
    put("input.nonce_manifest", NONCE_MANIFEST)
    put("input.ephemeral_secret", EPHEMERAL_SECRET)
    put("input.inbox_private_key", INBOX_PRIVATE)
    put("input.inbox_key", INBOX_PUBLIC_RFC)
    put("input.note", NOTE.decode("utf-8"))

    # derive, over keys of the three lengths the system uses; the id is the link id throughout.
    for key_name, key in (("key32", DERIVE_KEY_32), ("key64", DERIVE_KEY_64), ("key96", DERIVE_KEY_96)):
        for label in ("auth", "content", "content+password", "vault-item-name", "inbox-note"):
            put("derive.%s.%s" % (key_name, label), derive(key, label, LINK_ID))
    put("derive.key32.content.other_id", derive(DERIVE_KEY_32, "content", OTHER_ID))

    # link_keys without and with a password.
    put("link_keys.plain.auth", derive(LINK_SECRET, "auth", LINK_ID))
    put("link_keys.plain.content", derive(LINK_SECRET, "content", LINK_ID))
    put("link_keys.plain.meta", derive(LINK_SECRET, "meta", LINK_ID))
    salt = derive(LINK_SECRET, "password-salt", LINK_ID)[:16]
    stretched = argon2id(PASSWORD, salt)
    k = LINK_SECRET + stretched
    put("link_keys.password.salt", salt)
    put("link_keys.password.argon2id", stretched)
    put("link_keys.password.auth", derive(LINK_SECRET, "auth", LINK_ID))
    put("link_keys.password.content", derive(k, "content+password", LINK_ID))
    put("link_keys.password.meta", derive(k, "meta+password", LINK_ID))
    put("link_keys.password.password_proof", derive(k, "password-proof", LINK_ID))

    # Text forms.
    put("text.id", b64url(LINK_ID))
    put("text.link_key", b64url(b"\x01" + LINK_SECRET))
    put("text.owner_token", b64url(OWNER_TOKEN))
    check = hashlib.sha256(b"velmorix/v1/api-key\x00" + API_KEY_ID + API_KEY_SECRET).digest()[:4]
    put("text.api_key_check", check)
    put("text.api_key", "vlk_" + b64url(API_KEY_ID + API_KEY_SECRET + check))

    # API key: bearer proof and wrap key.
    put("api_key.bearer_proof", derive(API_KEY_SECRET, "api-key-auth", API_KEY_ID))
    wrap = derive(API_KEY_SECRET, "api-key-wrap", API_KEY_ID)
    put("api_key.wrap_key", wrap)

    # The account's sealed keys.
    wrapped = seal(wrap, NONCE_VAULT_KEY, ad("vault-key", b"\x04", ACCOUNT_ID), VAULT_KEY)
    assert len(wrapped) == 60
    put("account.wrapped_vault_key", wrapped)
    sealed_inbox = seal(wrap, NONCE_INBOX_KEY, ad("api-key-inbox", ACCOUNT_ID, API_KEY_ID), INBOX_PUBLIC_RFC)
    assert len(sealed_inbox) == 60
    put("account.sealed_inbox_key", sealed_inbox)

    # My files: vault keys, the item's name tag and its sealed record.
    item_key = derive(VAULT_KEY, "vault-item", ACCOUNT_ID)
    item_id_key = derive(VAULT_KEY, "vault-item-id", ACCOUNT_ID)
    tag = derive(item_id_key, "vault-item-name", ITEM_ID)[:16]
    put("vault.item_key", item_key)
    put("vault.item_id_key", item_id_key)
    put("vault.name_tag", tag)
    put("vault.name_tag_derivation", derive(item_id_key, "vault-item-name", ITEM_ID))
    record = seal(item_key, NONCE_ITEM, ad("vault-item", ACCOUNT_ID, tag), pad(ITEM_DATA))
    assert len(record) == 284
    put("vault.item_record", record)

    # Inbox note, bound to the account id, sealed to the inbox key.
    ephemeral_public = x25519(EPHEMERAL_SECRET, (9).to_bytes(32, "little"))
    shared = x25519(EPHEMERAL_SECRET, INBOX_PUBLIC_RFC)
    note_key = derive(shared + ephemeral_public + INBOX_PUBLIC_RFC, "inbox-note", ACCOUNT_ID)
    note = ephemeral_public + seal(note_key, NONCE_NOTE, ad("inbox-note", ACCOUNT_ID), pad(NOTE))
    put("note.ephemeral_public", ephemeral_public)
    put("note.shared_secret", shared)
    put("note.key", note_key)
    put("note.sealed", note)
    # Open it as the inbox's owner does: private key and the ephemeral public key at the front.
    owner_shared = x25519(INBOX_PRIVATE, note[:32])
    owner_key = derive(owner_shared + note[:32] + x25519(INBOX_PRIVATE, (9).to_bytes(32, "little")), "inbox-note",
                       ACCOUNT_ID)
    assert unpad(open_sealed(owner_key, ad("inbox-note", ACCOUNT_ID), note[32:])) == NOTE, "note opens"
    try:
        open_sealed(owner_key, ad("inbox-note", LINK_ID), note[32:])
        raise AssertionError("a note opened under another id")
    except InvalidTag:
        pass

    # The file list and its sealed form under the plain link keys' meta key.
    text = manifest_json(FILES, MANIFEST_KEY)
    put("manifest.json", text.decode("utf-8"))
    meta = derive(LINK_SECRET, "meta", LINK_ID)
    sealed_list = seal(meta, NONCE_MANIFEST, ad("manifest", LINK_ID), pad(text))
    assert unpad(open_sealed(meta, ad("manifest", LINK_ID), sealed_list)) == text
    put("manifest.sealed", sealed_list)

    for line in lines:
        assert "\n" not in line and "\r" not in line
    sys.stdout.buffer.write(("\n".join(lines) + "\n").encode("utf-8"))


if __name__ == "__main__":
    main()
