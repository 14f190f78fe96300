#!/usr/bin/env python3
"""A stand-in for the desktop's browser, installed as the https handler.

Opened with the provider's authorisation URL, it records that URL, then
follows the redirect as a consenting user would: it requests the login's
redirect URI with a code and the login's own state, and records the answer.
"""
import os
import socket
import sys
import urllib.parse

out = os.environ["ORVANE_FAKE_BROWSER_DIR"]
url = sys.argv[1]
with open(os.path.join(out, "opened-url"), "w") as f:
    f.write(url)

query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(url).query))
redirect = urllib.parse.urlsplit(query["redirect_uri"])
target = redirect.path + "?" + urllib.parse.urlencode({"code": "browser-code", "state": query["state"]})
with socket.create_connection((redirect.hostname, redirect.port), timeout=60) as connection:
    connection.sendall(f"GET {target} HTTP/1.1\r\nHost: {redirect.netloc}\r\n\r\n".encode())
    answer = b""
    while chunk := connection.recv(65536):
        answer += chunk

with open(os.path.join(out, "answer.part"), "wb") as f:
    f.write(answer)
os.rename(os.path.join(out, "answer.part"), os.path.join(out, "answer"))
