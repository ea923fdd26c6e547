#!/usr/bin/python3
"""Latency of a Ping over the data channel while eight long answers travel.

The program serves a library with one track of white noise (a FLAC file of
about 3 MB); a peer asks for the whole track as an audio segment eight times
at once, and sends a Ping every 100 ms until all eight answers have arrived,
for a few rounds. Printed: the round trip of each Ping to its Pong (median,
95th percentile, worst), sent idle beforehand and during the answers, and the
answers' size and pace.

Two peers (--peer):
- native (the default): `channel_peer` of the benchmark build
  (bench/channel_peer.cpp, through the platform layer), which sends the
  requests and Pings and times the Pongs and answers itself, on
  CLOCK_MONOTONIC, so that the figures measure the program; the aiortc peer
  only signs in and relays its signalling;
- aiortc: the end-to-end tests' Python peer, which times on its own event
  loop. Its SCTP stack is bound by one core at a few MB/s and drops packets
  when its socket buffer fills, so its figures include its own delays.

The native peer's UDP socket takes a 4 MiB receive buffer, and each round
prints the datagrams the namespace dropped for a full buffer. The program
cuts a few segments at once; a request that waits too long for its turn is
dropped without an answer (an audio request has none for a failure). So a
round also ends once no part of an answer has come for --quiet seconds
(15: longer than the longest wait for a turn) and none is in part: what has
not come by then is counted as unanswered, and the run goes on. Each round
prints its answers a second (the cuts the program served), and the end the
unanswered in all. A round whose answers have neither all come nor gone
quiet after --answer-limit seconds (120) is a stall: it is reported with
what the peer has (the answers whole and in part, with the requests they
answer, the Pongs to the Pings) and the run ends. --segment-seconds S asks
for the first S seconds only (the whole track by default), so that the
cuts rather than the channel bound the rate. --cut-delay S puts an
ffmpeg in front of the real one on the program's PATH that waits S seconds
before each run, to stand for a machine too busy for the cuts. --verbose
prints each round's answers, each Ping's round trip and the drops per
socket. The program's output goes to program.log in the run's work folder.

Run by hand, in a network namespace of its own, against a build's
end-to-end variant (the native peer also needs `cmake -DQUORVEL_BENCH=ON`
and `cmake --build build --target channel_peer`):

    unshare -n sh -c 'ip link set lo up && echo 47443-47453 >/proc/sys/net/ipv4/ip_local_reserved_ports && exec "$@"' \\
        sh env QUORVEL_BUILD_DIR=$PWD/build/e2e /usr/bin/python3 bench/ping_latency.py [--peer aiortc] [--verbose]
"""

from __future__ import annotations

import argparse
import os
import pathlib
import shutil
import statistics
import tempfile
import time

from served_peer import served_native_peer, served_peer
from standin import peer_wire
from support.library import noise_track

ANSWERS = 8
ROUNDS = 5
IDLE_PINGS = 20
PING_PERIOD = 0.1
# A round whose answers have neither all come nor gone quiet by then has
# stalled: they take seconds.
ANSWER_LIMIT = 120
# No part of an answer for this long, and none in part: the requests still
# unanswered were dropped. Longer than the longest that a request waits for
# its turn (5 s) with a cut's time beside it.
QUIET = 15.0
MB = 1e6


def noise(folder) -> None:
    noise_track(folder, 24)


def noise_track_id(previews: list[dict]) -> int:
    return [p["content_id"] for p in previews if p["kind"] == "TrackPreview" and p["track_title"] == "Noise"][0]


# The whole track by default; a short stretch makes the cuts, not the
# channel, bound the answers' rate.
SEGMENT_SECONDS = 60.0


def segment_request(request_id: int, track: int) -> dict:
    return peer_wire.request(request_id, "AudioSegment", content_id=track, start_seconds=0.0,
                             duration_seconds=SEGMENT_SECONDS)


def print_round(number: int, trips: list[float], sizes: list[int], seconds: float, unanswered: int,
                dropped: int) -> None:
    pace = sum(sizes) / seconds if seconds > 0 else 0.0
    rate = len(sizes) / seconds if seconds > 0 else 0.0
    print(f"round {number}: {len(trips)} pings, worst {max(trips, default=0) * 1000:.0f} ms, {pace / MB:.1f} MB/s, "
          f"{len(sizes)} answered in {seconds:.1f} s ({rate:.2f} a second), {unanswered} unanswered, "
          f"{dropped} UDP datagrams dropped", flush=True)


# ---- the aiortc peer, timed on its own event loop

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


