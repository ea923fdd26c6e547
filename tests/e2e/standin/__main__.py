"""Runs the stand-in server by hand: python3 -m standin [--dir D] [--port P]

Prints one JSON line with the port, the server host to build the program with
and the CA file to hand it as SSL_CERT_FILE, then serves until interrupted or
until standard input ends.
"""

from __future__ import annotations

import argparse
import json
import pathlib
import sys
import tempfile

from .certs import make_certs
from .server import StandInServer


def main() -> None:
    parser = argparse.ArgumentParser(prog="standin")
    parser.add_argument("--dir", type=pathlib.Path, help="where to make the certificates (default: a new temporary folder)")
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (default: a free one)")
    parser.add_argument("--code", type=int, default=123456, help="the sign-in code that the server accepts")
    args = parser.parse_args()
    certs = make_certs(args.dir or pathlib.Path(tempfile.mkdtemp(prefix="standin-")))
    with StandInServer(certs, auth_code=args.code, port=args.port) as server:
        print(json.dumps({"port": server.port, "server_host": server.server_host, "ca_file": str(certs.ca_file)}),
              flush=True)
        try:
            sys.stdin.read()
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
