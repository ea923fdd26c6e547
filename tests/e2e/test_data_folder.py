"""One program per data folder: while one runs, every other command on the
same folder ends at once with one clear line, having written nothing, and no
sequence of commands ever leaves two rows naming the same block.

Needs ffmpeg and a build that reaches the stand-in (build/e2e).
"""

from __future__ import annotations

import pathlib
import shutil
import signal
import subprocess

import pytest

from stored_catalogue import content_block_users, shared_blocks
from support.library import ffmpeg
from support.program import built, data_folder, environment, folder_contents, store_token, wait_until_catching_sigint

TOKEN = b"data-folder-token"


@pytest.fixture(scope="module")
def library(tmp_path_factory) -> dict[str, pathlib.Path]:
    """Two folders: music (two albums with covers, three tracks) and films
    (two videos without posters, which get a frame of their own)."""
    if not shutil.which("ffmpeg"):
        pytest.skip("ffmpeg is needed")
    root = tmp_path_factory.mktemp("library")
    music, films = root / "Music", root / "Films"
    music.mkdir()
    films.mkdir()
    for colour, album in (("red", "First"), ("blue", "Second")):
        cover = root / f"{album}.png"
        ffmpeg("-f", "lavfi", "-i", f"color=c={colour}:size=16x16", "-frames:v", "1", str(cover))
        for track in (1, 2) if album == "First" else (1,):
            ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-i", str(cover),
                   "-map", "0:a", "-map", "1:v", "-c:v", "png", "-disposition:v", "attached_pic",
                   "-metadata", f"title=Song {track}", "-metadata", "artist=Tester", "-metadata", f"album={album}",
                   "-metadata", "date=2021",
                   "-metadata", f"track={track}", str(music / f"{album} {track}.flac"))
    for title, size in (("Open Water (2012)", "64x48"), ("Hills (2019)", "80x60")):
        ffmpeg("-f", "lavfi", "-i", f"testsrc=size={size}:rate=10:duration=3", "-c:v", "mpeg4",
               str(films / f"{title}.mp4"))
    return {"music": music, "films": films}


@pytest.fixture
def home(served, certs, tmp_path):
    home = tmp_path / "data"
    home.mkdir()
    served.add_device("me@example.com", TOKEN)
    store_token(home, TOKEN.decode())
    return home


def start(home: pathlib.Path, certs, *args: str) -> subprocess.Popen:
    return subprocess.Popen([str(built("quorvel")), *args], env={**environment(home), **certs.environment()},
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def serve_and_stop(home: pathlib.Path, certs, *args: str) -> None:
    process = start(home, certs, *args)
    try:
        wait_until_catching_sigint(process, limit=60)
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=30)
        assert (process.returncode, err) == (0, ""), out
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()


@pytest.mark.parametrize("command", [
    pytest.param(["run", "-d", "films"], id="run"),
    pytest.param(["info"], id="info"),
    pytest.param(["login"], id="login"),
    pytest.param(["access", "--add-email", "friend@example.com"], id="access"),
])
def test_a_second_program_on_the_folder_ends_at_once_having_written_nothing(home, certs, library, command):
    first = start(home, certs, "run", "-d", str(library["music"]))
    try:
        wait_until_catching_sigint(first, limit=60)
        folder = data_folder(home)
        before = folder_contents(folder)
        args = [str(library[a]) if a in library else a for a in command]
        second = start(home, certs, *args)
        out, err = second.communicate(timeout=15)
        assert (second.returncode, out) == (1, "")
        assert err == (f"[error] Another Quorvel process is using the data folder at: {folder}. "
                       f"Stop it before starting another one.\n")
        assert folder_contents(folder) == before
        assert first.poll() is None
    finally:
        first.send_signal(signal.SIGINT)
        out, err = first.communicate(timeout=30)
    assert (first.returncode, err) == (0, "")


def test_no_block_is_named_by_two_rows_after_any_sequence_of_commands(home, certs, library):
    folder = data_folder(home)
    music, films = str(library["music"]), str(library["films"])
    # A service scanning the music while films are asked for by hand: the
    # second start is refused, so the ids stay those of one allocator.
    first = start(home, certs, "run", "-d", music)
    try:
        wait_until_catching_sigint(first, limit=60)
        refused = start(home, certs, "run", "-d", films)
        assert refused.wait(timeout=15) == 1
    finally:
        first.send_signal(signal.SIGINT)
        first.communicate(timeout=30)
    assert shared_blocks(folder) == {}
    # Then each in turn, and both again (nothing new), and an empty run.
    for args in (["run", "-d", films], ["run", "-d", music, "-d", films], ["run"]):
        serve_and_stop(home, certs, *args)
        assert shared_blocks(folder) == {}
    users = content_block_users(folder)
    # 3 tracks, 2 covers, 2 videos and their 2 poster frames.
    assert len(users) == 9
