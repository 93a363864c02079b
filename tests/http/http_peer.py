#!/usr/bin/python3
"""HTTP and HTTPS peer for the channel tests, on Python's http.server.

Prints "PORT <n>" once it listens. Routes:
  /echo       200, the request as the server read it: request line, fields, blank line, body
  /chunked    200, "hello chunked world" in three chunks
  /close      200, a body delimited by the close of the connection
  /big?n=N    200, N bytes of "x" with Content-Length
  /bigchunked?n=N  the same in chunks of 1000 bytes
  /early      announces 100 bytes, sends 10 and closes
  /silent     reads the request and never answers
  /redirect   302 to /echo with the body "moved"
"""
import argparse
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    # Every method reads the body its Content-Length announces (a GET may carry one).
    def do_GET(self):
        self.route(self.body())

    def do_HEAD(self):
        self.route(self.body())

    def do_POST(self):
        self.route(self.body())

    def body(self):
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))

    def do_PUT(self):
        self.do_POST()

    def reply(self, status, body, extra=()):
        self.send_response(status)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def chunks(self, parts):
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for part in parts:
            self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.flush()
        self.wfile.write(b"0\r\n\r\n")

    def route(self, body):
        url = urlsplit(self.path)
        query = parse_qs(url.query)
        n = int(query.get("n", ["0"])[0])
        if url.path == "/echo":
            head = self.requestline + "\r\n" + "".join("%s: %s\r\n" % kv for kv in self.headers.items())
            self.reply(200, head.encode("latin-1") + b"\r\n" + body)
        elif url.path == "/chunked":
            self.chunks([b"hello ", b"chunked ", b"world"])
        elif url.path == "/close":
            self.send_response(200)
            self.end_headers()
            self.wfile.write(b"until the close")
            self.close_connection = True
        elif url.path == "/big":
            self.reply(200, b"x" * n)
        elif url.path == "/bigchunked":
            self.chunks([b"x" * 1000] * (n // 1000))
        elif url.path == "/early":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            self.close_connection = True
        elif url.path == "/silent":
            self.rfile.read(1)  # until the client goes
            self.close_connection = True
        elif url.path == "/redirect":
            self.reply(302, b"moved", [("Location", "/echo")])
        else:
            self.reply(404, b"no such path")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    server = ThreadingHTTPServer((args.bind, 0), Handler)
    server.daemon_threads = True
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
