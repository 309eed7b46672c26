#!/usr/bin/env python3
"""Test peers of the blob-storage client, run on 127.0.0.1 only.

  peers.py make-ca DIR                 test CA, server certificate for
                                       127.0.0.1/localhost, and a second,
                                       unrelated CA (DIR/ca.pem, DIR/server.pem,
                                       DIR/server.key, DIR/other-ca.pem)
  peers.py azurite DIR                 runs the storage emulator over HTTPS with
                                       in-memory storage on a free port; prints
                                       "port N" once it listens; ends with stdin
  peers.py container PORT CA NAME      creates a container (shared key)
  peers.py sas PORT NAME [--plus]      prints a container SAS URL; with --plus
                                       one whose signature holds a '+'
  peers.py get PORT CA CONTAINER BLOB OUT   downloads a blob to OUT and prints
                                       its content type and metadata as JSON
  peers.py put PORT CA CONTAINER BLOB  uploads a small blob (shared key)
  peers.py scripted DIR SCRIPT [--plain]
                                       a scriptable HTTPS server (plain HTTP
                                       with --plain): SCRIPT is a
                                       JSON list of replies served in order;
                                       prints "port N"; logs every request to
                                       DIR/requests.jsonl; ends with stdin.
                                       A reply's body and header values may
                                       hold @PORT@ (the server's own port);
                                       "repeat": N sends the body N times;
                                       "delay": S waits S seconds first;
                                       "wait_for": PATH waits (at most a
                                       minute) until PATH exists;
                                       "endless": {"mode", "fill", "cap"}
                                       makes a reply that does not end: after
                                       the body, "fill" is sent again and
                                       again as more body ("chunked": chunked
                                       encoding; "length": under a
                                       Content-Length far beyond it) or, with
                                       "headers", as more header lines, until
                                       the client closes the connection or
                                       "cap" bytes went out; how many bytes
                                       went out is logged to DIR/sent.jsonl;
                                       with "gzip": true the body goes out
                                       gzip-encoded ("cap" and the bytes
                                       logged count it decoded).
                                       Actions instead of a reply:
                                       {"action": "reset"} closes the
                                       connection; {"action": "rst"} resets it
                                       at once once the request was read;
                                       {"action": "stall", "seconds": S}.
  peers.py hold-proxy DIR PORT CA BLOB COMP
                                       an HTTPS proxy in front of the storage
                                       emulator on PORT (trusted through CA):
                                       prints "port N"; forwards every
                                       request; the reply to the first
                                       request for a blob named BLOB (the
                                       last part of its name) with the query
                                       comp=COMP is held: the proxy creates
                                       DIR/held and waits (at most two
                                       minutes) until DIR/release exists;
                                       ends with stdin.
"""
import base64
import datetime
import hashlib
import hmac
import http.client
import http.server
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
import zlib

ACCOUNT = "devstoreaccount1"
# The emulator's documented development key (not a secret).
KEY = base64.b64decode(
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==")
HERE = os.path.dirname(os.path.abspath(__file__))


def run(cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_ca(d):
    os.makedirs(d, exist_ok=True)
    for name in ("ca", "other-ca"):
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
             "-subj", "/CN=Korv test %s" % name, "-keyout", os.path.join(d, name + ".key"),
             "-out", os.path.join(d, name + ".pem"),
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    ext = os.path.join(d, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")
    run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
         "-keyout", os.path.join(d, "server.key"), "-out", os.path.join(d, "server.csr")])
    run(["openssl", "x509", "-req", "-in", os.path.join(d, "server.csr"), "-CA", os.path.join(d, "ca.pem"),
         "-CAkey", os.path.join(d, "ca.key"), "-CAcreateserial", "-days", "2", "-extfile", ext,
         "-out", os.path.join(d, "server.pem")])


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_for_port(port, proc, seconds=60):
    end = time.time() + seconds
    while time.time() < end:
        if proc.poll() is not None:
            raise SystemExit("emulator ended early")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.2)
    raise SystemExit("emulator did not listen")


