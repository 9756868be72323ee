#!/usr/bin/python3
"""A local stand-in for the velmorix service, for end-to-end tests.

Standard library, and python3-cryptography to open the records of My files. It listens on 127.0.0.1
(plain HTTP/1.1 or HTTPS), keeps connections alive, records every request, answers from per-path scripts
that tests send under /_test/, and otherwise behaves like the service for the endpoints registered below
with @endpoint. See README.md.
"""

import argparse
import base64
import bisect
import collections
import copy
import hashlib
import hmac
import json
import os
import re
import socket
import socketserver
import ssl
import sys
import threading
import time
import traceback
import urllib.parse
from http.server import BaseHTTPRequestHandler

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from nginx_storage import NginxStorage

CONTROL_PREFIX = "/_test/"
STORAGE_PREFIX = "/_storage/"
STARTED = time.monotonic()  # records carry their time in seconds from here
PIECE = 4 * 1024 * 1024  # bytes written at a time for large bodies


# ---------------------------------------------------------------------------------------------------------------
# Byte forms shared with the client.

def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def unb64url(text):
    """Strict: the client's own rule, so a test file that the client would refuse is refused here too."""
    if not isinstance(text, str) or not re.fullmatch(r"[A-Za-z0-9_-]*", text) or len(text) % 4 == 1:
        raise ValueError("not base64url: %r" % (text,))
    data = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    if b64url(data) != text:
        raise ValueError("not the canonical base64url text: %r" % (text,))
    return data


def derive(key, label, ident):
    """HKDF-SHA-512 without salt, info "velmorix/v1/" + label + 0x00 + id, 32 bytes (one expand block)."""
    prk = hmac.new(bytes(64), key, hashlib.sha512).digest()
    info = b"velmorix/v1/" + label.encode("ascii") + b"\x00" + ident
    return hmac.new(prk, info + b"\x01", hashlib.sha512).digest()[:32]


def parse_api_key(text):
    """The key text "vlk_" + base64url(id 16, secret 32, check 4); gives (id, secret)."""
    if not text.startswith("vlk_") or len(text) != 74:
        raise ValueError("not an API key text")
    raw = unb64url(text[4:])
    ident, secret, check = raw[:16], raw[16:48], raw[48:]
    if hashlib.sha256(b"velmorix/v1/api-key\x00" + ident + secret).digest()[:4] != check:
        raise ValueError("the API key's check bytes do not match")
    return ident, secret


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


# ---------------------------------------------------------------------------------------------------------------
# Answers. Scripted answers and the endpoints' own answers are the same dicts; see README.md for every member.

ANSWER_MEMBERS = {
    "status", "body", "body_b64", "json", "refusal", "retry_after", "headers", "request_id", "body_size", "fill",
    "delay_head", "head_waits_for", "hang", "drop", "stall_after", "stall_seconds", "cut_after", "trickle", "chunked", "close", "times",
}
REASONS = {100: "Continue", 200: "OK", 201: "Created", 204: "No Content", 206: "Partial Content", 400: "Bad Request",
           401: "Unauthorized", 403: "Forbidden", 404: "Not Found", 405: "Method Not Allowed", 408: "Request Timeout",
           409: "Conflict", 413: "Payload Too Large", 416: "Range Not Satisfiable", 429: "Too Many Requests",
           500: "Internal Server Error", 502: "Bad Gateway", 503: "Service Unavailable", 504: "Gateway Timeout"}


class Refusal(Exception):
    """Raised by an endpoint: the answer is the refusal body {"error": code} with `status`."""

    def __init__(self, code, status=400, retry_after=None):
        super().__init__(code)
        self.answer = {"status": status, "refusal": code}
        if retry_after is not None:
            self.answer["retry_after"] = retry_after


def ok(value):
    return {"status": 200, "json": value}


def check_answer(answer):
    """Refuses a scripted answer with an unknown member: a typo in a test should fail loudly."""
    if not isinstance(answer, dict):
        raise ValueError("an answer is a JSON object")
    unknown = sorted(set(answer) - ANSWER_MEMBERS)
    if unknown:
        raise ValueError("unknown answer members: " + ", ".join(unknown))
    headers = answer.get("headers", [])
    if not isinstance(headers, list) or not all(
            isinstance(h, list) and len(h) == 2 and isinstance(h[0], str) and isinstance(h[1], (str, type(None)))
            for h in headers):
        raise ValueError("headers must be a list of [name, value] pairs")
    for name in ("status", "body_size", "stall_after", "cut_after"):
        if name in answer and (isinstance(answer[name], bool) or not isinstance(answer[name], int) or answer[name] < 0):
            raise ValueError(name + " must be a whole number")
    if "head_waits_for" in answer and not isinstance(answer["head_waits_for"], str):
        raise ValueError("head_waits_for must be a path")
    for name in ("delay_head", "stall_seconds"):
        if name in answer and (isinstance(answer[name], bool) or not isinstance(answer[name], (int, float))):
            raise ValueError(name + " must be a number of seconds")
    if "trickle" in answer and not (isinstance(answer["trickle"], dict) and
                                    isinstance(answer["trickle"].get("bytes"), int) and
                                    answer["trickle"]["bytes"] > 0 and
                                    isinstance(answer["trickle"].get("every", 0), (int, float))):
        raise ValueError('trickle must be {"bytes": n, "every": seconds}')
    times = answer.get("times", 1)
    if not isinstance(times, int) or times < 1:
        raise ValueError("times must be a whole number from 1")


def answer_body(answer):
    """The body as bytes, or None when it is a generated fill of `body_size` bytes."""
    if "raw" in answer:
        return answer["raw"]  # the endpoints' own bytes; scripts cannot name this member
    if "body_size" in answer:
        return None
    if "body_b64" in answer:
        return unb64url(answer["body_b64"])
    if "json" in answer:
        return compact(answer["json"])
    if "refusal" in answer:
        refusal = {"error": answer["refusal"]}
        if "retry_after" in answer:
            refusal["retry_after"] = answer["retry_after"]
        return compact(refusal)
    return answer.get("body", "").encode("utf-8")


def body_pieces(answer, body):
    """The body in the pieces it is written in: `trickle` pieces, or large fixed pieces."""
    size = len(body) if body is not None else answer["body_size"]
    step = answer["trickle"]["bytes"] if "trickle" in answer else PIECE
    fill = answer.get("fill", "x").encode("utf-8")[:1] or b"x"
    for start in range(0, size, max(1, step)):
        end = min(size, start + max(1, step))
        yield memoryview(body)[start:end] if body is not None else fill * (end - start)


def head_bytes(answer, body_length):
    status = answer.get("status", 400 if "refusal" in answer else 200)
    lines = ["HTTP/1.1 %d %s" % (status, REASONS.get(status, "Status"))]
    scripted = [(name, value) for name, value in answer.get("headers", [])]
    named = {name.lower() for name, _ in scripted}
    defaults = []
    if "content-type" not in named:
        defaults.append(("content-type", "application/json"))
    if "content-length" not in named and "transfer-encoding" not in named:
        if answer.get("chunked"):
            defaults.append(("transfer-encoding", "chunked"))
        else:
            defaults.append(("content-length", str(body_length)))
    if "request_id" in answer:
        defaults.append(("request-id", answer["request_id"]))
    if answer.get("close") and "connection" not in named:
        scripted.append(("connection", "close"))
    # A header given with the value null only removes the default of that name.
    for name, value in defaults + scripted:
        if value is not None:
            lines.append("%s: %s" % (name, value))
    return ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8")


# ---------------------------------------------------------------------------------------------------------------
# Endpoints. Each is a function (service, request, match) -> answer dict; it may raise Refusal.

ENDPOINTS = []


def endpoint(pattern, methods=("POST",)):
    """Registers the service's own behaviour for the paths that match `pattern` in full."""

    def register(function):
        ENDPOINTS.append((re.compile(pattern + r"\Z"), methods, function))
        return function

    return register


@endpoint(r"/api/v1/account")
def account_endpoint(service, request, match):
    key = service.require_key(request)
    request.json_object()
    info = key["key"]
    reply = {"account": key["account"],
             "key": {"name": info["name"], "access": info["access"], "expires_at": info.get("expires_at")},
             "vault": key["vault"]}
    if key.get("wrapped_vault") is not None:
        reply["wrapped_vault"] = key["wrapped_vault"]
    reply["sealed_inbox"] = key["sealed_inbox"]
    reply["plan"] = key["plan"]
    reply["requests_per_hour"] = key["requests_per_hour"]
    return ok(reply)


# ---------------------------------------------------------------------------------------------------------------
# Transfers: the sealed stream's layout, the members the client sends, and what the service keeps of each.

BLOCK = 1048576  # plaintext bytes of a full block
SEALED_BLOCK = BLOCK + 16  # a full block with its tag
SMALL_PART, LARGE_PART = 8 * SEALED_BLOCK, 16 * SEALED_BLOCK
LARGE_FROM = 53687910401  # sealed sizes from here on use the large parts
TEMPORARY_LIMIT, KEPT_LIMIT = 5368709120, 107374182400  # plaintext bytes
TEMPORARY_SECONDS = 864000  # a temporary link: 10 days after its last download
EXPIRES_RANGE = (300, 604800)
MOST_PARTS_ASKED = 32
PASSWORD_TRIES = 5  # wrong passwords before a link is locked, unless set per transfer
MANIFEST_SIZES = (28 + 256, 524288)
NOTE_SIZES = (316, 16700)
U32, U64 = 2 ** 32 - 1, 2 ** 64 - 1
ID_PATTERN = r"(?P<id>[A-Za-z0-9_-]{22})"


