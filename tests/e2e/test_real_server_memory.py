"""The real quorvel-server under many large frames at once: its memory stays
within its bounds (what the kernel says of the process, /proc/<pid>/status),
and every frame a device sent within its limits is delivered.

Needs the server built beside the program under test and a network namespace
with only loopback up, as scripts/test runs these tests.
"""

from __future__ import annotations

import asyncio
import pathlib

from realserver import open_socket, seed_devices, sign_in
from standin import wire
from standin.server import subprotocol_for

MiB = 1024 * 1024
# What the server's connections of one account may hold (limits.hpp).
ACCOUNT_BOUND = 256 * MiB
# Above the bounds: the server's own code and tables, the connections' TLS
# and WebSocket state, the first reads of the messages that wait for room
# (64 KiB each), the one frame being decoded, and the allocator's slack.
MARGIN = 200 * MiB
ACCOUNTS = ("many-a@example.org", "many-b@example.org")
SENDERS = 24  # per account: together far more than an account's bound
# The largest payload whose frame stays within the largest message.
PAYLOAD = 16 * MiB - 64


def memory_kib(pid: int) -> dict[str, int]:
    figures = {}
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        if key in ("VmRSS", "VmHWM"):
            figures[key] = int(value.split()[0])
    return figures


async def in_thread(function, *args):
    return await asyncio.to_thread(function, *args)


async def read_slowly(ws, expected: int) -> list[tuple[int, int, bytes]]:
    """(sender, payload length, first and last payload bytes) of each relay,
    until `expected` have come; a pause after each, as a phone on a slow link."""
    got = []
    while len(got) < expected:
        data = await ws.recv()
        message = wire.decode_server_frame(data)
        if message["kind"] == "Ping":
            await ws.send(wire.encode_client_frame([wire.PONG]))
            continue
        if message["kind"] != "Relay":
            continue
        payload = message["payload"]
        got.append((message["device_id"], len(payload), payload[:1] + payload[-1:]))
        del data, message, payload
        await asyncio.sleep(0.05)
    return got


async def flood(server, accounts: tuple[str, ...], senders: int) -> dict[str, int]:
    """Each account: one device that reads slowly and `senders` more that
    each relay one of the largest frames to it, all at once. Checks that
    every frame arrives whole and from each sender; the server's resident
    memory before (KiB) and its peak since it started."""
    receivers = {}
    for address in accounts:
        token = await in_thread(sign_in, server, address, "reader")
        receivers[address] = (token, await in_thread(server.device_id, address, "reader"))
    tokens = {address: await in_thread(seed_devices, server, address, senders) for address in accounts}
    devices = await in_thread(server.accounts)
    sender_ids = {address: {d.device_id for d in devices[address].devices} - {receivers[address][1]}
                  for address in accounts}
    # Readers take one message at a time; the rest waits at the server.
    reading = {address: await open_socket(server, [subprotocol_for(token)], max_queue=1, read_limit=2 ** 16)
               for address, (token, _) in receivers.items()}
    sending = {address: [await open_socket(server, [subprotocol_for(token)]) for token in group]
               for address, group in tokens.items()}
    before = memory_kib(server.process.pid)
    # One frame per account, the same bytes from each of its devices.
    frames = {address: wire.encode_client_frame([wire.request(
        1, "RelayToDevice", device_id=receivers[address][1], payload=bytes([n + 1]) * PAYLOAD)])
        for n, address in enumerate(accounts)}
    readers = [asyncio.ensure_future(read_slowly(reading[address], senders)) for address in accounts]
    await asyncio.gather(*(ws.send(frames[address]) for address in accounts for ws in sending[address]))
    got = await asyncio.wait_for(asyncio.gather(*readers), 90)
    for n, address in enumerate(accounts):
        mark = bytes([n + 1]) * 2
        assert sorted(sender for sender, _, _ in got[n]) == sorted(sender_ids[address])
        assert all(length == PAYLOAD and ends == mark for _, length, ends in got[n])
    after = memory_kib(server.process.pid)
    for ws in [*reading.values(), *(ws for group in sending.values() for ws in group)]:
        await ws.close()
    return {"before_kib": before["VmRSS"], "peak_kib": after["VmHWM"]}


def test_many_large_relays_at_once_stay_within_the_accounts_bounds_and_all_arrive(real_server):
    figures = asyncio.run(flood(real_server, ACCOUNTS, SENDERS))
    assert real_server.running()
    assert not [line for line in real_server.log if "closing" in line or "dropped" in line]
    bound_kib = (len(ACCOUNTS) * ACCOUNT_BOUND + MARGIN) // 1024
    # Without a bound each frame in flight costs about its size and a half
    # (its read buffer grown by doubling), and a sender that waits for the
    # reader keeps its buffer, the relayed copy queued on top.
    assert figures["peak_kib"] < bound_kib, figures


# ---- idle connections ----------------------------------------------------------------------------

IDLE_ACCOUNTS = 10
IDLE_PER_ACCOUNT = 160  # under the 200 connections of one account
IDLE_PER_SOURCE = 200  # under the 256 connections of one remote address


async def hold_idle(server, tokens: list[bytes]) -> dict[str, int]:
    """Opens one connection per token, from source addresses spread so that
    none meets its limit, and keeps them idle; the server's resident memory
    before, with all of them open, and once they have all gone and the
    server has had its ticks to give memory back."""
    before = memory_kib(server.process.pid)["VmRSS"]
    sockets = []
    for start in range(0, len(tokens), 50):
        sockets += await asyncio.gather(*(
            open_socket(server, [subprotocol_for(token)],
                        local_addr=(f"127.3.0.{(start + n) // IDLE_PER_SOURCE + 1}", 0))
            for n, token in enumerate(tokens[start:start + 50])))
    await asyncio.sleep(2)
    held = memory_kib(server.process.pid)["VmRSS"]
    await asyncio.gather(*(ws.close() for ws in sockets))
    # Every connection has ended in the log, then two of the server's 5 s ticks.
    deadline = asyncio.get_running_loop().time() + 60
    while sum("disconnected" in line for line in server.log) < len(tokens):
        assert asyncio.get_running_loop().time() < deadline, "not every connection ended"
        await asyncio.sleep(0.2)
    await asyncio.sleep(11)
    return {"before_kib": before, "held_kib": held, "gone_kib": memory_kib(server.process.pid)["VmRSS"]}


def test_idle_connections_hold_little_memory_and_give_it_back_when_they_go(real_server):
    tokens = []
    for n in range(IDLE_ACCOUNTS):
        address = f"idle-{n}@example.org"
        tokens.append(sign_in(real_server, address, "first", source=f"127.4.0.{n + 1}"))
        tokens += seed_devices(real_server, address, IDLE_PER_ACCOUNT - 1)
    figures = asyncio.run(hold_idle(real_server, tokens))
    count = len(tokens)
    per_connection = (figures["held_kib"] - figures["before_kib"]) / count
    left_per_connection = (figures["gone_kib"] - figures["before_kib"]) / count
    # Asio's SSL stream kept four 17 KiB buffers per connection (about 80 KiB
    # a connection in all); the server's own TLS stream holds none while idle
    # (about 30 KiB).
    assert per_connection < 50, figures
    # Asio keeps a small state per socket for reuse; allocated between the
    # connections' memory, each kept a page of it (about 5 KiB a connection).
    # What stays now is the server's caches (about 1 KiB a connection here).
    assert left_per_connection < 3, figures
    assert figures["gone_kib"] < 1.5 * figures["before_kib"], figures
