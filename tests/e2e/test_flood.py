"""A device of the account floods a running program with bad input, over the
open data channel and through the signalling relay: thousands of messages
that do not decode, split messages that never complete or announce huge part
counts, ICE candidates by the hundred, and requests whose ids and segment
arguments are out of range. Afterwards the program must answer at once,
hold its memory under a stated bound, have no child process or descriptor
left over, and have written nothing to its data folder.

Needs ffmpeg, a build that reaches the stand-in (build/e2e), and a network
namespace with only loopback up (see README.md).
"""

from __future__ import annotations

import collections
import dataclasses
import hashlib
import itertools
import json
import math
import os
import pathlib
import random
import re
import time
from typing import Callable, Optional

import pytest

from standin import peer_wire, wire
from support.library import CLIP, EXPECTED_PREVIEWS, OTHER, TRACK, ffmpeg, list_previews, serving_library
from support.process import PeakMemory, status_kib
from support.model_server import FakeModelServer
from support.program import data_folder
from support.terminal import output_chunks, process_gone

MiB = 1024 * 1024

# What the program may keep of split messages that a peer never finishes,
# per connection.
MULTIPART_KEPT_BYTES = 80 * MiB
# Beyond the baseline and what it may keep of split messages: room for the
# copies in flight while a relayed part is decoded, and for what the
# allocator keeps of the parts given up.
MEMORY_SLACK = 88 * MiB
# Unfinished split data sent through the relay: a program that kept all of
# it would break the bound.
RELAYED_PART_BYTES = MiB
RELAYED_PARTS = 224
assert RELAYED_PARTS * RELAYED_PART_BYTES > MULTIPART_KEPT_BYTES + MEMORY_SLACK
# "At once": a ping queued behind the flood's work would wait far longer;
# this leaves a loaded 2-core machine room for one round trip.
PING_AT_ONCE = 10.0
# Once the flood has been dealt with the program idles: work still going on
# then is work that some input started and that does not end.
IDLE_WINDOW = 2.0
IDLE_CPU_SECONDS = 0.5


# ---- the process seen from outside -------------------------------------------------