def azurite(d):
    binary = os.path.join(os.environ.get("KORV_SOURCE_DIR", os.path.join(HERE, "..", "..")),
                          "tests", "peers", "node_modules", ".bin", "azurite-blob")
    for attempt in range(5):
        port = free_port()
        proc = subprocess.Popen([binary, "--blobHost", "127.0.0.1", "--blobPort", str(port),
                                 "--inMemoryPersistence", "--disableTelemetry", "--silent",
                                 "--cert", os.path.join(d, "server.pem"), "--key", os.path.join(d, "server.key"),
                                 ],
                                cwd=d,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for_port(port, proc)
        except SystemExit:
            proc.kill()
            continue
        print("port %d" % port, flush=True)
        try:
            sys.stdin.read()
        finally:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
        return
    raise SystemExit("emulator could not start")


def shared_key_request(port, ca, method, path, query, headers=None, body=b""):
    headers = dict(headers or {})
    headers["x-ms-date"] = datetime.datetime.utcnow().strftime("%a, %d %b %Y %H:%M:%S GMT")
    headers["x-ms-version"] = "2019-02-02"
    length = str(len(body)) if body else ""
    canon_headers = "".join("%s:%s\n" % (k.lower(), v) for k, v in sorted(
        (k.lower(), v) for k, v in headers.items() if k.lower().startswith("x-ms-")))
    canon_res = "/%s/%s%s" % (ACCOUNT, ACCOUNT, urllib.parse.quote(path))
    for k in sorted(query):
        canon_res += "\n%s:%s" % (k.lower(), query[k])
    sts = "\n".join([method, "", "", length, "", headers.get("Content-Type", ""), "", "", "", "", "", ""]) + "\n"
    sts += canon_headers + canon_res
    sig = base64.b64encode(hmac.new(KEY, sts.encode(), hashlib.sha256).digest()).decode()
    headers["Authorization"] = "SharedKey %s:%s" % (ACCOUNT, sig)
    ctx = ssl.create_default_context(cafile=ca)
    conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=30)
    url = "/%s%s" % (ACCOUNT, urllib.parse.quote(path))
    if query:
        url += "?" + urllib.parse.urlencode(query)
    conn.request(method, url, body=body or None, headers=headers)
    resp = conn.getresponse()
    data = resp.read()
    return resp.status, dict((k.lower(), v) for k, v in resp.getheaders()), data


def container(port, ca, name):
    status, _, data = shared_key_request(port, ca, "PUT", "/" + name, {"restype": "container"})
    if status not in (201, 409):
        raise SystemExit("container: %d %s" % (status, data[:300]))


def put(port, ca, cont, blob):
    status, _, data = shared_key_request(port, ca, "PUT", "/%s/%s" % (cont, blob), {},
                                         {"x-ms-blob-type": "BlockBlob"}, b"peer")
    if status != 201:
        raise SystemExit("put: %d %s" % (status, data[:300]))


def sas(port, name, need_plus):
    start = datetime.datetime.utcnow() - datetime.timedelta(minutes=5)
    for extra in range(100000):
        expiry = start + datetime.timedelta(hours=2, seconds=extra)
        fields = {
            "sp": "racwdl",
            "st": start.strftime("%Y-%m-%dT%H:%M:%SZ"),
            "se": expiry.strftime("%Y-%m-%dT%H:%M:%SZ"),
            "sv": "2018-11-09",
            "sr": "c",
        }
        canon = "/blob/%s/%s" % (ACCOUNT, name)
        sts = "\n".join([fields["sp"], fields["st"], fields["se"], canon, "", "", "", fields["sv"], "c",
                         "", "", "", "", "", ""])
        sig = base64.b64encode(hmac.new(KEY, sts.encode(), hashlib.sha256).digest()).decode()
        if need_plus and "+" not in sig:
            continue
        fields["sig"] = sig
        q = "&".join("%s=%s" % (k, urllib.parse.quote(v, safe="")) for k, v in fields.items())
        print("https://127.0.0.1:%d/%s/%s?%s" % (port, ACCOUNT, name, q))
        return
    raise SystemExit("no signature with '+'")


