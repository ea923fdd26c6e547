"""A writer of the block store killed at random moments loses nothing.

crash_writer rewrites the artists' list block and the head file in a loop and
reports each round once both are written. It is killed with SIGKILL at a
random moment, many times over one data folder; after every kill the next
start must succeed and hold every artist of the last reported round, and at
most the one round that was under way.
"""

from __future__ import annotations

import os
import random
import re
import signal
import subprocess
import time

import pytest

from conftest import build_dir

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
    known = 0  # artists that a start has shown to be stored
    kills_inside_rounds = 0
    for kill in range(KILLS):
        writer = subprocess.Popen([str(crash_writer), "write"], env=environment, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        time.sleep(chance.uniform(0, LONGEST_DELAY_S))
        writer.send_signal(signal.SIGKILL)
        out, err = writer.communicate(timeout=30)
        output = out.decode()
        assert writer.returncode == -signal.SIGKILL, (
            f"kill {kill}: the writer ended by itself ({writer.returncode}): {err.decode()}")

        if output:
            # The writer's own start is a start after the previous kill.
            assert loaded_count(output) >= known, f"kill {kill}: the writer's start lost artists"
            known = loaded_count(output)
        reported = last_written(output)
        floor = reported if reported is not None else known

        check = subprocess.run([str(crash_writer), "check"], env=environment, capture_output=True, timeout=30)
        assert check.returncode == 0, f"kill {kill}: the start failed: {check.stderr.decode()}"
        stored = loaded_count(check.stdout.decode())
        assert floor <= stored <= floor + 1, (
            f"kill {kill}: {stored} artists stored, {floor} written before the last completed write")
        if stored == floor + 1:
            kills_inside_rounds += 1
        known = stored

    # The kills must have reached the writes, not only the start-up.
    assert known > 0
    assert kills_inside_rounds > 0
