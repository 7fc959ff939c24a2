#!/usr/bin/env python3
"""A stand-in for the maker's backend, for tests and the demo.

Serves HTTPS (and plain HTTP, to test that the client refuses it) on
127.0.0.1 with a certificate for "localhost" and 127.0.0.1, issued by a CA made
at start-up. Everything lives in one working directory:

  ca.pem, ca.key   the CA (or in --ca-dir, where it is reused by every
                   server started with the same directory); clients trust
                   ca.pem through SSL_CERT_FILE
  script.json      the scripted answers (written by the test; re-read whenever
                   it changes, which also restarts every route's answer list)
  requests.jsonl   one JSON object per request received, appended before the
                   answer is sent
  backend.log      the server's own diagnostics

Start:  python3 backend.py --dir DIR [--ca-dir CADIR]
Once listening it prints one line to standard output and flushes it:
  READY {"https_port": N, "http_port": M}
It stops on SIGTERM, or when its standard input reaches end of file (so it
never outlives the test that started it).

script.json:
  {"routes": {"POST /api/vivivada/auth": [ANSWER, ...], "GET /p/1": [ANSWER]}}
A route is the method, one space and the exact request path (query included).
Its answers are used in order; each is used `times` times (default 1) and the
last one repeats forever. A request for a route without answers gets 404.
ANSWER keys, all optional:
  status       HTTP status (default 200)
  json         any JSON value: sent compact, Content-Type application/json
  text         a text body (UTF-8)
  file         a file (relative to DIR, or absolute) sent as the body,
               Content-Type application/octet-stream
  headers      {"Name": "value"} extra headers (Location for redirects)
  raw_headers  ["exact header line", ...] written verbatim, CR LF appended
  no_length    true: no Content-Length; the body ends when the connection closes
  drop         true: close the connection without answering
  delay_ms     wait this long before answering
  times        how many requests this answer serves before the next one

Each line of requests.jsonl:
  {"scheme": "https", "method": "POST", "path": "/api/vivivada/auth",
   "headers": [["Host", "localhost:N"], ...], "body_hex": "7b22...",
   "in_flight": 1}
"in_flight" counts the requests awaiting their answer when this one arrived,
itself included; a request stops counting just before its answer is sent, so
a client can never overlap with its own previous request.
"""

import argparse
import datetime
import http.server
import ipaddress
import json
import os
import signal
import socket
import ssl
import sys
import threading
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID


def write(path, data):
    with open(path, "wb") as out:
        out.write(data)


def load_or_make_ca(cadir, start, end):
    """The CA in cadir (ca.pem, ca.key), made there first when missing."""
    cert_path, key_path = os.path.join(cadir, "ca.pem"), os.path.join(cadir, "ca.key")
    if os.path.exists(cert_path) and os.path.exists(key_path):
        with open(key_path, "rb") as f:
            ca_key = serialization.load_pem_private_key(f.read(), password=None)
        with open(cert_path, "rb") as f:
            return ca_key, x509.load_pem_x509_certificate(f.read())
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "stand-in backend test CA")])
    ca_cert = (
        x509.CertificateBuilder()
        .subject_name(ca_name).issuer_name(ca_name)
        .public_key(ca_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(start).not_valid_after(end)
        .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
        .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), critical=False)
        .sign(ca_key, hashes.SHA256())
    )
    write(key_path, ca_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                         serialization.NoEncryption()))
    write(cert_path, ca_cert.public_bytes(serialization.Encoding.PEM))
    return ca_key, ca_cert