def run_aiortc() -> tuple[list[float], list[float], list[int], float, int]:
    with served_peer("ping-latency-", noise) as (program, peer, previews):
        track = noise_track_id(previews)
        sent: list[float] = []
        pongs = len(peer.messages("Pong", "channel"))
        for _ in range(IDLE_PINGS):
            ping_now(peer, sent)
            time.sleep(PING_PERIOD)
        idle = round_trips(peer, sent, pongs)
        print(f"track: {track:#x}, idle pings done", flush=True)

        loaded: list[float] = []
        sizes: list[int] = []
        seconds = 0.0
        unanswered = 0
        request_id = 100
        drops = udp_drops()
        for number in range(1, ROUNDS + 1):
            ids = list(range(request_id, request_id + ANSWERS))
            request_id += ANSWERS
            sent = []
            pongs = len(peer.messages("Pong", "channel"))
            started = time.monotonic()
            for rid in ids:
                peer.send(program.device_id, segment_request(rid, track))

            def answered() -> list:
                return [r for r in peer.messages("Response", "channel") if r.message["request_id"] in ids]

            def progress() -> tuple:
                with peer._lock:
                    partial = dict(peer._part_counts)
                return len(answered()), tuple(sorted(partial.items()))

            seen, moved = progress(), time.monotonic()
            while len(answered()) < ANSWERS:
                if (now := progress()) != seen:
                    seen, moved = now, time.monotonic()
                elif not now[1] and time.monotonic() - moved > QUIET:
                    break
                if time.monotonic() - started > ANSWER_LIMIT:
                    with peer._lock:
                        partial = dict(peer._part_counts)
                    done = sorted(r.message["request_id"] for r in answered())
                    print(f"round {number} stalled after {ANSWER_LIMIT} s: requests {ids[0]}-{ids[-1]}, answered "
                          f"{done}; parts of messages not complete (message id: parts): {partial or 'none'}; "
                          f"{len(peer.messages('Pong', 'channel')) - pongs} Pongs to {len(sent)} Pings; "
                          f"events {peer.events[-3:]}, errors {peer.errors[-3:]}")
                    raise TimeoutError("the answers did not all come")
                ping_now(peer, sent)
                time.sleep(PING_PERIOD)
            took = max((r.at for r in answered()), default=started) - started
            seconds += took
            round_sizes = [len(r.message["response"]["bytes"]) for r in answered()]
            sizes += round_sizes
            unanswered += ANSWERS - len(round_sizes)
            trips = round_trips(peer, sent, pongs)
            loaded += trips
            drops, dropped = udp_drops(), drops
            print_round(number, trips, round_sizes, took, ANSWERS - len(round_sizes), drops - dropped)
        return idle, loaded, sizes, seconds, unanswered


# ---- the native peer, which times everything itself

def leb128(data: bytes, at: int) -> tuple[int, int]:
    value = shift = 0
    while True:
        byte = data[at]
        value |= (byte & 0x7F) << shift
        at += 1
        if not byte & 0x80:
            return value, at
        shift += 7


def describe(answer: dict) -> str:
    """One answer the native peer saw, with the request it answers (read
    from the first bytes of the Response it reassembles)."""
    head = bytes.fromhex(answer["head"])
    try:
        kind, at = leb128(head, 0)
        request = f"kind {kind}, request {leb128(head, at)[0]}"
    except IndexError:
        request = f"head {answer['head']}"
    return (f"message {answer['message_id']} ({request}): {answer['parts']} of {answer['part_count']} parts, "
            f"{answer['bytes']} bytes, first part at {answer['first_ms']:.0f} ms, last at {answer['last_ms']:.0f} ms")


def run_native(verbose: bool) -> tuple[list[float], list[float], list[int], float, int]:
    ping = peer_wire.encode_peer_message(peer_wire.PING).hex()
    pong = peer_wire.encode_peer_message(peer_wire.PONG).hex()
    multipart_kind = peer_wire.encode_peer_message(peer_wire.multipart(0, 1, 1, b""))[0]
    with served_native_peer("ping-latency-", noise) as (program, native, previews, work):
        track = noise_track_id(previews)
        native.send(op="idle", ping=ping, pong=pong, count=IDLE_PINGS, period_ms=int(PING_PERIOD * 1000))
        idle = [ms / 1000 for ms in native.expect("idle", 60)["trips_ms"]]
        print(f"track: {track:#x}, idle pings done; program output in {work}/program.log", flush=True)

        loaded: list[float] = []
        sizes: list[int] = []
        seconds = 0.0
        unanswered = 0
        request_id = 100
        drops = udp_drops()
        for number in range(1, ROUNDS + 1):
            requests = []
            for rid in range(request_id, request_id + ANSWERS):
                encoded = peer_wire.encode_peer_message(segment_request(rid, track))
                requests += [part.hex() for part in peer_wire.channel_messages(encoded, 0)]
            request_id += ANSWERS
            by_socket = socket_drops()
            native.send(op="round", requests=requests, answers=ANSWERS, ping=ping, pong=pong,
                        multipart_kind=multipart_kind, period_ms=int(PING_PERIOD * 1000), timeout_s=int(ANSWER_LIMIT),
                        quiet_s=max(1, round(QUIET)))
            result = native.next(ANSWER_LIMIT + 60)
            if result["event"] == "stalled":
                print(f"round {number} stalled after {ANSWER_LIMIT} s: {len(result['completed'])} answers whole, "
                      f"{len(result['partial'])} in part; {result['channel_messages']} channel messages "
                      f"({result['channel_bytes']} bytes), the last at {result['last_message_ms']:.0f} ms; "
                      f"{result['pongs']} Pongs to {result['pings_sent']} Pings; "
                      f"connection {result['connection_state']}")
                for answer in result["completed"] + result["partial"]:
                    print("  " + describe(answer))
                raise TimeoutError(f"the answers did not all come; program output in {work}/program.log")
            trips = [ms / 1000 for ms in result["trips_ms"]]
            loaded += trips
            sizes += result["answer_bytes"]
            seconds += result["seconds"]
            unanswered += result["unanswered"]
            drops, dropped = udp_drops(), drops
            print_round(number, trips, result["answer_bytes"], result["seconds"], result["unanswered"],
                        drops - dropped)
            if verbose:
                print(f"  dropped by socket (the native peer's port {native.port}): {drops_since(by_socket)}")
                for answer in result["answers"]:
                    print("  " + describe(answer))
                print(f"  started at {result['started_s']:.6f} s (CLOCK_MONOTONIC)")
                print("  round trips, one Ping every 100 ms (ms): " + " ".join(f"{t * 1000:.0f}" for t in trips))
        return idle, loaded, sizes, seconds, unanswered


