"""The README's first command, as the README has it, in a fresh clone of this
repository: it builds the program and the server, starts a local server,
signs in with the address typed and the code the server printed, and serves
a folder of generated media until Ctrl+C, which stops the server too; run
again, it skips the sign-in.

The clone lies under build/, so that with the compiler cache of
scripts/test (paths relative to the checkout) its build takes the main
build's objects. Its server listens on 127.0.0.1 at the port the build
reaches: run this in a network namespace of its own, as scripts/test does.
Needs the packages of the program and the server already installed (the
command would otherwise install them), git and ffmpeg."""

import os
import pathlib
import queue
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
EMAIL = "reader@example.org"
# What the scan of the generated media writes to the block store: the
# artist's name (in the artists' list) and the show's title (in the shows').
SCANNED_NAMES = [b"Tester", b"Clip"]
# A cold build of both programs on two cores, with room to spare.
BUILD_LIMIT = 1800.0


def first_command() -> str:
    """The first command of the README's set-up section."""
    text = (ROOT / "README.md").read_text()
    setup = text.split("\n## Set-up on a fresh Debian 12 machine\n", 1)[1].split("\n## ", 1)[0]
    commands = [line[4:] for line in setup.splitlines() if line.startswith("    ") and line.strip()]
    assert commands, "the set-up section shows no command"
    return commands[0]


class Run:
    """One run of the command in its own process group (as a terminal's
    foreground job), its standard output and error read line by line."""

    def __init__(self, command: str, cwd: pathlib.Path, env: dict[str, str]):
        self.process = subprocess.Popen(["bash", "-c", command], cwd=cwd, env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                        start_new_session=True)
        self.lines: list[str] = []
        self.fresh: queue.Queue[str | None] = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self) -> None:
        for line in self.process.stdout:
            self.lines.append(line)
            self.fresh.put(line)
        self.fresh.put(None)

    def output(self) -> str:
        return "".join(self.lines)

    def wait_for(self, pattern: str, limit: float) -> re.Match:
        deadline = time.monotonic() + limit
        while True:
            try:
                line = self.fresh.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                pytest.fail(f"no line matching {pattern!r} within {limit:.0f} s:\n{self.output()[-4000:]}")
            if line is None:
                pytest.fail(f"ended (status {self.process.wait()}) before {pattern!r}:\n{self.output()[-4000:]}")
            if match := re.search(pattern, line):
                return match

    def wait_for_all(self, patterns: list[str], limit: float) -> list[re.Match]:
        """Waits for a line matching each pattern, in whatever order they come
        (the server's lines reach the output through a copy of their own)."""
        deadline = time.monotonic() + limit
        found: dict[str, re.Match] = {}
        while len(found) < len(patterns):
            remaining = [pattern for pattern in patterns if pattern not in found]
            match = self.wait_for("|".join(f"(?:{pattern})" for pattern in remaining),
                                  max(0.0, deadline - time.monotonic()))
            line = match.string
            for pattern in remaining:
                if hit := re.search(pattern, line):
                    found[pattern] = hit
        return [found[pattern] for pattern in patterns]

    def answer(self, text: str) -> None:
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()

    def group(self) -> list[int]:
        """The processes still in its group."""
        pids = []
        for entry in pathlib.Path("/proc").iterdir():
            if entry.name.isdigit():
                try:
                    if os.getpgid(int(entry.name)) == self.process.pid:
                        pids.append(int(entry.name))
                except ProcessLookupError:
                    pass
        return pids

    def ctrl_c(self) -> int:
        os.killpg(self.process.pid, signal.SIGINT)
        status = self.process.wait(timeout=60)
        deadline = time.monotonic() + 10
        while self.group() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert self.group() == [], "processes left behind after Ctrl+C"
        return status

    def kill(self) -> None:
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()


def make_media(folder: pathlib.Path) -> None:
    folder.mkdir(parents=True)
    quiet = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y"]
    subprocess.run([*quiet, "-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-metadata", "title=Tone",
                    "-metadata", "artist=Tester", "-metadata", "album=Tests", "-metadata", "date=2021",
                    str(folder / "tone.flac")], check=True)
    subprocess.run([*quiet, "-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=1", "-c:v", "mpeg4",
                    str(folder / "Clip (2020).mkv")], check=True)