def make_certificates(workdir, cadir):
    """Writes server.pem and server.key, issued by the CA of cadir; returns
    their paths."""
    now = datetime.datetime.now(datetime.timezone.utc)
    start, end = now - datetime.timedelta(days=1), now + datetime.timedelta(days=30)
    ca_key, ca_cert = load_or_make_ca(cadir, start, end)
    ca_name = ca_cert.subject

    key = ec.generate_private_key(ec.SECP256R1())
    cert = (
        x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
        .issuer_name(ca_name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(start).not_valid_after(end)
        .add_extension(x509.SubjectAlternativeName([
            x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False)
        .sign(ca_key, hashes.SHA256())
    )
    cert_path, key_path = os.path.join(workdir, "server.pem"), os.path.join(workdir, "server.key")
    write(cert_path, cert.public_bytes(serialization.Encoding.PEM))
    write(key_path, key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
    return cert_path, key_path


class Script:
    """The scripted answers, re-read when script.json changes."""

    def __init__(self, workdir):
        self.path = os.path.join(workdir, "script.json")
        self.lock = threading.Lock()
        self.stamp = None
        self.routes = {}
        self.used = {}

    def _reload(self):
        try:
            st = os.stat(self.path)
            stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
        except FileNotFoundError:
            stamp = None
        if stamp == self.stamp:
            return
        self.stamp = stamp
        self.used = {}
        self.routes = {}
        if stamp is not None:
            with open(self.path, "rb") as f:
                self.routes = json.load(f).get("routes", {})

    def next_answer(self, route):
        with self.lock:
            self._reload()
            answers = self.routes.get(route)
            if not answers:
                return None
            count = self.used.get(route, 0)
            self.used[route] = count + 1
            for answer in answers:
                times = answer.get("times", 1)
                if count < times:
                    return answer
                count -= times
            return answers[-1]


class Recorder:
    def __init__(self, workdir):
        self.path = os.path.join(workdir, "requests.jsonl")
        self.lock = threading.Lock()
        self.in_flight = 0
        open(self.path, "ab").close()

    def record(self, entry):
        """Writes the request's line; it now counts as awaiting its answer."""
        with self.lock, open(self.path, "a", encoding="utf-8") as out:
            self.in_flight += 1
            entry["in_flight"] = self.in_flight
            out.write(json.dumps(entry, separators=(",", ":")) + "\n")
            out.flush()

    def answered(self):
        with self.lock:
            self.in_flight -= 1


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "stand-in-backend/1"

    def setup(self):
        self.request.settimeout(30)
        if isinstance(self.request, ssl.SSLSocket):
            self.request.do_handshake()
        super().setup()

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.address_string(), fmt % args))

    def _read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _handle(self):
        body = self._read_body()
        # The target exactly as sent: self.path has leading slashes folded.
        target = str(self.raw_requestline, "iso-8859-1").split()[1]
        self.server.recorder.record({
            "scheme": self.server.scheme,
            "method": self.command,
            "path": target,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_hex": body.hex(),
        })
        answer = self.server.script.next_answer(self.command + " " + target)
        if answer is None:
            answer = {"status": 404, "text": "no scripted answer"}
        time.sleep(answer.get("delay_ms", 0) / 1000.0)
        self.server.recorder.answered()
        self._answer(answer)

    def _answer(self, answer):
        if answer.get("drop"):
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        content_type, payload = None, b""
        if "json" in answer:
            content_type = "application/json"
            payload = json.dumps(answer["json"], separators=(",", ":")).encode("utf-8")
        elif "text" in answer:
            payload = answer["text"].encode("utf-8")
        elif "file" in answer:
            content_type = "application/octet-stream"
            with open(os.path.join(self.server.workdir, answer["file"]), "rb") as f:
                payload = f.read()
        self.send_response(answer.get("status", 200))
        if content_type is not None:
            self.send_header("Content-Type", content_type)
        for name, value in answer.get("headers", {}).items():
            self.send_header(name, value)
        for line in answer.get("raw_headers", []):
            self._headers_buffer.append(line.encode("latin-1") + b"\r\n")
        if answer.get("no_length"):
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)

    def do_GET(self):
        self._handle()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_GET


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, scheme, workdir, script, recorder, tls_context=None):
        super().__init__(("127.0.0.1", 0), Handler)
        self.scheme, self.workdir, self.script, self.recorder = scheme, workdir, script, recorder
        self.tls_context = tls_context

    def get_request(self):
        sock, address = super().get_request()
        if self.tls_context is not None:
            # The TLS handshake runs on the connection's own thread (first read),
            # so a client that stalls or rejects the certificate blocks nobody.
            sock = self.tls_context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, address

    def handle_error(self, request, client_address):
        sys.stderr.write("connection from %s ended with an error: %s\n" % (client_address, sys.exc_info()[1]))


def main():
    parser = argparse.ArgumentParser(description="stand-in backend over HTTPS on loopback")
    parser.add_argument("--dir", required=True, help="working directory (certificates, script, records)")
    parser.add_argument("--ca-dir", help="where the CA is kept (ca.pem, ca.key): reused when present, "
                        "made when missing; default: the working directory")
    args = parser.parse_args()
    workdir = os.path.abspath(args.dir)
    cadir = os.path.abspath(args.ca_dir or args.dir)
    os.makedirs(workdir, exist_ok=True)
    os.makedirs(cadir, exist_ok=True)
    sys.stderr = open(os.path.join(workdir, "backend.log"), "a", buffering=1)

    cert, key = make_certificates(workdir, cadir)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    script, recorder = Script(workdir), Recorder(workdir)
    https = Server("https", workdir, script, recorder, context)
    http = Server("http", workdir, script, recorder)
    for server in (https, http):
        threading.Thread(target=server.serve_forever, daemon=True).start()

    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    sys.stdout.write("READY " + json.dumps({"https_port": https.server_address[1],
                                             "http_port": http.server_address[1]}) + "\n")
    sys.stdout.flush()
    # Ends with the parent: its end of our standard input closes when it exits.
    while sys.stdin.buffer.read(4096):
        pass
    os._exit(0)


if __name__ == "__main__":
    main()