def udp_drops() -> int:
    """UDP datagrams this network namespace dropped for a full receive buffer."""
    with open("/proc/net/snmp") as snmp:
        rows = [line.split() for line in snmp if line.startswith("Udp:")]
    return int(rows[1][rows[0].index("RcvbufErrors")])


def socket_drops() -> dict[int, int]:
    """Datagrams each UDP socket of this namespace dropped, by local port."""
    drops: dict[int, int] = {}
    with open("/proc/net/udp") as table:
        for line in list(table)[1:]:
            fields = line.split()
            port = int(fields[1].split(":")[1], 16)
            drops[port] = drops.get(port, 0) + int(fields[-1])
    return drops


def drops_since(before: dict[int, int]) -> str:
    now = socket_drops()
    grown = {port: count - before.get(port, 0) for port, count in now.items() if count > before.get(port, 0)}
    return ", ".join(f"port {port}: {count}" for port, count in sorted(grown.items())) or "none"


def figures(name: str, trips: list[float]) -> None:
    ms = sorted(t * 1000 for t in trips)
    p95 = ms[min(len(ms) - 1, round(0.95 * (len(ms) - 1)))]
    print(f"{name}: {len(ms)} pings, median {statistics.median(ms):.1f} ms, 95th percentile {p95:.1f} ms, "
          f"worst {ms[-1]:.1f} ms")


def slowed_ffmpeg(delay: float) -> pathlib.Path:
    """A folder holding an ffmpeg that waits `delay` seconds, then runs the
    real one with the same arguments."""
    real = shutil.which("ffmpeg")
    if real is None:
        raise FileNotFoundError("ffmpeg is not on PATH")
    folder = pathlib.Path(tempfile.mkdtemp(prefix="slow-ffmpeg-"))
    script = folder / "ffmpeg"
    script.write_text(f'#!/bin/sh\nsleep {delay}\nexec {real} "$@"\n')
    script.chmod(0o755)
    return folder


def main() -> None:
    global ANSWER_LIMIT, QUIET, SEGMENT_SECONDS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--peer", choices=["native", "aiortc"], default="native")
    parser.add_argument("--answer-limit", type=float, default=ANSWER_LIMIT,
                        help="seconds after which a round that has neither ended nor gone quiet is a stall")
    parser.add_argument("--quiet", type=float, default=QUIET,
                        help="seconds without a part of an answer after which the rest count as unanswered")
    parser.add_argument("--cut-delay", type=float, default=0.0,
                        help="seconds that each of the program's ffmpeg runs waits before it starts")
    parser.add_argument("--segment-seconds", type=float, default=SEGMENT_SECONDS,
                        help="the length of each asked segment (the track has 24 s)")
    parser.add_argument("--verbose", action="store_true", help="each answer of each round (native peer)")
    args = parser.parse_args()
    ANSWER_LIMIT, QUIET, SEGMENT_SECONDS = args.answer_limit, args.quiet, args.segment_seconds
    if args.cut_delay > 0:
        os.environ["PATH"] = f"{slowed_ffmpeg(args.cut_delay)}:{os.environ.get('PATH', '/usr/bin:/bin')}"
    started = time.monotonic()
    idle, loaded, sizes, seconds, unanswered = (run_native(args.verbose) if args.peer == "native"
                                                else run_aiortc())
    print(f"peer: {args.peer}, cut delay {args.cut_delay:g} s, {time.monotonic() - started:.0f} s in all")
    if sizes:
        print(f"answers: {len(sizes)} of {statistics.mean(sizes) / MB:.2f} MB, "
              f"{sum(sizes) / seconds / MB:.1f} MB/s over the channel, {len(sizes) / seconds:.2f} a second")
    print(f"unanswered: {unanswered} of {ROUNDS * ANSWERS} requests")
    figures("idle", idle)
    if loaded:
        figures(f"during {ANSWERS} answers", loaded)


if __name__ == "__main__":
    main()
