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
  lose-initiation
           the first N starts of a multipart upload (POST ?uploads, same
           target) reach the server, but their answers are lost: the
           connection closes without one
  lose-completion
           the same for the first N completions of each multipart upload
           (POST ?uploadId=...); a later completion of an upload completed
           that way gets "404 NoSuchUpload", as AWS S3 answers it (the test
           server, Swift's s3api, answers such a repeat with success)
  lose-create
           the same for the first N conditional PUTs ("If-None-Match: *",
           same target) that store an object. The test server refuses that
           header (501), so the proxy gives AWS S3's answers itself, on
           the server's objects: it asks the server (a HEAD signed with
           $S3_ACCESS_KEY, $S3_SECRET_KEY, $S3_REGION) whether the key holds
           an object and answers "412 PreconditionFailed" if so, else sends
           the PUT, signed anew, without the header

"GET /.faults" (unsigned) answers the number of faults injected so far.
Runs until it is signalled.
"""
import datetime
import hashlib
import hmac
import http.client
import http.server
import os
import sys
import threading
import urllib.parse

UPSTREAM = int(sys.argv[1])
MODE = sys.argv[2]
LIMIT = int(sys.argv[3])
lock = threading.Lock()
attempts = {}
faults = 0

SLOWDOWN = (b"<?xml version='1.0' encoding='UTF-8'?>\n<Error><Code>SlowDown</Code>"
            b"<Message>Please reduce your request rate.</Message></Error>")


NO_SUCH_UPLOAD = (b"<?xml version='1.0' encoding='UTF-8'?>\n<Error><Code>NoSuchUpload</Code>"
                  b"<Message>The specified multipart upload does not exist.</Message></Error>")
PRECONDITION_FAILED = (b"<?xml version='1.0' encoding='UTF-8'?>\n<Error>"
                       b"<Code>PreconditionFailed</Code><Message>At least one of the "
                       b"preconditions you specified did not hold.</Message></Error>")
completed = set()  # targets of completions whose answers were lost


def sign(method, path, headers):
    """Adds SigV4 headers (unsigned payload) for `method` on `path` to the
    dict `headers`, which holds Host and the headers to sign."""
    key, secret = os.environ["S3_ACCESS_KEY"], os.environ["S3_SECRET_KEY"]
    region = os.environ.get("S3_REGION", "us-east-1")
    now = datetime.datetime.now(datetime.timezone.utc)
    stamp, day = now.strftime("%Y%m%dT%H%M%SZ"), now.strftime("%Y%m%d")
    headers["x-amz-date"] = stamp
    headers["x-amz-content-sha256"] = "UNSIGNED-PAYLOAD"
    uri, _, query = path.partition("?")
    pairs = sorted(tuple(p.split("=", 1)) if "=" in p else (p, "")
                   for p in query.split("&") if p)
    canonical_query = "&".join("%s=%s" % (urllib.parse.quote(urllib.parse.unquote(n), safe="-_.~"),
                                          urllib.parse.quote(urllib.parse.unquote(v), safe="-_.~"))
                               for n, v in pairs)
    names = sorted(n.lower() for n in headers)
    values = {n.lower(): " ".join(str(v).split()) for n, v in headers.items()}
    canonical = "\n".join([method, uri, canonical_query] +
                          ["%s:%s" % (n, values[n]) for n in names] +
                          ["", ";".join(names), "UNSIGNED-PAYLOAD"])
    scope = "%s/%s/s3/aws4_request" % (day, region)
    to_sign = "\n".join(["AWS4-HMAC-SHA256", stamp, scope,
                         hashlib.sha256(canonical.encode()).hexdigest()])
    k = ("AWS4" + secret).encode()
    for part in (day, region, "s3", "aws4_request"):
        k = hmac.new(k, part.encode(), hashlib.sha256).digest()
    signature = hmac.new(k, to_sign.encode(), hashlib.sha256).hexdigest()
    headers["Authorization"] = ("AWS4-HMAC-SHA256 Credential=%s/%s, SignedHeaders=%s, "
                                "Signature=%s" % (key, scope, ";".join(names), signature))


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

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def drop_answer(self):
        """Closes the connection without an answer, as a lost reply."""
        self.close_connection = True

    def upstream(self, method, headers, body):
        conn = http.client.HTTPConnection("127.0.0.1", UPSTREAM, timeout=120)
        conn.putrequest(method, self.path, skip_host=True, skip_accept_encoding=True)
        for name, value in headers:
            conn.putheader(name, value)
        conn.endheaders(body if body else None)
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        return resp, data

    def conditional_put(self, body):
        """A conditional PUT as AWS S3 serves it, on the server's objects."""
        host = self.headers["Host"]
        head = {"Host": host}
        sign("HEAD", self.path, head)
        resp, _ = self.upstream("HEAD", head.items(), b"")
        if resp.status == 200:
            self.answer(412, PRECONDITION_FAILED)
            return
        put = {"Host": host, "Content-Length": str(len(body))}
        for name, value in self.headers.items():
            if name.lower().startswith("x-amz-meta-") or name.lower() == "content-type":
                put[name] = value
        sign("PUT", self.path, put)
        resp, data = self.upstream("PUT", put.items(), body)
        if resp.status == 200 and take_fault((self.command, self.path)):
            self.drop_answer()
            return
        self.send_response(resp.status, resp.reason)
        for name, value in resp.getheaders():
            if name.lower() not in ("transfer-encoding", "connection", "content-length"):
                self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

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
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query,
                                      keep_blank_values=True)
        if (MODE == "lose-create" and self.command == "PUT" and
                self.headers.get("If-None-Match") == "*"):
            self.conditional_put(body)
            return
        completion = self.command == "POST" and "uploadId" in query
        if MODE == "lose-completion" and completion and self.path in completed:
            self.answer(404, NO_SUCH_UPLOAD)
            return
        resp, data = self.upstream(
            self.command, [(n, v) for n, v in self.headers.items()
                           if n.lower() not in ("expect", "connection")], body)
        lose = ((MODE == "lose-completion" and completion) or
                (MODE == "lose-initiation" and self.command == "POST" and "uploads" in query))
        if lose and resp.status == 200 and take_fault((self.command, self.path)):
            if completion:
                with lock:
                    completed.add(self.path)
            self.drop_answer()
            return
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

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = relay


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
