#!/usr/bin/env python3
"""An HTTP proxy in front of a real S3 server that injects faults.

fault_proxy.py UPSTREAM_PORT MODE N

Listens on a free 127.0.0.1 port and prints it on one line once ready.
Requests go to 127.0.0.1:UPSTREAM_PORT unchanged (the Host header too, so
signatures still verify). MODE says what goes wrong:

  fail503  the first N attempts of every request (same method and target)
           get "503 SlowDown" instead; for a body announced with
           "Expect: 100-continue" the answer comes before the body
  cut      the first N answers to a GET (same target) with a body of more
           than 1 byte are cut after half of it (the connection closes)

"GET /.faults" (unsigned) answers the number of faults injected so far.
Runs until it is signalled.
"""
import http.client
import http.server
import sys
import threading

UPSTREAM = int(sys.argv[1])
MODE = sys.argv[2]
LIMIT = int(sys.argv[3])
lock = threading.Lock()
attempts = {}
faults = 0

SLOWDOWN = (b"<?xml version='1.0' encoding='UTF-8'?>\n<Error><Code>SlowDown</Code>"
            b"<Message>Please reduce your request rate.</Message></Error>")


def take_fault(key):
    """Whether this attempt of `key` gets a fault (counted if so)."""
    global faults
    with lock:
        n = attempts.get(key, 0)
        attempts[key] = n + 1
        if n < LIMIT:
            faults += 1
            return True
        return False


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def fault_503(self):
        self.send_response(503)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(SLOWDOWN)))
        self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(SLOWDOWN)
        self.close_connection = True

    def handle_expect_100(self):
        if MODE == "fail503" and take_fault((self.command, self.path)):
            self.fault_503()
            return False
        return super().handle_expect_100()

    def relay(self):
        if self.command == "GET" and self.path == "/.faults":
            body = str(faults).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        expected = self.headers.get("Expect", "").lower() == "100-continue"
        if MODE == "fail503" and not expected and take_fault((self.command, self.path)):
            self.fault_503()
            return
        conn = http.client.HTTPConnection("127.0.0.1", UPSTREAM, timeout=120)
        conn.putrequest(self.command, self.path, skip_host=True, skip_accept_encoding=True)
        for name, value in self.headers.items():
            if name.lower() not in ("expect", "connection"):
                conn.putheader(name, value)
        conn.endheaders(body if body else None)
        resp = conn.getresponse()
        data = resp.read()
        self.send_response(resp.status, resp.reason)
        for name, value in resp.getheaders():
            if name.lower() not in ("transfer-encoding", "connection", "content-length"):
                self.send_header(name, value)
        length = resp.getheader("Content-Length") if self.command == "HEAD" else len(data)
        self.send_header("Content-Length", str(length or 0))
        cut = (MODE == "cut" and self.command == "GET" and len(data) > 1 and
               take_fault((self.command, self.path)))
        if cut:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data[:len(data) // 2] if cut else data)
        if cut:
            self.wfile.flush()
            self.close_connection = True
        conn.close()

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = relay


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
