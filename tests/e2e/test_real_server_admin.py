"""What the real quorvel-server shows its admin: outside text in the log and
in the account listing cannot forge a line, cut the listing or drive the
terminal, and the admin commands end with an error line on a state folder
that they may not read.

The addresses of the listing's rows are written into the database by the
test itself, so that these tests hold whatever the sign-in lets through.
"""

from __future__ import annotations

import os
import pathlib
import shutil
import socket
import sqlite3
import subprocess

import pytest

from realserver import post, sign_in
from standin import wire

FORGED = "device 4242 remote 10.0.0.1:1: signed in as boss@example.org"


def escaped(text: str) -> str:
    """The server's escaping, for the cases of these tests: ASCII and valid
    UTF-8 printable text stays, a backslash doubles, every other byte is \\xNN."""
    out = []
    for char in text:
        if char == "\\":
            out.append("\\\\")
        elif char.isprintable() and ord(char) >= 0x20 and not 0x7F <= ord(char) <= 0x9F:
            out.append(char)
        else:
            out.extend(f"\\x{byte:02x}" for byte in char.encode())
    return "".join(out)


def code_request(user: str, domain: str, name: str) -> bytes:
    """A sign-in's first step for a local part that may hold anything, an @ too."""
    return wire.encode_request_envelope({"request_id": 0, "extra_ids": [], "request": {
        "kind": "Authenticate", "device": wire.descriptor(name, {"kind": 1}, 0), "fingerprint": "f" * 64,
        "user": user, "domain": domain, "extra_record": None,
        "step": {"kind": "RequestCode", "email": {"user": user, "domain": domain}}}})


def no_line_forged_or_raw(lines: list[str]) -> None:
    for line in lines:
        assert not line.lstrip().startswith(("device 4242", "quorvel-server: device 4242", "account boss@")), line
        assert all(c.isprintable() for c in line), f"a raw control character or byte: {line!r}"


# ---- the log -------------------------------------------------------------------------------------

def path_request(server, path: bytes) -> None:
    """A request for `path`, sent as raw bytes over TLS; its 404."""
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as raw:
        with server.client_context().wrap_socket(raw, server_hostname="localhost") as tls:
            tls.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            assert tls.recv(64).startswith(b"HTTP/1.1 404")


# Local parts that carry a line of their own, terminal sequences or a NUL,
# and a path with the bytes that the HTTP parser lets through (a lone C1
# CSI, raw and as UTF-8). The sign-in may refuse such a local part (then its
# refusal is what is logged) or take it (then the code's line is): either
# way, every line stays one line and shows its text escaped.
@pytest.mark.parametrize("via, text", [
    ("address", f"x\n{FORGED}\nx"),
    ("address", f"x\r{FORGED}"),
    ("address", "x\x1b[2J\x1b]0;owned\x07"),
    ("address", "x\x00y"),
    ("address", "x\u2028" + FORGED),
    ("address", "x\\x0a" + FORGED),
    ("path", "/\x9b2J\u009b31m"),
])
def test_outside_text_in_the_log_stays_on_its_own_escaped_line(real_server, via, text):
    seen = len(real_server.log)
    if via == "address":
        post(real_server, code_request(text, "example.org", f"Phone\n{FORGED}"))
        # A marker: the sign-in's lines were written before its answer, so
        # they come before this one.
        path_request(real_server, b"/marker")
        real_server.wait_for_log(lambda line: line.endswith("GET /marker: not found"), since=seen)
    else:
        raw = text.encode("utf-8").replace(b"\xc2\x9b2J", b"\x9b2J")
        path_request(real_server, raw)
        line = real_server.wait_for_log(lambda line: "not found" in line, since=seen)
        assert line.endswith("GET /\\x9b2J\\xc2\\x9b31m: not found"), line
    lines = real_server.log[seen:]
    no_line_forged_or_raw(lines)
    assert all(line.startswith("quorvel-server: ") for line in lines), lines
    # Where a code is made for it, the address is logged whole.
    told = [line for line in lines if "code made for" in line]
    assert all(line.endswith(f"code made for {escaped(text)}@example.org") for line in told), told


# ---- the listing ----------------------------------------------------------------------------------

def test_the_listing_shows_every_account_in_full_and_escaped(real_server):
    # A device name from the sign-in body, as any client may send it.
    name = f"Phone\n{FORGED}\x1b[31m"
    sign_in(real_server, "me@example.org", name)
    users = ["alice", "bo\x00b", f"carol\n  {FORGED}", "dave\x1b]0;owned\x07\\"]
    database = sqlite3.connect(real_server.state / "server.db")
    try:
        with database:
            for user in users:
                database.execute("INSERT INTO accounts (user, domain, created) VALUES (?, 'example.net', 0)", (user,))
    finally:
        database.close()

    result = real_server.admin("accounts")
    assert (result.returncode, result.stderr) == (0, "")
    lines = result.stdout.splitlines()
    no_line_forged_or_raw(lines)
    accounts = [line for line in lines if line.startswith("account ")]
    assert accounts == [f"account {escaped('me@example.org')}"] + [f"account {escaped(u + '@example.net')}"
                                                                     for u in users]
    devices = [line for line in lines if line.startswith("  device ")]
    assert len(devices) == 1 and devices[0].split(" ", 4)[4] == f"{escaped(name)} offline", devices


# ---- a state folder that cannot be read ---------------------------------------------------------

ADMIN_COMMANDS = [("accounts",), ("sign-out", "7"), ("request-block", "7", "1"), ("push-block", "7", "1")]


@pytest.mark.parametrize("command", ADMIN_COMMANDS, ids=[c[0] for c in ADMIN_COMMANDS])
def test_admin_commands_say_they_cannot_read_the_state_folder(real_server, command):
    state = real_server.state
    args = [str(real_server.binary), *command, "--state", str(state)]
    if os.geteuid() == 0:
        # Root reads every folder: run as a user that may not read this one.
        if shutil.which("setpriv") is None:
            pytest.skip("setpriv is not installed")
        assert state.stat().st_mode & 0o777 == 0o700
        binary = pathlib.Path(real_server.binary).resolve()
        probe = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "test", "-x",
                                str(binary)])
        if probe.returncode != 0:
            pytest.skip(f"nobody may not run {binary}")
        args = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", *args]
        result = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
    else:
        state.chmod(0)
        try:
            result = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
        finally:
            state.chmod(0o700)
    assert result.returncode == 1, result
    assert result.stdout == ""
    assert result.stderr.startswith("error: ") and result.stderr.endswith("Permission denied\n"), result.stderr
    assert result.stderr.count("\n") == 1, result.stderr
    # The server itself goes on, and its owner still reads the state.
    assert real_server.running()
    assert real_server.accounts() == {}