def cpu_seconds(pid: int) -> float:
    """User and system time the process has used so far."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def descriptors(pid: int) -> collections.Counter:
    """What the open descriptors point at, by kind: sockets and pipes without
    their inode numbers, files by path."""
    found = collections.Counter()
    folder = pathlib.Path(f"/proc/{pid}/fd")
    for entry in folder.iterdir():
        try:
            target = os.readlink(entry)
        except FileNotFoundError:  # closed while listed
            continue
        found[re.sub(r"^(socket|pipe):\[\d+\]$", r"\1", target)] += 1
    return found


def children(pid: int) -> set[int]:
    found = set()
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            found |= {int(child) for child in (task / "children").read_text().split()}
        except (FileNotFoundError, ProcessLookupError):  # a thread that has just ended
            continue
    return found


def folder_listing(folder: pathlib.Path) -> dict[str, tuple[int, str]]:
    """Every file under `folder`: its size and SHA-256."""
    return {str(path.relative_to(folder)): (path.stat().st_size, hashlib.sha256(path.read_bytes()).hexdigest())
            for path in sorted(folder.rglob("*")) if path.is_file()}


def settled(probe, expected, timeout: float = 15):
    """`probe()` once it equals `expected`, or its last value after `timeout`."""
    deadline = time.monotonic() + timeout
    value = probe()
    while value != expected and time.monotonic() < deadline:
        time.sleep(0.2)
        value = probe()
    return value


# ---- what the flood is made of -------------------------------------------------------

encode = peer_wire.encode_peer_message


def varint(value: int) -> bytes:
    out = bytearray()
    while True:
        byte, value = value & 0x7F, value >> 7
        out.append(byte | (0x80 if value else 0))
        if not value:
            return bytes(out)


def text(value: bytes) -> bytes:
    return varint(len(value)) + value


def undecodable(data: bytes) -> bool:
    try:
        peer_wire.decode_peer_message(data)
    except wire.DecodeError:
        return True
    return False


def undecodable_messages(count: int, seed: int) -> list[bytes]:
    """`count` messages that the independent reader refuses: damaged fields
    of every kind, every cut of well-formed messages, and random bytes."""
    well_formed = [
        encode(peer_wire.request(7, "VideoSegment", content_id=CLIP, segment_tag=2**64 - 1, width=64, height=48,
                                 quality=1, start_seconds=0, duration_seconds=2)),
        encode(peer_wire.request(8, "TerminalInput", session_id=1, bytes="ls\n")),
        encode(peer_wire.request(9, "LLMSendMessage", messages=[peer_wire.chat_message("hello")])),
        encode(peer_wire.response(10, "ListPreviewsAvailable", last_sync_date="2026-01-02T03:04:05Z",
                                  previews=EXPECTED_PREVIEWS)),
        encode(peer_wire.notification("IceExchange", candidate=peer_wire.ice_candidate(
            "candidate:1 1 udp 2122260223 127.0.0.1 9 typ host", "0", 0, "frag"))),
        encode(peer_wire.multipart(5, 1, 2, b"\x03" * 40)),
    ]
    damaged = [
        bytes([6]), bytes([0x7F]), bytes([0xFF, 0xFF, 0xFF, 0xFF, 0x10]),
        bytes([3, 0xAC, 0x02, 10]),                                   # request kind 10
        bytes([4, 1, 11]), bytes([5, 3]),                             # response 11, notification 3
        bytes([3, 0xFF, 0xFF, 0x04, 0]),                              # a u16 above 65535
        bytes([3]) + b"\x80" * 11,                                    # a varint that never ends
        bytes([3, 1, 1, 2]),                                          # optional tag 2
        bytes([3, 1, 1, 1]) + text(b"not a date"),
        bytes([3, 1, 8, 1]) + text(b"\xff\xfe\xfd"),                  # terminal input not UTF-8
        bytes([3, 1, 6, 1]) + text(b"hi") + bytes([4]),               # chat role 4
        bytes([4, 1, 0, 0]) + varint(1_000_000) + b"\x00" * 6,        # a million previews in 10 bytes
        bytes([4, 1, 7]) + varint(2**40) + b"data",                   # bytes far longer than the input
        bytes([4, 1, 2, 7, 2]),                                       # segment result 2
        bytes([4, 1, 0, 0, 1, 2]),                                    # preview kind 2
        bytes([4, 1, 0, 0, 1, 0, 1, 16]),                             # MIME type 16
        bytes([2, 1, 1, 1]) + varint(2**32) + b"x",                   # a part's data far longer than the input
    ]
    cuts = [message[:length] for message in well_formed for length in range(1, len(message))]
    rng = random.Random(seed)
    noise = [bytes([rng.randrange(2, 256)]) + rng.randbytes(rng.randrange(0, 200)) for _ in range(count)]
    candidates = [m for m in itertools.chain(damaged, cuts, noise) if undecodable(m)]
    assert len(candidates) >= count
    return candidates[:count]


def parts(message_ids, indices, part_count: int, size: int) -> list[bytes]:
    return [encode(peer_wire.multipart(message_id, index, part_count, bytes([index % 251]) * size))
            for message_id in message_ids for index in indices]


def never_completed_parts() -> list[bytes]:
    """Thousands of split messages that never get their last part, a few
    that announce the highest part count, and parts that no message can
    take (index 0, an index above the count, a count of 0)."""
    return (parts(range(3000), [1], 2, 100)
            + parts(range(60000, 60008), range(1, 151), 65535, 1200)
            + parts(range(50000, 50010), [0, 3, 65535], 2, 64)
            + parts(range(50010, 50020), [1, 2], 0, 64))


def big_relayed_parts() -> list[bytes]:
    """Far more than a connection may keep of unfinished split messages:
    four parts each of messages of 65535 parts."""
    return parts(range(40000, 40000 + RELAYED_PARTS // 4), range(1, 5), 65535, RELAYED_PART_BYTES)


def nested_parts(size: int) -> bytes:
    """A Ping inside a part inside a part, and so on, to about `size` bytes:
    each level is one part of one, so every level completes at once."""
    prefixes, length = [], 1
    while length < size:
        prefix = bytes([2, 7, 1, 1]) + varint(length)
        prefixes.append(prefix)
        length += len(prefix)
    return b"".join(reversed(prefixes)) + encode(peer_wire.PING)


LOOPBACK_CANDIDATE = "candidate:{} 1 {} {} 127.0.0.1 {} typ host{}"


def ice_notifications(count: int) -> list[bytes]:
    """IceExchange notifications that no connection can use: texts that are
    no candidate, candidates for a stream the connection does not have, and
    loopback candidates on ports where nothing listens. Every text that
    parses names 127.0.0.1: nothing here may lead the program to resolve
    a name or to send to another address."""
    texts = ["", "candidate:", "candidate:x", "garbage", "x" * 5000, "candidate:\u00e9\u4e2d\u0000",
             "candidate:1 1 udp", "candidate:1 1 udp 2122260223 127.0.0.1",
             "candidate:1 1 udp 2122260223 127.0.0.1 notaport typ host",
             "candidate:1 1 udp 2122260223 127.0.0.1 70000 typ host",
             "candidate:1 1 xyz 2122260223 127.0.0.1 9 typ host",
             "candidate:1 1 udp 2122260223 127.0.0.1 9 typ nonsense",
             "candidate:1 1 udp 2122260223 127.0.0.1 9 typ host generation",
             "candidate:1 99999 udp 2122260223 127.0.0.1 9 typ host"]
    texts += [LOOPBACK_CANDIDATE.format(i, "udp", 2122260223 - i, 20000 + i, " generation 0") for i in range(40)]
    texts += [LOOPBACK_CANDIDATE.format(100 + i, "tcp", 1518280447 - i, 21000 + i, " tcptype passive")
              for i in range(4)]
    mids = [None, "", "0", "data", "no such stream", "m" * 300]
    lines = [None, 0, 1, 65535]
    fragments = [None, "", "f" * 1000]
    return [encode(peer_wire.notification("IceExchange", candidate=peer_wire.ice_candidate(
        texts[i % len(texts)], mids[i % len(mids)], lines[i % len(lines)], fragments[i % len(fragments)])))
        for i in range(count)]


TYPE_IDS = [0, 1, 2, 3, 4, 5, 6, 100, 101, 200, 202, 203, 300, 0xFFFF, (1 << 16) | 300, 0xFFFFFFFF]
ROW_IDS = [0, 1, 3, 0xFFFFFFFF]
CONTENT_IDS = [peer_wire.content_id(t, r) for t in TYPE_IDS for r in ROW_IDS]
REQUEST_IDS = [0, 1, 127, 128, 255, 256, 16383, 16384, 32768, 65534, 65535]
# Sizes and lengths that are refused before any transcode.
VIDEO_OUT_OF_RANGE = [dict(width=0, height=48, start_seconds=0, duration_seconds=2),
                      dict(width=64, height=0, start_seconds=0, duration_seconds=2),
                      dict(width=65535, height=48, start_seconds=0, duration_seconds=2),
                      dict(width=64, height=4097, start_seconds=0, duration_seconds=2),
                      dict(width=64, height=48, start_seconds=0, duration_seconds=601),
                      dict(width=64, height=48, start_seconds=2**32 - 1, duration_seconds=2**32 - 1)]
AUDIO_OUT_OF_RANGE = [(math.nan, 1.0), (math.inf, 1.0), (-1.0, 1.0), (0.0, -1.0), (0.0, 601.0),
                      (1e308, 1e308), (0.0, math.inf), (-0.0, math.nan)]
SESSION_IDS = [0, 1, 2**32, 2**64 - 1]


class Requests:
    """The request part of the flood; each request's id comes from
    REQUEST_IDS in turn, each video request has a segment tag of its own."""

    def __init__(self):
        self.request_ids = itertools.cycle(REQUEST_IDS)
        self.tags = itertools.chain([0, 1, 2**32, 2**63, 2**64 - 1], itertools.count(1000))
        # Segment tag -> whether the answer must be the failure form.
        self.video_tags: dict[int, bool] = {}

    def request(self, kind: str, **fields) -> bytes:
        return encode(peer_wire.request(next(self.request_ids), kind, **fields))

    def video(self, content_id: int, refused: bool, **arguments) -> bytes:
        tag = next(self.tags)
        self.video_tags[tag] = refused
        return self.request("VideoSegment", content_id=content_id, segment_tag=tag, quality=255, **arguments)

    def batch(self) -> list[bytes]:
        out = []
        for i, content_id in enumerate(CONTENT_IDS):
            out.append(self.video(content_id, True, **VIDEO_OUT_OF_RANGE[i % len(VIDEO_OUT_OF_RANGE)]))
            start, duration = AUDIO_OUT_OF_RANGE[i % len(AUDIO_OUT_OF_RANGE)]
            out.append(self.request("AudioSegment", content_id=content_id, start_seconds=start,
                                    duration_seconds=duration))
            # Not one of the three images that the library holds (rows 0 to 2 of type 2).
            if not ((content_id >> 32) & 0xFFFF == 2 and content_id & 0xFFFFFFFF < 3):
                out.append(self.request("ReadPreviewContent", content_id=content_id))
        # Real shows and the real track, cut far past their end: these reach
        # ffmpeg, and whatever it makes of them is answered.
        for show in (CLIP, OTHER):
            out.append(self.video(show, False, width=64, height=48, start_seconds=2**32 - 1, duration_seconds=600))
        out.append(self.request("AudioSegment", content_id=TRACK, start_seconds=1e6, duration_seconds=10.0))
        # Answered, and with the pairing map stored already, nothing is written.
        for _ in range(8):
            out.append(self.request("ListPreviewsAvailable"))
        for session_id in SESSION_IDS:
            out.append(self.request("TerminalInput", session_id=session_id, bytes="echo flood\n"))
            out.append(self.request("TerminalResize", session_id=session_id, cols=65535, rows=0))
            out.append(encode(peer_wire.notification("TerminalOutput", session_id=session_id, bytes=b"\x1b[2J")))
        out.append(encode(peer_wire.notification("LLMRealTimeSendMessage", message=peer_wire.chat_message("x", 3))))
        # Answers to nothing this program asked: dropped whatever their id.
        for request_id in range(0, 65536, 257):
            kind = request_id % 4
            if kind == 0:
                answer = peer_wire.response(request_id, "VideoSegment", segment_tag=request_id, segment=None)
            elif kind == 1:
                answer = peer_wire.response(request_id, "ReadPreviewContent", bytes=b"\x00" * 100)
            elif kind == 2:
                answer = peer_wire.response(request_id, "TerminalConnectionFailed", error="none")
            else:
                answer = peer_wire.response(request_id, "LLMSendMessage", message=peer_wire.chat_message("x", 2))
            out.append(encode(answer))
        return out


# ---- the program and its peer --------------------------------------------------------

@pytest.fixture
def program(served, certs, tmp_path):
    """The program serving a generated library; the test stops it and reads
    its standard error."""
    with serving_library(served, certs, tmp_path) as program:
        yield program


def ping_round_trip(peer, device_id: int, relayed: bool) -> tuple[float, str]:
    """Seconds until a Ping is answered, and the path of the Pong."""
    seen = len(peer.messages("Pong"))
    started = time.monotonic()
    (peer.relay if relayed else peer.send)(device_id, peer_wire.PING)
    pong = peer.wait_for(lambda: peer.messages("Pong")[seen:], 30)[0]
    return pong.at - started, pong.path


def video_answers(peer) -> dict[int, object]:
    return {r.message["response"]["segment_tag"]: r.message["response"]["segment"]
            for r in peer.messages("Response") if r.message["response"]["kind"] == "VideoSegment"}


def test_a_flood_of_bad_input_leaves_the_program_serving_and_its_data_unchanged(served, program, peers):
    peer, peer_device = peers("peer")
    assert peer.offer(program.device_id)["kind"] == "WrtcHandshake"
    peer.wait_for_channel_open()
    pid, target = program.process.pid, program.device_id

    # Settled first: the first requests of a new device store its (empty)
    # pairing map.
    assert list_previews(peer, target, 1) == sorted(EXPECTED_PREVIEWS, key=lambda p: p["content_id"])
    time.sleep(1)
    folder = data_folder(program.home)
    listing_before = folder_listing(folder)
    rss_before = status_kib(pid, "VmRSS") * 1024
    descriptors_before = descriptors(pid)
    assert children(pid) == set()

    requests = Requests()
    peer.send_channel_raw_many(undecodable_messages(2500, seed=1) + never_completed_parts()
                               + [nested_parts(60_000)] + ice_notifications(300) + requests.batch())
    peer.relay_raw_many(target, undecodable_messages(1000, seed=2) + [nested_parts(4 * MiB)] + ice_notifications(300)
                        + requests.batch())
    peer.relay_raw_many(target, big_relayed_parts(), per_frame=1)

    # Every video request is answered, over the channel, with its own tag;
    # the ones refused by their arguments or their id with the failure form.
    answers = peer.wait_for(lambda: (a := video_answers(peer)).keys() >= requests.video_tags.keys() and a, 90)
    assert set(answers) == set(requests.video_tags)
    assert {tag for tag, refused in requests.video_tags.items() if refused and answers[tag] is not None} == set()
    assert [r for r in peer.messages("Response", "relay") if r.message["response"]["kind"] != "WrtcHandshake"] == []

    for relayed in (False, True):
        seconds, path = ping_round_trip(peer, target, relayed)
        assert (path, seconds < PING_AT_ONCE) == ("channel", True), (relayed, seconds)
    assert list_previews(peer, target, 2) == sorted(EXPECTED_PREVIEWS, key=lambda p: p["content_id"])

    used_before = cpu_seconds(pid)
    time.sleep(IDLE_WINDOW)
    assert cpu_seconds(pid) - used_before < IDLE_CPU_SECONDS

    bound = rss_before + MULTIPART_KEPT_BYTES + MEMORY_SLACK
    for field in ("VmRSS", "VmHWM"):
        used = status_kib(pid, field) * 1024
        assert used <= bound, f"{field} {used / MiB:.0f} MiB above {bound / MiB:.0f} MiB"
    assert settled(lambda: children(pid), set()) == set()
    assert settled(lambda: descriptors(pid), descriptors_before) == descriptors_before
    assert folder_listing(folder) == listing_before
    assert program.process.poll() is None

    # Candidates that the connection cannot take, and the two nested split
    # messages, are each dropped with a line; nothing else is written.
    lines = program.stop().splitlines()
    nested = f"[wrtc] dropped a split message from device {peer_device.device_id} that holds a part of another"
    assert [line for line in lines if not line.startswith("[wrtc] dropped a remote ICE candidate: ")
            and line != nested] == []
    assert lines.count(nested) == 2


# ---- one case at a time: what a hostile device or the server tries, and after it --------
#
# Each row of FLOOD_CASES runs against a fresh program; afterwards its resident
# memory (now and at its peak) stays within the row's bound above what it was
# before, no child process is left, and a well-behaved device of the account
# still connects and is served. Rows register themselves with @flood_case,
# anywhere in this file.

@dataclasses.dataclass
class FloodCase:
    name: str
    run: Callable
    memory_bound: int
    # Adds media to the generated library before the program starts.
    more_media: Optional[Callable[[pathlib.Path], None]] = None
    # The row is handed a `Device` whose channel is open before the baseline
    # is read, instead of the bare `Flood`.
    with_device: bool = False


FLOOD_CASES: list[FloodCase] = []


def flood_case(memory_bound: int, more_media=None, with_device: bool = False):
    def register(run):
        FLOOD_CASES.append(FloodCase(run.__name__, run, memory_bound, more_media, with_device))
        return run
    return register


def pytest_generate_tests(metafunc):
    # Rows are collected once the whole module has been read.
    if "flood_row" in metafunc.fixturenames:
        metafunc.parametrize("flood_row", FLOOD_CASES, ids=[row.name for row in FLOOD_CASES])


@dataclasses.dataclass
class Flood:
    served: object
    program: object
    peers: Callable
    pid: int
    target: int

    def connected_peer(self, name: str):
        """A device of the account, listed to the program, with its channel open."""
        peer, device = self.peers(name)
        self.served.push_devices(self.program.device)
        assert peer.offer(self.target)["kind"] == "WrtcHandshake"
        peer.wait_for_channel_open()
        return peer, device

    def relay_from(self, device_id: int, payloads: list[bytes]) -> None:
        """Relayed messages as the server passes them on, "from" any device id."""
        for payload in payloads:
            assert self.served.push_relay(self.program.device, device_id, payload)

    def serves_a_listed_device(self, name: str) -> None:
        peer, _ = self.connected_peer(name)
        assert list_previews(peer, self.target, 3) == sorted(EXPECTED_PREVIEWS, key=lambda p: p["content_id"])


def test_after_each_flood_case_the_program_is_bounded_and_serves(served, certs, tmp_path, peers, flood_row):
    with serving_library(served, certs, tmp_path, flood_row.more_media) as program:
        flood = Flood(served, program, peers, program.process.pid, program.device_id)
        argument, previews = flood, sorted(EXPECTED_PREVIEWS, key=lambda p: p["content_id"])
        if flood_row.with_device:
            peer, peer_device = peers("peer")
            assert peer.offer(flood.target)["kind"] == "WrtcHandshake"
            peer.wait_for_channel_open()
            previews = list_previews(peer, flood.target, 65001)
            time.sleep(0.5)
            argument = Device(served, program, peer, peer_device)
        peak_before, rss_before = status_kib(flood.pid, "VmHWM") * 1024, status_kib(flood.pid, "VmRSS") * 1024
        assert children(flood.pid) == set()
        sampler = PeakMemory(flood.pid)
        try:
            flood_row.run(argument)
        finally:
            peak = sampler.stop()

        bound = rss_before + flood_row.memory_bound
        peak = max(peak, status_kib(flood.pid, "VmRSS") * 1024)
        assert peak <= bound, f"resident memory reached {peak / MiB:.0f} MiB, above {bound / MiB:.0f} MiB"
        hwm = status_kib(flood.pid, "VmHWM") * 1024
        assert hwm <= peak_before + flood_row.memory_bound, f"VmHWM {hwm / MiB:.0f} MiB"
        assert settled(lambda: children(flood.pid), set(), GONE_WITHIN) == set()

        good, _ = flood.connected_peer("well-behaved")
        assert ping_round_trip(good, flood.target, False)[1] == "channel"
        assert list_previews(good, flood.target, 65002) == previews
        assert program.process.poll() is None


def bare_offer(session_id: int) -> str:
    """A data channel's offer with no candidate in it: answered, it never
    connects, and the answering connection waits for its channel."""
    fingerprint = ":".join(f"{b:02X}" for b in hashlib.sha256(str(session_id).encode()).digest())
    sdp = "\r\n".join(["v=0", f"o=- {session_id} 2 IN IP4 127.0.0.1", "s=-", "t=0 0", "a=group:BUNDLE 0",
                       "a=msid-semantic: WMS", "m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "c=IN IP4 0.0.0.0",
                       f"a=ice-ufrag:{session_id:08d}", "a=ice-pwd:" + "p" * 24, "a=ice-options:trickle",
                       f"a=fingerprint:sha-256 {fingerprint}", "a=setup:actpass", "a=mid:0", "a=sctp-port:5000",
                       "a=max-message-size:262144", ""])
    return json.dumps({"type": "offer", "sdp": sdp})


def relayed_answers(peer, kind: str) -> list:
    return [r for r in peer.messages("Response", "relay") if r.message["response"]["kind"] == kind]


def pong_over_the_channel(peer, target: int) -> None:
    """Once this returns, the program has taken what came before on the channel."""
    seen = len(peer.messages("Pong", "channel"))
    peer.send(target, peer_wire.PING)
    peer.wait_for(lambda: len(peer.messages("Pong", "channel")) > seen, 60)


def relayed_pong(peer, target: int) -> None:
    """A Ping through the relay answered: what was relayed before has been read."""
    seen = len(peer.messages("Pong"))
    peer.relay(target, peer_wire.PING)
    peer.wait_for(lambda: len(peer.messages("Pong")) > seen, 60)


def sockets(pid: int) -> collections.Counter:
    """The program's sockets by kind: "udp", "tcp" and "tcp-listen"."""
    inodes = set()
    for entry in pathlib.Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = os.readlink(entry)
        except FileNotFoundError:  # closed while listed
            continue
        if m := re.match(r"socket:\[(\d+)\]$", target):
            inodes.add(int(m.group(1)))
    found = collections.Counter()
    for table in ("tcp", "tcp6", "udp", "udp6"):
        for line in pathlib.Path(f"/proc/{pid}/net/{table}").read_text().splitlines()[1:]:
            fields = line.split()
            if int(fields[9]) in inodes:
                kind = table.rstrip("6")
                found[kind + "-listen" if kind == "tcp" and fields[3] == "0A" else kind] += 1
    return found


