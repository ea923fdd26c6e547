"""A writer of the block store killed at random moments loses nothing.

crash_writer rewrites the artists' list block and the head file in a loop and
reports each round once both are written. It is killed with SIGKILL at a
random moment, many times over one data folder; after every kill the next
start must succeed and hold every artist of the last reported round, and at
most the one round that was under way, and it must have cleared the
temporary files of the writes that the kill cut off.

The same holds for imports of another device's previews and for scans of new
files, each round of which writes several lists, new blocks and the head:
after a kill the catalogue holds every round reported, and the one under way
whole or not at all; the program itself starts on the folder every time.
"""

from __future__ import annotations

import os
import random
import re
import signal
import subprocess
import time

import pytest

from support.program import build_dir

KILLS = 150
# A round takes a few milliseconds (two flushed file writes), so kills within
# this window land before, between and inside the writes.
LONGEST_DELAY_S = 0.06


@pytest.fixture
def crash_writer():
    path = build_dir() / "tests" / "tools" / "crash_writer"
    if not path.exists():
        pytest.skip(f"the C++ crash_writer is not built ({path} is missing): build the project "
                    f"(ninja -C build) or point QUORVEL_BUILD_DIR at a build folder")
    return path


# The names under which block writes keep their bytes until the rename.
TEMPORARY = re.compile(r"\.(0|[1-9][0-9]*)\.[1-9][0-9]*\.(0|[1-9][0-9]*)\.tmp")


def temporaries(folder) -> list[str]:
    if not folder.exists():
        return []
    return sorted(entry.name for entry in folder.iterdir() if TEMPORARY.fullmatch(entry.name))


