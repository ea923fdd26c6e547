"""Local HTTPS and WSS servers for the network client's unit tests.

Makes a test CA and certificates with the openssl command, listens on
127.0.0.1 only, prints one JSON line with the CA file and the ports, and
serves until its standard input closes (the test process ending closes it).

Ports:
  https       certificate for localhost from the test CA: HTTP routes below
  http        the same routes without TLS
  wrong_host  certificate from the test CA for another host name
  untrusted   self-signed certificate for localhost
  silent      plain TCP that accepts and never says anything
  wss         WebSocket routes below, certificate for localhost

HTTP routes: /echo (the request as JSON), /missing (404), /empty (200, no
body), /chunked (200, chunked body), /count (requests seen before this one).

WebSocket paths: /echo (commands below), /reject (401), /wrong-protocol
(answers with a subprotocol that was not offered), /ignore-close (as /echo,
but never sees a Close frame from the client), /close-code?id=X (sends the
close code that the /echo?id=X connection ended with, once it has).
/echo commands, as binary messages: "protocol?" (the offered subprotocol
header), "frames?" (payload sizes of the previous message's frames),
"text-please" (a text message, then the binary "after-text"), "big:N" (N
bytes), "close-me" (the server closes), "drop-me" (the server drops the
connection without a Close frame); anything else is echoed.
"""

import asyncio
import http
import json
import os
import ssl
import subprocess
import sys
import tempfile
import urllib.parse

import websockets
from websockets.datastructures import Headers
from websockets.frames import Opcode
from websockets.legacy.server import WebSocketServerProtocol


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_certificates(folder):
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=Network Test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    for name, host in (("localhost", "localhost"), ("other", "otherhost.test")):
        with open(os.path.join(folder, name + ".ext"), "w") as ext:
            ext.write(f"subjectAltName=DNS:{host}\nbasicConstraints=CA:FALSE\n"
                      "extendedKeyUsage=serverAuth\n")
        openssl("req", *ec, "-keyout", name + ".key", "-out", name + ".csr",
                "-subj", "/CN=" + host, cwd=folder)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", name + ".pem", "-days", "2",
                "-extfile", name + ".ext", cwd=folder)
    openssl("req", "-x509", *ec, "-keyout", "self.key", "-out", "self.pem", "-days", "2",
            "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", cwd=folder)


def server_context(folder, name):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, name + ".pem"), os.path.join(folder, name + ".key"))
    return context


# ---- HTTP -------------------------------------------------------------------

requests_seen = 0


async def read_request(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")[:-2]
    method, target, _version = lines[0].split(" ", 2)
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append([name.lower(), value.strip()])
    length = sum(int(v) for n, v in headers if n == "content-length")
    body = await reader.readexactly(length) if length else b""
    return method, target, headers, body


async def handle_http(reader, writer):
    global requests_seen
    try:
        method, target, headers, body = await read_request(reader)
    except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError, ValueError):
        writer.close()
        return
    extra = []
    if target == "/count":
        status, payload = 200, str(requests_seen).encode()
    else:
        requests_seen += 1
        if target == "/echo":
            status = 200
            payload = json.dumps({"method": method, "target": target, "headers": headers,
                                  "body": body.hex()}).encode()
        elif target == "/missing":
            status, payload = 404, b"no such thing"
        elif target == "/empty":
            status, payload = 200, b""
        elif target == "/chunked":
            status, payload = 200, None
        else:
            status, payload = 400, b"unknown route"
    reason = {200: "OK", 404: "Not Found", 400: "Bad Request"}[status]
    writer.write(f"HTTP/1.1 {status} {reason}\r\nconnection: close\r\n".encode())
    if payload is None:
        writer.write(b"transfer-encoding: chunked\r\n\r\n7\r\nhello, \r\n5\r\nworld\r\n0\r\n\r\n")
    else:
        writer.write(f"content-length: {len(payload)}\r\n\r\n".encode() + payload)
    try:
        await writer.drain()
        writer.close()
        await writer.wait_closed()
    except (ConnectionError, ssl.SSLError):
        pass


