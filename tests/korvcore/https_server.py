#!/usr/bin/env python3
"""Loopback HTTPS server for the HTTP socket tests.

Usage: https_server.py CERT KEY.  Listens on 127.0.0.1 at a free port and
prints the port on the first line of standard output.

  GET  /hello        200 "hello"
  GET  /status/N     status N, body "status N"
  GET  /headers      200, body: the value of the X-Korv-Test header
  GET  /slow         waits 10 s before answering
  POST /echo         200, body: the request body as received
"""
import http.server
import ssl
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, code, body):
        self.send_response(code)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/hello":
            self.reply(200, b"hello")
        elif self.path.startswith("/status/"):
            code = int(self.path[len("/status/"):])
            self.reply(code, b"status %d" % code)
        elif self.path == "/headers":
            self.reply(200, (self.headers.get("X-Korv-Test") or "").encode())
        elif self.path == "/slow":
            time.sleep(10)
            self.reply(200, b"late")
        else:
            self.reply(404, b"not found")

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        if self.path == "/echo":
            self.reply(200, body)
        else:
            self.reply(404, b"not found")


def main():
    cert, key = sys.argv[1], sys.argv[2]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
