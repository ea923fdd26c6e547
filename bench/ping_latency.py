#!/usr/bin/python3
"""Latency of a Ping over the data channel while eight long answers travel.

The program serves a library with one track of white noise (a FLAC file of
about 3 MB); the aiortc test peer asks for the whole track as an audio
segment eight times at once, and sends a Ping every 100 ms until all eight
answers have arrived, for a few rounds. Printed: the round trip of each
Ping to its Pong (median, 95th percentile, worst), sent idle beforehand and
during the answers, and the answers' size and pace.

Run by hand, in a network namespace of its own, against a build's
end-to-end variant:

    unshare -n sh -c 'ip link set lo up && exec "$@"' sh \\
        env QUORVEL_BUILD_DIR=$PWD/build/e2e /usr/bin/python3 bench/ping_latency.py
"""

from __future__ import annotations

import statistics
import time

from served_peer import served_peer
from standin import peer_wire
from support.library import noise_track

ANSWERS = 8
ROUNDS = 5
PING_PERIOD = 0.1
MB = 1e6


def ping_now(peer, sent: list[float]) -> None:
    """A Ping straight onto the channel from the peer's own loop, timed there."""
    data = peer_wire.encode_peer_message(peer_wire.PING)

    def send() -> None:
        sent.append(time.monotonic())
        peer._channel.send(data)

    peer._loop.call_soon_threadsafe(send)


def round_trips(peer, sent: list[float], pongs_before: int) -> list[float]:
    peer.wait_for(lambda: len(peer.messages("Pong", "channel")) >= pongs_before + len(sent), 30)
    pongs = peer.messages("Pong", "channel")[pongs_before:pongs_before + len(sent)]
    return [pong.at - at for pong, at in zip(pongs, sent)]


def figures(name: str, trips: list[float]) -> None:
    ms = sorted(t * 1000 for t in trips)
    p95 = ms[min(len(ms) - 1, round(0.95 * (len(ms) - 1)))]
    print(f"{name}: {len(ms)} pings, median {statistics.median(ms):.1f} ms, 95th percentile {p95:.1f} ms, "
          f"worst {ms[-1]:.1f} ms")


def main() -> None:
    with served_peer("ping-latency-", lambda folder: noise_track(folder, 24)) as (program, peer, previews):
        track = [p["content_id"] for p in previews
                 if p["kind"] == "TrackPreview" and p["track_title"] == "Noise"][0]

        sent: list[float] = []
        pongs = len(peer.messages("Pong", "channel"))
        for _ in range(20):
            ping_now(peer, sent)
            time.sleep(PING_PERIOD)
        idle = round_trips(peer, sent, pongs)
        print(f"track: {track:#x}, idle pings done", flush=True)

        loaded: list[float] = []
        sizes: list[int] = []
        seconds = 0.0
        request_id = 100
        for _ in range(ROUNDS):
            ids = list(range(request_id, request_id + ANSWERS))
            request_id += ANSWERS
            sent = []
            pongs = len(peer.messages("Pong", "channel"))
            started = time.monotonic()
            for rid in ids:
                peer.send(program.device_id, peer_wire.request(rid, "AudioSegment", content_id=track,
                                                               start_seconds=0.0, duration_seconds=60.0))

            def answered() -> list:
                return [r for r in peer.messages("Response", "channel") if r.message["request_id"] in ids]

            while len(answered()) < ANSWERS:
                if time.monotonic() - started > 300:
                    raise TimeoutError("the answers did not all come")
                ping_now(peer, sent)
                time.sleep(PING_PERIOD)
            seconds += max(r.at for r in answered()) - started
            sizes += [len(r.message["response"]["bytes"]) for r in answered()]
            trips = round_trips(peer, sent, pongs)
            loaded += trips
            print(f"round {len(sizes) // ANSWERS}: {len(trips)} pings, worst {max(trips) * 1000:.0f} ms",
                  flush=True)
        print(f"answers: {len(sizes)} of {statistics.mean(sizes) / MB:.2f} MB, "
              f"{sum(sizes) / seconds / MB:.1f} MB/s over the channel")
        figures("idle", idle)
        figures(f"during {ANSWERS} answers", loaded)


if __name__ == "__main__":
    main()
