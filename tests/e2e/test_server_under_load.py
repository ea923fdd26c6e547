"""The real quorvel-server under load that stays within every per-connection
limit: one account's many devices writing to the database at their allowed
rates must not slow another account's relays, and a kill -9 while answers
wait for their group commit loses nothing that was acknowledged.

The load runs in a process of its own (support/write_load.py), so that this
one measures relay latency without competing with it for its event loop.
Latency is judged against the same run's idle figures, with floors far above
what a busy machine adds to a relay (a millisecond or so here) and below
what a server that waits on the disk for every write shows (a tenth of a
second to seconds, with the disk's speed)."""

from __future__ import annotations

import asyncio
import pathlib
import statistics
import subprocess
import sys
import time

import pytest

from realserver import Link, open_socket, seed_devices, sign_in
from standin import wire
from standin.server import subprotocol_for

HERE = pathlib.Path(__file__).resolve().parent

WRITER = "writer@example.org"
OTHER = "other@example.org"


async def relay_latencies(sender: Link, receiver_token: bytes, server, receiver_id: int, count: int = 40,
                          spacing: float = 0.03, wait: float = 20.0) -> list[float]:
    """Seconds from each relay sent to its arrival at a bare connection of
    the receiving device; a relay that never came counts as `wait`."""
    ws = await open_socket(server, [subprotocol_for(receiver_token)])
    arrived: dict[int, float] = {}

    async def read() -> None:
        async for data in ws:
            message = wire.decode_server_frame(data)
            if message["kind"] == "Ping":
                await ws.send(wire.encode_client_frame([wire.PONG]))
            elif message["kind"] == "Relay":
                arrived[int.from_bytes(message["payload"][:4], "big")] = time.monotonic()
    reader = asyncio.ensure_future(read())
    try:
        # The receiver's connection is registered once the server answers it.
        await ws.send(wire.encode_client_frame([wire.request(1, "ListDevices")]))
        await asyncio.sleep(0.3)
        sent: dict[int, float] = {}
        for seq in range(count):
            sent[seq] = time.monotonic()
            await sender.send(wire.request(0, "RelayToDevice", device_id=receiver_id,
                                           payload=seq.to_bytes(4, "big") + b"x" * 60))
            await asyncio.sleep(spacing)
        deadline = time.monotonic() + wait
        while len(arrived) < count and time.monotonic() < deadline:
            await asyncio.sleep(0.05)
        return sorted(arrived[s] - sent[s] if s in arrived else wait for s in sent)
    finally:
        reader.cancel()
        await ws.close()


def p95(values: list[float]) -> float:
    return values[min(len(values) - 1, int(len(values) * 0.95))]


@pytest.mark.parametrize("kind,devices", [
    ("acks", 20),     # twenty devices, each acknowledging blocks at a connection's steady rate
    ("uploads", 4),   # four devices uploading 16 MiB blocks back to back
], ids=["block-acks-from-20-devices", "16-MiB-uploads-from-4-devices"])
def test_another_accounts_relays_stay_quick_while_one_account_writes(real_server, kind, devices):
    sign_in(real_server, WRITER)
    writers = seed_devices(real_server, WRITER, devices)
    sender_token = sign_in(real_server, OTHER, "Sender")
    receiver = sign_in(real_server, OTHER, "Receiver")
    late = sign_in(real_server, OTHER, "Late")
    receiver_id = real_server.device_id(OTHER, "Receiver")

    async def measure(sender_token: bytes):
        sender = await Link.open(real_server, sender_token)
        idle = await relay_latencies(sender, receiver, real_server, receiver_id)
        load = subprocess.Popen(
            [sys.executable, str(HERE / "support" / "write_load.py"), "--port", str(real_server.port), "--ca",
             str(real_server.ca_file), "--kind", kind, "--seconds", "60", *(t.hex() for t in writers)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            line = await asyncio.wait_for(asyncio.to_thread(load.stdout.readline), 60)
            assert line.strip() == f"connected {devices}", (line, load.stderr.read() if load.poll() else "")
            await asyncio.sleep(2)  # past every burst: the writers run at their steady rates
            # A device of the other account still connects and is answered.
            started = time.monotonic()
            newcomer = await Link.open(real_server, late)
            await newcomer.ask("ListDevices", "Devices", timeout=15)
            connect_time = time.monotonic() - started
            loaded = await relay_latencies(sender, receiver, real_server, receiver_id)
            await newcomer.close()
            assert load.poll() is None, load.stderr.read()
        finally:
            load.kill()
            load.wait(10)
        await sender.close()
        return idle, loaded, connect_time

    idle, loaded, connect_time = asyncio.run(measure(sender_token))
    idle_p50, idle_p95 = statistics.median(idle), p95(idle)
    report = (f"idle p50 {idle_p50 * 1000:.1f} ms p95 {idle_p95 * 1000:.1f} ms; loaded p50 "
              f"{statistics.median(loaded) * 1000:.1f} ms p95 {p95(loaded) * 1000:.1f} ms; connect {connect_time:.2f} s")
    print(report)
    assert connect_time < 10, report
    # A server that syncs each write on its event thread: p50 0.09-17 s.
    assert statistics.median(loaded) <= max(20 * idle_p50, 0.05), report
    assert p95(loaded) <= max(20 * idle_p95, 0.25), report
    assert max(loaded) < 20, report + " (a relay never came)"
    assert real_server.running()


def test_kill_9_while_answers_wait_for_their_sync_loses_nothing_acknowledged(real_server):
    token = sign_in(real_server, WRITER)

    async def grant_until_killed() -> set[str]:
        link = await Link.open(real_server, token)
        addresses = {i: f"friend{i}@example.org" for i in range(1, 301)}
        for i, address in addresses.items():
            await link.send(wire.request(i, "GrantAccess", extra_number=None, extra_ids=[], grant_kind=1,
                                         email=wire.email(address)))
        answered = lambda: [m for m in link.messages if m["kind"] == "Response"]  # noqa: E731
        await link.wait_for(lambda: len(answered()) >= 100, timeout=30)
        real_server.kill()
        await link.closed.wait()
        acknowledged = {addresses[m["request_id"]] for m in answered()
                        if m["response"]["kind"] == "FlagStatus" and m["response"]["flag"]}
        assert len(acknowledged) >= 100
        return acknowledged

    acknowledged = asyncio.run(grant_until_killed())
    real_server.restart()
    kept = {address for _, address in real_server.accounts()[WRITER].grants}
    assert acknowledged <= kept, f"{len(acknowledged - kept)} acknowledged grants lost"

    async def account_info() -> dict:
        link = await Link.open(real_server, token)
        info = await link.ask("GetAccountInfo", "AccountInfo")
        await link.close()
        return info
    info = asyncio.run(account_info())
    assert acknowledged <= {f"{g['email']['user']}@{g['email']['domain']}" for g in info["access_grants"]}
