"""The scan of `run -d` as a user meets it: a video that it leaves out is
named with its reason, a block that the server pushes while the scan runs is
stored whole beside everything the scan stores, and a sign-out while it runs
stops it and leaves the data folder empty.

Needs ffmpeg and a build that reaches the stand-in (build/e2e).
"""

from __future__ import annotations

import os
import pathlib
import shutil
import signal
import subprocess
import time

import pytest

from stored_catalogue import content_block_users, read_head, shared_blocks
from support.library import ffmpeg
from support.program import built, data_folder, store_token, wait_until_catching_sigint

TOKEN = b"scan-token"
FILMS = 5


@pytest.fixture(scope="module")
def media(tmp_path_factory) -> pathlib.Path:
    """Films without posters beside them, a song, and one JPEG frame."""
    if not shutil.which("ffmpeg"):
        pytest.skip("ffmpeg is needed")
    root = tmp_path_factory.mktemp("media")
    films = root / "films"
    films.mkdir()
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=2", "-c:v", "mpeg4", str(root / "film.mp4"))
    for n in range(FILMS):
        shutil.copy(root / "film.mp4", films / f"Film {n} (2020).mp4")
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-metadata", "title=Song", "-metadata", "artist=A",
           "-metadata", "album=B", "-metadata", "date=2020", str(films / "song.flac"))
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=16x16", "-frames:v", "1", str(root / "frame.jpg"))
    return root


@pytest.fixture
def home(served, tmp_path):
    home = tmp_path / "data"
    home.mkdir()
    device = served.add_device("me@example.com", TOKEN)
    store_token(home, TOKEN.decode())
    return home, device


def stand_in_ffmpeg(folder: pathlib.Path, script: str) -> str:
    """A folder whose only program is an `ffmpeg` running `script`."""
    folder.mkdir()
    program = folder / "ffmpeg"
    program.write_text("#!/bin/sh\n" + script + "\n")
    program.chmod(0o755)
    return str(folder)


def run_scan(home: pathlib.Path, certs, path: str, films: pathlib.Path) -> subprocess.Popen:
    env = {"PATH": path, "HOME": str(home), "XDG_DATA_HOME": str(home), **certs.environment()}
    return subprocess.Popen([str(built("quorvel")), "run", "-d", str(films)], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def stop(process: subprocess.Popen) -> tuple[str, str]:
    try:
        wait_until_catching_sigint(process, limit=60)
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=30)
        assert process.returncode == 0, err
        return out, err
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()


def skipped(films: pathlib.Path, reason: str) -> str:
    return "".join(f"[warning] Skipping '\"{films}/Film {n} (2020).mp4\"': no poster frame could be taken: {reason}.\n"
                   for n in range(FILMS))


@pytest.mark.parametrize("ffmpeg_script, reason", [
    pytest.param(None, f"ffmpeg could not be started ({os.strerror(2)})", id="no-ffmpeg"),
    pytest.param("exit 3", "ffmpeg failed on the file (exit status 3)", id="ffmpeg-fails"),
    pytest.param("exit 0", "ffmpeg wrote no JPEG frame", id="no-frame"),
])
def test_every_video_left_out_is_named_with_its_reason(home, certs, media, tmp_path, ffmpeg_script, reason):
    home, _ = home
    path = stand_in_ffmpeg(tmp_path / "bin", ffmpeg_script) if ffmpeg_script else str(tmp_path)
    out, err = stop(run_scan(home, certs, path, media / "films"))
    assert err == ""
    assert sorted(out.splitlines(keepends=True)) == sorted(skipped(media / "films", reason).splitlines(keepends=True))
    # The song is stored all the same, and no video is.
    users = content_block_users(data_folder(home))
    assert [row for row, _ in users] == ["track 0 'Song'"]


def test_blocks_pushed_while_the_scan_runs_are_stored_beside_it(served, home, certs, media, tmp_path):
    home, device = home
    # Each frame takes a while, so that the scan is still running when the pushes come.
    slow = stand_in_ffmpeg(tmp_path / "bin", f"/bin/sleep 0.4\n/bin/cat '{media / 'frame.jpg'}'")
    process = run_scan(home, certs, slow, media / "films")
    served.wait_for_request("SetDeviceStatus", target=device, timeout=30)
    pushed = {}
    mid_scan = 0
    for n in range(8):
        block_id, content = 5000 + n, f"pushed block {n}".encode() * (n + 1)
        assert served.push_block_data(device, block_id, content)
        pushed[block_id] = content
        mid_scan += not catching_sigint(process)
        time.sleep(0.15)
    out, err = stop(process)
    assert (out, err) == ("", "")
    assert mid_scan >= 3, "the scan ended before the pushes came"
    folder = data_folder(home)
    _, blocks = read_head(folder)
    listed = {block["id"]: block["stored_byte_length"] for block in blocks}
    for block_id, content in pushed.items():
        assert (folder / str(block_id)).read_bytes() == content
        assert listed.get(block_id) == len(content)
    assert shared_blocks(folder) == {}
    # One song, and every film with its video and poster.
    assert len(content_block_users(folder)) == 1 + 2 * FILMS


def test_a_sign_out_during_the_scan_stops_it_and_leaves_the_data_folder_empty(served, home, certs, tmp_path):
    home, device = home
    # Forty films whose frames take a second each: a scan of some 40 s, which
    # writes a poster file for each film as it goes.
    films = tmp_path / "films"
    films.mkdir()
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=32x24:rate=5:duration=1", "-c:v", "mpeg4", str(tmp_path / "film.mp4"))
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=16x16", "-frames:v", "1", str(tmp_path / "frame.jpg"))
    for n in range(40):
        shutil.copy(tmp_path / "film.mp4", films / f"Film {n} (2020).mp4")
    slow = stand_in_ffmpeg(tmp_path / "bin", f"/bin/sleep 1\n/bin/cat '{tmp_path / 'frame.jpg'}'")
    process = run_scan(home, certs, slow, films)
    try:
        folder = data_folder(home)
        served.wait_for_request("SetDeviceStatus", target=device, timeout=30)
        before = set(os.listdir(folder))
        deadline = time.monotonic() + 30
        while len(set(os.listdir(folder)) - before) < 2:
            assert time.monotonic() < deadline, "the scan never stored a poster"
            time.sleep(0.02)
        assert not catching_sigint(process), "the scan ended before the sign-out"

        assert served.push_token_update(device, sign_out=True)
        signed_out = time.monotonic()
        written = set(os.listdir(folder))
        appeared = set()
        while time.monotonic() - signed_out < 4 or not catching_sigint(process):
            now = set(os.listdir(folder))
            appeared |= now - written
            written |= now
            assert time.monotonic() - signed_out < 30, f"the scan went on: {sorted(now)}"
            time.sleep(0.01)
        # At most the poster of the film at hand when the sign-out came.
        assert len(appeared) <= 1, sorted(appeared)
        assert os.listdir(folder) == []
    finally:
        out, err = stop(process)
    assert (out, err) == ("", "")
    assert os.listdir(folder) == []


def catching_sigint(process: subprocess.Popen) -> bool:
    with open(f"/proc/{process.pid}/status") as status:
        for line in status:
            if line.startswith("SigCgt:"):
                return bool(int(line.split()[1], 16) & (1 << (signal.SIGINT - 1)))
    return False
