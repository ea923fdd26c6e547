"""Peer services of a running program with a scanned library, asked for by
the independent aiortc peer over the open data channel: the preview list,
the sync date, preview content, audio and video segments, and bad requests.

Needs ffmpeg and ffprobe, a build that reaches the stand-in (build/e2e), and
a network namespace with only loopback up.
"""

from __future__ import annotations

import json
import pathlib
import subprocess
import time

import pytest

from standin import peer_wire, wire
from support.devices import Instance
from support.library import (ARTWORK, CLIP, CLIP_POSTER, EXPECTED_PREVIEWS, IMAGE, OTHER, OTHER_POSTER, QUIET, TRACK,
                             Session, noise_track, serving_library)
from support.program import FIRST_START_REGISTRY, data_folder


def probe(data: bytes, path: pathlib.Path) -> dict:
    """What ffprobe reads of `data`: the format's name and duration, the
    streams' kinds and sizes."""
    path.write_bytes(data)
    result = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                             "format=format_name,duration:stream=codec_type,width,height", "-of", "json", str(path)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def decoded_seconds(path: pathlib.Path) -> float:
    """The length of the packets of a file's first stream: a cut piped out
    keeps the header of its source, so the container's duration may not
    be the cut's."""
    result = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "0", "-show_entries", "packet=duration_time",
                             "-of", "csv=p=0", str(path)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return sum(float(line) for line in result.stdout.split())


@pytest.fixture
def program(served, certs, tmp_path):
    """The program serving a generated library; it must end with nothing on
    standard error."""
    with serving_library(served, certs, tmp_path) as program:
        yield program
        assert program.stop() == ""


@pytest.fixture
def session(program, peers):
    peer, _ = peers("peer", status=wire.AVAILABLE)
    response = peer.offer(program.device_id)
    assert response["kind"] == "WrtcHandshake"
    peer.wait_for_channel_open()
    return Session(peer, program)


def listed_previews(session: Session) -> dict:
    response = session.ask("ListPreviewsAvailable").message["response"]
    assert response["kind"] == "ListPreviewsAvailable"
    return response


def test_previews_are_listed_and_the_sync_date_round_trips(session):
    listed = listed_previews(session)
    assert listed["last_sync_date"] is None
    assert sorted(listed["previews"], key=lambda p: p["content_id"]) == EXPECTED_PREVIEWS
    assert {p["content_id"] >> 32 for p in listed["previews"]} == {200, 300}

    date = "2026-03-04T05:06:07Z"
    answer = session.ask("SetListPreviewsAvailableLastSyncDate", last_sync_date=date).message["response"]
    assert answer == {"kind": "SetListPreviewsAvailableLastSyncDate", "last_sync_date": date}
    assert listed_previews(session)["last_sync_date"] == date
    # None clears it again.
    answer = session.ask("SetListPreviewsAvailableLastSyncDate", last_sync_date=None).message["response"]
    assert answer["last_sync_date"] is None
    assert listed_previews(session)["last_sync_date"] is None


def embedded_cover(media: pathlib.Path) -> bytes:
    return subprocess.run(["ffmpeg", *QUIET, "-i", str(media / "tone.flac"), "-map", "0:v", "-c", "copy",
                           "-f", "image2", "-"], check=True, capture_output=True, timeout=60).stdout


def test_poster_and_artwork_bytes_are_read(session, tmp_path):
    for image_id in (CLIP_POSTER, OTHER_POSTER):
        response = session.ask("ReadPreviewContent", content_id=image_id).message["response"]
        assert response["kind"] == "ReadPreviewContent"
        data = response["bytes"]
        assert data[:3] == b"\xff\xd8\xff", f"poster {image_id:#x} is not a JPEG"
        streams = probe(data, tmp_path / f"{image_id}.jpg")["streams"]
        assert [s["codec_type"] for s in streams] == ["video"]
    # The artwork is the picture embedded in the file, byte for byte (listed
    # as a JPEG whatever its bytes are).
    response = session.ask("ReadPreviewContent", content_id=ARTWORK).message["response"]
    assert response == {"kind": "ReadPreviewContent", "bytes": embedded_cover(tmp_path / "media")}
    assert response["bytes"][:4] == b"\x89PNG"


