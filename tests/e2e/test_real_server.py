"""The program against the real quorvel-server: `login` with the code read
from the mail file, `info`, `access`, two `run` instances of one account
connecting over WebRTC through the server's relay and staying connected
through a kill -9 of the server and its restart, an aiortc device signed in
through /auth fetching previews from a running program, and the relay rule
between accounts as a running program meets it.

Needs the server built beside the program under test (build/quorvel-server
for build/e2e), ffmpeg for the library, and a network namespace with only
loopback up (the tests watch UDP on the loopback interface), as scripts/test
runs them.
"""

from __future__ import annotations

import dataclasses
import pathlib
import signal
import socket
import struct
import subprocess
import threading
import time

import pytest

from realserver import Link, RealServer, sign_in
from standin import wire
from standin.webrtc_peer import WebrtcPeer
from support.library import ARTWORK, CLIP_POSTER, EXPECTED_PREVIEWS, Session, make_library
from support.program import (CODE_PROMPT, EMAIL_OK, EMAIL_PROMPT, SUCCESS, built, data_folder, environment,
                             wait_until_catching_sigint)
from support.terminal import ask

ME, FRIEND, STRANGER = "me@example.org", "friend@example.net", "stranger@example.com"
HEADER = "Granted External Accounts with Access to this server:\n"


def device_ids(server: RealServer, address: str) -> set[int]:
    account = server.accounts().get(address)
    return {d.device_id for d in account.devices} if account else set()