async def handle_silent(reader, writer):
    silent_connections.append(writer)
    await reader.read()


silent_connections = []

# ---- WebSocket ----------------------------------------------------------------

close_codes = {}
close_recorded = asyncio.Condition()


class RecordingProtocol(WebSocketServerProtocol):
    """Records the offered subprotocol header and the frame sizes of each message."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.offered = None
        self.current_frames = []
        self.message_frames = []

    async def process_request(self, path, request_headers):
        self.offered = request_headers.get("Sec-WebSocket-Protocol")
        if urllib.parse.urlsplit(path).path == "/reject":
            return http.HTTPStatus.UNAUTHORIZED, Headers(), b"unauthorized\n"
        return None

    def select_subprotocol(self, client_subprotocols, server_subprotocols):
        path = urllib.parse.urlsplit(self.path).path
        if path == "/wrong-protocol":
            return "not-what-was-offered"
        return client_subprotocols[0] if client_subprotocols else None

    async def read_frame(self, max_size):
        frame = await super().read_frame(max_size)
        while frame.opcode == Opcode.CLOSE and urllib.parse.urlsplit(self.path).path == "/ignore-close":
            frame = await super().read_frame(max_size)
        if frame.opcode in (Opcode.TEXT, Opcode.BINARY, Opcode.CONT):
            self.current_frames.append(len(frame.data))
            if frame.fin:
                self.message_frames.append(self.current_frames)
                self.current_frames = []
        return frame


async def echo(ws, connection_id):
    try:
        async for message in ws:
            if message == b"protocol?":
                await ws.send((ws.offered or "").encode())
            elif message == b"frames?":
                await ws.send(json.dumps(ws.message_frames[-2]).encode())
            elif message == b"text-please":
                await ws.send("hello text")
                await ws.send(b"after-text")
            elif isinstance(message, bytes) and message.startswith(b"big:"):
                await ws.send(b"x" * int(message[4:]))
            elif message == b"close-me":
                await ws.close(code=1000)
            elif message == b"drop-me":
                ws.transport.abort()
            else:
                await ws.send(message)
    except websockets.ConnectionClosed:
        pass
    await ws.wait_closed()
    if connection_id is not None:
        async with close_recorded:
            close_codes[connection_id] = ws.close_code
            close_recorded.notify_all()


async def send_close_code(ws, connection_id):
    async with close_recorded:
        await asyncio.wait_for(close_recorded.wait_for(lambda: connection_id in close_codes), 10)
    await ws.send(str(close_codes[connection_id]).encode())


async def handle_ws(ws, path):
    parts = urllib.parse.urlsplit(path)
    connection_id = urllib.parse.parse_qs(parts.query).get("id", [None])[0]
    if parts.path == "/close-code":
        await send_close_code(ws, connection_id)
    else:
        await echo(ws, connection_id)


# ---- start-up -------------------------------------------------------------------

async def main():
    with tempfile.TemporaryDirectory(prefix="quorvel-network-test-") as folder:
        make_certificates(folder)
        listen = dict(host="127.0.0.1", port=0)
        servers = {
            "https": await asyncio.start_server(handle_http, ssl=server_context(folder, "localhost"), **listen),
            "http": await asyncio.start_server(handle_http, **listen),
            "wrong_host": await asyncio.start_server(handle_http, ssl=server_context(folder, "other"), **listen),
            "untrusted": await asyncio.start_server(handle_http, ssl=server_context(folder, "self"), **listen),
            "silent": await asyncio.start_server(handle_silent, **listen),
            "wss": await websockets.serve(handle_ws, ssl=server_context(folder, "localhost"),
                                          create_protocol=RecordingProtocol, subprotocols=["any"],
                                          max_size=None, **listen),
        }
        ports = {name: server.sockets[0].getsockname()[1] for name, server in servers.items()}
        print(json.dumps({"ca": os.path.join(folder, "ca.pem"), **ports}), flush=True)
        # Serve until the test process closes our standard input.
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.buffer.read)


if __name__ == "__main__":
    asyncio.run(main())
