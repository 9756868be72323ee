#!/usr/bin/python3
"""A local stand-in for the velmorix service, for end-to-end tests.

Standard library only. It listens on 127.0.0.1 (plain HTTP/1.1 or HTTPS), keeps connections alive,
records every request, answers from per-path scripts that tests send under /_test/, and otherwise
behaves like the service for the endpoints registered below with @endpoint. See README.md.
"""

import argparse
import base64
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
from http.server import BaseHTTPRequestHandler

CONTROL_PREFIX = "/_test/"
STARTED = time.monotonic()  # records carry their time in seconds from here
PIECE = 64 * 1024  # bytes written at a time for large bodies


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
    "delay_head", "hang", "drop", "stall_after", "stall_seconds", "cut_after", "trickle", "chunked", "close", "times",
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
        yield body[start:end] if body is not None else fill * (end - start)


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


class Service:
    def __init__(self, keys, tls):
        self.lock = threading.Lock()
        self.tls = tls
        self.loaded_keys = keys
        self.connections = 0
        self.reset()

    def reset(self):
        """Back to the state the service started in: no scripts, no records, the loaded accounts."""
        self.scripts = collections.defaultdict(collections.deque)
        self.records = []
        self.keys = copy.deepcopy(self.loaded_keys)  # key id text -> the provisioned key
        self.store = {}  # what endpoints keep between requests (transfers, files, ...), cleared on reset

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
                    answer = queue[0]
                    left = answer.get("times", 1) - 1
                    if left > 0:
                        queue[0] = dict(answer, times=left)
                    else:
                        queue.popleft()
                    return answer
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
        self.write_answer(answer)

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
    parser = argparse.ArgumentParser(description="A local stand-in for the velmorix service.")
    parser.add_argument("--port-file", required=True, help="file that receives the port once it listens")
    parser.add_argument("--cert", help="PEM certificate chain: serve HTTPS")
    parser.add_argument("--key", help="PEM private key of --cert")
    parser.add_argument("--account", action="append", default=[], help="provisioned account file (repeatable)")
    parser.add_argument("--lifetime", type=float, default=600, help="seconds after which the service stops")
    options = parser.parse_args()
    if bool(options.cert) != bool(options.key):
        parser.error("--cert and --key go together")

    try:
        keys = load_keys(options.account)
    except (OSError, ValueError, KeyError) as fault:
        print("service: cannot load the accounts: %s" % fault, file=sys.stderr)
        return 2

    Handler.service = Service(keys, tls=bool(options.cert))
    if options.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(options.cert, options.key)
        context.set_alpn_protocols(["http/1.1"])
        Handler.tls_context = context

    server = Server(("127.0.0.1", 0), Handler)
    port = server.server_address[1]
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
