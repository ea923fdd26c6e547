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
