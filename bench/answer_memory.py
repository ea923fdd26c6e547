#!/usr/bin/python3
"""Resident memory of a `run` around twenty answers of about 10 MB each.

The program serves a library that holds one track of 82 s of noise (a
FLAC file of about 10 MB); the aiortc test peer asks for the whole track as
an audio segment twenty times, one after the other, over the data channel.
Printed: the program's resident memory before, its peak while answering
(VmHWM and a 20 ms sampler), and its resident memory 5 s after the last
answer, idle.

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
        for n in range(ANSWERS):
            request_id = 100 + n
            start = len(peer.received)
            peer.send(program.device_id, peer_wire.request(request_id, "AudioSegment", content_id=track,
                                                           start_seconds=0.0, duration_seconds=120.0))
            sizes.append(len(answer_to(peer, request_id, start)["bytes"]))
        peak = max(sampler.stop(), status_kib(pid, "VmHWM") * 1024)
        time.sleep(5)
        idle = status_kib(pid, "VmRSS") * 1024
        print(f"answers: {len(sizes)} of {sum(sizes) / len(sizes) / MiB:.1f} MiB each")
        print(f"resident before: {before / MiB:.0f} MiB, peak: {peak / MiB:.0f} MiB, "
              f"idle after: {idle / MiB:.0f} MiB")


if __name__ == "__main__":
    main()
