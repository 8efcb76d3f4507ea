#!/usr/bin/python3
"""A local HTTPS update server for the updater's tests.

Usage: update_server.py FOLDER

Makes a test CA and a server certificate for 127.0.0.1 (IP only) in FOLDER
with the openssl command, serves FOLDER/files over HTTPS on a free port of
127.0.0.1, prints "ready PORT" and runs until its standard input closes.
Every request is appended to FOLDER/requests.log as "PATH<TAB>USER-AGENT".

Routes:
  /apps.json?...        FOLDER/files/apps.json
  /files/NAME           the file, with Content-Length
  /nolength/NAME        the file without Content-Length (ends at close)
  /status/CODE          that status with a short body
  /hop/K/NAME           K redirects (302, relative) before /files/NAME
  /redirect?to=URL      one 302 to URL
  /stall                reads the request and never answers
  /stall-body/NAME      headers and 100 bytes of the file, then nothing
  /trickle/NAME?rate=N  the file at N bytes per second
  /drip/S/NAME          the file one byte every S seconds (/drip/S/apps.json?...
                        too, so a base address ending in /drip/S drips the
                        manifest)
"""

import os
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = sys.argv[1]
FILES = os.path.join(ROOT, "files")
LOG_LOCK = threading.Lock()


def run(*args):
    subprocess.run(args, check=True, cwd=ROOT, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates():
    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("openssl", "req", "-x509", *curve, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=Lumaret test CA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("openssl", "req", *curve, "-keyout", "server.key", "-out", "server.csr",
        "-subj", "/CN=127.0.0.1")
    with open(os.path.join(ROOT, "server.ext"), "w") as ext:
        ext.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"
                  "basicConstraints=CA:FALSE\n")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def read_file(self, name):
        path = os.path.join(FILES, os.path.basename(name))
        if not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def send_body(self, code, body, length=True):
        self.send_response(code)
        if length:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.split("/")[1:]
        query = urllib.parse.parse_qs(url.query)
        with LOG_LOCK, open(os.path.join(ROOT, "requests.log"), "a") as log:
            log.write(self.path + "\t" + self.headers.get("User-Agent", "") + "\n")
        try:
            self.route(url, parts, query)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass

    def route(self, url, parts, query):
        kind = parts[0] if parts else ""
        name = parts[-1] if parts else ""
        if url.path == "/apps.json":
            name, kind = "apps.json", "files"
        if kind in ("files", "nolength"):
            body = self.read_file(name)
            if body is None:
                self.send_body(404, b"not here")
            else:
                self.send_body(200, body, length=(kind == "files"))
        elif kind == "status":
            self.send_body(int(parts[1]), b"status body")
        elif kind == "hop":
            left = int(parts[1])
            self.send_response(302)
            target = "/hop/%d/%s" % (left - 1, name) if left > 1 else "/files/" + name
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif kind == "redirect":
            self.send_response(302)
            self.send_header("Location", query["to"][0])
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif kind == "stall":
            time.sleep(120)
        elif kind == "stall-body":
            body = self.read_file(name) or b""
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[:100])
            self.wfile.flush()
            time.sleep(120)
        elif kind == "trickle":
            body = self.read_file(name) or b""
            rate = int(query.get("rate", ["1024"])[0])
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            step = max(1, rate // 10)
            for i in range(0, len(body), step):
                self.wfile.write(body[i:i + step])
                self.wfile.flush()
                time.sleep(0.1)
        elif kind == "drip":
            body = self.read_file(name) or b""
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            for i in range(len(body)):
                self.wfile.write(body[i:i + 1])
                self.wfile.flush()
                time.sleep(float(parts[1]))
        else:
            self.send_body(404, b"no route")


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, context):
        super().__init__(("127.0.0.1", 0), Handler)
        self.context = context

    def get_request(self):
        sock, addr = super().get_request()
        # The handshake runs in the request's own thread, so a slow client
        # never holds up the others.
        return self.context.wrap_socket(sock, server_side=True,
                                        do_handshake_on_connect=False), addr


def main():
    os.makedirs(FILES, exist_ok=True)
    make_certificates()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(ROOT, "server.pem"), os.path.join(ROOT, "server.key"))
    server = Server(context)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("ready %d" % server.server_address[1], flush=True)
    # Ends with the test that started it.
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()
