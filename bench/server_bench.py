"""Benchmarks of quorvel-server on loopback, run by hand (see bench/README.md):

    unshare -n sh -c 'ip link set lo up && exec "$@"' sh /usr/bin/python3 bench/server_bench.py relay
    unshare -n sh -c 'ip link set lo up && exec "$@"' sh /usr/bin/python3 bench/server_bench.py idle

relay: one device sends RelayToDevice frames to another device of its account
through the server, never more than a window of bytes unacknowledged (the
receiver relays an acknowledgement back every quarter window), and then the
same client sends the same frames to a bare TLS WebSocket echo server with the
same window; the bytes per second of each and their ratio, in one run. The
clients and the echo server are C++ on Boost.Beast (bench/ws_client.cpp,
bench/ws_echo.cpp, built with the benchmarks), so that a Python client does
not set the pace.

flood: accounts of many devices, each with one device that reads slowly and
many more that each relay one of the largest frames (16 MiB) to it at once
(the scenario of tests/e2e/test_real_server_memory.py); the server's resident
memory before and its peak (VmHWM), against its bounds.

idle: signs in N devices (one account each, from source addresses spread over
127.0.0.0/8 so that no address meets the sign-in limit), opens one
authenticated WebSocket per device from a few client processes, and reads the
server's resident memory (VmRSS of /proc/<pid>/status) before and after; the
difference divided by N.

Both need the server built (`--server`, default build/quorvel-server) and
refuse to run outside a network namespace of their own. The orchestration,
the sign-ins and the idle clients are Python (asyncio + websockets).
"""

from __future__ import annotations

import argparse
import asyncio
import concurrent.futures
import json
import pathlib
import resource
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

import websockets  # noqa: E402

from realserver import RealServer, authenticate, post, request_code, sign_in, submit_code, token_of  # noqa: E402
from standin import wire  # noqa: E402
from standin.server import subprotocol_for  # noqa: E402

PORT = 47460
ECHO_PORT = 47461


def own_namespace() -> bool:
    """Only loopback in sight: the benchmark's traffic can reach nothing else."""
    interfaces = [line.split(":")[0].strip() for line in pathlib.Path("/proc/net/dev").read_text().splitlines()[2:]]
    return interfaces == ["lo"]


def rss_kib(pid: int) -> int:
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def raise_descriptor_limit() -> None:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class MailCodes:
    """Codes from the mail file as it grows, read once each."""

    def __init__(self, path: pathlib.Path):
        self.path = path
        self.offset = 0
        self.codes: dict[str, int] = {}
        self.lock = threading.Lock()
        self.pending = ""

    def code(self, address: str, timeout: float = 30) -> int:
        deadline = time.monotonic() + timeout
        while True:
            with self.lock:
                if address in self.codes:
                    return self.codes.pop(address)
                if self.path.exists():
                    with open(self.path) as mail:
                        mail.seek(self.offset)
                        chunk = mail.read()
                        self.offset = mail.tell()
                    self.pending += chunk
                    *whole, self.pending = self.pending.split("\nTo: ")
                    for text in whole:
                        self._take(text)
                    # The last mail is whole once its body holds the code.
                    if "\n\n" in self.pending and any(c.isdigit() for c in self.pending.split("\n\n", 1)[1]):
                        self._take(self.pending)
                        self.pending = ""
            if time.monotonic() > deadline:
                raise TimeoutError(f"no code for {address}")
            time.sleep(0.005)

    def _take(self, text: str) -> None:
        text = text[4:] if text.startswith("To: ") else text
        to = text.split("\n", 1)[0].strip()
        body = text.split("\n\n", 1)[1]
        import re
        self.codes[to] = int(re.search(r"(?<!\d)\d{6}(?!\d)", body).group(0))


def sign_in_many(server: RealServer, addresses: list[str], sources: list[str], workers: int = 16) -> list[bytes]:
    codes = MailCodes(server.mail_file)

    def one(index: int) -> bytes:
        address, source = addresses[index], sources[index]
        status, _ = post(server, authenticate(address, request_code(address)), source=source)
        assert status == 200, status
        status, body = post(server, authenticate(address, submit_code(address, codes.code(address))), source=source)
        assert status == 200, status
        return token_of(body)

    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        return list(pool.map(one, range(len(addresses))))


def start_server(args, folder: pathlib.Path) -> RealServer:
    return RealServer(pathlib.Path(args.server), folder / "state", PORT).start()


# ---- relay throughput ----------------------------------------------------------------------------

