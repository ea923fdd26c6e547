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

import pathlib
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from conftest import built_server_port  # noqa: E402
from standin import peer_wire  # noqa: E402
from standin.certs import make_certs  # noqa: E402
from standin.server import StandInServer  # noqa: E402
from standin.webrtc_peer import WebrtcPeer  # noqa: E402
from test_flood import PeakMemory, list_previews, status_kib  # noqa: E402
from test_peer_connections import ACCOUNT  # noqa: E402
from test_peer_services import ffmpeg, serving_library  # noqa: E402

MiB = 1024 * 1024
ANSWERS = 20


def noise_track(folder: pathlib.Path) -> None:
    ffmpeg("-f", "lavfi", "-i", "anoisesrc=d=82:c=white:r=44100:a=0.5", "-ac", "2", "-metadata", "title=Noise",
           "-metadata", "artist=Bench", "-metadata", "album=Bench", "-metadata", "date=2020", "-metadata", "track=1",
           str(folder / "noise.flac"))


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
    work = pathlib.Path(tempfile.mkdtemp(prefix="answer-memory-"))
    certs = make_certs(work / "certs")
    served = StandInServer(certs, port=built_server_port() or 0).start()
    try:
        with serving_library(served, certs, work, noise_track) as program:
            device = served.add_device(ACCOUNT, b"peer-token-bench", name="bench")
            peer = WebrtcPeer(certs, served.port, device.token).start()
            served.wait_for_session(device)
            try:
                assert peer.offer(program.device_id)["kind"] == "WrtcHandshake"
                peer.wait_for_channel_open()
                previews = list_previews(peer, program.device_id, 1)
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
            finally:
                peer.stop()
    finally:
        served.stop()


if __name__ == "__main__":
    main()
