"""Start-up of the commands on a data folder: what it creates, what stops it,
and `run` serving until Ctrl+C.

Run with Debian's interpreter: QUORVEL_BUILD_DIR=$PWD/build /usr/bin/python3 -m pytest tests/e2e
"""

from __future__ import annotations

import pathlib
import signal
import subprocess
import time

import pytest

from support.program import (FIRST_START_REGISTRY, built, data_folder, environment, folder_contents,
                             store_token, wait_until_catching_sigint)

NOT_LOGGED_IN = "[error] Must be logged in before executing this command.\n"

SHOWS_LIST_BLOCK = 10


# ---- the head file, written independently of the program's own encoder ----

def varint(value: int) -> bytes:
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def text(value: str) -> bytes:
    data = value.encode()
    return varint(len(data)) + data


def block(block_id: int, length: int, model: int = 0, flags: int = 0) -> bytes:
    # id, stored length, date, model, flags, no inline content, no pages
    return (varint(block_id) + varint(length) + text("2024-01-01T00:00:00Z") + varint(model) + varint(flags)
            + b"\x00" + b"\x00")


def head_file(registry: dict[int, int], blocks: list[bytes]) -> bytes:
    # format version 1, the registry, the block list, then the absent
    # next_index and tail
    out = b"\x01\x00" + varint(len(registry))
    for type_id in sorted(registry):
        out += varint(type_id) + varint(registry[type_id])
    out += varint(len(blocks)) + b"".join(blocks)
    return out + b"\x00" + b"\x00"


# ---- running the program ------------------------------------------------------

def run(data_home: pathlib.Path, *args: str) -> subprocess.CompletedProcess:
    return subprocess.run([str(built("quorvel")), *args], env=environment(data_home), stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=60)


# ---- the tests ------------------------------------------------------------------

def test_info_on_an_empty_data_folder_creates_the_head_first(data_home):
    result = run(data_home, "info")
    assert (result.returncode, result.stdout, result.stderr) == (1, "", NOT_LOGGED_IN)
    folder = data_folder(data_home)
    assert folder.stat().st_mode & 0o777 == 0o700
    assert (folder / "0").read_bytes() == head_file(FIRST_START_REGISTRY, [])


@pytest.mark.parametrize("command", ["run", "serve"])
def test_run_with_a_stored_token_serves_until_ctrl_c(data_home, command):
    store_token(data_home, "token+/=")
    process = subprocess.Popen([str(built("quorvel")), command], env=environment(data_home),
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_until_catching_sigint(process)
        time.sleep(0.3)
        assert process.poll() is None, "run must stay up until Ctrl+C"
        process.send_signal(signal.SIGINT)
        stdout, stderr = process.communicate(timeout=30)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert (process.returncode, stdout, stderr) == (0, "", "")


def lay_out_unknown_head_version(folder: pathlib.Path) -> None:
    (folder / "0").write_bytes(b"\x02\x00\x00\x00\x00")


def lay_out_unreadable_list_block(folder: pathlib.Path) -> None:
    (folder / "0").write_bytes(head_file(FIRST_START_REGISTRY, [block(SHOWS_LIST_BLOCK, 1)]))
    (folder / str(SHOWS_LIST_BLOCK)).mkdir()


def lay_out_list_block_of_another_version(folder: pathlib.Path) -> None:
    (folder / "0").write_bytes(head_file(FIRST_START_REGISTRY, [block(SHOWS_LIST_BLOCK, 1, model=1)]))
    (folder / str(SHOWS_LIST_BLOCK)).write_bytes(b"\x00")


@pytest.mark.parametrize(
    "lay_out, line_start",
    [
        (lay_out_unknown_head_version,
         '[error] Failed to read_head_block_index result=Err("Unhandled version number, requires migration of '
         'head.")!\n'),
        (lay_out_unreadable_list_block, f"[error] [pdb] failed to read the list block {SHOWS_LIST_BLOCK} "),
        (lay_out_list_block_of_another_version,
         "[error] [pdb] Upgrade distance != 0, but no other items exist in the version chain!"),
    ],
    ids=["unknown-head-version", "unreadable-list-block", "list-block-of-another-version"],
)
def test_damaged_store_stops_start_up_and_writes_nothing(data_home, lay_out, line_start):
    folder = data_folder(data_home)
    folder.mkdir(mode=0o700)
    lay_out(folder)
    before = folder_contents(folder)

    result = run(data_home, "run")
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr.startswith(line_start)
    assert result.stderr.endswith("\n") and result.stderr.count("\n") == 1, result.stderr
    assert folder_contents(folder) == before


def make_media(folder: pathlib.Path) -> None:
    if not shutil_which("ffmpeg"):
        pytest.skip("ffmpeg is not installed")
    folder.mkdir()
    quiet = ["-hide_banner", "-loglevel", "error", "-y"]
    subprocess.run(["ffmpeg", *quiet, "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
                    "-metadata", "title=Tone", "-metadata", "artist=Tester", "-metadata", "album=Tests", "-metadata", "date=2021",
                    str(folder / "tone.flac")], check=True)
    subprocess.run(["ffmpeg", *quiet, "-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=1",
                    "-c:v", "mpeg4", str(folder / "Clip (2020).mkv")], check=True)


def shutil_which(program: str) -> str | None:
    import shutil
    return shutil.which(program)


# Type id -> number of records the scan of `make_media` leaves in its list (the
# one image is the poster frame taken from the video).
SCANNED_LISTS = {203: 1, 202: 1, 200: 1, 300: 1, 4: 1, 2: 1}


def test_run_scans_the_folders_then_serves_until_ctrl_c(data_home, tmp_path):
    media = tmp_path / "media"
    make_media(media)
    store_token(data_home, "token")
    process = subprocess.Popen([str(built("quorvel")), "run", "-d", str(media)], env=environment(data_home),
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # The Ctrl+C handler is installed once the scan has finished.
        wait_until_catching_sigint(process, limit=60.0)
        folder = data_folder(data_home)
        for type_id, count in SCANNED_LISTS.items():
            list_block = folder / str(FIRST_START_REGISTRY[type_id])
            assert list_block.exists(), f"list of type {type_id} not written"
            assert list_block.read_bytes()[:1] == bytes([count]), f"list of type {type_id}"
        head = (folder / "0").read_bytes()
        assert head[:2] == b"\x01\x00"
        process.send_signal(signal.SIGINT)
        stdout, stderr = process.communicate(timeout=30)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert (process.returncode, stdout, stderr) == (0, "", "")