def killed_after(command: list[str], environment: dict, delay: float, kill: int) -> str:
    """What the writer printed before a SIGKILL `delay` seconds after its start."""
    writer = subprocess.Popen(command, env=environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    time.sleep(delay)
    writer.send_signal(signal.SIGKILL)
    out, err = writer.communicate(timeout=30)
    assert writer.returncode == -signal.SIGKILL, (
        f"kill {kill}: the writer ended by itself ({writer.returncode}): {err.decode()}")
    return out.decode()


def loaded_count(output: str) -> int:
    match = re.match(r"loaded (\d+)\n", output)
    assert match, f"no start report in {output!r}"
    return int(match.group(1))


def last_written(output: str) -> int | None:
    rounds = [int(n) for n in re.findall(r"^written (\d+)$", output, re.MULTILINE)]
    return rounds[-1] if rounds else None


def test_every_start_after_a_kill_keeps_what_was_written(crash_writer, tmp_path):
    environment = dict(os.environ, XDG_DATA_HOME=str(tmp_path))
    chance = random.Random(20240506)
    data_folder = tmp_path / "com.quorvel.Quorvel"
    known = 0  # artists that a start has shown to be stored
    kills_inside_rounds = 0
    leftovers_cleared = 0
    for kill in range(KILLS):
        writer = subprocess.Popen([str(crash_writer), "write"], env=environment, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        # Most kills are timed from the writer's start report, so that a slow
        # start on a loaded machine does not take every kill before the first
        # write; the rest land anywhere, the start itself included.
        started = b""
        if chance.random() < 0.8:
            started = writer.stdout.readline()
        time.sleep(chance.uniform(0, LONGEST_DELAY_S))
        writer.send_signal(signal.SIGKILL)
        out, err = writer.communicate(timeout=30)
        output = (started + out).decode()
        assert writer.returncode == -signal.SIGKILL, (
            f"kill {kill}: the writer ended by itself ({writer.returncode}): {err.decode()}")

        if output:
            # The writer's own start is a start after the previous kill.
            assert loaded_count(output) >= known, f"kill {kill}: the writer's start lost artists"
            known = loaded_count(output)
        reported = last_written(output)
        floor = reported if reported is not None else known

        leftovers_cleared += len(temporaries(data_folder))
        check = subprocess.run([str(crash_writer), "check"], env=environment, capture_output=True, timeout=30)
        assert check.returncode == 0, f"kill {kill}: the start failed: {check.stderr.decode()}"
        assert temporaries(data_folder) == [], f"kill {kill}: the start left temporary files behind"
        stored = loaded_count(check.stdout.decode())
        assert floor <= stored <= floor + 1, (
            f"kill {kill}: {stored} artists stored, {floor} written before the last completed write")
        if stored == floor + 1:
            kills_inside_rounds += 1
        known = stored

    # The kills must have reached the writes, not only the start-up.
    assert known > 0
    assert kills_inside_rounds > 0
    print(f"{leftovers_cleared} temporary files of cut-off writes cleared by the next start")


ROUND_KILLS = 40
# A round of an import or a scan takes some tens of milliseconds.
LONGEST_ROUND_DELAY_S = 0.25
NOT_LOGGED_IN = "[error] Must be logged in before executing this command.\n"


def rounds(output: str) -> list[int]:
    return [int(n) for n in re.findall(r"^rounds (\d+)$", output, re.MULTILINE)]


def the_program():
    path = build_dir() / "quorvel"
    if not path.exists():
        pytest.skip(f"the program is not built ({path} is missing)")
    return path


@pytest.mark.parametrize("mode", ["import", "scan"])
def test_every_start_after_a_kill_in_a_round_holds_whole_rounds(crash_writer, tmp_path, mode):
    home = tmp_path / "home"
    home.mkdir()
    environment = dict(os.environ, XDG_DATA_HOME=str(home), HOME=str(home))
    data_folder = home / "com.quorvel.Quorvel"
    library = tmp_path / "library"
    library.mkdir()
    chance = random.Random(20261217)
    program = the_program()
    known = 0
    kills_inside_rounds = 0
    cut_batches = 0  # kills that came while a round's files were being written
    command = [str(crash_writer), mode] + ([str(library)] if mode == "scan" else [])
    if mode == "scan":
        # A scan of many new files syncs them with one pass over the whole
        # file system only while little else waits to be written back: what
        # the machine has waiting is written now, so that the kills land in
        # that pass and not in the file-by-file one.
        os.sync()
    for kill in range(ROUND_KILLS):
        reported = rounds(killed_after(command, environment, chance.uniform(0.01, LONGEST_ROUND_DELAY_S), kill))
        if reported:
            assert reported[0] >= known, f"kill {kill}: the writer's start lost rounds"
        floor = reported[-1] if reported else known
        if temporaries(data_folder) or (data_folder / ".commit").exists():
            cut_batches += 1

        # The program's own start loads the whole catalogue before it asks
        # for the sign-in that this folder lacks.
        started = subprocess.run([str(program), "run"], env=environment, stdin=subprocess.DEVNULL,
                                 capture_output=True, text=True, timeout=60)
        assert (started.returncode, started.stderr) == (1, NOT_LOGGED_IN), f"kill {kill}"
        check = subprocess.run([str(crash_writer), "check-rounds"], env=environment, capture_output=True,
                               timeout=30)
        assert check.returncode == 0, f"kill {kill}: {check.stderr.decode()}"
        assert temporaries(data_folder) == [], f"kill {kill}: the start left temporary files behind"
        assert not (data_folder / ".commit").exists()
        stored = rounds(check.stdout.decode())[0]
        assert floor <= stored <= floor + 1, f"kill {kill}: {stored} rounds stored, {floor} reported"
        if stored == floor + 1:
            kills_inside_rounds += 1
        known = stored
    assert known > 0
    assert cut_batches > 0
    print(f"{cut_batches} kills inside a round's writes, {kills_inside_rounds} after its commit point")


def test_a_start_clears_only_the_leftovers_of_block_writes(crash_writer, tmp_path):
    environment = dict(os.environ, XDG_DATA_HOME=str(tmp_path))
    data_folder = tmp_path / "com.quorvel.Quorvel"
    data_folder.mkdir()
    leftovers = [".12.4242.0.tmp", ".301.77.18.tmp"]
    look_alikes = [".12.4242.0.tmp.bak", "12.4242.0.tmp", ".012.4242.0.tmp", ".12.0.0.tmp", "notes.txt"]
    for name in leftovers + look_alikes:
        (data_folder / name).write_bytes(b"x")
    (data_folder / ".13.4242.0.tmp").mkdir()
    (data_folder / ".14.4242.0.tmp").symlink_to(data_folder / "notes.txt")

    check = subprocess.run([str(crash_writer), "check"], env=environment, capture_output=True, timeout=30)
    assert check.returncode == 0, check.stderr.decode()
    names = {entry.name for entry in data_folder.iterdir()}
    assert not names & set(leftovers)
    assert names >= set(look_alikes) | {".13.4242.0.tmp", ".14.4242.0.tmp"}
    assert (data_folder / "notes.txt").read_bytes() == b"x"
