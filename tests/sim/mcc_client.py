#!/usr/bin/python3
"""Asks the simulated MCC with Python's own HTTP client over TLS.

Arguments: host port ca-file method path [body]. Prints the status on the first line and
the body after it.
"""
import http.client
import ssl
import sys


def main():
    host, port, cafile, method, path = sys.argv[1:6]
    body = sys.argv[6].encode() if len(sys.argv) > 6 else None
    context = ssl.create_default_context(cafile=cafile)
    connection = http.client.HTTPSConnection(host, int(port), context=context, timeout=10)
    headers = {"Content-Type": "x-www-form-urlencoded"} if body is not None else {}
    connection.request(method, path, body=body, headers=headers)
    response = connection.getresponse()
    data = response.read()
    sys.stdout.write("%d\n%s" % (response.status, data.decode("latin-1")))
    connection.close()


if __name__ == "__main__":
    main()
