"""Load for the real server from a process of its own, so that the test
that measures beside it is not slowed by it: devices that each send what
one connection may, until killed or `--seconds` pass.

    write_load.py --port P --ca FILE --kind acks|uploads --seconds S TOKEN_HEX...

`acks`: a BlockAck frame every 10 ms on each connection (100 a second, a
connection's steady rate). `uploads`: UploadBlock frames of 16 MiB less a
KiB, back to back (the server reads them as fast as it lets itself).
It prints "connected N" once every connection is open.
"""

from __future__ import annotations

import argparse
import asyncio
import pathlib
import ssl
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

import websockets  # noqa: E402

from standin import wire  # noqa: E402
from standin.server import subprotocol_for  # noqa: E402


async def device(port: int, context: ssl.SSLContext, token: bytes, frame: bytes, pause: float, until: float,
                 opened: asyncio.Queue) -> None:
    async with websockets.connect(f"wss://localhost:{port}/websocket", ssl=context,
                                  subprotocols=[subprotocol_for(token)], max_size=None, ping_interval=None,
                                  compression=None, open_timeout=30) as ws:
        await opened.put(1)

        async def answer() -> None:
            async for data in ws:
                if isinstance(data, bytes) and wire.decode_server_frame(data)["kind"] == "Ping":
                    await ws.send(wire.encode_client_frame([wire.PONG]))
        reader = asyncio.ensure_future(answer())
        next_at = time.monotonic()
        while time.monotonic() < until:
            await ws.send(frame)
            next_at += pause
            delay = next_at - time.monotonic()
            if delay > 0:
                await asyncio.sleep(delay)
        reader.cancel()


async def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--kind", choices=("acks", "uploads"), required=True)
    parser.add_argument("--seconds", type=float, required=True)
    parser.add_argument("tokens", nargs="+")
    options = parser.parse_args()
    context = ssl.create_default_context(cafile=options.ca)
    if options.kind == "acks":
        frame = wire.encode_client_frame([wire.request(0, "BlockAck", ack_kind=0, block_id=3)])
        pause = 0.01
    else:
        frame = wire.encode_client_frame([wire.request(0, "UploadBlock", block_id=9,
                                                       content=b"\x5a" * (16 * 1024 * 1024 - 1024), reserved_model=0,
                                                       upload_kind=1, last_modified_date="2025-01-02T03:04:05Z")])
        pause = 0.0
    until = time.monotonic() + options.seconds
    opened: asyncio.Queue = asyncio.Queue()
    tasks = [asyncio.ensure_future(device(options.port, context, bytes.fromhex(t), frame, pause, until, opened))
             for t in options.tokens]
    for _ in tasks:
        await opened.get()
    print(f"connected {len(tasks)}", flush=True)
    await asyncio.gather(*tasks, return_exceptions=True)


if __name__ == "__main__":
    asyncio.run(main())
