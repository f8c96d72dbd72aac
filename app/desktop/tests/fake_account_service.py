#!/usr/bin/env python3
"""A fake account service for the account client's tests.

Usage: fake_account_service.py WORKDIR [--plain]

Over HTTPS (a test certificate authority and a server certificate for
"localhost" are made in WORKDIR with openssl) or, with --plain, over plain
HTTP, on a free loopback port. The first line on stdout is "port N".

The test steers it through files in WORKDIR:
  replies.json   a list of replies; request number i (counted from 0 since
                 the log was last removed) gets element min(i, len - 1)
  requests.jsonl one line per request received: method, path, version,
                 headers (in order, duplicates kept), body (hex)
  release        while a reply with "hold" waits, creating this file lets it go
  gone           made when the client closed the connection during a hold

A reply is an object:
  status         the status code (required)
  reason         the reason phrase (default "Status")
  headers        list of [name, value]; a value is sent as latin-1 bytes
  body           text sent as UTF-8, or
  body_hex       bytes, or
  body_size      a JSON string of exactly that many bytes
  cut            send a Content-Length larger than the body, then close
  hold           wait for "release" (at most 60 s) before answering; a
                 client that closes first gets nothing
  raw            send exactly this text (as latin-1 bytes) in place of a reply
"""

import http.server
import json
import os
import select
import ssl
import subprocess
import sys
import threading
import time

WORKDIR = sys.argv[1]
PLAIN = "--plain" in sys.argv[2:]
LOCK = threading.Lock()


def path(name):
    return os.path.join(WORKDIR, name)


def make_certificates():
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run = lambda *args: subprocess.run(["openssl", *args], check=True, capture_output=True)
    run("req", "-x509", *ec, "-keyout", path("ca.key"), "-out", path("ca.pem"), "-days", "2",
        "-subj", "/CN=qerno test authority",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", path("server.key"), "-out", path("server.csr"),
        "-subj", "/CN=localhost")
    with open(path("server.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
        "-CAcreateserial", "-out", path("server.pem"), "-days", "2", "-extfile", path("server.ext"))


def body_of(reply):
    if "body_size" in reply:
        size = reply["body_size"]
        return b'"' + b"a" * (size - 2) + b'"'
    if "body_hex" in reply:
        return bytes.fromhex(reply["body_hex"])
    return reply.get("body", "").encode("utf-8")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length > 0 else b""
        with LOCK:
            try:
                with open(path("requests.jsonl")) as f:
                    index = sum(1 for _ in f)
            except FileNotFoundError:
                index = 0
            with open(path("requests.jsonl"), "a") as f:
                f.write(json.dumps({
                    "method": self.command,
                    "path": self.path,
                    "version": self.request_version,
                    "headers": [[k, v] for k, v in self.headers.items()],
                    "body": body.hex(),
                }) + "\n")
            with open(path("replies.json")) as f:
                replies = json.load(f)
        reply = replies[min(index, len(replies) - 1)]
        if reply.get("hold"):
            deadline = time.monotonic() + 60
            while not os.path.exists(path("release")) and time.monotonic() < deadline:
                # A waiting client sends nothing more: readable means it has
                # closed the connection, so the reply is dropped.
                readable, _, _ = select.select([self.connection], [], [], 0.02)
                if readable:
                    with open(path("gone"), "w") as f:
                        f.write("gone")
                    self.close_connection = True
                    return
        self.close_connection = True
        if "raw" in reply:
            self.send_raw(reply["raw"].encode("latin-1"))
            return
        payload = body_of(reply)
        head = "HTTP/1.1 %d %s\r\n" % (reply["status"], reply.get("reason", "Status"))
        raw = head.encode("latin-1")
        for name, value in reply.get("headers", []):
            raw += name.encode("latin-1") + b": " + value.encode("latin-1") + b"\r\n"
        declared = len(payload) + (100 if reply.get("cut") else 0)
        raw += b"Content-Length: %d\r\nConnection: close\r\n\r\n" % declared
        self.send_raw(raw + payload)

    def send_raw(self, data):
        try:
            self.wfile.write(data)
            self.wfile.flush()
        except OSError:
            pass

    do_GET = handle_any
    do_POST = handle_any
    do_DELETE = handle_any
    do_PUT = handle_any


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if not PLAIN:
        make_certificates()
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(path("server.pem"), path("server.key"))
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("port %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