def child(*args: str, command: list[str] | None = None) -> subprocess.Popen:
    """A helper process (this script with `args`, or `command`), once it says "ready"."""
    process = subprocess.Popen(command or [sys.executable, __file__, *args], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    line = process.stdout.readline()
    if line.strip() != "ready":
        process.kill()
        raise RuntimeError(f"{(command or args)[0]} did not start: {line!r}")
    return process


def make_certificate(folder: pathlib.Path) -> tuple[str, str]:
    """A localhost certificate for the echo server, of the key type the server makes for itself."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", str(folder / "echo.key"), "-out", str(folder / "echo.pem"), "-days", "1",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True)
    return str(folder / "echo.pem"), str(folder / "echo.key")


def measured(command: list[str]) -> float:
    """Runs one ws_client sender; its bytes per second."""
    result = subprocess.run(command, capture_output=True, text=True, timeout=180)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(command[:2])} failed: {result.stderr}")
    figures = json.loads(result.stdout)
    return figures["bytes"] / figures["seconds"]


def bench_relay(args) -> None:
    tools = pathlib.Path(args.tools)
    client, echo_binary = tools / "ws_client", tools / "ws_echo"
    for needed in (client, echo_binary):
        if not needed.exists():
            sys.exit(f"{needed} is missing: build the benchmarks (-DQUORVEL_BENCH=ON) or give --tools")
    folder = pathlib.Path(tempfile.mkdtemp(prefix="qsb-"))
    server = start_server(args, folder)
    address = "bench@bench.example"
    echo = None
    try:
        sender_token, receiver_token = sign_in(server, address, "sender"), sign_in(server, address, "receiver")
        sender_id, receiver_id = server.device_id(address, "sender"), server.device_id(address, "receiver")
        cert, key = make_certificate(folder)
        echo = child(command=[str(echo_binary), cert, key, str(ECHO_PORT)])
        ca = str(server.ca_file)
        for payload in args.payloads:
            receiver = child(command=[str(client), "relay-receive", str(PORT), ca, subprotocol_for(receiver_token),
                                      str(sender_id), str(args.window)])
            try:
                relay_rate = measured([str(client), "relay-send", str(PORT), ca, subprotocol_for(sender_token),
                                       str(receiver_id), str(payload), str(args.seconds), str(args.window)])
            finally:
                receiver.wait(30)
            echo_rate = measured([str(client), "echo-send", str(ECHO_PORT), cert, str(payload), str(args.seconds),
                                  str(args.window)])
            print(json.dumps({"payload_bytes": payload, "relay_MB_per_s": round(relay_rate / 1e6, 1),
                              "echo_MB_per_s": round(echo_rate / 1e6, 1),
                              "relay_over_echo": round(relay_rate / echo_rate, 2),
                              "server_rss_kib": rss_kib(server.process.pid)}), flush=True)
    finally:
        if echo is not None:
            echo.kill()
            echo.wait()
        if server.running():
            server.stop()
        shutil.rmtree(folder, ignore_errors=True)


# ---- memory per idle connection ------------------------------------------------------------------

async def hold_idle(args) -> None:
    """Opens one connection per token and keeps them idle, answering the server's pings."""
    raise_descriptor_limit()
    context = ssl.create_default_context(cafile=args.ca)
    # One "TOKEN SOURCE" line per connection: each connects from the address
    # it signed in from, so that no address meets the server's cap.
    tokens = [line.split() for line in pathlib.Path(args.tokens).read_text().splitlines() if line.strip()]
    gate = asyncio.Semaphore(64)
    sockets = []

    async def hold(ws) -> None:
        try:
            async for data in ws:
                if data == wire.encode_server_frame(wire.PING):
                    await ws.send(wire.encode_client_frame([wire.PONG]))
        except websockets.exceptions.ConnectionClosed:
            print("closed", file=sys.stderr, flush=True)

    async def one(token_hex: str, source: str) -> None:
        async with gate:
            ws = await websockets.connect(f"wss://localhost:{args.port}/websocket", ssl=context,
                                          subprotocols=[subprotocol_for(bytes.fromhex(token_hex))],
                                          compression=None, ping_interval=None, max_size=None, open_timeout=60,
                                          local_addr=(source, 0))
            sockets.append(asyncio.ensure_future(hold(ws)))
    await asyncio.gather(*(one(*t) for t in tokens))
    print("ready", flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)


def bench_idle(args) -> None:
    raise_descriptor_limit()
    folder = pathlib.Path(tempfile.mkdtemp(prefix="qsb-"))
    server = start_server(args, folder)
    clients = []
    try:
        count = args.connections
        addresses = [f"idle{i}@bench.example" for i in range(count)]
        # 25 sign-ins (50 requests) per source address, under its burst of 60,
        # and the sign-ins in flight at once each from another address, under
        # the mails one address may have waiting.
        spread = -(-count // 25)
        sources = [f"127.1.{i % spread // 250}.{i % spread % 250 + 1}" for i in range(count)]
        started = time.monotonic()
        tokens = sign_in_many(server, addresses, sources)
        signed_in = time.monotonic() - started
        time.sleep(2)
        before = rss_kib(server.process.pid)
        per_client = -(-count // args.clients)
        started = time.monotonic()
        for index in range(args.clients):
            chunk = range(index * per_client, min(count, (index + 1) * per_client))
            path = folder / f"tokens-{index}"
            path.write_text("\n".join(f"{tokens[i].hex()} {sources[i]}" for i in chunk))
            process = subprocess.Popen([sys.executable, __file__, "idle-client", "--ca", str(server.ca_file),
                                        "--port", str(PORT), "--tokens", str(path)],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            clients.append(process)
        for process in clients:
            assert process.stdout.readline().strip() == "ready"
        connected = time.monotonic() - started
        # Let every connection settle (buffers shrink once the upgrade is done).
        time.sleep(5)
        after = rss_kib(server.process.pid)
        listed = server.accounts()
        connected_now = sum(1 for a in listed.values() for d in a.devices if d.status != "offline")
        # Then all of them go; the server has a few of its 5 s ticks to give
        # their memory back.
        for process in clients:
            process.stdin.close()
            process.wait(60)
        clients = []
        time.sleep(15)
        gone = rss_kib(server.process.pid)
        print(json.dumps({"connections": count, "connected_per_listing": connected_now,
                          "sign_in_seconds": round(signed_in, 1), "connect_seconds": round(connected, 1),
                          "rss_before_kib": before, "rss_after_kib": after,
                          "kib_per_connection": round((after - before) / count, 2),
                          "rss_after_close_kib": gone, "after_close_over_before": round(gone / before, 2)}),
              flush=True)
    finally:
        for process in clients:
            process.stdin.close()
            process.wait(30)
        if server.running():
            server.stop()
        shutil.rmtree(folder, ignore_errors=True)


# ---- many large frames at once ---------------------------------------------------------------

def bench_flood(args) -> None:
    from test_real_server_memory import flood
    accounts = tuple(f"flood-{n}@example.org" for n in range(args.accounts))
    with tempfile.TemporaryDirectory(prefix="qs-") as folder:
        server = start_server(args, pathlib.Path(folder))
        try:
            started = time.monotonic()
            figures = asyncio.run(flood(server, accounts, args.senders))
            figures.update(accounts=args.accounts, senders_per_account=args.senders,
                           seconds=round(time.monotonic() - started, 1))
            print(json.dumps(figures))
        finally:
            server.stop()


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", default=str(REPO / "build" / "quorvel-server"))
    sub = parser.add_subparsers(dest="command", required=True)
    relay = sub.add_parser("relay")
    relay.add_argument("--payloads", type=lambda s: [int(x) for x in s.split(",")],
                       default=[64 * 1024, 1024 * 1024, 4 * 1024 * 1024])
    relay.add_argument("--seconds", type=float, default=5)
    relay.add_argument("--tools", default=str(REPO / "build-bench" / "bench"),
                       help="where ws_client and ws_echo are built")
    relay.add_argument("--window", type=int, default=16 * 1024 * 1024)
    idle = sub.add_parser("idle")
    idle.add_argument("--connections", type=int, default=10_000)
    idle.add_argument("--clients", type=int, default=4)
    many = sub.add_parser("flood")
    many.add_argument("--accounts", type=int, default=2)
    many.add_argument("--senders", type=int, default=24, help="per account")
    client = sub.add_parser("idle-client")
    client.add_argument("--ca")
    client.add_argument("--port", type=int)
    client.add_argument("--tokens")
    args = parser.parse_args()

    if args.command in ("relay", "idle", "flood") and not own_namespace():
        sys.exit("run it in a network namespace of its own: unshare -n sh -c 'ip link set lo up && exec \"$@\"' sh "
                 "/usr/bin/python3 bench/server_bench.py " + args.command)
    if args.command == "relay":
        bench_relay(args)
    elif args.command == "idle":
        bench_idle(args)
    elif args.command == "flood":
        bench_flood(args)
    elif args.command == "idle-client":
        asyncio.run(hold_idle(args))


if __name__ == "__main__":
    main()