def login(server: RealServer, home: pathlib.Path, address: str) -> int:
    """`quorvel login` as a person types it, the code taken from the mail;
    the id of the device it made."""
    before = device_ids(server, address)
    mails = len(server.mails_to(address))
    process = subprocess.Popen([str(built("quorvel")), "login"], env={**environment(home), **server.environment()},
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        process.stdin.write(address + "\n")
        process.stdin.flush()
        code = server.wait_for_code(address, mails + 1, timeout=30)
        stdout, stderr = process.communicate(f"{code}\n", timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert (process.returncode, stdout, stderr) == (0, EMAIL_PROMPT + EMAIL_OK + CODE_PROMPT + SUCCESS, "")
    made = device_ids(server, address) - before
    assert len(made) == 1, made
    return made.pop()


def quorvel(server: RealServer, home: pathlib.Path, *args: str) -> subprocess.CompletedProcess:
    return subprocess.run([str(built("quorvel")), *args], env={**environment(home), **server.environment()},
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)


def granting(server: RealServer, address: str):
    """What `programs` does before `run`: grant `address` with the access command."""
    def grant_with_access(home: pathlib.Path) -> None:
        result = quorvel(server, home, "access", "--add-email", address)
        assert (result.returncode, result.stderr) == (0, "")
    return grant_with_access


@dataclasses.dataclass
class Program:
    name: str
    home: pathlib.Path
    device_id: int
    process: subprocess.Popen

    def stop(self) -> tuple[int, str, str]:
        self.process.send_signal(signal.SIGINT)
        stdout, stderr = self.process.communicate(timeout=30)
        return self.process.returncode, stdout, stderr


@pytest.fixture
def programs(real_server, tmp_path):
    """Signs a data folder in with `login`, then starts `run` on it; each run
    must end on Ctrl+C with status 0 and nothing on its outputs."""
    running: list[Program] = []

    def start(name: str, *args: str, address: str = ME, before_run=None, env: dict | None = None) -> Program:
        home = tmp_path / name
        home.mkdir()
        device_id = login(real_server, home, address)
        if before_run:
            before_run(home)
        process = subprocess.Popen([str(built("quorvel")), "run", *args],
                                   env={**environment(home), **real_server.environment(), **(env or {})},
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        program = Program(name, home, device_id, process)
        running.append(program)
        wait_until_catching_sigint(process, limit=60)
        real_server.wait_for_status(device_id, "available", 20)
        return program

    yield start
    failures = []
    for program in running:
        if program.process.poll() is None:
            try:
                outcome = program.stop()
            except subprocess.TimeoutExpired:
                program.process.kill()
                program.process.communicate()
                outcome = "did not end on Ctrl+C"
            if outcome != (0, "", ""):
                failures.append(f"{program.name}: {outcome!r}")
    assert failures == []


@pytest.fixture
def peers(real_server):
    """aiortc devices signed in through /auth; they must see no frame that
    the independent codec cannot decode."""
    started: list[WebrtcPeer] = []

    def start(name: str, address: str, **options) -> tuple[WebrtcPeer, int]:
        token = sign_in(real_server, address, name)
        peer = WebrtcPeer(real_server.certs, real_server.port, token, **options).start()
        started.append(peer)
        return peer, real_server.device_id(address, name)

    yield start
    for peer in started:
        peer.stop()
    for peer in started:
        assert peer.errors == []


# ---- the commands ---------------------------------------------------------------------------

def test_login_info_and_access_against_the_real_server(real_server, tmp_path):
    home = tmp_path / "data"
    home.mkdir()
    device_id = login(real_server, home, ME)
    code = real_server.mails_to(ME)[-1].code

    result = quorvel(real_server, home, "info")
    assert (result.returncode, result.stdout, result.stderr) == (0, f"Account: '{ME}'\n" + HEADER, "")

    result = quorvel(real_server, home, "access", "--add-email", f" {FRIEND} ")
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == (f"Successfully added external account with email: '{FRIEND}' to access this server. "
                             "Exiting successfully.\n")
    result = quorvel(real_server, home, "info")
    assert result.stdout == f"Account: '{ME}'\n" + HEADER + f"* Email: {FRIEND}\n"
    account = real_server.accounts()[ME]
    assert [grant[1] for grant in account.grants] == [FRIEND]
    assert [d.device_id for d in account.devices] == [device_id]

    result = quorvel(real_server, home, "access", "--remove-email", FRIEND)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == (f"Successfully removed external account with email: '{FRIEND}' from access to this "
                             "server. Exiting successfully.\n")
    assert quorvel(real_server, home, "info").stdout == f"Account: '{ME}'\n" + HEADER
    assert real_server.accounts()[ME].grants == []
    # Each command ended its connection: the device is offline again.
    real_server.wait_for_status(device_id, "offline")
    assert all(f"{code:06d}" not in line for line in real_server.log)


def disconnections(server: RealServer, device_id: int) -> list[str]:
    return [line for line in server.log if f"device {device_id} " in line and ": disconnected" in line]


def test_every_command_closes_its_connection_and_a_silent_server_holds_no_exit(real_server, tmp_path):
    home = tmp_path / "data"
    home.mkdir()
    device_id = login(real_server, home, ME)
    for args in (["info"], ["access", "--add-email", FRIEND], ["access", "--remove-email", FRIEND]):
        result = quorvel(real_server, home, *args)
        assert (result.returncode, result.stderr) == (0, ""), args
    # One goodbye per command, login's too, and no connection cut off.
    deadline = time.monotonic() + 10
    while len(disconnections(real_server, device_id)) < 4 and time.monotonic() < deadline:
        time.sleep(0.05)
    lines = disconnections(real_server, device_id)
    assert len(lines) == 4 and all(line.endswith(": disconnected: closed by the device") for line in lines), lines

    # A server that has stopped answering gets the Close frame but never
    # answers it: the exit waits for it a couple of seconds at most.
    process = subprocess.Popen([str(built("quorvel")), "run"], env={**environment(home), **real_server.environment()},
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_until_catching_sigint(process)
        real_server.wait_for_status(device_id, "available", 20)
        real_server.process.send_signal(signal.SIGSTOP)
        try:
            asked = time.monotonic()
            process.send_signal(signal.SIGINT)
            outcome = process.communicate(timeout=30)
            took = time.monotonic() - asked
        finally:
            real_server.process.send_signal(signal.SIGCONT)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    assert (process.returncode, *outcome) == (0, "", "")
    assert took < 8, f"the exit took {took:.1f} s"


# ---- two instances over WebRTC, through a crash of the server ----------------------------------------

class LoopbackUdp:
    """Watches UDP datagrams on the loopback interface (the tests' own
    network namespace, where only the programs use UDP): (source port,
    destination port, first payload byte, when)."""

    def __init__(self):
        self.seen: list[tuple[int, int, int, float]] = []
        self._sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.ntohs(0x0800))
        self._sock.bind(("lo", 0))
        self._sock.settimeout(0.2)
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._watch, daemon=True)
        self._thread.start()

    def _watch(self) -> None:
        while not self._stop.is_set():
            try:
                frame, address = self._sock.recvfrom(65535)
            except TimeoutError:
                continue
            if address[2] == socket.PACKET_OUTGOING or len(frame) < 14 + 20 + 8:
                continue
            ip = frame[14:]
            header = (ip[0] & 0x0F) * 4
            if ip[9] != 17:
                continue
            source, target = struct.unpack("!HH", ip[header:header + 4])
            payload = ip[header + 8:]
            with self._lock:
                self.seen.append((source, target, payload[0] if payload else -1, time.monotonic()))

    def datagrams(self, from_ports: set[int], to_ports: set[int], kinds: set[int], since: float = 0) -> int:
        """Datagrams between the two sets of ports whose first byte is one of
        `kinds`: 23 for DTLS application data (SCTP, so an open data
        channel), 22 for a DTLS handshake, 0 and 1 for STUN binding requests
        and answers (the ICE checks that keep a connection alive)."""
        with self._lock:
            return sum(1 for s, t, first, at in self.seen
                       if s in from_ports and t in to_ports and first in kinds and at >= since)

    def summary(self, since: float) -> str:
        """The datagrams since then, by port pair, for a failure's message."""
        pairs: dict = {}
        with self._lock:
            for source, target, first, at in self.seen:
                if at >= since:
                    pairs.setdefault((source, target), []).append(first)
        return ", ".join(f"{s}->{t}: {len(firsts)} ({sorted(set(firsts))})" for (s, t), firsts in pairs.items()) \
            or "no datagrams"

    def close(self) -> None:
        self._stop.set()
        self._thread.join(5)
        self._sock.close()


def udp_ports(pid: int) -> set[int]:
    """The ports of the UDP sockets on 127.0.0.1 that the process holds."""
    inodes = set()
    for fd in pathlib.Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = fd.readlink().name
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    for line in pathlib.Path("/proc/net/udp").read_text().splitlines()[1:]:
        fields = line.split()
        address, port = fields[1].split(":")
        if fields[9] in inodes and address == "0100007F":
            ports.add(int(port, 16))
    return ports


APPLICATION_DATA, HANDSHAKE, STUN = {23}, {22}, {0, 1}


def wait_for_traffic(udp: LoopbackUdp, first: Program, second: Program, since: float, timeout: float, stage: str,
                     kinds: set[int] = APPLICATION_DATA) -> tuple[set[int], set[int]]:
    """Waits for datagrams of `kinds` both ways between the two programs'
    UDP ports; the ports."""
    deadline = time.monotonic() + timeout
    while True:
        a, b = udp_ports(first.process.pid), udp_ports(second.process.pid)
        if a and b and udp.datagrams(a, b, kinds, since) and udp.datagrams(b, a, kinds, since):
            return a, b
        if time.monotonic() > deadline:
            pytest.fail(f"{stage}: no datagrams of {kinds} both ways between {first.name} ({a}) and {second.name} "
                        f"({b}) within {timeout} s; {udp.summary(since)}")
        time.sleep(0.2)


def block_back(server: RealServer, link_token: bytes, device_id: int, block_id: int, timeout: float = 15) -> dict:
    """The stored block pushed back to a bare device of the account."""
    import asyncio

    async def fetch() -> dict:
        link = await Link.open(server, link_token)
        deadline = time.monotonic() + timeout
        while True:
            result = await asyncio.to_thread(server.admin, "push-block", str(device_id), str(block_id))
            if result.returncode == 0:
                try:
                    found = await link.wait_for(lambda: link.responses("BlockData"), 3)
                    break
                except asyncio.TimeoutError:
                    pass
            assert time.monotonic() < deadline, f"block {block_id} never came back: {result.stdout}{result.stderr}"
            await asyncio.sleep(0.2)
        assert link.errors == []
        await link.close()
        return found[0]
    return asyncio.run(fetch())


# A block every data folder has from its first start, kept as a file of its own.
FILE_BLOCK = 11


def test_two_instances_connect_over_webrtc_and_come_back_after_a_kill_9_of_the_server(real_server, programs):
    udp = LoopbackUdp()
    try:
        start = time.monotonic()
        first = programs("first", before_run=granting(real_server, FRIEND))
        second = programs("second")
        # The second one's arrival is told to the first: the offer, the
        # answer and the candidates cross the relay, then the channel is up.
        wait_for_traffic(udp, first, second, start, 30, "connecting")

        # A block the server asks the first one for, kept per account.
        helper = sign_in(real_server, ME, "helper")
        helper_id = real_server.device_id(ME, "helper")
        assert real_server.admin("request-block", str(first.device_id), str(FILE_BLOCK)).returncode == 0
        stored = (data_folder(first.home) / str(FILE_BLOCK)).read_bytes()
        block = block_back(real_server, helper, helper_id, FILE_BLOCK)
        assert block["content"] == stored
        listed = real_server.accounts()
        connected = time.monotonic()

        real_server.kill()
        killed = time.monotonic()
        # The connection lives on without the server: its ICE checks go on
        # between the same ports.
        ports = wait_for_traffic(udp, first, second, killed, 10, "while the server is down", STUN)
        real_server.restart()

        # Both come back on their own; nothing of the account is lost.
        for program in (first, second):
            real_server.wait_for_status(program.device_id, "available", 30)
        again = real_server.accounts()
        assert again.keys() == listed.keys()
        for address, account in listed.items():
            assert [(d.device_id, d.name) for d in again[address].devices] == \
                   [(d.device_id, d.name) for d in account.devices]
            assert again[address].grants == account.grants
        assert [g[1] for g in again[ME].grants] == [FRIEND]
        assert block_back(real_server, helper, helper_id, FILE_BLOCK)["content"] == stored
        # The device lists that the server hands the two on their return name
        # each other as available, and they keep the connection they have:
        # the same ports, no new DTLS handshake.
        restarted = time.monotonic()
        assert wait_for_traffic(udp, first, second, restarted, 10, "after the restart", STUN) == ports
        time.sleep(1)
        assert udp.datagrams(*ports, HANDSHAKE, connected) == udp.datagrams(*ports[::-1], HANDSHAKE, connected) == 0
    finally:
        udp.close()


# ---- an aiortc device and a serving program --------------------------------------------------------

def test_an_aiortc_device_signed_in_through_auth_fetches_previews(real_server, programs, peers, tmp_path):
    media = tmp_path / "media"
    make_library(media)
    program = programs("program", "-d", str(media))
    peer, _ = peers("peer", ME)
    assert peer.offer(program.device_id)["kind"] == "WrtcHandshake"
    peer.wait_for_channel_open()
    session = Session(peer, program)
    listed = session.ask("ListPreviewsAvailable").message["response"]
    assert sorted(listed["previews"], key=lambda p: p["content_id"]) == EXPECTED_PREVIEWS
    poster = session.ask("ReadPreviewContent", content_id=CLIP_POSTER).message["response"]
    assert poster["bytes"][:3] == b"\xff\xd8\xff"
    artwork = session.ask("ReadPreviewContent", content_id=ARTWORK).message["response"]
    assert artwork["bytes"][:4] == b"\x89PNG"
    # The account's own list, asked by the device itself, names the program.
    peer.send_server_request("ListDevices")
    devices = peer.wait_for(lambda: peer.server_responses("Devices"))[0]["devices"]
    assert program.device_id in {d["device_id"] for d in devices}


# ---- the relay rule as a running program meets it ---------------------------------------------------

def grant(peer: WebrtcPeer, address: str) -> None:
    seen = len(peer.server_responses("FlagStatus"))
    peer.send_server_request("GrantAccess", extra_number=None, extra_ids=[], grant_kind=1, email=wire.email(address))
    peer.wait_for(lambda: peer.server_responses("FlagStatus")[seen:])


def test_a_stranger_is_never_heard_and_a_granted_friend_gets_no_terminal(real_server, programs, peers):
    program = programs("program", before_run=granting(real_server, FRIEND),
                       env={"SHELL": "/bin/sh"})

    # A stranger's account grants mine, so an answer could come back to it,
    # but mine has not granted the stranger: its offer never reaches the program.
    stranger, stranger_id = peers("stranger", STRANGER)
    grant(stranger, ME)
    with pytest.raises(TimeoutError):
        stranger.offer(program.device_id, timeout=5)
    assert stranger.messages() == []

    # The friend is granted (and grants me back): the offer arrives and is
    # answered, the channel opens, but the friend is not in my device list.
    friend, friend_id = peers("friend", FRIEND)
    grant(friend, ME)
    assert friend.offer(program.device_id)["kind"] == "WrtcHandshake"
    friend.wait_for_channel_open()
    answer = ask(friend, program, 1, "TerminalConnect", cols=80, rows=24)
    assert answer["kind"] == "TerminalConnectionFailed"
    answer = ask(friend, program, 2, "TerminalInput", session_id=0, bytes="echo hello\n")
    assert answer["error"] == "No existing ShellSession with the id provided found"
    assert all(r.message["kind"] != "Notification" or r.message["notification"]["kind"] != "TerminalOutput"
               for r in friend.messages())
    assert all(r.device_id == program.device_id for r in friend.messages("Request") + friend.messages("Response"))

    # A device of my own account that comes later is listed to the running
    # program, which offers to it; it gets a terminal.
    own, own_id = peers("own", ME)
    own.send_server_request("SetDeviceStatus", status=wire.AVAILABLE)
    own.wait_for_channel_open(20)
    own.wait_for_message("Ping", path="channel", timeout=10)
    assert ask(own, program, 1, "TerminalConnect", cols=80, rows=24) == {"kind": "TerminalConnected",
                                                                          "session_id": 0}
    own.send_server_request("ListDevices")
    listed = {d["device_id"] for d in own.wait_for(lambda: own.server_responses("Devices"))[0]["devices"]}
    assert program.device_id in listed and friend_id not in listed and stranger_id not in listed


# ---- restarts of either side ------------------------------------------------------------------------

def offers_from(peer: WebrtcPeer, device_id: int, since: int = 0) -> list:
    return [r for r in peer.received[since:] if r.device_id == device_id and r.message["kind"] == "Request"
            and r.message["request"]["kind"] == "WrtcHandshake"]


def listed_available(peer: WebrtcPeer, device_id: int, since: int = 0) -> bool:
    return any(record["device_id"] == device_id and record["status"] == wire.AVAILABLE
               for response in peer.server_responses("Devices")[since:] for record in response["devices"])


def wait_for_new_channel(peer: WebrtcPeer, opened_before: int, timeout: float = 20) -> None:
    """A channel opened after `opened_before` others, and the program's
    keepalive over it: its side is Connected too."""
    peer.wait_for(lambda: peer.events.count("channel-open") > opened_before, timeout)
    pings = len(peer.messages("Ping", "channel"))
    peer.wait_for_message("Ping", path="channel", count=pings + 1, timeout=10)


def restart(server: RealServer, program: Program) -> None:
    """Ctrl+C and a new `run` on the same data folder, as a service restart does."""
    assert program.stop() == (0, "", "")
    server.wait_for_status(program.device_id, "offline", 20)
    program.process = subprocess.Popen([str(built("quorvel")), "run"],
                                       env={**environment(program.home), **server.environment(), "SHELL": "/bin/sh"},
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       text=True)
    wait_until_catching_sigint(program.process)
    server.wait_for_status(program.device_id, "available", 20)


def shell_works(peer: WebrtcPeer, program: Program, first_id: int) -> None:
    assert ask(peer, program, first_id, "TerminalConnect", cols=80, rows=24) == {"kind": "TerminalConnected",
                                                                                  "session_id": 0}
    assert ask(peer, program, first_id + 1, "TerminalInput", session_id=0, bytes="exit 0\n")["error"] is None


def test_the_own_device_keeps_its_terminal_through_a_restart_of_either_side(real_server, programs, peers):
    program = programs("program", before_run=granting(real_server, FRIEND), env={"SHELL": "/bin/sh"})
    own, _ = peers("own", ME)
    # A second device of the account, which is slow to offer after the restart.
    slow, _ = peers("slow", ME)
    for device in (own, slow):
        device.send_server_request("SetDeviceStatus", status=wire.AVAILABLE)
        wait_for_new_channel(device, 0)
    shell_works(own, program, 1)

    # The program comes back while the devices stay: they are told and offer,
    # the program waits for their offers and offers nothing itself, not even
    # once it has asked for the list that lets the device have its shell.
    lists, opened = len(own.server_responses("Devices")), own.events.count("channel-open")
    received = {device: len(device.received) for device in (own, slow)}
    restart(real_server, program)
    own.wait_for(lambda: listed_available(own, program.device_id, lists), 20)
    assert own.offer(program.device_id)["kind"] == "WrtcHandshake"
    wait_for_new_channel(own, opened)
    shell_works(own, program, 10)
    time.sleep(1)
    assert [offers_from(device, program.device_id, since) for device, since in received.items()] == [[], []]

    # A granted friend is still no device of the account.
    friend, _ = peers("friend", FRIEND)
    grant(friend, ME)
    assert friend.offer(program.device_id)["kind"] == "WrtcHandshake"
    friend.wait_for_channel_open()
    answer = ask(friend, program, 1, "TerminalConnect", cols=80, rows=24)
    assert answer == {"kind": "TerminalConnectionFailed",
                      "error": "Failed to connect to terminal: the device is not one of this account's devices"}
    friend.stop()

    # The device comes back while the program stays: the program is told and offers.
    own.stop()
    again = WebrtcPeer(real_server.certs, real_server.port, own.token).start()
    try:
        again.send_server_request("SetDeviceStatus", status=wire.AVAILABLE)
        wait_for_new_channel(again, 0, 30)
        shell_works(again, program, 20)
    finally:
        again.stop()
    assert again.errors == []