def get(port, ca, cont, blob, out):
    status, headers, data = shared_key_request(port, ca, "GET", "/%s/%s" % (cont, blob), {})
    if status != 200:
        raise SystemExit("get: %d %s" % (status, data[:300]))
    with open(out, "wb") as f:
        f.write(data)
    meta = dict((k[len("x-ms-meta-"):], v) for k, v in headers.items() if k.startswith("x-ms-meta-"))
    print(json.dumps({"content_type": headers.get("content-type", ""), "metadata": meta}))


class Scripted(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    replies = []
    log_path = ""
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(length) if length else b""
        with Scripted.lock:
            with open(Scripted.log_path, "a") as f:
                f.write(json.dumps({"line": self.requestline, "headers": self.headers.items(),
                                    "body": body.decode("latin-1")}) + "\n")
            reply = Scripted.replies.pop(0) if Scripted.replies else {"status": 500, "body": "no reply scripted"}
        action = reply.get("action")
        if action == "reset":
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            self.connection.close()
            return
        if action == "rst":
            # Every reference to the socket is closed, so the close with a
            # zero linger really happens now and the client sees a reset.
            self.close_connection = True
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            self.rfile.close()
            self.wfile.close()
            self.connection.close()
            return
        if action == "stall":
            time.sleep(reply.get("seconds", 30))
            return
        if reply.get("endless"):
            self.send_endless(reply)
            return
        if reply.get("delay"):
            time.sleep(reply["delay"])
        if reply.get("wait_for"):
            end = time.time() + 60
            while not os.path.exists(reply["wait_for"]) and time.time() < end:
                time.sleep(0.01)
        port = str(self.server.server_address[1])
        payload = reply.get("body", "").replace("@PORT@", port).encode() * reply.get("repeat", 1)
        self.send_response(reply.get("status", 200))
        for k, v in reply.get("headers", {}).items():
            self.send_header(k, v.replace("@PORT@", port))
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = do_PATCH = handle_any

    def send_endless(self, reply):
        endless = reply["endless"]
        mode = endless["mode"]
        fill = endless["fill"].encode()
        cap = endless["cap"]
        gzip = endless.get("gzip", False)
        self.close_connection = True
        head = "HTTP/1.1 %d Endless\r\n" % reply.get("status", 200)
        for k, v in reply.get("headers", {}).items():
            head += "%s: %s\r\n" % (k, v)
        if gzip:
            head += "Content-Encoding: gzip\r\n"
        if mode == "chunked":
            head += "Transfer-Encoding: chunked\r\n\r\n"
        elif mode == "length":
            head += "Content-Length: %d\r\n\r\n" % (1 << 40)

        def framed(data):
            return b"%x\r\n%s\r\n" % (len(data), data) if mode == "chunked" else data

        # Written a mebibyte or more at a time, framed once, so that the
        # reply goes out as fast as the client takes it.
        fill *= -(-(1 << 20) // len(fill))
        first = reply.get("body", "").encode() if mode != "headers" else b""
        if gzip:
            # Every piece after the first starts with the same window (the
            # end of the fill before it), so one encoding of it serves all.
            coder = zlib.compressobj(9, zlib.DEFLATED, 31)
            first_out = coder.compress(first + fill) + coder.flush(zlib.Z_SYNC_FLUSH)
            piece_out = coder.compress(fill) + coder.flush(zlib.Z_SYNC_FLUSH)
        else:
            first_out = first
            piece_out = fill
        piece = framed(piece_out)
        sent = 0
        complete = False
        try:
            self.connection.sendall(head.encode() + (framed(first_out) if first_out else b""))
            sent += len(first) + (len(fill) if gzip else 0)
            while sent < cap:
                self.connection.sendall(piece)
                sent += len(fill)
            complete = True
            if mode == "chunked":
                self.connection.sendall(b"0\r\n\r\n")
            elif mode == "headers":
                self.connection.sendall(b"Content-Length: 0\r\n\r\n")
        except OSError:
            pass
        with Scripted.lock:
            with open(os.path.join(os.path.dirname(Scripted.log_path), "sent.jsonl"), "a") as f:
                f.write(json.dumps({"line": self.requestline, "sent": sent, "complete": complete}) + "\n")


class HoldProxy(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    upstream_port = 0
    upstream_ctx = None
    hold_blob = ""
    hold_comp = ""
    held = False
    dir = ""
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def is_held_request(self):
        url = urllib.parse.urlsplit(self.path)
        blob = urllib.parse.unquote_to_bytes(url.path).rsplit(b"/", 1)[-1]
        comp = urllib.parse.parse_qs(url.query).get("comp", [""])[0]
        with HoldProxy.lock:
            if HoldProxy.held or blob != HoldProxy.hold_blob or comp != HoldProxy.hold_comp:
                return False
            HoldProxy.held = True
            return True

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(length) if length else b""
        conn = http.client.HTTPSConnection("127.0.0.1", HoldProxy.upstream_port, context=HoldProxy.upstream_ctx,
                                           timeout=60)
        conn.putrequest(self.command, self.path, skip_host=True, skip_accept_encoding=True)
        for k, v in self.headers.items():
            if k.lower() not in ("expect", "connection", "transfer-encoding", "content-length"):
                conn.putheader(k, v)
        conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        if self.is_held_request():
            open(os.path.join(HoldProxy.dir, "held"), "w").close()
            end = time.time() + 120
            while not os.path.exists(os.path.join(HoldProxy.dir, "release")) and time.time() < end:
                time.sleep(0.01)
        self.send_response(resp.status, resp.reason)
        for k, v in resp.getheaders():
            if k.lower() not in ("connection", "transfer-encoding", "content-length", "keep-alive", "date",
                                 "server"):
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_any


def hold_proxy(d, port, ca, blob, comp):
    HoldProxy.dir = d
    HoldProxy.upstream_port = port
    HoldProxy.upstream_ctx = ssl.create_default_context(cafile=ca)
    HoldProxy.hold_blob = os.fsencode(blob)
    HoldProxy.hold_comp = comp
    serve_https(d, HoldProxy)


def scripted(d, script, plain):
    with open(script) as f:
        Scripted.replies = json.load(f)
    Scripted.log_path = os.path.join(d, "requests.jsonl")
    open(Scripted.log_path, "w").close()
    serve_https(d, Scripted, plain)


def serve_https(d, handler, plain=False):
    """Serves HTTPS with DIR's server certificate (or, when plain, HTTP)
    until stdin ends."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    if not plain:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(d, "server.pem"), os.path.join(d, "server.key"))
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("port %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


def main(argv):
    cmd = argv[1]
    if cmd == "make-ca":
        make_ca(argv[2])
    elif cmd == "azurite":
        azurite(argv[2])
    elif cmd == "container":
        container(int(argv[2]), argv[3], argv[4])
    elif cmd == "put":
        put(int(argv[2]), argv[3], argv[4], argv[5])
    elif cmd == "sas":
        sas(int(argv[2]), argv[3], "--plus" in argv)
    elif cmd == "get":
        get(int(argv[2]), argv[3], argv[4], argv[5], argv[6])
    elif cmd == "hold-proxy":
        hold_proxy(argv[2], int(argv[3]), argv[4], argv[5], argv[6])
    elif cmd == "scripted":
        scripted(argv[2], argv[3], "--plain" in argv)
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