def test_an_audio_segment_arrives_in_parts_and_is_readable(session, tmp_path):
    got = session.ask("AudioSegment", content_id=TRACK, start_seconds=2.0, duration_seconds=10.0)
    response = got.message["response"]
    assert response["kind"] == "AudioSegment"
    assert (response["content_id"], response["start_seconds"], response["duration_seconds"]) == (TRACK, 2.0, 10.0)
    assert len(response["bytes"]) > peer_wire.MULTIPART_THRESHOLD
    assert got.parts == -(-len(peer_wire.encode_peer_message(got.message)) // peer_wire.MULTIPART_CHUNK_SIZE)
    probed = probe(response["bytes"], tmp_path / "segment.audio")
    assert [s["codec_type"] for s in probed["streams"]] == ["audio"]
    assert decoded_seconds(tmp_path / "segment.audio") == pytest.approx(10.0, abs=0.5)


@pytest.mark.parametrize("show, width, height", [(CLIP, 64, 48), (OTHER, 80, 60)], ids=["mkv", "mp4"])
def test_a_video_segment_is_fragmented_mp4_from_the_software_encoder(session, tmp_path, show, width, height):
    got = session.ask("VideoSegment", timeout=90, content_id=show, segment_tag=7, width=width, height=height,
                      quality=1, start_seconds=1, duration_seconds=2)
    response = got.message["response"]
    assert response["kind"] == "VideoSegment" and response["segment_tag"] == 7
    data = response["segment"]
    assert data is not None, "the segment could not be made"
    assert b"moof" in data and b"mvex" in data
    probed = probe(data, tmp_path / "segment.mp4")
    assert "mp4" in probed["format"]["format_name"]
    assert [(s["width"], s["height"]) for s in probed["streams"] if s["codec_type"] == "video"] == [(width, height)]
    assert decoded_seconds(tmp_path / "segment.mp4") == pytest.approx(2.0, abs=0.5)


def test_bad_requests_get_their_failure_form_or_nothing_and_serving_goes_on(session):
    # A zero size: the failure form, with the request's tag.
    response = session.ask("VideoSegment", content_id=CLIP, segment_tag=9, width=0, height=0, quality=1,
                           start_seconds=0, duration_seconds=2).message["response"]
    assert response == {"kind": "VideoSegment", "segment_tag": 9, "segment": None}
    # A show id where a track is wanted, and a track id where a show is wanted.
    assert session.ask_nothing_back("AudioSegment", content_id=CLIP, start_seconds=0.0, duration_seconds=5.0) == []
    response = session.ask("VideoSegment", content_id=TRACK, segment_tag=10, width=64, height=48, quality=1,
                           start_seconds=0, duration_seconds=2).message["response"]
    assert response == {"kind": "VideoSegment", "segment_tag": 10, "segment": None}
    # Sizes and lengths out of bounds: the failure form without a transcode.
    for tag, (width, height, duration) in enumerate([(5000, 48, 2), (64, 4097, 2), (64, 48, 601)], 20):
        response = session.ask("VideoSegment", content_id=CLIP, segment_tag=tag, width=width, height=height,
                               quality=1, start_seconds=0, duration_seconds=duration).message["response"]
        assert response == {"kind": "VideoSegment", "segment_tag": tag, "segment": None}
    # Audio cuts that cannot be made, and preview content of no image: no answer.
    for start, duration in [(0.0, 0.0), (float("nan"), 5.0), (-1.0, 5.0)]:
        assert session.ask_nothing_back("AudioSegment", content_id=TRACK, start_seconds=start,
                                        duration_seconds=duration, wait=1) == [], (start, duration)
    # A stream copy is never longer than its file: a cut of any length is served.
    response = session.ask("AudioSegment", content_id=TRACK, start_seconds=0.0,
                           duration_seconds=3600.0).message["response"]
    assert response["kind"] == "AudioSegment" and response["bytes"][:4] == b"fLaC"
    for content_id in (peer_wire.content_id(999, 0), peer_wire.content_id(IMAGE, 77)):
        assert session.ask_nothing_back("ReadPreviewContent", content_id=content_id, wait=1) == [], hex(content_id)
    assert session.pings_answered()
    assert sorted(listed_previews(session)["previews"], key=lambda p: p["content_id"]) == EXPECTED_PREVIEWS


def test_a_ping_sent_during_a_long_answer_is_answered_before_the_answer_is_complete(served, certs, tmp_path,
                                                                                    peers):  # noqa: F811
    with serving_library(served, certs, tmp_path, noise_track) as program:
        peer, _ = peers("peer", status=wire.AVAILABLE)
        assert peer.offer(program.device_id)["kind"] == "WrtcHandshake"
        peer.wait_for_channel_open()
        session = Session(peer, program)
        previews = session.ask("ListPreviewsAvailable").message["response"]["previews"]
        noise = [p["content_id"] for p in previews if p["kind"] == "TrackPreview" and p["track_title"] == "Noise"]
        assert len(noise) == 1, previews

        request_id = next(session.ids)
        parts_before = len(peer.messages("Multipart", "channel"))
        peer.send(program.device_id, peer_wire.request(request_id, "AudioSegment", content_id=noise[0],
                                                       start_seconds=0.0, duration_seconds=60.0))
        # Once 500 of its 3,200 parts have come, the whole answer has been
        # queued (it fits the connection's queue), and most of it is still there.
        peer.wait_for(lambda: len(peer.messages("Multipart", "channel")) >= parts_before + 500, 30)
        peer.send(program.device_id, peer_wire.PING)
        pong = peer.wait_for_message("Pong", "channel", timeout=30)
        answer = peer.wait_for(lambda: [r for r in peer.messages("Response", "channel")
                                        if r.message["request_id"] == request_id], 60)[0]
        assert pong.at < answer.at, "the Pong waited for the whole answer"
        # The answer itself came whole, its parts put together in order.
        response = answer.message["response"]
        assert response["kind"] == "AudioSegment" and response["bytes"][:4] == b"fLaC"
        assert len(response["bytes"]) > 3_000_000
        assert decoded_seconds_of(response["bytes"], tmp_path / "noise.audio") == pytest.approx(30.0, abs=0.5)
        assert program.stop() == ""


def decoded_seconds_of(data: bytes, path: pathlib.Path) -> float:
    path.write_bytes(data)
    return decoded_seconds(path)


# ---- previews of another device ------------------------------------------------------

OFFERED = [
    peer_wire.track_preview(peer_wire.content_id(200, 5), "Far Tone", "Far Album", "Far Artist", seconds=61,
                            artwork=peer_wire.preview_image(peer_wire.content_id(IMAGE, 8)), track_number=1,
                            release_year=1999),
    peer_wire.show_preview(peer_wire.content_id(300, 6), peer_wire.movie("Far Film", {"kind": "Year", "year": 2001},
                                                                         5400.0),
                           poster=peer_wire.preview_image(peer_wire.content_id(IMAGE, 9))),
]


def listed_counts(program: Instance) -> tuple[int, int, int]:
    """The number of tracks, shows and images in the stored lists."""
    return tuple((data_folder(program.home) / str(FIRST_START_REGISTRY[type_id])).read_bytes()[0]
                 for type_id in (200, 300, IMAGE))


def sync_date_requests(peer) -> list[dict]:
    return [r.message for r in peer.messages("Request")
            if r.message["request"]["kind"] == "SetListPreviewsAvailableLastSyncDate"]


def test_previews_answering_a_pending_request_are_imported_once_and_the_sync_date_stored(served, program, peers):
    peer, peer_device = peers("peer", status=wire.AVAILABLE, answer_offers=False)
    assert served.push_devices(program.device, [peer_device.record()])
    offer = peer.wait_for_message("Request", path="relay", timeout=15).message
    assert offer["request"]["kind"] == "WrtcHandshake"
    assert listed_counts(program) == (1, 2, 3)

    # The offer's id is one the program waits on from this device; an item
    # offered twice in the list is taken once.
    peer.relay(program.device_id, peer_wire.response(offer["request_id"], "ListPreviewsAvailable",
                                                     last_sync_date="2020-01-01T00:00:00Z",
                                                     previews=OFFERED + OFFERED[:1]))
    first = peer.wait_for(lambda: sync_date_requests(peer), 20)[0]
    assert first["request"]["last_sync_date"] is not None
    assert listed_counts(program) == (2, 3, 5)

    # The same list again, answering the pending sync-date request, creates
    # nothing and still asks for the date; well within the 5 s after which
    # the first request would be sent again.
    peer.relay(program.device_id, peer_wire.response(first["request_id"], "ListPreviewsAvailable",
                                                     last_sync_date=None, previews=OFFERED))
    second = peer.wait_for(lambda: sync_date_requests(peer)[1:], 3)[0]
    assert second["request_id"] != first["request_id"]
    assert listed_counts(program) == (2, 3, 5)

    date = "2026-05-06T07:08:09Z"
    peer.relay(program.device_id, peer_wire.response(second["request_id"], "SetListPreviewsAvailableLastSyncDate",
                                                     last_sync_date=date))

    # The stored answer is this device's pairing date, which its own list request gets back.
    def listed_date() -> dict | None:
        request_id = 700 + len(peer.messages("Response"))
        peer.relay(program.device_id, peer_wire.request(request_id, "ListPreviewsAvailable"))
        got = peer.wait_for(lambda: [r.message["response"] for r in peer.messages("Response")
                                     if r.message["request_id"] == request_id], 10)[0]
        return got if got["last_sync_date"] == date else None

    deadline = time.monotonic() + 10
    while listed_date() is None:
        assert time.monotonic() < deadline, "the answered sync date was never stored"
        time.sleep(0.3)
