#!/usr/bin/python3
"""What one audio cut costs, and which ffmpeg options change it.

The program answers an AudioSegment request by running ffmpeg once: a
stream copy of the asked stretch of the track to its standard output
(`-i <file> -ss <start> -to <end> -vn -acodec copy -f <format> -`), with its
standard input on /dev/null. This runs that command, and variants of it with
options that might skip some of ffmpeg's start, on a track of 24 s of white
noise (a FLAC file of about 3 MB, as in ping_latency.py): each variant one
run at a time (wall time per run: median and 90th percentile) and four at
once (cuts a second, the program's four places), interleaved so that the
machine's load falls on all alike. Each variant's output is compared with
the program's: byte-identical, or not. `ffmpeg -version` gives the floor of
starting the program and its libraries at all.

    /usr/bin/python3 bench/cut_cost.py [--runs 40]
"""

from __future__ import annotations

import argparse
import concurrent.futures
import hashlib
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from support.library import noise_track  # noqa: E402

SLOTS = 4


def program_cut(path: str, before: list[str] = (), after: list[str] = ()) -> list[str]:
    return ["ffmpeg", *before, "-i", path, "-ss", "0.000000", "-to", "60.000000", "-vn", "-acodec", "copy",
            *after, "-f", "flac", "-"]


def variants(path: str) -> dict[str, list[str]]:
    quiet = ["-hide_banner", "-loglevel", "error"]
    no_probe = ["-probesize", "32", "-analyzeduration", "0"]
    return {
        "as the program runs it": program_cut(path),
        "-nostdin": program_cut(path, ["-nostdin"]),
        "-hide_banner -loglevel error": program_cut(path, quiet),
        "-threads 1": program_cut(path, after=["-threads", "1"]),
        "-probesize 32 -analyzeduration 0": program_cut(path, no_probe),
        "-f flac before -i (no format probe)": program_cut(path, ["-f", "flac"]),
        "all of the above": program_cut(path, ["-nostdin", *quiet, *no_probe, "-f", "flac"], ["-threads", "1"]),
        "floor: ffmpeg -version": ["ffmpeg", "-hide_banner", "-version"],
    }


def run(command: list[str]) -> tuple[float, bytes]:
    started = time.monotonic()
    done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          check=True)
    return time.monotonic() - started, done.stdout


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=40, help="runs of each variant, one at a time and in fours")
    args = parser.parse_args()
    work = pathlib.Path(tempfile.mkdtemp(prefix="cut-cost-"))
    noise_track(work, 24)
    path = str(work / "noise.flac")
    commands = variants(path)
    reference = hashlib.sha256(run(commands["as the program runs it"])[1]).hexdigest()
    alone: dict[str, list[float]] = {name: [] for name in commands}
    fours: dict[str, list[float]] = {name: [] for name in commands}
    same: dict[str, bool] = {}
    with concurrent.futures.ThreadPoolExecutor(SLOTS) as pool:
        for _ in range(args.runs):
            for name, command in commands.items():
                seconds, output = run(command)
                alone[name].append(seconds)
                same[name] = same.get(name, True) and hashlib.sha256(output).hexdigest() == reference
                started = time.monotonic()
                list(pool.map(run, [command] * SLOTS))
                fours[name].append(time.monotonic() - started)
    print(f"load average at the end: {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors; "
          f"{args.runs} runs of each")
    print("| variant | one cut: median | 90th percentile | four at once: cuts a second | output |")
    print("|---|---|---|---|---|")
    for name in commands:
        ms = sorted(t * 1000 for t in alone[name])
        rate = SLOTS / statistics.median(fours[name])
        output = "-" if name.startswith("floor") else "identical" if same[name] else "differs"
        print(f"| {name} | {statistics.median(ms):.0f} ms | {ms[int(0.9 * (len(ms) - 1))]:.0f} ms | "
              f"{rate:.1f} | {output} |")


if __name__ == "__main__":
    main()
