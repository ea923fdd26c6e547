"""The program under test: where it is built, its data folder, the token it
signs in with, and waiting until a run listens for Ctrl+C."""

from __future__ import annotations

import os
import pathlib
import signal
import subprocess
import time

import pytest

REPO_ROOT = pathlib.Path(__file__).resolve().parents[3]

# Type id -> block id of a first start.
FIRST_START_REGISTRY = {1: 1, 5: 2, 2: 3, 4: 4, 203: 5, 202: 6, 200: 7, 100: 8, 101: 9, 300: 10, 3: 11, 6: 12}

# What `login` prints on its way to a stored token.
EMAIL_PROMPT = "Enter your email:\n"
EMAIL_OK = "✓ Email\n"
CODE_PROMPT = "Email sent! enter authorization code: \n"
SUCCESS = ("Successfully logged into your Quorvel account. You may now run commands like `quorvel info` and "
           "`quorvel run`.\n")


def build_dir() -> pathlib.Path:
    path = pathlib.Path(os.environ.get("QUORVEL_BUILD_DIR", "build"))
    return path if path.is_absolute() else REPO_ROOT / path


def built(*parts: str) -> pathlib.Path:
    path = build_dir().joinpath(*parts)
    if not path.exists():
        pytest.fail(f"{path} is not built; build first or set QUORVEL_BUILD_DIR")
    return path


def environment(data_home: pathlib.Path) -> dict[str, str]:
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(data_home),
            "XDG_DATA_HOME": str(data_home)}


def data_folder(data_home: pathlib.Path) -> pathlib.Path:
    return data_home / "com.quorvel.Quorvel"


def store_token(data_home: pathlib.Path, token: str) -> None:
    result = subprocess.run([str(built("tests", "tools", "store_token")), token], env=environment(data_home),
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr


def folder_contents(folder: pathlib.Path) -> dict[str, bytes | None]:
    return {entry.name: None if entry.is_dir() else entry.read_bytes() for entry in folder.iterdir()}


def wait_until_catching_sigint(process: subprocess.Popen, limit: float = 30.0) -> None:
    """Waits until the process has a handler for SIGINT: before that, Ctrl+C
    would end it by the signal's default action."""
    mask = 1 << (signal.SIGINT - 1)
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        assert process.poll() is None, f"ended early with status {process.returncode}"
        with open(f"/proc/{process.pid}/status") as status:
            for line in status:
                if line.startswith("SigCgt:") and int(line.split()[1], 16) & mask:
                    return
        time.sleep(0.02)
    pytest.fail("the program never started listening for Ctrl+C")