def serving_process(run: Run) -> int:
    """The `quorvel run` of the command, once it is there."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        for pid in run.group():
            try:
                argv = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
            except FileNotFoundError:
                continue
            if argv[0].endswith(b"/quorvel") and argv[1:2] == [b"run"]:
                return pid
        time.sleep(0.05)
    pytest.fail(f"no quorvel run started:\n{run.output()[-4000:]}")


def wait_until_scanned(pid: int) -> None:
    """`run` listens for Ctrl+C once its scan is done."""
    mask = 1 << (signal.SIGINT - 1)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        status = pathlib.Path(f"/proc/{pid}/status").read_text()
        caught = int(re.search(r"^SigCgt:\s*(\w+)", status, re.M).group(1), 16)
        if caught & mask:
            return
        time.sleep(0.05)
    pytest.fail("quorvel run never finished its scan")


def wait_until_available(server: pathlib.Path, state: pathlib.Path) -> str:
    """The server's list of accounts once this device is available in it."""
    deadline = time.monotonic() + 30
    while True:
        listing = subprocess.run([str(server), "accounts", "--state", str(state)], capture_output=True, text=True,
                                 timeout=30).stdout
        if re.search(r"^  device \d+ \S+ available$", listing, re.M):
            return listing
        if time.monotonic() > deadline:
            pytest.fail(f"the device never became available:\n{listing}")
        time.sleep(0.2)


@pytest.fixture
def clone():
    if shutil.which("git") is None or shutil.which("ffmpeg") is None:
        pytest.skip("git and ffmpeg are needed")
    (ROOT / "build").mkdir(exist_ok=True)
    folder = pathlib.Path(tempfile.mkdtemp(prefix="try-out-", dir=ROOT / "build"))
    try:
        subprocess.run(["git", "clone", "--quiet", str(ROOT), str(folder / "quorvel")], check=True)
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def environment(home: pathlib.Path) -> dict[str, str]:
    """A fresh user's environment, with the compiler cache of the caller."""
    env = {key: value for key, value in os.environ.items() if not key.startswith("XDG_")}
    if shutil.which("ccache"):
        # Taken before HOME changes, which would move the cache.
        env.setdefault("CCACHE_DIR", subprocess.run(["ccache", "-k", "cache_dir"], capture_output=True,
                                                    text=True, check=True).stdout.strip())
        # Paths relative to the checkout, as scripts/test builds the
        # programs, whose objects the clone under it then finds.
        env["CCACHE_BASEDIR"] = str(ROOT)
        env.setdefault("CCACHE_NOHASHDIR", "1")
        env.setdefault("CMAKE_CXX_COMPILER_LAUNCHER", "ccache")
    env["HOME"] = str(home)
    return env


def test_the_first_command_serves_a_folder_and_skips_what_is_done_when_run_again(clone):
    command = first_command()
    assert "~/Videos" in command
    home = clone / "home"
    make_media(home / "Videos")
    checkout = clone / "quorvel"
    env = environment(home)
    state = home / ".local/state/quorvel-server"
    server = checkout / "build-try-out/quorvel-server"
    data = home / ".local/share/com.quorvel.Quorvel"

    first = Run(command, checkout, env)
    try:
        started = time.monotonic()
        first.wait_for(r"^Enter your email:", BUILD_LIMIT)
        build_time = time.monotonic() - started
        first.answer(EMAIL)
        code_line, _ = first.wait_for_all([rf"{re.escape(EMAIL)}.*?(?<!\d)(\d{{6}})(?!\d)",
                                           r"enter authorization code"], 30)
        first.answer(code_line.group(1))
        first.wait_for(r"^Successfully logged into your Quorvel account", 30)
        wait_until_scanned(serving_process(first))
        listing = wait_until_available(server, state)
        assert listing.startswith(f"account {EMAIL}\n")
        stored = b"".join(path.read_bytes() for path in data.iterdir())
        assert [name for name in SCANNED_NAMES if name not in stored] == [], first.output()
        assert first.ctrl_c() == 0, first.output()
    finally:
        first.kill()
    output = first.output()
    assert "== installing" not in output, "packages installed although all were there"
    assert "quorvel-server: listening on 127.0.0.1:" in output
    assert "quorvel-server: stopped" in output
    print(f"first run: {build_time:.0f} s to the sign-in prompt")

    second = Run(command, checkout, env)
    try:
        second.wait_for(r"^== signed in already", 300)
        wait_until_scanned(serving_process(second))
        wait_until_available(server, state)
        assert second.ctrl_c() == 0, second.output()
    finally:
        second.kill()
    output = second.output()
    assert "Enter your email:" not in output and "== installing" not in output
    assert "ninja: no work to do." in output