def ceil_div(a, b):
    return -(-a // b)


def plaintext_size(sealed):
    """The plaintext size whose sealed stream has `sealed` bytes, or None when no stream is that long."""
    blocks = max(1, ceil_div(sealed, SEALED_BLOCK))
    size = sealed - 16 * blocks
    if size < 0 or max(1, ceil_div(size, BLOCK)) != blocks:
        return None
    return size


def layout(sealed):
    """(part_size, part_count) of a sealed stream: the client's own rule."""
    part_size = SMALL_PART if sealed < LARGE_FROM else LARGE_PART
    return part_size, max(1, ceil_div(sealed, part_size))


def part_length(transfer, part):
    return min(transfer["part_size"], transfer["sealed_size"] - (part - 1) * transfer["part_size"])


def check_members(body, required, optional=()):
    """A body with a member missing, or one the endpoint does not know, is refused: the client sends exactly these."""
    if set(required) - set(body) or set(body) - set(required) - set(optional):
        raise Refusal("bad-request", 400)


def key_member(body, name, length=32):
    """A member that must be base64url of exactly `length` bytes (ids, auth keys, proofs, owner tokens)."""
    value = body.get(name)
    try:
        if len(unb64url(value)) == length:
            return value
    except ValueError:
        pass
    raise Refusal("bad-request", 400)


def whole_member(body, name, most=U64):
    value = body.get(name)
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= most:
        raise Refusal("bad-request", 400)
    return value


def sealed_member(body, name, sizes):
    """A base64url member whose decoded length lies in `sizes`; gives the text."""
    value = body.get(name)
    try:
        length = len(unb64url(value))
    except ValueError:
        raise Refusal("bad-request", 400)
    if not sizes[0] <= length <= sizes[1]:
        raise Refusal("bad-request", 400)
    return value, length


def same(a, b):
    return isinstance(a, str) and isinstance(b, str) and hmac.compare_digest(a.encode(), b.encode())


def transfers(service):
    return service.store.setdefault("transfers", {})


def live_transfer(service, ident):
    """The transfer of an id that was made and not deleted, else the refusal not-found."""
    transfer = transfers(service).get(ident)
    if transfer is None or transfer["deleted"]:
        raise Refusal("not-found", 404)
    return transfer


def owned_transfer(service, ident, body):
    """The live transfer whose owner token the body carries. Another token reveals nothing: not-found."""
    transfer = live_transfer(service, ident)
    if not same(body.get("owner"), transfer["owner"]):
        raise Refusal("not-found", 404)
    return transfer


def settings_of(service, ident):
    """The test's settings for a transfer: those given for every transfer, then those given for its id."""
    given = service.store.get("settings", {})
    return dict(given.get("*", {}), **given.get(ident, {}))


def new_transfer(kind, ident, key, options, sealed_size):
    part_size, part_count = layout(sealed_size)
    return {
        "id": ident, "kind": kind, "account": key["account"] if key else None,
        "key_id": key["key_id"] if key else None, "options": copy.deepcopy(options),
        "auth": options["auth"], "owner": options.get("owner"), "password_proof": options.get("password_proof"),
        "download_limit": options.get("download_limit"), "idle": bool(options.get("idle")),
        "sealed_size": sealed_size, "part_size": part_size, "part_count": part_count,
        "created_at": int(time.time()), "expires_at": None,
        "parts": {},  # part number -> bytes, until completion joins them into the stream
        "streams": None,  # the sealed streams once complete: one, or one per file for a seeded share
        "completed": False, "manifest": None, "downloads": 0, "wrong_passwords": 0, "deleted": False,
    }


def storage_base(service, request):
    """The service's own address as the client reached it; storage lives on the service itself."""
    host = request.header("host") or ""
    if not re.fullmatch(r"(127\.0\.0\.1|localhost|\[::1\]):[0-9]{1,5}", host):
        host = "127.0.0.1:%d" % service.port
    return ("https" if request.tls else "http") + "://" + host


def take_fault(service, key, ident):
    """The next fault queued for this transfer's part or range, else one queued for any transfer."""
    faults = service.store.get("faults", {})
    for who in (ident, "*"):
        queue = faults.get((key[0], who) + key[1:])
        if queue:
            return take_first(queue)
    return None


def with_fault(answer, fault):
    """The storage answer changed by a fault: its members win; `short` and `flip` change the body itself."""
    if fault is None:
        return answer
    merged = dict(answer)
    body = bytes(merged["raw"])
    if "status" in fault and fault["status"] not in (200, 206):
        body = b""
    if "short" in fault:
        body = body[:max(0, len(body) - fault["short"])]
    if "flip" in fault and fault["flip"] < len(body):
        at = fault["flip"]
        body = body[:at] + bytes([body[at] ^ 0x01]) + body[at + 1:]
    merged["raw"] = body
    for name, value in fault.items():
        if name == "headers":
            merged["headers"] = answer.get("headers", []) + value
        elif name not in ("short", "flip", "times"):
            merged[name] = value
    if any(name in fault for name in ("body", "body_b64", "json", "refusal", "body_size")):
        del merged["raw"]  # the fault gave its own body
    return merged


# ---------------------------------------------------------------------------------------------------------------
# Send: plan, create, part addresses, storage PUT, complete, delete, notes.

@endpoint(r"/api/v1/plan")
def plan_endpoint(service, request, match):
    key = service.require_key(request)
    request.json_object()
    plans = service.store.get("plans", {})
    plan = plans.get(key["account"], plans.get("*", {"active": False, "keeping": False}))
    return ok({"active": plan["active"], "keeping": plan["keeping"]})


def create(service, request, kind):
    key = service.require_key(request)
    body = request.json_object()
    lifetime = ("expires_in", "idle") if kind == "transfers" else ()
    check_members(body, ("id", "auth", "owner", "sealed_size") + lifetime[:1],
                  ("password_proof", "download_limit") + lifetime[1:])
    ident = key_member(body, "id", 16)
    for name in ("auth", "owner") + (("password_proof",) if "password_proof" in body else ()):
        key_member(body, name)
    sealed_size = whole_member(body, "sealed_size")
    if "download_limit" in body:
        whole_member(body, "download_limit", U32)
    size = plaintext_size(sealed_size)
    if size is None:
        raise Refusal("bad-request", 400)
    now = int(time.time())
    expires_at = None
    if kind == "transfers":
        expires_in = whole_member(body, "expires_in")
        if "idle" in body and body["idle"] is not True:
            raise Refusal("bad-request", 400)
        idle = "idle" in body
        if (idle and expires_in != TEMPORARY_SECONDS) or (
                not idle and not EXPIRES_RANGE[0] <= expires_in <= EXPIRES_RANGE[1]):
            raise Refusal("bad-lifetime", 400)
        expires_at = now + expires_in
    transfer = new_transfer(kind, ident, key, body, sealed_size)
    transfer["expires_at"] = expires_at
    with service.lock:
        if ident in transfers(service):
            raise Refusal("exists", 409)  # deleted ids too: an id is never made twice
        if size > (TEMPORARY_LIMIT if kind == "transfers" else KEPT_LIMIT):
            raise Refusal("too-large", 400)
        transfers(service)[ident] = transfer
    made = {"part_size": transfer["part_size"], "part_count": transfer["part_count"]}
    if expires_at is not None:
        made["expires_at"] = expires_at
    return ok(made)


@endpoint(r"/api/v1/transfers")
def transfers_endpoint(service, request, match):
    return create(service, request, "transfers")


@endpoint(r"/api/v1/kept")
def kept_endpoint(service, request, match):
    return create(service, request, "kept")


@endpoint(r"/api/v1/transfers/" + ID_PATTERN + r"/parts")
def parts_endpoint(service, request, match):
    service.require_key(request)
    body = request.json_object()
    check_members(body, ("owner", "parts"))
    asked = body["parts"]
    if not isinstance(asked, list) or not 1 <= len(asked) <= MOST_PARTS_ASKED:
        raise Refusal("bad-request", 400)
    base = storage_base(service, request)
    with service.lock:
        transfer = owned_transfer(service, match["id"], body)
        for number in asked:
            if isinstance(number, bool) or not isinstance(number, int) or not 1 <= number <= transfer["part_count"]:
                raise Refusal("bad-request", 400)
        if asked != sorted(set(asked)):
            raise Refusal("bad-request", 400)  # ascending, each part once
        if transfer["completed"]:
            raise Refusal("upload-expired", 410)
        urls = [{"part": n, "url": service.nginx.part_url(transfer["id"], n) if service.nginx else
                 "%s%s%s/%d" % (base, STORAGE_PREFIX, transfer["id"], n), "size": part_length(transfer, n)}
                for n in asked]
    return ok({"urls": urls})


@endpoint(STORAGE_PREFIX[:-1] + "/" + ID_PATTERN + r"/(?P<part>[0-9]{1,9})", methods=("PUT",))
def storage_put_endpoint(service, request, match):
    """Stores a part; 200 only when the whole part came with its expected length."""
    with service.lock:
        transfer = live_transfer(service, match["id"])
        part = int(match["part"])
        if not 1 <= part <= transfer["part_count"]:
            raise Refusal("not-found", 404)
        if transfer["completed"]:
            return {"status": 403, "raw": b"", "headers": [["content-type", None]]}
        fitting = len(request.body) == part_length(transfer, part)
        answer = with_fault({"status": 200 if fitting else 400, "raw": b"", "headers": [["content-type", None]]},
                            take_fault(service, ("put", part), transfer["id"]))
        if fitting and answer.get("status") == 200 and not answer.get("drop") and not answer.get("hang"):
            transfer["parts"][part] = request.body
    return answer


@endpoint(r"/api/v1/transfers/" + ID_PATTERN + r"/complete")
def complete_endpoint(service, request, match):
    service.require_key(request)
    body = request.json_object()
    check_members(body, ("manifest", "owner"))
    manifest, length = sealed_member(body, "manifest", MANIFEST_SIZES)
    if (length - 28) % 256:
        raise Refusal("bad-request", 400)
    with service.lock:
        transfer = owned_transfer(service, match["id"], body)
        if transfer["completed"]:
            # A complete repeated after a lost answer must not fail a finished upload.
            if manifest == transfer["manifest"]:
                return ok({})
            raise Refusal("exists", 409)
        if service.nginx:
            return complete_on_nginx(service, transfer, manifest)
        if any(n not in transfer["parts"] for n in range(1, transfer["part_count"] + 1)):
            raise Refusal("parts-missing", 400)
        transfer["streams"] = [b"".join(transfer["parts"][n] for n in range(1, transfer["part_count"] + 1))]
        transfer["parts"] = {n: None for n in transfer["parts"]}  # the bytes live on in the stream
        transfer["completed"] = True
        transfer["manifest"] = manifest
    return ok({})


def complete_on_nginx(service, transfer, manifest):
    """Complete with the parts on nginx: each file must have its exact length; they are joined after the answer."""
    lengths = {n: part_length(transfer, n) for n in range(1, transfer["part_count"] + 1)}
    if not service.nginx.parts_fit(transfer["id"], lengths):
        raise Refusal("parts-missing", 400)
    transfer["streams"], join = service.nginx.complete(transfer["id"], lengths)
    transfer["parts"] = {n: None for n in lengths}
    transfer["completed"] = True
    transfer["manifest"] = manifest
    return dict(ok({}), after=join)


@endpoint(r"/api/v1/transfers/" + ID_PATTERN + r"/delete")
def delete_endpoint(service, request, match):
    service.require_key(request)
    body = request.json_object()
    check_members(body, ("owner",))
    with service.lock:
        transfer = owned_transfer(service, match["id"], body)
        transfer.update(deleted=True, parts={}, streams=None, manifest=None)
    return ok({})


@endpoint(r"/api/v1/notes")
def notes_endpoint(service, request, match):
    key = service.require_key(request)
    body = request.json_object()
    check_members(body, ("id", "sealed"))
    ident = key_member(body, "id", 16)
    sealed, _ = sealed_member(body, "sealed", NOTE_SIZES)
    with service.lock:
        notes = service.store.setdefault("notes", [])
        if any(note["id"] == ident for note in notes):
            raise Refusal("exists", 409)
        notes.append({"id": ident, "sealed": sealed, "account": key["account"], "key_id": key["key_id"],
                      "time": int(time.time())})
    return ok({})


# ---------------------------------------------------------------------------------------------------------------
# Receive: open, unlock, the slowed pieces, full speed, storage GET.

def opened_transfer(service, ident, body):
    """The complete transfer that `auth` opens, checked for blocks, ends and limits, and its password.

    Gives (transfer, True), or (transfer, False) when it has a password and the body carries no proof."""
    transfer = live_transfer(service, ident)
    if not transfer["completed"] or not same(body.get("auth"), transfer["auth"]) or withheld(service, transfer):
        raise Refusal("not-found", 404)  # a wrong link key reveals nothing
    settings = settings_of(service, ident)
    if settings.get("blocked"):
        raise Refusal("blocked", 403)
    if settings.get("expired") or (transfer["expires_at"] is not None and transfer["expires_at"] <= time.time()):
        raise Refusal("expired", 410)
    limit = transfer["download_limit"]
    if limit is not None and transfer["downloads"] >= limit:
        raise Refusal("download-limit-reached", 403)
    if transfer["password_proof"] is None:
        return transfer, True
    if transfer["wrong_passwords"] >= settings.get("password_tries", PASSWORD_TRIES):
        raise Refusal("locked", 403)
    if "password_proof" not in body:
        return transfer, False
    if not same(body["password_proof"], transfer["password_proof"]):
        transfer["wrong_passwords"] += 1
        raise Refusal("wrong-password", 403)
    return transfer, True


def link_body(request, extra=()):
    body = request.json_object()
    check_members(body, ("auth",) + tuple(extra), ("password_proof",) if not extra else ())
    key_member(body, "auth")
    if "password_proof" in body:
        key_member(body, "password_proof")
    return body


@endpoint(r"/api/transfers/" + ID_PATTERN + r"/open")
def open_endpoint(service, request, match):
    body = link_body(request)
    with service.lock:
        transfer, opened = opened_transfer(service, match["id"], body)
        if not opened:
            return ok({"password_required": True})
        reply = {"password_required": False, "manifest": transfer["manifest"]}
        sizes = [len(stream) for stream in transfer["streams"]]
        if len(sizes) == 1:
            reply["sealed_size"] = sizes[0]
        else:
            reply["sealed_sizes"] = sizes
        if transfer["expires_at"] is not None:
            reply["expires_at"] = transfer["expires_at"]
        if transfer["download_limit"] is not None:
            reply["downloads_left"] = transfer["download_limit"] - transfer["downloads"]
    return ok(reply)


@endpoint(r"/api/transfers/" + ID_PATTERN + r"/unlock")
def unlock_endpoint(service, request, match):
    body = link_body(request)
    base = storage_base(service, request)
    with service.lock:
        transfer, opened = opened_transfer(service, match["id"], body)
        if not opened:
            raise Refusal("wrong-password", 403)
        transfer["downloads"] += 1  # a download counts when it is unlocked
        if transfer["idle"]:
            transfer["expires_at"] = int(time.time()) + TEMPORARY_SECONDS
        address = base + STORAGE_PREFIX + transfer["id"]
        # A share of stored files reads each file's own stream.
        sources = transfer["files"] if transfer["kind"] == "shares" else [transfer["id"]] * len(transfer["streams"])
        on_nginx = [nginx_stream(service, ident) for ident in sources]
        if any(on_nginx):
            urls = [url or "%s?stream=%d" % (address, i) for i, url in enumerate(on_nginx)]
            return ok({"url": urls[0]} if len(urls) == 1 else {"urls": urls})
        if len(transfer["streams"]) > 1:
            return ok({"urls": ["%s?stream=%d" % (address, i) for i in range(len(transfer["streams"]))]})
        slow = settings_of(service, transfer["id"]).get("slow")
        if not slow:
            return ok({"url": address})
        pass_text = b64url(os.urandom(16))
        service.store.setdefault("passes", {})[pass_text] = {
            "id": transfer["id"], "piece_bytes": slow["piece_bytes"], "every": slow.get("every", 0),
            "fast": bool(slow.get("fast")), "last": None}
    return ok({"slow": {"pass": pass_text, "piece_bytes": slow["piece_bytes"]}})


def nginx_stream(service, ident):
    """The nginx address of the stream of the transfer or stored file `ident` once its parts were joined there;
    None when it lives on the service (no nginx, or made by a test with its bytes)."""
    if service.nginx and ident in service.nginx.joined:
        return service.nginx.stream_url(ident)
    return None


def passed_transfer(service, ident, body):
    """The transfer and the pass that unlock gave for it; another pass or auth: not-found."""
    transfer = live_transfer(service, ident)
    granted = service.store.get("passes", {}).get(body.get("pass"))
    if (not transfer["completed"] or not same(body.get("auth"), transfer["auth"]) or granted is None
            or granted["id"] != ident):
        raise Refusal("not-found", 404)
    return transfer, granted


@endpoint(r"/api/transfers/" + ID_PATTERN + r"/piece")
def piece_endpoint(service, request, match):
    if request.header("authorization") is not None:
        raise Refusal("bad-request", 400)  # a piece is asked for without the account's key
    body = request.json_object()
    check_members(body, ("auth", "from", "pass", "to"))
    start, end = whole_member(body, "from"), whole_member(body, "to")
    base = storage_base(service, request)
    with service.lock:
        transfer, granted = passed_transfer(service, match["id"], body)
        sealed = len(transfer["streams"][0])
        most = (granted["piece_bytes"] // SEALED_BLOCK) * SEALED_BLOCK
        if (start % SEALED_BLOCK or not start < end <= sealed or (end != sealed and end % SEALED_BLOCK)
                or end - start > most):
            raise Refusal("bad-request", 400)
        now = time.monotonic()
        if granted["last"] is not None and now < granted["last"] + granted["every"]:
            left = granted["last"] + granted["every"] - now
            raise Refusal("too-soon", 429, retry_after=max(1, int(-(-left // 1))))
        granted["last"] = now
        tickets = service.store.setdefault("tickets", {})
        number = len(tickets) + 1
        tickets[number] = {"id": transfer["id"], "from": start, "to": end, "used": False}
    return ok({"url": "%s%s%s?piece=%d" % (base, STORAGE_PREFIX, transfer["id"], number)})


@endpoint(r"/api/v1/transfers/fast")
def fast_endpoint(service, request, match):
    service.require_key(request)
    body = request.json_object()
    check_members(body, ("auth", "id", "pass"))
    ident = key_member(body, "id", 16)
    base = storage_base(service, request)
    with service.lock:
        transfer, granted = passed_transfer(service, ident, body)
        if not granted["fast"]:
            raise Refusal("plan-needed", 403)
        on_nginx = nginx_stream(service, transfer["id"])
        if on_nginx:
            return ok({"url": on_nginx})
    return ok({"url": "%s%s%s?fast=1" % (base, STORAGE_PREFIX, transfer["id"])})


def storage_refusal(status, size=None):
    headers = [["content-type", None]]
    if size is not None:
        headers.append(["content-range", "bytes */%d" % size])
    return {"status": status, "raw": b"", "headers": headers}


@endpoint(STORAGE_PREFIX[:-1] + "/" + ID_PATTERN, methods=("GET",))
def storage_get_endpoint(service, request, match):
    """A sealed stream, whole or as `Range: bytes=a-b` (206 with exactly those bytes)."""
    query = urllib.parse.parse_qs(request.target.partition("?")[2])
    with service.lock:
        transfer = live_transfer(service, match["id"])
        stream = int(query.get("stream", ["0"])[0]) if query.get("stream", ["0"])[0].isdigit() else -1
        if not transfer["completed"] or not 0 <= stream < len(transfer["streams"]):
            raise Refusal("not-found", 404)
        data = transfer["streams"][stream]
        asked = re.fullmatch(r"bytes=([0-9]+)-([0-9]+)", request.header("range") or "")
        start, last = (int(asked[1]), int(asked[2])) if asked else (0, len(data) - 1)
        ticket = None
        if "piece" in query:
            # A piece's address serves its own range, once; the next attempt asks for a new piece.
            ticket = service.store.get("tickets", {}).get(int(query["piece"][0]) if query["piece"][0].isdigit() else 0)
            if ticket is None or ticket["id"] != transfer["id"] or ticket["used"]:
                return storage_refusal(403)
            if not asked or (start, last + 1) != (ticket["from"], ticket["to"]):
                ticket["used"] = True
                return storage_refusal(416, len(data))
        if request.header("range") is not None and (not asked or not start <= last < len(data)):
            return storage_refusal(416, len(data))
        headers = [["content-type", "application/octet-stream"]]
        if asked:
            headers.append(["content-range", "bytes %d-%d/%d" % (start, last, len(data))])
        # A view, not a copy: the stored stream is never changed once complete.
        answer = {"status": 206 if asked else 200, "raw": memoryview(data)[start:last + 1], "headers": headers}
        answer = with_fault(answer, take_fault(service, ("get", stream, start), transfer["id"]))
        if ticket is not None and not any(answer.get(name) is not None for name in ("drop", "hang", "cut_after")):
            # An answer cut off is not used up: libcurl sends a request once more by itself when a kept
            # connection closes without a byte.
            ticket["used"] = True
        return answer


# ---------------------------------------------------------------------------------------------------------------
# Test control of the transfers: read what is stored, and set how the service behaves. See README.md.

FAULT_MEMBERS = ANSWER_MEMBERS | {"short", "flip"}
SETTING_MEMBERS = {"id", "slow", "blocked", "expired", "password_tries"}


def need(value, kind, what):
    """`value` when it is of `kind` (a boolean is no number here), else the complaint `what`."""
    if not isinstance(value, kind) or (isinstance(value, bool) and kind is not bool):
        raise ValueError(what)
    return value


def need_count(value, what, least=0):
    if isinstance(value, bool) or not isinstance(value, int) or value < least:
        raise ValueError(what + " must be a whole number from %d" % least)
    return value


def transfer_view(transfer):
    view = {name: copy.deepcopy(transfer[name]) for name in (
        "id", "kind", "account", "key_id", "options", "auth", "owner", "password_proof", "download_limit", "idle",
        "sealed_size", "part_size", "part_count", "created_at", "expires_at", "completed", "manifest",
        "downloads", "wrong_passwords", "deleted")}
    view["parts"] = sorted(transfer["parts"])
    view["sealed_sizes"] = [len(stream) for stream in transfer["streams"]] if transfer["streams"] else None
    return view


def control_state(service, request, name):
    """The controls of stored state; None when `name` is none of them."""
    found = re.fullmatch(r"storage/" + ID_PATTERN, name)
    if request.method == "GET" and found:
        with service.lock:
            transfer = transfers(service).get(found["id"])
            if transfer is None:
                return {"status": 404, "refusal": "not-found"}
            streams = transfer["streams"]
            if streams is None:  # not complete: the parts stored so far, in part order
                stored = [transfer["parts"][n] for n in sorted(transfer["parts"])]
                streams = [b"".join(stored)] if stored else []
            return ok({"id": transfer["id"], "parts": sorted(transfer["parts"]),
                       "streams": [b64url(stream) for stream in streams]})
    if request.method == "GET" and name == "transfers":
        with service.lock:
            return ok({"transfers": [transfer_view(t) for t in transfers(service).values()]})
    if request.method == "GET" and name == "notes":
        with service.lock:
            return ok({"notes": copy.deepcopy(service.store.get("notes", []))})
    if request.method != "POST" or name not in ("plan", "transfer", "faults", "seed"):
        return None
    order = request.json_object()
    if name == "plan":
        plan = {"active": need(order.get("active"), bool, "active must be true or false"),
                "keeping": need(order.get("keeping"), bool, "keeping must be true or false")}
        account = need(order.get("account", "*"), str, "account must be an account id text")
        with service.lock:
            service.store.setdefault("plans", {})[account] = plan
        return ok(dict(plan, account=account))
    if name == "transfer":
        return set_transfer(service, order)
    if name == "faults":
        return add_faults(service, order)
    return seed_transfer(service, order)


def set_transfer(service, order):
    unknown = sorted(set(order) - SETTING_MEMBERS)
    if unknown:
        raise ValueError("unknown members: " + ", ".join(unknown))
    ident = need(order.get("id", "*"), str, "id must be a transfer id text")
    settings = {name: order[name] for name in order if name != "id"}
    slow = settings.get("slow")
    if slow is not None:
        if not isinstance(slow, dict) or set(slow) - {"piece_bytes", "every", "fast"}:
            raise ValueError('slow must be {"piece_bytes": n, "every": seconds, "fast": bool}')
        need_count(slow.get("piece_bytes"), "slow.piece_bytes")
        if isinstance(slow.get("every", 0), bool) or not isinstance(slow.get("every", 0), (int, float)):
            raise ValueError("slow.every must be a number of seconds")
        need(slow.get("fast", False), bool, "slow.fast must be true or false")
    for flag in ("blocked", "expired"):
        if flag in settings:
            need(settings[flag], bool, flag + " must be true or false")
    if "password_tries" in settings:
        need_count(settings["password_tries"], "password_tries", 1)
    with service.lock:
        given = service.store.setdefault("settings", {}).setdefault(ident, {})
        given.update(settings)
        return ok({"id": ident, "settings": copy.deepcopy(given)})


def add_faults(service, order):
    unknown = sorted(set(order) - {"id", "part", "from", "stream", "faults"})
    if unknown:
        raise ValueError("unknown members: " + ", ".join(unknown))
    ident = need(order.get("id", "*"), str, "id must be a transfer id text")
    if ("part" in order) == ("from" in order):
        raise ValueError("give either part (storage PUT) or from (storage GET)")
    if "part" in order:
        key = ("put", ident, need_count(order["part"], "part", 1))
        if "stream" in order:
            raise ValueError("stream goes with from")
    else:
        key = ("get", ident, need_count(order.get("stream", 0), "stream"), need_count(order["from"], "from"))
    faults = order.get("faults")
    if not isinstance(faults, list):
        raise ValueError("faults must be a list")
    for fault in faults:
        check_answer({name: value for name, value in fault.items() if name not in ("short", "flip")}
                     if isinstance(fault, dict) else fault)
        for name in ("short", "flip"):
            if name in fault:
                need_count(fault[name], name)
        answer_body(fault)
    with service.lock:
        queue = service.store.setdefault("faults", {}).setdefault(key, collections.deque())
        queue.extend(faults)
        return ok({"waiting": len(queue)})


def seed_transfer(service, order):
    """A complete transfer made by the test itself: its link keys, sealed file list and sealed streams."""
    unknown = sorted(set(order) - {"id", "auth", "password_proof", "manifest", "streams", "download_limit",
                                   "expires_at", "idle"})
    if unknown:
        raise ValueError("unknown members: " + ", ".join(unknown))
    for name, length in (("id", 16), ("auth", 32)) + ((("password_proof", 32),) if "password_proof" in order else ()):
        if len(unb64url(need(order.get(name), str, name + " must be base64url text"))) != length:
            raise ValueError("%s must be base64url of %d bytes" % (name, length))
    unb64url(need(order.get("manifest"), str, "manifest must be base64url text"))
    streams = order.get("streams")
    if not isinstance(streams, list) or not streams:
        raise ValueError("streams must be a list of base64url texts, one or more")
    streams = [unb64url(need(stream, str, "streams must be base64url texts")) for stream in streams]
    if "download_limit" in order:
        need_count(order["download_limit"], "download_limit")
    if order.get("expires_at") is not None:
        need_count(order["expires_at"], "expires_at")
    transfer = new_transfer("seeded", order["id"], None, order, len(streams[0]))
    transfer.update(streams=streams, completed=True, manifest=order["manifest"], owner=None,
                    expires_at=order.get("expires_at"), idle=bool(order.get("idle")))
    with service.lock:
        if order["id"] in transfers(service):
            raise ValueError("a transfer of that id is there already")
        transfers(service)[order["id"]] = transfer
        return ok(transfer_view(transfer))


# ---------------------------------------------------------------------------------------------------------------
# My files: stored files (transfers of their own), folders, the Trash, the listing's pages, and share links.
#
# Every sealed record the client posts is opened here with the account's vault keys and read as the client
# must write it; one that does not is refused with bad-record (the reason goes to standard error), so a test
# sees a wrongly sealed record as a failure.

VaultKeys = collections.namedtuple("VaultKeys", "item_key item_id_key account")

FILE_MEMBERS = ("v", "kind", "key", "name", "folder", "type", "modified", "size")  # then "set" once uploaded
FOLDER_MEMBERS = ("v", "kind", "name", "parent")  # then "trashed" while in the Trash
NOTE_MEMBERS = ("key", "kind", "v")
RECORD_SIZES = (28 + 256, 28 + 16640)
MOST_POSTED = 100  # ids or records in one request
SHARE_SECONDS = (3600, 31536000)
PAGE_SIZE, TRASH_DAYS = 500, 30
I64 = 2 ** 63


class RecordFault(ValueError):
    """A posted record that is not sealed or written as the client must; the text says what is wrong."""


def record_keys(account_text, vault_key_text):
    account = unb64url(account_text)
    vault_key = unb64url(vault_key_text)
    return VaultKeys(derive(vault_key, "vault-item", account), derive(vault_key, "vault-item-id", account), account)


def name_tag(keys, ident):
    return derive(keys.item_id_key, "vault-item-name", unb64url(ident))[:16]


def decodes_to(value, length):
    """Whether a value is base64url text of exactly `length` bytes."""
    try:
        return len(unb64url(value)) == length
    except ValueError:
        return False


def is_id_text(value):
    return decodes_to(value, 16)


def link_secret(value):
    """The 32-byte secret of a link key text (version byte 1, then the secret), else None."""
    try:
        raw = unb64url(value)
    except ValueError:
        return None
    return raw[1:] if len(raw) == 33 and raw[0] == 1 else None


def is_clean_name(name):
    """One name that name cleaning leaves as it is: not empty, no '/', '\\' or ':', no control or
    bidirectional characters, not "." or "..", at most 255 bytes."""
    if not isinstance(name, str) or not name or "/" in name or name in (".", ".."):
        return False
    try:
        if len(name.encode("utf-8")) > 255:
            return False
    except UnicodeEncodeError:
        return False  # a lone surrogate from a JSON escape
    return not any(ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F or 0x202A <= ord(c) <= 0x202E or
                   0x2066 <= ord(c) <= 0x2069 or c in "\\:" for c in name)


def whole(value, least=0, most=U64):
    return type(value) is int and least <= value <= most


def open_record(keys, bound, text, what):
    """The JSON text of a sealed item record: AES-256-GCM under the item key, bound to the account and to
    `bound` (a name tag, or a folder's id), padded to the next multiple of 256 with zero bytes."""
    try:
        blob = unb64url(text)
    except ValueError:
        raise RecordFault(what + " is not base64url text")
    if not RECORD_SIZES[0] <= len(blob) <= RECORD_SIZES[1] or (len(blob) - 28) % 256:
        raise RecordFault("%s is %d bytes: not 28 more than a multiple of 256 up to 16668" % (what, len(blob)))
    try:
        padded = AESGCM(keys.item_key).decrypt(blob[:12], blob[12:],
                                               b"velmorix/v1/vault-item\0" + keys.account + bound)
    except InvalidTag:
        raise RecordFault(what + " does not open with the account's vault keys for this item")
    length = int.from_bytes(padded[:4], "big")
    if length + 4 > len(padded) or len(padded) - length - 4 >= 256 or any(padded[4 + length:]):
        raise RecordFault(what + " is not padded to the next multiple of 256 with zero bytes")
    try:
        return padded[4:4 + length].decode("utf-8")
    except UnicodeDecodeError:
        raise RecordFault(what + " is not UTF-8")


class Members(list):
    """The (name, value) pairs of a JSON object, in the order written."""


def record_members(text, what, names, last):
    """The members of a record's JSON text: exactly `names` in this order, then `last` when given, written
    compactly with the client's escapes."""
    try:
        pairs = json.loads(text, object_pairs_hook=Members)
    except ValueError:
        raise RecordFault(what + " is not JSON: " + text)
    if not isinstance(pairs, Members):
        raise RecordFault(what + " is not a JSON object: " + text)
    written = [name for name, _ in pairs]
    if written not in (list(names), list(names) + ([last] if last else [])):
        raise RecordFault("%s has the members %s, not %s%s" % (what, written, list(names),
                                                               " and maybe " + last if last else ""))
    record = dict(pairs)
    if any(isinstance(value, (Members, list)) for value in record.values()):
        raise RecordFault(what + " holds a list or an object: " + text)
    try:
        rewritten = compact(record)
    except UnicodeEncodeError:
        raise RecordFault(what + " holds an escape that is no character: " + text)
    if rewritten != text.encode("utf-8"):
        raise RecordFault(what + " is not written compactly: " + text)
    return record


def require(holds, why):
    if not holds:
        raise RecordFault(why)


def file_record(keys, ident, text, auth, size, with_set):
    """A stored file's sealed record, read and checked: under the file's name tag, its key is the one whose
    auth the file was made with, its size the stored size. with_set: True, False, or None for either."""
    plain = open_record(keys, name_tag(keys, ident), text, "the file record")
    record = record_members(plain, "the file record", FILE_MEMBERS, "set")
    require(whole(record["v"]) and record["v"] == 1 and record["kind"] == "file",
            "the file record is not of version 1 and kind file: " + plain)
    secret = link_secret(record["key"])
    require(secret is not None, "the file record's key is not a link key text: " + plain)
    require(hmac.compare_digest(derive(secret, "auth", unb64url(ident)), unb64url(auth)),
            "the file record's key is not the key of this file: " + plain)
    require(is_clean_name(record["name"]), "the file record's name is not a clean name: " + plain)
    require(record["folder"] == "" or is_id_text(record["folder"]),
            "the file record's folder is not an id text or empty: " + plain)
    require(isinstance(record["type"], str), "the file record's type is not a text: " + plain)
    require(whole(record["modified"]) and whole(record["size"]), "the file record's numbers are not u64: " + plain)
    require(record["size"] == size, "the file record's size is not the stored size %d: %s" % (size, plain))
    if "set" in record:
        require(with_set is not False, "the file record has a set before its upload: " + plain)
        require(decodes_to(record["set"], 32), "the file record's set is not a digest text: " + plain)
    else:
        require(with_set is not True, "the file record has no set: " + plain)
    return record


def folder_record(keys, ident, text):
    plain = open_record(keys, unb64url(ident), text, "the folder record")
    record = record_members(plain, "the folder record", FOLDER_MEMBERS, "trashed")
    require(whole(record["v"]) and record["v"] == 1 and record["kind"] == "folder",
            "the folder record is not of version 1 and kind folder: " + plain)
    require(is_clean_name(record["name"]), "the folder record's name is not a clean name: " + plain)
    require(record["parent"] == "" or is_id_text(record["parent"]),
            "the folder record's parent is not an id text or empty: " + plain)
    require(record["parent"] != ident, "the folder record names the folder as its own parent: " + plain)
    if "trashed" in record:
        require(whole(record["trashed"], -I64, I64 - 1), "the folder record's trashed is not i64: " + plain)
    return record


def share_note(keys, ident, text, auth):
    """A share's sealed note: under the share's name tag, {"key","kind","v"}, its key the share's link key."""
    plain = open_record(keys, name_tag(keys, ident), text, "the share note")
    record = record_members(plain, "the share note", NOTE_MEMBERS, None)
    require(whole(record["v"]) and record["v"] == 1 and record["kind"] == "share",
            "the share note is not of version 1 and kind share: " + plain)
    secret = link_secret(record["key"])
    require(secret is not None, "the share note's key is not a link key text: " + plain)
    require(hmac.compare_digest(derive(secret, "auth", unb64url(ident)), unb64url(auth)),
            "the share note's key is not the key of this share: " + plain)
    return record


def checked(check, *args):
    """Runs a record check; a fault becomes the refusal bad-record, its reason written to standard error."""
    try:
        return check(*args)
    except RecordFault as fault:
        print("service: bad-record: %s" % fault, file=sys.stderr)
        raise Refusal("bad-record", 400)


def files_settings(service):
    return service.store.setdefault("files_settings", {"page_size": PAGE_SIZE, "trash_days": TRASH_DAYS, "now": None})


def clock(service):
    """The My-files clock (Unix seconds): created_at, trashed_at and the listing's now. Link ends keep real time."""
    now = files_settings(service)["now"]
    return int(time.time()) if now is None else now


def vault_of(service, account):
    """An account's My files: folders by id, and the ids of its folders, shares and stored files in the order
    made (the listing's order). Every item has a place, counted up as items are made."""
    return service.store.setdefault("vaults", {}).setdefault(
        account, {"folders": {}, "folder_ids": [], "shares": [], "files": [], "made": 0})


def next_place(vault):
    vault["made"] += 1
    return vault["made"]


def put_folder(vault, ident, sealed):
    """A new folder, or a known one with a new record; a folder keeps its place in the listing."""
    folder = vault["folders"].get(ident)
    if folder is None:
        vault["folders"][ident] = {"id": ident, "sealed": sealed, "place": next_place(vault), "deleted": False}
        vault["folder_ids"].append(ident)
    else:
        folder.update(sealed=sealed, deleted=False)


def delete_stored(transfer):
    transfer.update(deleted=True, parts={}, streams=None, manifest=None)


def my_files(service, key, vault_text=None):
    """The key's account's My files and its record keys (under the lock). A key without the wrapped vault key
    may not use My files; a request that names another vault is refused."""
    if key.get("wrapped_vault") is None:
        raise Refusal("key-not-allowed", 403)
    if vault_text is not None and not same(vault_text, key["vault"]):
        raise Refusal("vault-changed", 403)
    return vault_of(service, key["account"]), record_keys(key["account"], key["vault_key"])


def empty_trash(service, vault):
    """Deletes for good the files that have been in the Trash `trash_days` days; done as a listing starts."""
    days, now = files_settings(service)["trash_days"], clock(service)
    for ident in vault["files"]:
        stored = transfers(service)[ident]
        if not stored["deleted"] and stored["trashed_at"] is not None and stored["trashed_at"] + days * 86400 <= now:
            delete_stored(stored)


def stored_file(service, key, ident, deleted_too=False):
    """A stored file of the key's account; another account's, a transfer's or an unknown id: not-found."""
    transfer = transfers(service).get(ident)
    if (transfer is None or transfer["kind"] != "files" or transfer["account"] != key["account"]
            or (transfer["deleted"] and not deleted_too)):
        raise Refusal("not-found", 404)
    return transfer


def withheld(service, transfer):
    """Not opened as a link: a stored file (only its own endpoints serve it), or a share of a file that is gone."""
    if transfer["kind"] == "files":
        return True
    if transfer["kind"] == "shares":
        return any(transfers(service).get(ident) is None or transfers(service)[ident]["deleted"]
                   for ident in transfer["files"])
    return False


def vault_member(body):
    value = body.get("vault")
    if not isinstance(value, str):
        raise Refusal("bad-request", 400)
    return value


def posted_records(body, name):
    """The (id, sealed) pairs of one batch: 1 to 100 objects of exactly these two texts."""
    batch = body.get(name)
    if not isinstance(batch, list) or not 1 <= len(batch) <= MOST_POSTED:
        raise Refusal("bad-request", 400)
    pairs = []
    for item in batch:
        if not isinstance(item, dict):
            raise Refusal("bad-request", 400)
        check_members(item, ("id", "sealed"))
        key_member(item, "id", 16)
        if not isinstance(item["sealed"], str):
            raise Refusal("bad-request", 400)
        pairs.append((item["id"], item["sealed"]))
    return pairs


def posted_ids(body):
    ids = body.get("ids")
    if not isinstance(ids, list) or not 1 <= len(ids) <= MOST_POSTED or not all(is_id_text(i) for i in ids):
        raise Refusal("bad-request", 400)
    return ids


@endpoint(r"/api/v1/files")
def files_endpoint(service, request, match):
    key = service.require_key(request)
    body = request.json_object()
    check_members(body, ("auth", "entry", "id", "owner", "sealed_size"))
    ident = key_member(body, "id", 16)
    key_member(body, "auth")
    key_member(body, "owner")
    sealed_size = whole_member(body, "sealed_size")
    size = plaintext_size(sealed_size)
    if size is None or not isinstance(body["entry"], str):
        raise Refusal("bad-request", 400)
    with service.lock:
        vault, keys = my_files(service, key)
        checked(file_record, keys, ident, body["entry"], body["auth"], size, False)
        if ident in transfers(service):
            raise Refusal("exists", 409)  # one id space with the transfers, deleted ones too
        if size > KEPT_LIMIT:
            raise Refusal("too-large", 400)
        transfer = new_transfer("files", ident, key, body, sealed_size)
        transfer.update(entry=body["entry"], created_at=clock(service), trashed_at=None, blocked=False,
                        place=next_place(vault))
        transfers(service)[ident] = transfer
        vault["files"].append(ident)
    return ok({"part_size": transfer["part_size"], "part_count": transfer["part_count"]})


LISTS = ("folders", "shares", "files")  # the listing's order; a page token is "rank.place" of its last item


def listed_item(service, vault, kind, ident):
    """An item as the listing gives it, with its place; None for one deleted."""
    if kind == "folders":
        folder = vault["folders"][ident]
        return None if folder["deleted"] else (folder["place"], {"id": ident, "sealed": folder["sealed"]})
    item = transfers(service)[ident]
    if item["deleted"]:
        return None
    if kind == "files":
        listed = {"id": ident, "sealed_size": item["sealed_size"], "created_at": item["created_at"],
                  "ready": item["completed"], "blocked": item["blocked"]}
        for name in ("trashed_at", "entry"):
            if item[name] is not None:
                listed[name] = item[name]
        return item["place"], listed
    listed = {"id": ident, "file": item["files"][0]}
    if not item["single"]:
        listed["files"] = list(item["files"])
    if item["note"] is not None:
        listed["note"] = item["note"]
    listed["created_at"] = item["created_at"]
    for name in ("expires_at", "download_limit"):
        if item[name] is not None:
            listed[name] = item[name]
    listed.update(downloads=item["downloads"], password=item["password_proof"] is not None)
    return item["place"], listed


def listing_page(service, vault, after, size):
    """Up to `size` items after the token's place, as (rank, place, kind, listed), and whether more follow."""
    page = []
    for rank, kind in enumerate(LISTS):
        if after is not None and rank < after[0]:
            continue
        ids = vault["folder_ids" if kind == "folders" else kind]
        start = 0
        if after is not None and rank == after[0]:
            place_of = (lambda i: vault["folders"][i]["place"]) if kind == "folders" else (
                lambda i: transfers(service)[i]["place"])
            start = bisect.bisect_right(ids, after[1], key=place_of)
        for index in range(start, len(ids)):
            item = listed_item(service, vault, kind, ids[index])
            if item is None:
                continue
            if len(page) == size:
                return page, True
            page.append((rank, item[0], kind, item[1]))
    return page, False


@endpoint(r"/api/v1/files/list")
def files_list_endpoint(service, request, match):
    key = service.require_key(request)
    body = request.json_object()
    check_members(body, ("after",))
    after = body["after"]
    if after is not None:
        place = re.fullmatch(r"([0-2])\.([0-9]{1,15})", after) if isinstance(after, str) else None
        if place is None:
            raise Refusal("bad-request", 400)
        after = (int(place[1]), int(place[2]))
    with service.lock:
        vault, _ = my_files(service, key)
        if after is None:
            empty_trash(service, vault)
        settings = files_settings(service)
        page, more = listing_page(service, vault, after, settings["page_size"])
        reply = {"files": [listed for _, _, kind, listed in page if kind == "files"]}
        for kind in ("folders", "shares"):
            listed = [listed for _, _, of, listed in page if of == kind]
            if listed:
                reply[kind] = listed  # a page without any leaves the member out
        if more:
            reply["next"] = "%d.%d" % page[-1][:2]
        reply.update(trash_days=settings["trash_days"], now=clock(service))
    return ok(reply)


@endpoint(r"/api/v1/files/entries")
def files_entries_endpoint(service, request, match):
    key = service.require_key(request)
    body = request.json_object()
    check_members(body, ("entries", "vault"))
    posted = posted_records(body, "entries")
    with service.lock:
        _, keys = my_files(service, key, vault_member(body))
        for ident, sealed in posted:
            stored = stored_file(service, key, ident)
            checked(file_record, keys, ident, sealed, stored["auth"], plaintext_size(stored["sealed_size"]), None)
        for ident, sealed in posted:  # all or nothing; a later record of the same id wins
            transfers(service)[ident]["entry"] = sealed
    return ok({})


def opened_file(service, request):
    """The complete stored file of the key's account whose auth the body carries."""
    key = service.require_key(request)
    body = request.json_object()
    check_members(body, ("auth", "id"))
    key_member(body, "auth")
    ident = key_member(body, "id", 16)
    my_files(service, key)
    stored = stored_file(service, key, ident)
    if not stored["completed"] or not same(body["auth"], stored["auth"]):
        raise Refusal("not-found", 404)
    if stored["blocked"]:
        raise Refusal("blocked", 403)
    return stored


@endpoint(r"/api/v1/files/open")
def files_open_endpoint(service, request, match):
    with service.lock:
        stored = opened_file(service, request)
        return ok({"manifest": stored["manifest"], "sealed_size": len(stored["streams"][0])})


@endpoint(r"/api/v1/files/unlock")
def files_unlock_endpoint(service, request, match):
    base = storage_base(service, request)
    with service.lock:
        stored = opened_file(service, request)
        return ok({"url": nginx_stream(service, stored["id"]) or base + STORAGE_PREFIX + stored["id"]})


@endpoint(r"/api/v1/files/trash")
def files_trash_endpoint(service, request, match):
    key = service.require_key(request)
    body = request.json_object()
    check_members(body, ("ids", "trash"))
    ids = posted_ids(body)
    if not isinstance(body["trash"], bool):
        raise Refusal("bad-request", 400)
    with service.lock:
        my_files(service, key)
        chosen = [stored_file(service, key, ident) for ident in ids]
        now = clock(service)
        for stored in chosen:
            if not body["trash"]:
                stored["trashed_at"] = None
            elif stored["trashed_at"] is None:
                stored["trashed_at"] = now  # trashed again (a repeated request): the first time stays
    return ok({})


@endpoint(r"/api/v1/files/delete")
def files_delete_endpoint(service, request, match):
    key = service.require_key(request)
    body = request.json_object()
    check_members(body, ("ids",))
    ids = posted_ids(body)
    with service.lock:
        my_files(service, key)
        # A file deleted already (a repeated request, or an id named twice) is deleted again without a word.
        for stored in [stored_file(service, key, ident, deleted_too=True) for ident in ids]:
            delete_stored(stored)
    return ok({})


@endpoint(r"/api/v1/folders")
def folders_endpoint(service, request, match):
    key = service.require_key(request)
    body = request.json_object()
    check_members(body, ("folders", "vault"))
    posted = posted_records(body, "folders")
    with service.lock:
        vault, keys = my_files(service, key, vault_member(body))
        for ident, sealed in posted:
            if ident in vault["folders"] and vault["folders"][ident]["deleted"]:
                raise Refusal("not-found", 404)
            checked(folder_record, keys, ident, sealed)
        for ident, sealed in posted:  # a new id makes the folder, a known one gets the new record
            put_folder(vault, ident, sealed)
    return ok({})


@endpoint(r"/api/v1/folders/delete")
def folders_delete_endpoint(service, request, match):
    key = service.require_key(request)
    body = request.json_object()
    check_members(body, ("ids",))
    ids = posted_ids(body)
    with service.lock:
        vault, _ = my_files(service, key)
        if any(ident not in vault["folders"] for ident in ids):
            raise Refusal("not-found", 404)
        for ident in ids:
            vault["folders"][ident]["deleted"] = True
    return ok({})


@endpoint(r"/api/v1/shares")
def shares_endpoint(service, request, match):
    key = service.require_key(request)
    body = request.json_object()
    check_members(body, ("auth", "id", "manifest", "note", "vault"),
                  ("download_limit", "expires_in", "file", "files", "password_proof"))
    ident = key_member(body, "id", 16)
    key_member(body, "auth")
    if "password_proof" in body:
        key_member(body, "password_proof")
    if "download_limit" in body:
        whole_member(body, "download_limit", U32)
    _, length = sealed_member(body, "manifest", MANIFEST_SIZES)
    if (length - 28) % 256 or not isinstance(body["note"], str):
        raise Refusal("bad-request", 400)
    # One file is named by "file", several (repeats allowed) by "files".
    if ("file" in body) == ("files" in body):
        raise Refusal("bad-request", 400)
    chosen = [body["file"]] if "file" in body else body["files"]
    if not isinstance(chosen, list) or ("files" in body and len(chosen) < 2) or not all(map(is_id_text, chosen)):
        raise Refusal("bad-request", 400)
    expires_at = None
    if "expires_in" in body:
        seconds = whole_member(body, "expires_in")
        if not SHARE_SECONDS[0] <= seconds <= SHARE_SECONDS[1]:
            raise Refusal("bad-lifetime", 400)
        expires_at = int(time.time()) + seconds
    with service.lock:
        vault, keys = my_files(service, key, vault_member(body))
        checked(share_note, keys, ident, body["note"], body["auth"])
        if ident in transfers(service):
            raise Refusal("exists", 409)
        files = [stored_file(service, key, file_id) for file_id in chosen]
        if not all(stored["completed"] for stored in files):
            raise Refusal("not-found", 404)
        if any(stored["blocked"] for stored in files):
            raise Refusal("blocked", 403)
        share = new_transfer("shares", ident, key, body, len(files[0]["streams"][0]))
        share.update(streams=[stored["streams"][0] for stored in files], completed=True, manifest=body["manifest"],
                     expires_at=expires_at, files=list(chosen), single="file" in body, note=body["note"],
                     created_at=clock(service), place=next_place(vault))
        transfers(service)[ident] = share
        vault["shares"].append(ident)
    return ok({} if expires_at is None else {"expires_at": expires_at})


@endpoint(r"/api/v1/shares/delete")
def shares_delete_endpoint(service, request, match):
    key = service.require_key(request)
    body = request.json_object()
    check_members(body, ("id",))
    if not isinstance(body["id"], str):
        raise Refusal("bad-request", 400)
    with service.lock:
        my_files(service, key)
        share = transfers(service).get(body["id"])  # the id is whatever the user gave: not checked for form
        if share is None or share["kind"] != "shares" or share["account"] != key["account"] or share["deleted"]:
            raise Refusal("not-found", 404)
        share.update(deleted=True, streams=None, manifest=None)
    return ok({})


# Test control of My files. See README.md.

def account_keys(service, account):
    """The record keys of an account that a loaded key belongs to, else None."""
    for key in service.keys.values():
        if key["account"] == account:
            return record_keys(account, key["vault_key"])
    return None


def opened_text(keys, bound, text):
    """The JSON text inside a record, or None when it does not open (seeded records may be anything)."""
    if keys is None or not isinstance(text, str):
        return None
    try:
        return open_record(keys, bound, text, "the record")
    except (RecordFault, ValueError):
        return None


def stored_file_view(service, stored):
    keys = account_keys(service, stored["account"])
    view = {name: copy.deepcopy(stored[name]) for name in (
        "id", "account", "key_id", "auth", "owner", "sealed_size", "created_at", "blocked", "trashed_at", "entry",
        "manifest", "deleted")}
    view["ready"] = stored["completed"]
    view["record"] = opened_text(keys, name_tag(keys, stored["id"]) if keys else b"", stored["entry"])
    return view


def share_view(service, share):
    keys = account_keys(service, share["account"])
    view = {name: copy.deepcopy(share[name]) for name in (
        "id", "account", "key_id", "auth", "password_proof", "manifest", "files", "single", "note", "created_at",
        "expires_at", "download_limit", "downloads", "deleted")}
    view["record"] = opened_text(keys, name_tag(keys, share["id"]) if keys else b"", share["note"])
    return view


def files_state(service):
    state = {"files": [], "folders": [], "shares": []}
    for account, vault in service.store.get("vaults", {}).items():
        keys = account_keys(service, account)
        for folder in map(vault["folders"].get, vault["folder_ids"]):
            state["folders"].append({
                "id": folder["id"], "account": account, "sealed": folder["sealed"], "deleted": folder["deleted"],
                "record": opened_text(keys, unb64url(folder["id"]), folder["sealed"])})
        state["files"] += [stored_file_view(service, transfers(service)[i]) for i in vault["files"]]
        state["shares"] += [share_view(service, transfers(service)[i]) for i in vault["shares"]]
    state["settings"] = dict(files_settings(service))
    return state


def only_members(order, allowed):
    if not isinstance(order, dict):
        raise ValueError("an order is a JSON object")
    unknown = sorted(set(order) - set(allowed))
    if unknown:
        raise ValueError("unknown members: " + ", ".join(unknown))


def need_id(value, what):
    if not is_id_text(value):
        raise ValueError(what + " must be an id text (base64url of 16 bytes)")
    return value


def need_time(value, what):
    if isinstance(value, bool) or not isinstance(value, int):
        raise ValueError(what + " must be Unix seconds")
    return value


def set_files(service, order):
    only_members(order, ("page_size", "trash_days", "now"))
    settings = {}
    if "page_size" in order:
        settings["page_size"] = need_count(order["page_size"], "page_size", 1)
    if "trash_days" in order:
        settings["trash_days"] = need_time(order["trash_days"], "trash_days")
    if "now" in order:
        settings["now"] = None if order["now"] is None else need_time(order["now"], "now")
    with service.lock:
        files_settings(service).update(settings)
        return ok(dict(files_settings(service)))


def set_stored_file(service, order):
    only_members(order, ("id", "blocked", "trashed_at", "created_at"))
    ident = need_id(order.get("id"), "id")
    if "blocked" in order:
        need(order["blocked"], bool, "blocked must be true or false")
    if order.get("trashed_at") is not None:
        need_time(order["trashed_at"], "trashed_at")
    if "created_at" in order:
        need_time(order["created_at"], "created_at")
    with service.lock:
        stored = transfers(service).get(ident)
        if stored is None or stored["kind"] != "files":
            return {"status": 404, "refusal": "not-found"}
        stored.update({name: order[name] for name in order if name != "id"})
        return ok(stored_file_view(service, stored))


def seed_files(service, order):
    """Items put straight into an account's My files, records unchecked: a test's damaged store."""
    only_members(order, ("account", "folders", "files", "shares"))
    account = need_id(order.get("account"), "account")
    folders, files, shares = (need(order.get(name, []), list, name + " must be a list")
                              for name in ("folders", "files", "shares"))
    now = clock(service)
    made_folders, made_files, made_shares = [], {}, []
    for folder in folders:
        only_members(folder, ("id", "sealed"))
        made_folders.append({"id": need_id(folder.get("id"), "a folder's id"),
                             "sealed": need(folder.get("sealed"), str, "a folder's sealed must be a text")})
    for item in files:
        only_members(item, ("id", "auth", "entry", "sealed_size", "stream", "manifest", "created_at", "trashed_at",
                            "blocked"))
        ident = need_id(item.get("id"), "a file's id")
        need_key(item.get("auth"), "a file's auth")
        if item.get("entry") is not None:
            need(item["entry"], str, "a file's entry must be a text or null")
        if ("stream" in item) != ("manifest" in item):
            raise ValueError("a complete file gives both stream and manifest; a file still uploading neither")
        stream = unb64url(need(item["stream"], str, "stream must be base64url text")) if "stream" in item else None
        sealed_size = len(stream) if stream is not None else need_count(item.get("sealed_size"), "sealed_size")
        if item.get("trashed_at") is not None:
            need_time(item["trashed_at"], "trashed_at")
        options = {name: value for name, value in item.items() if name != "stream"}
        stored = new_transfer("files", ident, None, options, sealed_size)
        stored.update(account=account, entry=item.get("entry"), trashed_at=item.get("trashed_at"),
                      blocked=need(item.get("blocked", False), bool, "blocked must be true or false"),
                      created_at=need_time(item.get("created_at", now), "created_at"))
        if stream is not None:
            unb64url(need(item["manifest"], str, "manifest must be base64url text"))
            stored.update(streams=[stream], completed=True, manifest=item["manifest"])
        made_files[ident] = stored
    for item in shares:
        only_members(item, ("id", "auth", "password_proof", "file", "files", "note", "manifest", "created_at",
                            "expires_at", "download_limit", "downloads"))
        ident = need_id(item.get("id"), "a share's id")
        need_key(item.get("auth"), "a share's auth")
        if "password_proof" in item:
            need_key(item["password_proof"], "a share's password_proof")
        if ("file" in item) == ("files" in item):
            raise ValueError("a share names its files with file (one) or files (several)")
        chosen = [item["file"]] if "file" in item else need(item["files"], list, "files must be a list")
        unb64url(need(item.get("manifest"), str, "a share's manifest must be base64url text"))
        if item.get("note") is not None:
            need(item["note"], str, "a share's note must be a text or null")
        if item.get("expires_at") is not None:
            need_time(item["expires_at"], "expires_at")
        if item.get("download_limit") is not None:
            need_count(item["download_limit"], "download_limit")
        share = new_transfer("shares", ident, None, item, 16)
        share.update(account=account, manifest=item["manifest"], expires_at=item.get("expires_at"),
                     files=[need_id(f, "a share's file") for f in chosen], single="file" in item,
                     note=item.get("note"), downloads=need_count(item.get("downloads", 0), "downloads"),
                     created_at=need_time(item.get("created_at", now), "created_at"), completed=True)
        made_shares.append(share)
    with service.lock:
        for ident in list(made_files) + [share["id"] for share in made_shares]:
            if ident in transfers(service):
                raise ValueError("a transfer of the id %s is there already" % ident)
        for share in made_shares:
            found = [made_files.get(f) or transfers(service).get(f) for f in share["files"]]
            if not all(f and f["kind"] == "files" and f["completed"] and f["account"] == account for f in found):
                raise ValueError("a file that share %s names is no complete stored file of the account" % share["id"])
            share["streams"] = [f["streams"][0] for f in found]
        vault = vault_of(service, account)
        for folder in made_folders:
            put_folder(vault, folder["id"], folder["sealed"])
        for stored in list(made_files.values()):
            stored["place"] = next_place(vault)
            transfers(service)[stored["id"]] = stored
            vault["files"].append(stored["id"])
        for share in made_shares:
            share["place"] = next_place(vault)
            transfers(service)[share["id"]] = share
            vault["shares"].append(share["id"])
        return ok(files_state(service))


def need_key(value, what):
    if len(unb64url(need(value, str, what + " must be base64url text"))) != 32:
        raise ValueError(what + " must be base64url of 32 bytes")
    return value


def files_control(service, request, name):
    """The controls of My files; None when `name` is none of them."""
    if name == "files" and request.method == "GET":
        with service.lock:
            return ok(files_state(service))
    orders = {"files/settings": set_files, "files/file": set_stored_file, "files/seed": seed_files}
    if name in orders and request.method == "POST":
        return orders[name](service, request.json_object())
    return None


# ---------------------------------------------------------------------------------------------------------------
# The service: state, scripts, records and the dispatch of one request.

class Request:
    def __init__(self, method, target, version, headers, body, tls):
        self.method = method
        self.target = target
        self.path = target.split("?", 1)[0]
        self.version = version
        self.headers = headers  # [(name, value)] in the order received
        self.body = body
        self.tls = tls

    def header(self, name):
        """The first value of a header, names compared without regard to case."""
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def json_object(self):
        try:
            value = json.loads(self.body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            raise Refusal("bad-request", 400)
        if not isinstance(value, dict):
            raise Refusal("bad-request", 400)
        return value


def take_first(queue):
    """The first answer of a queue; it stays queued until it has served its `times` requests."""
    answer = queue[0]
    left = answer.get("times", 1) - 1
    if left > 0:
        queue[0] = dict(answer, times=left)
    else:
        queue.popleft()
    return answer


class Service:
    def __init__(self, keys, tls, nginx=None):
        self.lock = threading.Lock()
        self.tls = tls
        self.nginx = nginx  # an NginxStorage when parts go to an nginx (benchmarks), else None
        self.loaded_keys = keys
        self.connections = 0
        self.port = 0  # set once the service listens
        self.reset()

    def reset(self):
        """Back to the state the service started in: no scripts, no records, the loaded accounts."""
        self.scripts = collections.defaultdict(collections.deque)
        self.records = []
        self.keys = copy.deepcopy(self.loaded_keys)  # key id text -> the provisioned key
        self.store = {}  # what endpoints keep between requests (transfers, files, ...), cleared on reset
        if self.nginx:
            self.nginx.clear()

    def next_connection(self):
        with self.lock:
            self.connections += 1
            return self.connections

    def require_key(self, request):
        """The provisioned key whose bearer proof the request carries, else the refusal bad-api-key."""
        value = request.header("authorization") or ""
        found = re.fullmatch(r"Bearer ([A-Za-z0-9_-]{22})\.([A-Za-z0-9_-]{43})", value)
        key = self.keys.get(found.group(1)) if found else None
        if key is None or not hmac.compare_digest(key["proof"], found.group(2)):
            raise Refusal("bad-api-key", 401)
        expires_at = key["key"].get("expires_at")
        if expires_at is not None and expires_at <= time.time():
            raise Refusal("bad-api-key", 401)
        return key

    def take_script(self, request):
        with self.lock:
            for path in (request.target, request.path):
                queue = self.scripts.get(path)
                if queue:
                    return take_first(queue)
        return None

    def answer(self, request):
        scripted = self.take_script(request)
        if scripted is not None:
            return scripted
        matched_path = False
        for pattern, methods, function in ENDPOINTS:
            match = pattern.match(request.path)
            if not match:
                continue
            matched_path = True
            if request.method not in methods:
                continue
            try:
                return function(self, request, match)
            except Refusal as refusal:
                return refusal.answer
        if matched_path:
            return {"status": 405, "refusal": "method-not-allowed"}
        return {"status": 404, "refusal": "not-found"}

    def record(self, request, connection):
        entry = {
            "seq": 0,
            "connection": connection,
            "method": request.method,
            "target": request.target,
            "path": request.path,
            "version": request.version,
            "headers": [[name, value] for name, value in request.headers],
            "body_b64": b64url(request.body),
            "tls": request.tls,
            "time": round(time.monotonic() - STARTED, 6),
            "answer": None,
        }
        try:
            entry["body"] = request.body.decode("utf-8")
        except UnicodeDecodeError:
            entry["body"] = None
        entry["body_size"] = len(request.body)
        if request.path.startswith(STORAGE_PREFIX):
            # Parts can be large; their bytes are kept once, in the transfer (GET /_test/storage/{id}).
            entry["body"], entry["body_b64"] = "", ""
        with self.lock:
            self.records.append(entry)
            entry["seq"] = len(self.records)
        return entry

    # Test control: every path under /_test/, never recorded, never scripted.
    def control(self, request):
        name = request.path[len(CONTROL_PREFIX):]
        try:
            if name == "requests" and request.method == "GET":
                with self.lock:
                    return ok({"requests": copy.deepcopy(self.records)})
            if name == "script" and request.method == "POST":
                order = request.json_object()
                path, answers = order.get("path"), order.get("answers")
                if not isinstance(path, str) or not path.startswith("/") or path.startswith(CONTROL_PREFIX):
                    raise ValueError("path must begin with / and lie outside " + CONTROL_PREFIX)
                if not isinstance(answers, list):
                    raise ValueError("answers must be a list")
                for answer in answers:
                    check_answer(answer)
                    answer_body(answer)
                with self.lock:
                    self.scripts[path].extend(answers)
                    waiting = len(self.scripts[path])
                return ok({"path": path, "waiting": waiting})
            if name == "reset" and request.method == "POST":
                with self.lock:
                    self.reset()
                return ok({})
            if name == "listener" and request.method == "POST":
                order = request.json_object()
                return ok({"port": open_listener(bool(order.get("accept", True)))})
            answer = control_state(self, request, name)
            if answer is None:
                answer = files_control(self, request, name)
            if answer is not None:
                return answer
        except (ValueError, TypeError, KeyError) as fault:
            return {"status": 400, "json": {"error": "bad-control", "why": str(fault)}}
        except Refusal as refusal:
            return refusal.answer
        return {"status": 404, "refusal": "not-found"}


# ---------------------------------------------------------------------------------------------------------------
# Connections.

HELD = []  # sockets of the test listeners, kept open for the service's life


def open_listener(accept):
    """A TCP port that answers nothing: it accepts and holds every connection, or it never accepts at all."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    HELD.append(listener)
    if accept:
        listener.listen(64)

        def hold():
            while True:
                connection, _ = listener.accept()
                HELD.append(connection)

        threading.Thread(target=hold, daemon=True).start()
    else:
        # With a backlog of 0 the kernel queues one connection; once that one is queued, new SYNs are
        # dropped, so a client's connect waits until its own limit.
        listener.listen(0)
        filler = socket.create_connection(listener.getsockname())
        HELD.append(filler)
    return listener.getsockname()[1]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    service = None  # set by main
    tls_context = None

    def setup(self):
        self.connection_number = None  # given on the first request that is not test control
        self.handshake_failed = False
        # A head and a small body go out as two writes; Nagle would hold the body for the client's ACK.
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.tls_context is not None:
            try:
                self.request.settimeout(30)
                self.request = self.tls_context.wrap_socket(self.request, server_side=True)
                self.request.settimeout(None)
            except (OSError, ssl.SSLError) as fault:
                # A client that refuses our certificate ends here; the log shows why.
                print("service: TLS handshake failed: %s" % fault, file=sys.stderr)
                self.handshake_failed = True
        super().setup()

    def handle(self):
        if self.handshake_failed:
            return
        try:
            super().handle()
        except (OSError, ssl.SSLError):
            pass  # the client went away; nothing to answer

    def log_message(self, format, *args):
        pass

    def handle_one_request(self):
        self.raw_requestline = self.rfile.readline(65537)
        if not self.raw_requestline:
            self.close_connection = True
            return
        if not self.parse_request():
            return
        body = self.read_body()
        if body is None:
            self.close_connection = True
            return
        request = Request(self.command, self.path, self.request_version, list(self.headers.items()), body,
                          self.tls_context is not None)
        if request.path.startswith(CONTROL_PREFIX):
            self.write_answer(self.service.control(request))
            return
        if self.connection_number is None:
            self.connection_number = self.service.next_connection()
        entry = self.service.record(request, self.connection_number)
        try:
            answer = self.service.answer(request)
        except Exception:
            traceback.print_exc()
            answer = {"status": 500, "refusal": "internal"}
        entry["answer"] = None if answer.get("drop") or answer.get("hang") else answer.get(
            "status", 400 if "refusal" in answer else 200)
        after = answer.pop("after", None)  # work that must wait until the client has its answer
        self.write_answer(answer)
        if after:
            threading.Thread(target=after, daemon=True).start()

    def read_body(self):
        if (self.headers.get("transfer-encoding") or "").lower() == "chunked":
            body = b""
            while True:
                line = self.rfile.readline(1024)
                if not line:
                    return None
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass  # trailers
                    return body
                body += self.rfile.read(size)
                self.rfile.readline(8)
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length) if length else b""
        return body if len(body) == length else None

    def wait_for_close(self, seconds=None):
        """Waits until the client closes the connection, or `seconds` pass; reads and drops what comes."""
        deadline = None if seconds is None else time.monotonic() + seconds
        try:
            while True:
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    return False
                self.request.settimeout(left)
                try:
                    if not self.request.recv(4096):
                        return True
                except socket.timeout:
                    return False
        finally:
            self.request.settimeout(None)

    def write_answer(self, answer):
        if answer.get("drop"):
            self.close_connection = True
            return
        if answer.get("hang"):
            self.wait_for_close()
            self.close_connection = True
            return
        if answer.get("delay_head"):
            time.sleep(float(answer["delay_head"]))
        if answer.get("head_waits_for"):
            while not os.path.exists(answer["head_waits_for"]):
                time.sleep(0.02)
        body = answer_body(answer)
        length = len(body) if body is not None else answer["body_size"]
        chunked = bool(answer.get("chunked"))
        stall_after, cut_after = answer.get("stall_after"), answer.get("cut_after")
        pause = float(answer["trickle"].get("every", 0)) if "trickle" in answer else 0
        self.wfile.write(head_bytes(answer, length))
        sent = 0
        for number, piece in enumerate(body_pieces(answer, body)):
            if number and pause:
                time.sleep(pause)
            while piece:
                if cut_after is not None and sent >= cut_after:
                    self.close_connection = True
                    return
                if stall_after is not None and sent >= stall_after:
                    if self.stall(answer):
                        return
                    stall_after = None
                # Write up to the next offset where something happens.
                limit = min([len(piece)] + [mark - sent for mark in (stall_after, cut_after)
                                            if mark is not None and mark > sent])
                part, piece = piece[:limit], piece[limit:]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part) if chunked else part)
                sent += len(part)
        if stall_after is not None and self.stall(answer):
            return
        if cut_after is not None:
            self.close_connection = True  # also leaves a chunked body without its last chunk
            return
        if chunked:
            self.wfile.write(b"0\r\n\r\n")
        if answer.get("close"):
            self.close_connection = True

    def stall(self, answer):
        """Sends nothing for `stall_seconds` (or until the client leaves); true when the client left."""
        if self.wait_for_close(answer.get("stall_seconds")):
            self.close_connection = True
            return True
        return False


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64


# ---------------------------------------------------------------------------------------------------------------
# Start-up.

def load_keys(paths):
    """Reads the provisioned accounts and checks each bearer proof against our own derivation."""
    keys = {}
    for path in paths:
        with open(path, encoding="utf-8") as file:
            loaded = json.load(file)
        for key in loaded if isinstance(loaded, list) else [loaded]:
            ident, secret = parse_api_key(key["api_key"])
            proof = b64url(derive(secret, "api-key-auth", ident))
            if b64url(ident) != key["key_id"] or proof != key["proof"]:
                raise ValueError("%s: the key id or bearer proof does not belong to its API key" % path)
            keys[key["key_id"]] = key
    return keys


def watch_parent(parent):
    """Ends the service when the process that started it ends, so no test leaves one behind."""
    while True:
        time.sleep(0.2)
        if os.getppid() != parent:
            os._exit(0)


def main():
    # Threads that stream bodies take the interpreter lock between writes; a shorter switch interval keeps a
    # request that is being answered from waiting behind them.
    sys.setswitchinterval(0.0002)
    parser = argparse.ArgumentParser(description="A local stand-in for the velmorix service.")
    parser.add_argument("--port-file", required=True, help="file that receives the port once it listens")
    parser.add_argument("--cert", help="PEM certificate chain: serve HTTPS")
    parser.add_argument("--key", help="PEM private key of --cert")
    parser.add_argument("--account", action="append", default=[], help="provisioned account file (repeatable)")
    parser.add_argument("--lifetime", type=float, default=600, help="seconds after which the service stops")
    parser.add_argument("--storage-base", help="address of an nginx that stores the parts (benchmarks)")
    parser.add_argument("--storage-root", help="the folder that nginx serves, --storage-base's files")
    options = parser.parse_args()
    if bool(options.cert) != bool(options.key):
        parser.error("--cert and --key go together")
    if bool(options.storage_base) != bool(options.storage_root):
        parser.error("--storage-base and --storage-root go together")

    try:
        keys = load_keys(options.account)
    except (OSError, ValueError, KeyError) as fault:
        print("service: cannot load the accounts: %s" % fault, file=sys.stderr)
        return 2

    nginx = NginxStorage(options.storage_base, options.storage_root) if options.storage_base else None
    Handler.service = Service(keys, tls=bool(options.cert), nginx=nginx)
    if options.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(options.cert, options.key)
        context.set_alpn_protocols(["http/1.1"])
        Handler.tls_context = context

    server = Server(("127.0.0.1", 0), Handler)
    port = server.server_address[1]
    Handler.service.port = port
    temporary = options.port_file + ".new"
    with open(temporary, "w") as file:
        file.write("%d\n" % port)
    os.replace(temporary, options.port_file)  # readers see the whole port or no file

    threading.Thread(target=watch_parent, args=(os.getppid(),), daemon=True).start()
    threading.Timer(options.lifetime, lambda: os._exit(0)).start()
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
