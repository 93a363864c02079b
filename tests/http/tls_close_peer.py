#!/usr/bin/python3
"""TLS peer that answers one request per connection and then ends the connection in the
way the path names, on Python's ssl module.

Prints "PORT <n>" once it listens. Paths:
  /notify      200, a body delimited by the close; close_notify, then the TCP close
  /cut         the same body; the TCP close without close_notify
  /length-cut  200, "hello" with Content-Length; the TCP close without close_notify
"""
import argparse
import socket
import ssl
import threading


def serve(conn):
    try:
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                return
            data += chunk
        path = data.split(b" ")[1]
        if path == b"/length-cut":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")
        else:
            conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the close")
        if path == b"/notify":
            try:
                conn.unwrap()
            except (OSError, ssl.SSLError):
                pass  # the client closed after our close_notify without its own
        else:
            socket.socket.shutdown(conn, socket.SHUT_RDWR)
    except (OSError, ssl.SSLError):
        pass
    finally:
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    while True:
        raw, _ = listener.accept()
        try:
            conn = context.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            raw.close()
            continue
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
