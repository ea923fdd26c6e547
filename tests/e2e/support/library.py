"""A media library that ffmpeg generates (a FLAC with an embedded cover, a
Matroska and an MP4 video), what the program lists of it, and a `run -d` of
the program serving it to the test peer over the open channel."""

from __future__ import annotations

import contextlib
import itertools
import pathlib
import shutil
import subprocess

import pytest

from standin import peer_wire, wire
from support.devices import ACCOUNT, Instance
from support.program import built, environment, store_token, wait_until_catching_sigint

QUIET = ["-hide_banner", "-loglevel", "error", "-y"]


def ffmpeg(*args: str) -> None:
    subprocess.run(["ffmpeg", *QUIET, *args], check=True, timeout=60, capture_output=True)


def make_library(folder: pathlib.Path) -> None:
    if not (shutil.which("ffmpeg") and shutil.which("ffprobe")):
        pytest.skip("ffmpeg and ffprobe are needed")
    folder.mkdir()
    cover = folder.parent / "cover.png"
    ffmpeg("-f", "lavfi", "-i", "color=c=red:size=32x32", "-frames:v", "1", str(cover))
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:duration=20", "-i", str(cover),
           "-map", "0:a", "-map", "1:v", "-c:v", "png", "-disposition:v", "attached_pic",
           "-metadata", "title=Tone", "-metadata", "artist=Tester", "-metadata", "album=Tests",
           "-metadata", "date=2021", "-metadata", "track=3", str(folder / "tone.flac"))
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=4", "-c:v", "mpeg4",
           str(folder / "Clip (2020).mkv"))
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=80x60:rate=10:duration=3", "-c:v", "mpeg4",
           str(folder / "Other (2019).mp4"))


TRACK, CLIP, OTHER = peer_wire.content_id(200, 0), peer_wire.content_id(300, 0), peer_wire.content_id(300, 1)
IMAGE = 2
ARTWORK, CLIP_POSTER, OTHER_POSTER = (peer_wire.content_id(IMAGE, 2), peer_wire.content_id(IMAGE, 0),
                                      peer_wire.content_id(IMAGE, 1))

EXPECTED_PREVIEWS = [
    peer_wire.track_preview(TRACK, "Tone", "Tests", "Tester", seconds=20, artwork=peer_wire.preview_image(ARTWORK),
                            track_number=3, release_year=2021),
    peer_wire.show_preview(CLIP, peer_wire.movie("Clip", {"kind": "Year", "year": 2020}, 4.0),
                           mime_type=peer_wire.MIME_TYPES["Mkv"], width=64, height=48,
                           poster=peer_wire.preview_image(CLIP_POSTER)),
    peer_wire.show_preview(OTHER, peer_wire.movie("Other", {"kind": "Year", "year": 2019}, 3.0),
                           mime_type=peer_wire.MIME_TYPES["Mp4"], width=80, height=60,
                           poster=peer_wire.preview_image(OTHER_POSTER)),
]


class Session:
    """The test peer with an open channel to a `run -d` of the program."""

    def __init__(self, peer, program: Instance):
        self.peer, self.program = peer, program
        self.ids = itertools.count(100)

    def ask(self, kind: str, timeout: float = 30, **fields) -> object:
        """Sends a request over the channel; its Response message (Received)."""
        request_id = next(self.ids)
        self.peer.send(self.program.device_id, peer_wire.request(request_id, kind, **fields))
        found = self.peer.wait_for(lambda: [r for r in self.peer.messages("Response", "channel")
                                            if r.message["request_id"] == request_id], timeout)
        return found[0]

    def ask_nothing_back(self, kind: str, wait: float = 3, **fields) -> list:
        request_id = next(self.ids)
        self.peer.send(self.program.device_id, peer_wire.request(request_id, kind, **fields))
        try:
            return self.peer.wait_for(lambda: [r for r in self.peer.messages("Response", "channel")
                                               if r.message["request_id"] == request_id], wait)
        except TimeoutError:
            return []

    def pings_answered(self) -> bool:
        seen = len(self.peer.messages("Pong", "channel"))
        self.peer.send(self.program.device_id, peer_wire.PING)
        self.peer.wait_for(lambda: len(self.peer.messages("Pong", "channel")) > seen, 10)
        return True


@contextlib.contextmanager
def serving_library(served, certs, tmp_path, more_media=None, log: pathlib.Path | None = None):
    """A `run -d` of the program on a generated library (with what
    `more_media(folder)` adds to it), signed in as a device of the account
    and available; killed on the way out if still running. Its output is
    piped, or written to `log` when given (a long run can write more than a
    pipe holds while nobody reads it)."""
    media = tmp_path / "media"
    make_library(media)
    if more_media is not None:
        more_media(media)
    home = tmp_path / "program"
    home.mkdir()
    token = b"instance-token-program"
    device = served.add_device(ACCOUNT, token, name="program")
    store_token(home, token.decode())
    program = Instance("program", home, device, {**environment(home), **certs.environment()})
    output = open(log, "w") if log is not None else subprocess.PIPE
    program.process = subprocess.Popen([str(built("quorvel")), "run", "-d", str(media)], env=program.env,
                                       stdin=subprocess.DEVNULL, stdout=output, stderr=output, text=True)
    if log is not None:
        output.close()
    try:
        wait_until_catching_sigint(program.process, limit=60)
        served.wait_for(lambda: device.status == wire.AVAILABLE, 15)
        yield program
    finally:
        if program.process.poll() is None:
            program.process.kill()
            program.process.communicate(timeout=30)


def noise_track(folder: pathlib.Path, seconds: int = 30) -> None:
    """A track of white noise, which FLAC cannot shrink: about 180 kB a second."""
    ffmpeg("-f", "lavfi", "-i", f"anoisesrc=d={seconds}:c=white:r=44100:a=0.5", "-ac", "2",
           "-metadata", "title=Noise", "-metadata", "artist=Tester", "-metadata", "album=Noise",
           "-metadata", "date=2020", "-metadata", "track=1", str(folder / "noise.flac"))


def list_previews(peer, device_id: int, request_id: int) -> list[dict]:
    peer.send(device_id, peer_wire.request(request_id, "ListPreviewsAvailable"))
    found = peer.wait_for(lambda: [r for r in peer.messages("Response", "channel")
                                   if r.message["request_id"] == request_id
                                   and r.message["response"]["kind"] == "ListPreviewsAvailable"], 30)
    return sorted(found[0].message["response"]["previews"], key=lambda p: p["content_id"])