@flood_case(memory_bound=64 * MiB)
def relayed_parts_completed_on_the_channel(flood: Flood) -> None:
    # The server relays the first part of a terminal request "from" the device,
    # and the device's next long message on its channel brings the parts after
    # it under the same id: put together, the request would count as direct.
    peer, device = flood.connected_peer("device")
    written = pathlib.Path(flood.program.home) / "typed-by-the-server"
    long = encode(peer_wire.notification("IceExchange", candidate=peer_wire.ice_candidate(
        "candidate:" + "x" * 40_000, "0", 0, None)))
    count = -(-len(long) // peer_wire.MULTIPART_CHUNK_SIZE)
    requests = [peer_wire.request(7, "TerminalConnect", cols=80, rows=24),
                peer_wire.request(8, "TerminalInput", session_id=0, bytes=f"echo X > {written}\n")]
    for message_id, request in enumerate(requests, start=1):
        flood.relay_from(device.device_id, [encode(peer_wire.multipart(message_id, 1, count, encode(request)))])
        peer.send_channel_raw_many(peer_wire.channel_messages(long, message_id))
        pong_over_the_channel(peer, flood.target)
        time.sleep(0.5)
        assert children(flood.pid) == set()
    assert [r.message["response"]["kind"] for r in peer.messages("Response")] == ["WrtcHandshake"]
    assert not written.exists()


@flood_case(memory_bound=160 * MiB)
def nested_offer(flood: Flood) -> None:
    # 16 MiB of "[" as an offer: refused unread, with the handshake's failure.
    peer, device = flood.peers("device")
    flood.relay_from(device.device_id, [encode(peer_wire.request(5, "WrtcHandshake", offer="[" * (16 * MiB)))])
    answers = peer.wait_for(lambda: relayed_answers(peer, "WrtcHandshakeFailed"), 60)
    assert answers[0].message["request_id"] == 5


@flood_case(memory_bound=48 * MiB)
def candidate_flood(flood: Flood) -> None:
    # An answered offer whose channel never opens, then 50,000 relayed
    # candidates for it: half of 2 KB, half small enough but far too many.
    peer, device = flood.peers("device")
    peer.relay(flood.target, peer_wire.request(6, "WrtcHandshake", offer=bare_offer(6)))
    peer.wait_for(lambda: relayed_answers(peer, "WrtcHandshake"), 30)

    def candidate(i: int, size: int) -> bytes:
        text = LOOPBACK_CANDIDATE.format(i, "udp", 2122260223, 30000 + i % 20000, " generation 0")
        return encode(peer_wire.notification("IceExchange", candidate=peer_wire.ice_candidate(
            text + " x" * ((size - len(text)) // 2), "0", 0, None)))
    peer.relay_raw_many(flood.target, [candidate(i, 2000 if i % 2 else 900) for i in range(50_000)], per_frame=500)
    relayed_pong(peer, flood.target)


@flood_case(memory_bound=64 * MiB)
def unknown_offerers(flood: Flood) -> None:
    # 200 offers through the relay from device ids the account does not
    # know, none of which ever connects: a few are answered, and given up in
    # time; meanwhile a listed device connects all the same.
    baseline = sum(descriptors(flood.pid).values())
    flood.connected_peer("first")
    one_connection = sum(descriptors(flood.pid).values()) - baseline
    for i in range(200):
        flood.relay_from(10**9 + i, [encode(peer_wire.request(i, "WrtcHandshake", offer=bare_offer(10**6 + i)))])

    def answered() -> int:
        # What the program relays to those ids; the server drops it.
        return sum(1 for r in flood.served.requests("RelayToDevice", flood.program.device)
                   if r["request"]["device_id"] >= 10**9
                   and peer_wire.decode_peer_message(r["request"]["payload"])["kind"] == "Response")
    assert settled(answered, 200, 60) == 200
    flood.serves_a_listed_device("second")
    assert settled(lambda: sum(descriptors(flood.pid).values()) <= baseline + 2 * one_connection + 4, True, 60) is True


@flood_case(memory_bound=64 * MiB)
def offers_at_once(flood: Flood) -> None:
    # 20 offers of one device in one frame: each replaces the one before, and
    # a replaced connection gives its sockets back; none listens on TCP.
    peer, device = flood.peers("device")
    before = sockets(flood.pid)
    peer.relay_raw_many(flood.target, [encode(peer_wire.request(20 + i, "WrtcHandshake", offer=bare_offer(20 + i)))
                                       for i in range(20)], per_frame=20)
    peer.wait_for(lambda: len(relayed_answers(peer, "WrtcHandshake")) + len(relayed_answers(
        peer, "WrtcHandshakeFailed")) == 20, 60)
    listening = 0
    for _ in range(30):  # while the connections gather their candidates
        listening = max(listening, sockets(flood.pid)["tcp-listen"])
        time.sleep(0.1)
    assert listening == 0
    one_connection = 4
    assert settled(lambda: sockets(flood.pid)["udp"] <= before["udp"] + one_connection, True) is True


@flood_case(memory_bound=48 * MiB)
def empty_part_flood(flood: Flood) -> None:
    # A split message of the highest part count, every part but the last,
    # each part empty: held by their count, not only by their bytes.
    peer, _ = flood.connected_peer("device")
    peer.relay_raw_many(flood.target, parts([200], range(1, 65535), 65535, 0), per_frame=1000)
    relayed_pong(peer, flood.target)


# ---- rows of the services: a device with its channel open --------------------------
#
# These rows of the same table are handed the flooding device with its
# channel already open (`with_device`), so that the baseline memory is read
# with its connection in place.


# A device's connection closing is noticed and dealt with within this.
GONE_WITHIN = 45


def until(probe, timeout: float, every: float = 0.25):
    """`probe()` once it is true; fails after `timeout`. Polls, so that a
    probe over thousands of messages is not run for each one."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            pytest.fail(f"not reached within {timeout} s: {probe.__doc__ or probe}")
        time.sleep(every)


def shell_pid(device, request_id: int) -> int:
    """The process id of the session's shell, as it prints it itself."""
    start = len(output_chunks(device.peer))
    assert device.ask(request_id, "TerminalInput", session_id=0, bytes="echo pid=$$.\n")["error"] is None
    # The typed line is echoed as "pid=$$.": only the shell prints digits.
    found = until(lambda: re.search(rb"pid=(\d+)\.", b"".join(output_chunks(device.peer)[start:])), 15)
    return int(found.group(1))


def answers_through_relay(device) -> bool:
    """Whether the program answers a relayed Ping through the relay: it has
    no open connection to the device then."""
    seen = len(device.peer.messages("Pong", "relay"))
    device.peer.relay(device.target, peer_wire.PING)
    try:
        device.peer.wait_for(lambda: len(device.peer.messages("Pong", "relay")) > seen, 2)
    except TimeoutError:
        return False
    return True


def processes_running(argv: list[str]) -> list[int]:
    """Processes on this machine whose command line is `argv`."""
    wanted = b"\0".join(a.encode() for a in argv) + b"\0"
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                if (entry / "cmdline").read_bytes() == wanted and not process_gone(int(entry.name)):
                    found.append(int(entry.name))
            except (FileNotFoundError, ProcessLookupError):
                continue
    return found


class Device:
    """The flooding device with an open channel to the program."""

    def __init__(self, served, program, peer, device):
        self.served, self.program, self.peer, self.device = served, program, peer, device
        self.pid, self.target = program.process.pid, program.device_id

    def listed(self) -> None:
        """Names the device in the account's list: only then may it open a shell."""
        assert self.served.push_devices(self.program.device, [self.device.record()])
        time.sleep(0.5)

    def ask(self, request_id: int, kind: str, timeout: float = 30, **fields) -> dict:
        self.peer.send(self.target, peer_wire.request(request_id, kind, **fields))
        found = self.peer.wait_for(lambda: [r for r in self.peer.messages("Response")
                                            if r.message["request_id"] == request_id], timeout)
        return found[0].message["response"]

    def answers(self, request_ids) -> dict[int, dict]:
        wanted = set(request_ids)
        return {r.message["request_id"]: r.message["response"] for r in self.peer.messages("Response")
                if r.message["request_id"] in wanted}

    def show_id(self, title: str) -> int:
        previews = list_previews(self.peer, self.target, 65000)
        return next(p["content_id"] for p in previews
                    if p["kind"] == "ShowPreview" and p["metadata"]["movie"]["title"] == title)


def noisy_video(folder: pathlib.Path) -> None:
    """Seven frames of noise: transcoded big and at the best quality, they
    make more than any answer can carry."""
    ffmpeg("-f", "lavfi", "-i", "color=c=gray:s=1024x1024:r=10:d=0.7,noise=alls=100:allf=t+u", "-c:v", "mpeg4",
           "-q:v", "2", str(folder / "Noise (2021).mkv"))


@flood_case(24 * MiB, with_device=True)
def shell_ends_when_the_device_leaves_the_list(device: Device) -> None:
    device.listed()
    assert device.ask(1, "TerminalConnect", cols=80, rows=24)["kind"] == "TerminalConnected"
    shell = shell_pid(device, 2)
    assert device.served.push_devices(device.program.device, [])
    until(lambda: process_gone(shell), GONE_WITHIN)
    assert device.ask(3, "TerminalInput", session_id=0, bytes="echo still here\n")["error"] == \
        "No existing ShellSession with the id provided found"


@flood_case(48 * MiB, with_device=True)
def a_slow_reader_under_yes(device: Device) -> None:
    device.listed()
    assert device.ask(1, "TerminalConnect", cols=80, rows=24)["kind"] == "TerminalConnected"
    shell = shell_pid(device, 2)
    device.peer.send(device.target, peer_wire.request(3, "TerminalInput", session_id=0, bytes="yes\n"))
    device.peer.wait_for(lambda: len(output_chunks(device.peer)) > 200, 30)
    # The device reads nothing for a while: the shell must wait for it.
    device.peer.stall(8)
    time.sleep(8.5)
    device.peer.send(device.target, peer_wire.request(4, "TerminalInput", session_id=0, bytes="\x03exit\n"))
    until(lambda: process_gone(shell), GONE_WITHIN)


SLEEPER = ["sleep", "987"]


@flood_case(24 * MiB, with_device=True)
def a_full_terminal_input_queue(device: Device) -> None:
    device.listed()
    assert device.ask(1, "TerminalConnect", cols=80, rows=24)["kind"] == "TerminalConnected"
    shell = shell_pid(device, 2)
    # The shell waits for a program that reads no input, on a raw terminal
    # (a line being edited would drop what does not fit): the terminal's
    # buffer fills, then the input queue, then the requests wait.
    assert device.ask(3, "TerminalInput", session_id=0,
                      bytes="stty raw -echo; " + " ".join(SLEEPER) + "\n")["error"] is None
    until(lambda: processes_running(SLEEPER), 15)
    inputs = range(1000, 1200)
    device.peer.send_channel_raw_many([encode(peer_wire.request(i, "TerminalInput", session_id=0, bytes="x" * 2000))
                                       for i in inputs])
    time.sleep(3)
    before = device.answers(inputs)
    assert len(before) < len(inputs), "no input waited"
    device.peer.close_connection()
    # Every waiting input is answered (through the relay now) once the
    # session has ended with its connection.
    after = until(lambda: (a := device.answers(inputs)).keys() == set(inputs) and a, GONE_WITHIN)
    assert [i for i in inputs if i not in before
            and not (after[i]["error"] or "").startswith("Failed to send input to terminal: ")] == []
    until(lambda: process_gone(shell), GONE_WITHIN)
    until(lambda: not processes_running(SLEEPER), GONE_WITHIN)


@flood_case(120 * MiB, more_media=noisy_video, with_device=True)
def a_huge_transcode(device: Device) -> None:
    noise = device.show_id("Noise")
    answer = device.ask(2, "VideoSegment", timeout=120, content_id=noise, segment_tag=77, width=4096, height=4096,
                        quality=1, start_seconds=0, duration_seconds=600)
    assert answer == {"kind": "VideoSegment", "segment_tag": 77, "segment": None}


@flood_case(48 * MiB, with_device=True)
def thirty_thousand_queued_segments(device: Device) -> None:
    tags = range(100_000, 130_000)
    device.peer.send_channel_raw_many([
        encode(peer_wire.request(tag % 65536, "VideoSegment", content_id=CLIP, segment_tag=tag, width=64, height=48,
                                 quality=30, start_seconds=0, duration_seconds=2)) for tag in tags])

    def all_answered():
        """every segment request answered"""
        answers = video_answers(device.peer)
        return answers if answers.keys() >= set(tags) else None

    answers = until(all_answered, 90, every=1)
    # Those beyond the bounds got the failure form at once; those served are segments.
    refused = [tag for tag in tags if answers[tag] is None]
    assert len(refused) > len(tags) // 2
    assert all(answers[tag][4:8] == b"ftyp" for tag in tags if answers[tag] is not None)


@flood_case(48 * MiB, with_device=True)
def a_device_that_leaves_with_work_queued(device: Device) -> None:
    model = FakeModelServer([b"{}\n"], hold_at=0).start()
    try:
        # Transcodes of some seconds each: the queue is still full when the
        # device goes.
        for tag in range(10):
            device.peer.send(device.target, peer_wire.request(200 + tag, "VideoSegment", content_id=CLIP,
                                                              segment_tag=tag, width=2048, height=2048, quality=1,
                                                              start_seconds=0, duration_seconds=600))
        for n in range(10):
            device.peer.send(device.target, peer_wire.request(300 + n, "LLMSendMessage",
                                                              messages=[peer_wire.chat_message("x" * 100_000)]))
        until(lambda: len(children(device.pid)) == 2 and len(model.recorded()) == 2, 30)
        # Past the hardware encoder's quick failure: the two software runs.
        time.sleep(2)
        until(lambda: now if len(now := children(device.pid)) == 2 else None, 30)
        device.peer.close_connection()
        # From when the program answers through the relay, it knows that the
        # device has gone: nothing queued for it starts from then on.
        until(lambda: answers_through_relay(device), GONE_WITHIN, every=0)
        running, chats = children(device.pid), len(model.recorded())
        late = set()
        # Past the longest that a request may wait for its place.
        deadline = time.monotonic() + 8
        while time.monotonic() < deadline:
            late |= children(device.pid) - running
            time.sleep(0.05)
        assert late == set(), "queued transcodes ran after their device had gone"
        assert len(model.recorded()) == chats, "queued chats reached the model server after their device had gone"
    finally:
        model.stop()


@flood_case(24 * MiB, with_device=True)
def a_burst_of_terminal_connects(device: Device) -> None:
    device.listed()
    connects = range(400, 430)
    device.peer.send_channel_raw_many([encode(peer_wire.request(i, "TerminalConnect", cols=80, rows=24))
                                       for i in connects])
    answers = until(lambda: (a := device.answers(connects)).keys() == set(connects) and a, 60)
    assert [i for i in connects if answers[i]["kind"] != "TerminalConnected"] == []
    # Each connect replaced the one before: one shell is left.
    until(lambda: len(children(device.pid)) == 1, GONE_WITHIN)
    device.peer.send(device.target, peer_wire.request(431, "TerminalInput", session_id=0, bytes="exit\n"))
