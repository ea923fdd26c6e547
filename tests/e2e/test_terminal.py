"""Remote terminal sessions against a real `run`: the independent aiortc peer,
listed to the program as a device of its account, opens a shell over the
data channel, types into it, reads what it prints and ends it; a connect
through the relay is refused.

Needs a build that reaches the stand-in (as test_peer_connections does), run
in a network namespace with only loopback up.
"""

from __future__ import annotations

import re
import time

import pytest

from standin import wire
from standin.webrtc_peer import WebrtcPeer
from support.terminal import ask, output_chunks, process_gone

SHELL_ENV = {"SHELL": "/bin/sh"}


@pytest.fixture
def connected(served, instances, peers):
    """The program and the test peer with an open channel between them, the
    peer listed to the program in the account's device list."""
    program = instances("program", SHELL_ENV)
    peer, peer_device = peers("peer", status=wire.AVAILABLE)
    # The list names the peer as the account's device and makes the program offer.
    assert served.push_devices(program.device, [peer_device.record()])
    peer.wait_for_channel_open()
    # The program's keepalive over the channel: its side is Connected too.
    peer.wait_for_message("Ping", path="channel", timeout=10)
    return program, peer


def wait_for_output(peer, *texts: bytes, timeout: float = 15) -> bytes:
    def seen():
        joined = b"".join(output_chunks(peer))
        return joined if all(text in joined for text in texts) else None

    try:
        return peer.wait_for(seen, timeout)
    except TimeoutError:
        pytest.fail(f"terminal output never held {texts!r}: {b''.join(output_chunks(peer))!r}")


def test_a_listed_device_opens_a_shell_over_the_channel_types_and_exits(connected):
    program, peer = connected
    assert ask(peer, program, 1, "TerminalConnect", cols=80, rows=24) == {"kind": "TerminalConnected",
                                                                           "session_id": 0}

    answer = ask(peer, program, 2, "TerminalInput", session_id=0, bytes="stty size; echo $((6*7))\n")
    assert answer == {"kind": "TerminalInput", "error": None}
    # The terminal echoes the line as typed; only the shell prints these.
    wait_for_output(peer, b"24 80\r\n", b"\n42\r\n")

    before_exit = len(output_chunks(peer))
    assert ask(peer, program, 3, "TerminalInput", session_id=0, bytes="exit 0\n")["error"] is None
    peer.wait_for(lambda: any(c.startswith(b"shell exited: ") for c in output_chunks(peer)[before_exit:]), 15)
    time.sleep(1.5)
    chunks = output_chunks(peer)
    exited = [i for i, chunk in enumerate(chunks) if chunk.startswith(b"shell exited: ")]
    assert len(exited) == 1 and exited[0] == len(chunks) - 1, chunks[before_exit:]


def test_a_connect_through_the_relay_is_refused_and_starts_nothing(connected):
    program, peer = connected
    answer = ask(peer, program, 1, "TerminalConnect", relayed=True, cols=80, rows=24)
    assert answer["kind"] == "TerminalConnectionFailed"
    assert answer["error"].startswith("Failed to connect to terminal: ")

    # No session was stored for the device: input over the channel finds none.
    answer = ask(peer, program, 2, "TerminalInput", session_id=0, bytes="echo hello\n")
    assert answer == {"kind": "TerminalInput", "error": "No existing ShellSession with the id provided found"}
    time.sleep(1)
    assert output_chunks(peer) == []


def shell_pid(peer, program, request_id: int) -> int:
    """The process id of the session's shell, as it prints it itself, from
    the output that follows this request."""
    start = len(output_chunks(peer))

    def printed() -> int | None:
        # The echoed command reads "pid=$$."; the output may follow a prompt
        # on its line when the input came before the shell's first prompt.
        found = re.search(rb"pid=(\d+)\.\r", b"".join(output_chunks(peer)[start:]))
        return int(found.group(1)) if found else None

    assert ask(peer, program, request_id, "TerminalInput", session_id=0, bytes="echo pid=$$.\n")["error"] is None
    try:
        return peer.wait_for(printed, 15)
    except TimeoutError:
        pytest.fail(f"the shell never printed its process id: {b''.join(output_chunks(peer)[start:])!r}")


def test_closing_the_connection_ends_the_shell(connected):
    program, peer = connected
    assert ask(peer, program, 1, "TerminalConnect", cols=80, rows=24)["kind"] == "TerminalConnected"
    pid = shell_pid(peer, program, 2)
    assert not process_gone(pid)

    peer.close_connection()
    deadline = time.monotonic() + 45
    while not process_gone(pid):
        if time.monotonic() > deadline:
            pytest.fail(f"the shell {pid} still runs after its connection closed")
        time.sleep(0.2)


def test_a_device_of_another_account_is_refused_over_an_open_channel(served, instances, certs):
    program = instances("program", SHELL_ENV)
    stranger_device = served.add_device("stranger@example.com", b"peer-token-stranger", name="stranger",
                                        status=wire.AVAILABLE)
    stranger = WebrtcPeer(certs, served.port, stranger_device.token).start()
    try:
        served.wait_for_session(stranger_device)
        assert stranger.offer(program.device_id)["kind"] == "WrtcHandshake"
        stranger.wait_for_channel_open()
        stranger.wait_for_message("Ping", path="channel", timeout=10)
        answer = ask(stranger, program, 1, "TerminalConnect", cols=80, rows=24)
        assert answer["kind"] == "TerminalConnectionFailed"
        assert answer["error"].startswith("Failed to connect to terminal: ")
        answer = ask(stranger, program, 2, "TerminalInput", session_id=0, bytes="echo hello\n")
        assert answer["error"] == "No existing ShellSession with the id provided found"
        assert output_chunks(stranger) == []
    finally:
        stranger.stop()
    assert stranger.errors == []


def test_a_second_connect_replaces_the_shell_which_runs_interactive(connected):
    program, peer = connected
    assert ask(peer, program, 1, "TerminalConnect", cols=80, rows=24)["kind"] == "TerminalConnected"
    first = shell_pid(peer, program, 2)
    assert ask(peer, program, 3, "TerminalInput", session_id=0, bytes="echo flags=$-.\n")["error"] is None
    # As for the process id: the answer may follow a prompt on its line.
    flags = peer.wait_for(lambda: re.search(rb"flags=(\w+)\.\r", b"".join(output_chunks(peer))), 15)
    assert b"i" in flags.group(1)

    assert ask(peer, program, 4, "TerminalConnect", cols=100, rows=30) == {"kind": "TerminalConnected",
                                                                            "session_id": 0}
    deadline = time.monotonic() + 15
    while not process_gone(first):
        if time.monotonic() > deadline:
            pytest.fail(f"the replaced shell {first} still runs")
        time.sleep(0.2)
    second = shell_pid(peer, program, 5)
    assert second != first and not process_gone(second)
    start = len(output_chunks(peer))
    assert ask(peer, program, 6, "TerminalInput", session_id=0, bytes="stty size\n")["error"] is None
    peer.wait_for(lambda: b"30 100\r\n" in b"".join(output_chunks(peer)[start:]), 15)
