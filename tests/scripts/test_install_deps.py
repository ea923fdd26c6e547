"""scripts/install-deps asks apt-get only for what dpkg lacks (so a second
run needs no network), uses sudo only where the shell is not root, and adds
the test toolchain only when asked. apt-get, dpkg-query, id and sudo are
stand-ins that write down how they were called."""

import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "install-deps"

STANDINS = {
    # Answers for every package but the missing ones, as dpkg does for
    # packages it has never heard of.
    "dpkg-query": '#!/bin/bash\n'
                  'shift 2; for p in "$@"; do [[ " $FAKE_MISSING " == *" $p "* ]] || echo "$p installed"; done\n',
    "id": '#!/bin/sh\necho "$FAKE_UID"\n',
    "apt-get": '#!/bin/sh\necho "apt-get $*" >>"$FAKE_LOG"\n',
    "sudo": '#!/bin/sh\necho "sudo" >>"$FAKE_LOG"\nexec "$@"\n',
}


def run(tmp_path, *args, missing="", uid=0, with_sudo=True):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir(exist_ok=True)
    for name, text in STANDINS.items():
        if name == "sudo" and not with_sudo:
            continue
        (bin_dir / name).write_text(text)
        (bin_dir / name).chmod(0o755)
    for tool in ("env", "bash"):
        (bin_dir / tool).unlink(missing_ok=True)
        (bin_dir / tool).symlink_to(f"/usr/bin/{tool}")
    log = tmp_path / "calls"
    log.write_text("")
    env = {"PATH": str(bin_dir), "FAKE_MISSING": missing, "FAKE_UID": str(uid), "FAKE_LOG": str(log)}
    result = subprocess.run(["/bin/bash", str(SCRIPT), *args], env=env, capture_output=True, text=True, timeout=60)
    return result, log.read_text().splitlines()


@pytest.mark.parametrize("args, missing, uid, calls", [
    # Everything there: no apt-get at all, not even an update.
    ([], "", 0, []),
    ([], "", 1000, []),
    # Only the missing package is asked for; root needs no sudo.
    ([], "libfmt-dev", 0, ["apt-get update", "apt-get install -y --no-install-recommends libfmt-dev"]),
    ([], "libfmt-dev ffmpeg", 1000, ["sudo", "apt-get update", "sudo",
                                     "apt-get install -y --no-install-recommends libfmt-dev ffmpeg"]),
    # The test toolchain is left alone unless asked for.
    ([], "googletest ccache", 0, []),
    (["--tests"], "googletest ccache", 0,
     ["apt-get update", "apt-get install -y --no-install-recommends ccache googletest"]),
])
def test_asks_apt_get_only_for_what_is_missing(tmp_path, args, missing, uid, calls):
    result, log = run(tmp_path, *args, missing=missing, uid=uid)
    assert result.returncode == 0, result.stderr
    assert log == calls


def test_a_user_without_sudo_is_told_what_is_missing(tmp_path):
    result, log = run(tmp_path, missing="cmake", uid=1000, with_sudo=False)
    assert result.returncode == 1
    assert "cmake" in result.stderr and "root" in result.stderr
    assert log == []


def test_an_unknown_argument_is_refused(tmp_path):
    result, log = run(tmp_path, "--test")
    assert result.returncode == 2 and "--test" in result.stderr
    assert log == []
