#!/usr/bin/python3
"""Resident memory of a `run` around twenty answers of about 10 MB each.

The program serves a library that holds one track of 82 s of noise (a
FLAC file of about 10 MB); the aiortc test peer asks for the whole track as
an audio segment twenty times, one after the other, over the data channel.
Printed: the program's resident memory before, its peak while answering
(VmHWM and a 20 ms sampler), and its resident memory 5 s after the last
answer, idle, with what that idle memory is (the heap, anonymous mappings,
files); and the answers' pace.

Run by hand, in a network namespace of its own, against a build's
end-to-end variant:

    unshare -n sh -c 'ip link set lo up && exec "$@"' sh \
        env QUORVEL_BUILD_DIR=$PWD/build/e2e /usr/bin/python3 bench/answer_memory.py
"""

from __future__ import annotations

import time

from served_peer import served_peer
from standin import peer_wire
from support.library import noise_track
from support.process import PeakMemory, status_kib

MiB = 1024 * 1024
ANSWERS = 20


def answer_to(peer, request_id: int, start: int, timeout: float = 300) -> dict:
    """Polled: the peer records every part, and a probe run on each would
    cost more than the answer."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for received in peer.received[start:]:
            if received.message["kind"] == "Response" and received.message["request_id"] == request_id:
                return received.message["response"]
        time.sleep(0.2)
    raise TimeoutError(f"no answer to request {request_id}")


def minor_faults(pid: int) -> int:
    """Page faults of the process so far that read nothing from disk."""
    with open(f"/proc/{pid}/stat") as stat:
        return int(stat.read().rsplit(")", 1)[1].split()[7])


def resident_by_kind(pid: int) -> dict[str, int]:
    """Resident bytes of the process by the kind of mapping: the main heap,
    anonymous mappings (threads' heap arenas and stacks, the stack's own
    buffers), and mapped files."""
    kinds: dict[str, int] = {}
    kind = "files"
    with open(f"/proc/{pid}/smaps") as smaps:
        for line in smaps:
            fields = line.split()
            if "-" in fields[0] and len(fields) >= 5:
                name = fields[5] if len(fields) > 5 else ""
                kind = "heap" if name == "[heap]" else "anonymous" if not name or name.startswith("[anon") \
                    else "stacks" if name.startswith("[stack") else "files"
            elif fields[0] == "Rss:":
                kinds[kind] = kinds.get(kind, 0) + int(fields[1]) * 1024
    return kinds


def main() -> None:
    with served_peer("answer-memory-", lambda folder: noise_track(folder, 82)) as (program, peer, previews):
        tracks = [p["content_id"] for p in previews
                  if p["kind"] == "TrackPreview" and p["track_title"] != "Tone"]
        assert tracks, previews
        track = tracks[0]
        pid = program.process.pid
        time.sleep(2)
        before = status_kib(pid, "VmRSS") * 1024
        sampler = PeakMemory(pid)
        sizes = []
        started, faults_before = time.monotonic(), minor_faults(pid)
        for n in range(ANSWERS):
            request_id = 100 + n
            start = len(peer.received)
            peer.send(program.device_id, peer_wire.request(request_id, "AudioSegment", content_id=track,
                                                           start_seconds=0.0, duration_seconds=120.0))
            sizes.append(len(answer_to(peer, request_id, start)["bytes"]))
        answering, faults = time.monotonic() - started, minor_faults(pid) - faults_before
        peak = max(sampler.stop(), status_kib(pid, "VmHWM") * 1024)
        time.sleep(5)
        idle = status_kib(pid, "VmRSS") * 1024
        print(f"answers: {len(sizes)} of {sum(sizes) / len(sizes) / MiB:.1f} MiB each, "
              f"{answering / len(sizes):.2f} s each ({sum(sizes) / answering / 1e6:.1f} MB/s), "
              f"{faults / len(sizes):.0f} page faults each")
        print(f"resident before: {before / MiB:.0f} MiB, peak: {peak / MiB:.0f} MiB, "
              f"idle after: {idle / MiB:.0f} MiB ({idle / before:.2f} times)")
        print("idle resident memory by kind: " + ", ".join(
            f"{kind} {size / MiB:.1f} MiB" for kind, size in resident_by_kind(pid).items()))


if __name__ == "__main__":
    main()
