"""The real quorvel-server against bare clients: sign-in over /auth with the
code read from the mail file, the upgrade and its subprotocol, account
information, grants, the device list, the relay rule between accounts, the
admin subcommands, junk and oversized frames, a thousand idle connections,
and a kill -9 with a restart on the same state folder.

Every server frame is decoded by the independent codec `standin.wire`
(`realserver.Link`). Needs the server built beside the program under test and
a network namespace with only loopback up, as scripts/test runs these tests.
"""

from __future__ import annotations

import asyncio
import base64
import resource
import shutil
import signal
import socket
import ssl
import subprocess
import time
import urllib.parse

import pytest
import websockets

import realserver
from realserver import (Link, RealServer, Refused, authenticate, open_socket, open_sockets, post, request_code,
                        sign_in, submit_code, token_of)
from standin import wire
from standin.certs import make_certs
from standin.server import SUBPROTOCOL_PREFIX, subprotocol_for


def run(coroutine):
    return asyncio.run(coroutine)


def no_secret_in(log: list[str], *secrets: bytes | int) -> None:
    """Neither a token (raw, hex, base64 or as its subprotocol value) nor a
    code appears in any line of the log."""
    forms = []
    for secret in secrets:
        if isinstance(secret, int):
            forms.append(f"{secret:06d}")
        else:
            forms += [secret.hex(), base64.b64encode(secret).decode(), subprotocol_for(secret)]
    for line in log:
        for form in forms:
            assert form not in line, f"a secret in the log: {line!r}"


async def in_thread(function, *args, **kwargs):
    """A blocking call (an admin subcommand, a sign-in) while the links keep answering pings."""
    return await asyncio.to_thread(function, *args, **kwargs)


# ---- sign-in ------------------------------------------------------------------------------

def test_sign_in_mails_a_code_that_gives_one_device_a_fresh_token_once(real_server):
    address = "someone@example.org"
    status, body = post(real_server, authenticate(address, request_code(address), "Tablet"))
    assert status == 200
    if body:
        assert wire.decode_response_envelope(body)["response"]["kind"] == "FlagStatus"
    mail, = real_server.mails()
    assert mail.to == address and mail.subject
    code = mail.code

    # A second request within the minute sends no second mail; the first code stays good.
    assert post(real_server, authenticate(address, request_code(address), "Tablet"))[0] == 200
    assert len(real_server.mails()) == 1

    status, body = post(real_server, authenticate(address, submit_code(address, code), "Tablet"))
    assert status == 200
    token = token_of(body)
    assert len(token) >= 32
    # The code is spent.
    status, body = post(real_server, authenticate(address, submit_code(address, code), "Tablet"))
    assert status != 200
    with pytest.raises((wire.DecodeError, AssertionError)):
        token_of(body)

    listed = real_server.accounts()
    assert list(listed) == [address]
    device, = listed[address].devices
    assert (device.name, device.status, device.signed_out) == ("Tablet", "offline", False)
    assert listed[address].grants == []

    async def connect() -> None:
        link = await Link.open(real_server, token)
        info = await link.ask("GetAccountInfo", "AccountInfo")
        assert info["email"] == wire.email(address) and info["access_grants"] == []
        await link.close()
        assert link.errors == []
    run(connect())
    no_secret_in(real_server.log, token, code)
    # Kept for the server's user alone, and the token only as a digest.
    assert real_server.state.stat().st_mode & 0o777 == 0o700
    for path in real_server.state.rglob("*"):
        if path.is_file():
            if "key" in path.name or path.name.startswith("server.db"):
                assert path.stat().st_mode & 0o077 == 0, path
            if not path.name.endswith(".sock"):
                content = path.read_bytes()
                assert token not in content and token.hex().encode() not in content, path


def test_five_wrong_codes_spend_the_code_so_the_sixth_and_then_the_right_one_are_refused(real_server):
    address = "guesser@example.org"
    assert post(real_server, authenticate(address, request_code(address)))[0] == 200
    code = real_server.wait_for_code(address)
    wrong = [(code + step) % 1_000_000 for step in range(1, 7)]
    statuses = [post(real_server, authenticate(address, submit_code(address, guess)))[0] for guess in wrong]
    assert all(status != 200 for status in statuses), statuses
    assert post(real_server, authenticate(address, submit_code(address, code)))[0] != 200
    assert real_server.accounts().get(address) is None or real_server.accounts()[address].devices == []


@pytest.mark.server_options(allow=("@example.org", "boss@other.net"))
@pytest.mark.parametrize("address, allowed", [
    ("anyone@example.org", True), ("boss@other.net", True), ("clerk@other.net", False),
    ("someone@example.org.evil", False), ("x@sub.example.org", False),
])
def test_only_allowed_addresses_get_a_code(real_server, address, allowed):
    status, _ = post(real_server, authenticate(address, request_code(address)))
    time.sleep(0.2)
    assert (status == 200, len(real_server.mails_to(address))) == ((True, 1) if allowed else (False, 0))
    if not allowed:
        # Nor does a guessed code sign it in.
        assert post(real_server, authenticate(address, submit_code(address, 123456)))[0] != 200
        assert address not in real_server.accounts()


@pytest.mark.parametrize("body", [
    b"", b"\xff" * 40, wire.encode_request_envelope({"request_id": 0, "extra_ids": [], "request": {"kind": "ListDevices"}}),
    authenticate("a@example.org", request_code("a@example.org"))[:-3], b"\x00" * (64 * 1024),
], ids=["empty", "junk", "not-authenticate", "truncated", "oversized"])
def test_a_bad_sign_in_body_is_refused_and_the_server_goes_on(real_server, body):
    status, _ = post(real_server, body)
    assert status in (400, 413)
    assert real_server.running()
    token = sign_in(real_server, "after@example.org")
    assert len(token) >= 32


def test_sign_in_requests_from_one_remote_address_are_bounded_and_others_go_on(real_server):
    address = "busy@example.org"
    statuses = [post(real_server, authenticate(address, request_code(address)), source="127.0.0.2")[0]
                for _ in range(70)]
    assert statuses[0] == 200 and 429 in statuses, statuses
    assert statuses.index(429) >= 20, statuses
    # Another remote address is not held up, and one mail went out in all.
    assert len(sign_in(real_server, "other@example.org", source="127.0.0.3")) >= 32
    assert len(real_server.mails_to(address)) == 1


def test_without_a_mail_command_the_code_goes_to_standard_error_and_a_failing_one_keeps_no_code(real_server, tmp_path):
    address = "console@example.org"
    server = RealServer(real_server.binary, tmp_path / "printing", real_server.port + 1, mail_command=None).start()
    try:
        assert post(server, authenticate(address, request_code(address)))[0] == 200
        line = server.wait_for_log(lambda text: address in text and realserver.CODE.search(text))
        code, = realserver.CODE.findall(line)
        status, body = post(server, authenticate(address, submit_code(address, int(code))))
        assert status == 200 and len(token_of(body)) >= 32
    finally:
        assert server.stop() == 0

    server = RealServer(real_server.binary, tmp_path / "failing", real_server.port + 1,
                        mail_command="/bin/false").start()
    try:
        assert post(server, authenticate(address, request_code(address)))[0] == 500
        # No code was kept: a second request within the minute tries to mail
        # a new one (a kept code would give 200 and no mail).
        assert post(server, authenticate(address, request_code(address)))[0] == 500
        assert address not in server.accounts()
    finally:
        assert server.stop() == 0


def test_other_paths_and_methods_give_no_token(real_server):
    body = authenticate("a@example.org", request_code("a@example.org"))
    assert post(real_server, body, "/websocket")[0] != 200
    assert post(real_server, body, "/auth/../auth2")[0] != 200
    assert real_server.mails() == []


# ---- the upgrade ----------------------------------------------------------------------------

def refused_upgrade(real_server, offered: list[str]) -> int:
    async def attempt() -> int:
        with pytest.raises(Refused) as refused:
            ws = await open_socket(real_server, offered)
            await ws.close()
        return refused.value.status
    return run(attempt())


def test_the_upgrade_needs_the_subprotocol_of_a_valid_token_and_echoes_it(real_server):
    token = sign_in(real_server, "me@example.org")
    b64 = base64.b64encode(token).decode()
    bad = [
        [], ["chat"], [urllib.parse.quote(SUBPROTOCOL_PREFIX, safe="")],
        [subprotocol_for(b"\x00" * 32)], [subprotocol_for(token[:-1])], [subprotocol_for(token + b"\x00")],
        [urllib.parse.quote("base64.bearer.authorisation." + b64, safe="")],
        [SUBPROTOCOL_PREFIX + base64.urlsafe_b64encode(token).decode().rstrip("=") + "x"],
    ]
    for offered in bad:
        assert refused_upgrade(real_server, offered) == 401, offered

    async def accepted() -> None:
        for offered in ([subprotocol_for(token)], ["chat", subprotocol_for(token)]):
            ws = await open_socket(real_server, offered)
            assert ws.subprotocol == subprotocol_for(token)
            await ws.close()
    run(accepted())
    assert real_server.running()


# ---- accounts, grants, the device list, the relay rule -------------------------------------------

class Devices:
    """Devices signed in through /auth, with their ids from the admin listing."""

    def __init__(self, server):
        self.server = server
        self.tokens: dict[str, bytes] = {}
        self.ids: dict[str, int] = {}
        self.addresses: dict[str, str] = {}

    def add(self, name: str, address: str) -> None:
        self.tokens[name] = sign_in(self.server, address, name)
        self.addresses[name] = address
        self.ids[name] = self.server.device_id(address, name)


ME, FRIEND, STRANGER = "me@example.org", "friend@example.net", "stranger@example.com"


@pytest.fixture
def population(real_server):
    """Two devices of me, one of a friend and two of a stranger. The code
    interval allows one sign-in per address a minute, so the second device
    of an address waits for it; this fixture is shared by the tests that
    need several devices of one account."""
    devices = Devices(real_server)
    for name, address in [("a1", ME), ("f1", FRIEND), ("s1", STRANGER)]:
        devices.add(name, address)
    return devices


async def open_links(server, devices: Devices, *names: str) -> dict[str, Link]:
    links = {}
    for name in names:
        links[name] = await Link.open(server, devices.tokens[name])
    return links


async def delivered(sender: Link, target: Link, target_id: int, payload: bytes, *, wait: float = 0.5) -> list:
    """Sends `payload` from `sender` to `target_id`; the Relays that reached `target` with it."""
    await sender.request("RelayToDevice", device_id=target_id, payload=payload)
    try:
        return await target.wait_for(lambda: [m for m in target.relays() if m["payload"] == payload], wait)
    except asyncio.TimeoutError:
        return []


def test_relays_reach_only_the_own_account_and_granting_accounts_with_the_sender_id(real_server, population):
    ids = population.ids

    async def scenario() -> None:
        links = await open_links(real_server, population, "a1", "f1", "s1")
        a1, f1, s1 = links["a1"], links["f1"], links["s1"]
        # Nothing granted: no account reaches another.
        assert await delivered(f1, a1, ids["a1"], b"f1 before any grant") == []
        assert await delivered(s1, a1, ids["a1"], b"s1 to a1") == []
        assert await delivered(a1, f1, ids["f1"], b"a1 to f1") == []
        # A device reaches itself: the same account.
        got = await delivered(a1, a1, ids["a1"], b"a1 to itself")
        assert got == [wire.relay(ids["a1"], b"a1 to itself")]

        # me grants friend: friend's devices reach mine, not the other way round.
        await a1.ask("GrantAccess", "FlagStatus", extra_number=None, extra_ids=[], grant_kind=1,
                     email=wire.email(FRIEND))
        info = await a1.ask("GetAccountInfo", "AccountInfo")
        (grant,) = info["access_grants"]
        assert grant["email"] == wire.email(FRIEND)
        got = await delivered(f1, a1, ids["a1"], b"f1 after the grant", wait=5)
        assert got == [wire.relay(ids["f1"], b"f1 after the grant")]
        assert await delivered(a1, f1, ids["f1"], b"a1 to f1 again") == []
        assert await delivered(s1, a1, ids["a1"], b"s1 to a1 again") == []
        # An unknown target, and a payload to a device of no connection: dropped, no reply.
        await a1.request("RelayToDevice", device_id=987654321, payload=b"nobody")

        # The device list is the own account's: nobody of friend or stranger.
        listed = await a1.ask("ListDevices", "Devices")
        assert {d["device_id"] for d in listed["devices"]} <= {ids["a1"]}
        for link in (f1, s1):
            others = await link.ask("ListDevices", "Devices")
            assert ids["a1"] not in {d["device_id"] for d in others["devices"]}

        # Revoked: friend's relays stop again.
        assert (await a1.ask("RevokeAccess", "FlagStatus", grant_id=grant["grant_id"]))["flag"] is True
        assert (await a1.ask("RevokeAccess", "FlagStatus", grant_id=grant["grant_id"]))["flag"] is False
        assert (await a1.ask("GetAccountInfo", "AccountInfo"))["access_grants"] == []
        assert await delivered(f1, a1, ids["a1"], b"f1 after the revoke") == []

        for link in links.values():
            assert link.errors == []
            await link.close()
    run(scenario())
    assert real_server.accounts()[ME].grants == []


def test_available_devices_are_listed_with_status_2_and_a_newer_connection_replaces_the_older(
        real_server, population):
    async def scenario() -> None:
        first = await Link.open(real_server, population.tokens["a1"])
        await first.request("SetDeviceStatus", status=wire.AVAILABLE)
        await asyncio.to_thread(real_server.wait_for_status, population.ids["a1"], "available")
        second = await Link.open(real_server, population.tokens["a1"])
        await asyncio.wait_for(first.closed.wait(), 10)
        # The new connection has not said Available yet.
        await asyncio.to_thread(real_server.wait_for_status, population.ids["a1"], "connected")
        info = await second.ask("GetAccountInfo", "AccountInfo")
        assert info["email"] == wire.email(ME)
        await second.send(wire.PING)
        await second.wait_for(lambda: [m for m in second.messages if m["kind"] == "Pong"])
        await second.close()
        await asyncio.to_thread(real_server.wait_for_status, population.ids["a1"], "offline")
        assert first.errors == [] and second.errors == []
    run(scenario())


# ---- admin subcommands ----------------------------------------------------------------------

def test_admin_block_orders_uploads_and_pushes_and_sign_out(real_server, population):
    ids = population.ids
    content = bytes(range(256)) * 40

    async def scenario() -> None:
        links = await open_links(real_server, population, "a1", "f1")
        a1, f1 = links["a1"], links["f1"]
        result = await in_thread(real_server.admin, "request-block", str(ids["a1"]), "7")
        assert (result.returncode, result.stderr) == (0, "")
        orders = await a1.wait_for(lambda: a1.responses("BlockRequests"))
        assert orders[0]["orders"] == [{"block_id": 7, "action": 0}]
        assert (await in_thread(real_server.admin, "request-block", str(ids["a1"]), "8", "--action", "4")).returncode == 0
        orders = await a1.wait_for(lambda: a1.responses("BlockRequests")[1:])
        assert orders[0]["orders"] == [{"block_id": 8, "action": 4}]

        # An old upload, then the latest: the latest is what is kept and pushed back.
        for body in (b"old", content):
            await a1.send(wire.request(0, "UploadBlock", block_id=7, content=body, reserved_model=3,
                                       upload_kind=1, last_modified_date="2025-06-07T08:09:10Z"),
                          wire.request(1, "BlockAck", ack_kind=0, block_id=7))

        async def pushed(link: Link, device_id: int) -> dict:
            seen = len(link.responses("BlockData"))
            while True:
                result = await in_thread(real_server.admin, "push-block", str(device_id), "7")
                if result.returncode == 0:
                    try:
                        return (await link.wait_for(lambda: link.responses("BlockData")[seen:], 2))[0]
                    except asyncio.TimeoutError:
                        pass
                await asyncio.sleep(0.1)
        block = await asyncio.wait_for(pushed(a1, ids["a1"]), 10)
        while block["content"] != content:
            block = await asyncio.wait_for(pushed(a1, ids["a1"]), 10)
        assert block == {"kind": "BlockData", "block_id": 7, "reserved_model": 3,
                         "last_modified_date": "2025-06-07T08:09:10Z", "content": content}

        # Another account's device does not get this account's block.
        result = await in_thread(real_server.admin, "push-block", str(ids["f1"]), "7")
        assert result.returncode == 1 and "error: " in result.stdout + result.stderr
        await asyncio.sleep(0.3)
        assert f1.responses("BlockData") == []

        # Unknown devices and blocks, and a device without a connection.
        for args in (["push-block", "999999", "7"], ["push-block", str(ids["a1"]), "4242"],
                     ["request-block", "999999", "1"], ["request-block", str(ids["s1"]), "1"],
                     ["sign-out", "999999"]):
            result = await in_thread(real_server.admin, *args)
            assert result.returncode == 1, args
            assert "error: " in result.stdout + result.stderr, args

        # Signed out: the connected device hears it, is closed, and its token is refused.
        result = await in_thread(real_server.admin, "sign-out", str(ids["a1"]))
        assert (result.returncode, result.stderr) == (0, "")
        update = (await a1.wait_for(lambda: a1.responses("AccountTokenUpdate"), 5))[0]
        assert update["token"] == {"kind": "SignOut"}
        await asyncio.wait_for(a1.closed.wait(), 5)
        with pytest.raises(Refused) as refused:
            await Link.open(real_server, population.tokens["a1"])
        assert refused.value.status == 401
        assert a1.errors == [] and f1.errors == []
        await f1.close()
    run(scenario())
    # Listed as signed out, or gone from the listing.
    assert all(device.signed_out for device in real_server.accounts()[ME].devices)


# ---- bad frames -----------------------------------------------------------------------------

def truncated_request() -> bytes:
    frame = wire.encode_client_frame([wire.request(5, "RelayToDevice", device_id=1, payload=b"x" * 50)])
    return frame[:-10]


BAD_FRAMES = {
    "text": "hello",
    "empty": b"",
    "bad-varint": b"\xff" * 11,
    "unknown-kind": b"\x01\x09",
    "unknown-request": b"\x01\x02\x01\x00\x63",
    "truncated": truncated_request(),
    "count-larger-than-frame": b"\xe8\x07" + wire.encode_client_frame([wire.PING])[1:],
    "oversized": b"\x01" + b"\x00" * (17 * 1024 * 1024),
}


@pytest.mark.parametrize("name", BAD_FRAMES)
def test_a_bad_frame_closes_only_its_connection_and_loses_nothing(real_server, population, name):
    before = real_server.accounts()
    logged = len(real_server.log)

    async def scenario() -> None:
        links = await open_links(real_server, population, "a1", "f1")
        bad, good = links["a1"], links["f1"]
        try:
            await bad.ws.send(BAD_FRAMES[name])
        except websockets.exceptions.ConnectionClosed:
            pass
        await asyncio.wait_for(bad.closed.wait(), 10)
        assert bad.errors == []
        # The other connection is served as before, and the device can come back.
        assert (await good.ask("GetAccountInfo", "AccountInfo"))["email"] == wire.email(FRIEND)
        again = await Link.open(real_server, population.tokens["a1"])
        assert (await again.ask("GetAccountInfo", "AccountInfo"))["email"] == wire.email(ME)
        for link in (good, again):
            assert link.errors == []
            await link.close()
    run(scenario())
    assert real_server.running()
    assert real_server.accounts().keys() == before.keys()
    # A line tells of it, naming the device.
    words = ("clos", "junk", "bad", "invalid", "decode", "too ", "large", "error", "drop", "refus")
    closing = [line for line in real_server.log[logged:]
               if str(population.ids["a1"]) in line and any(word in line.lower() for word in words)]
    assert closing, real_server.log[logged:]


def test_large_relays_to_a_reading_device_are_all_delivered(real_server, population):
    # Together more than the server keeps queued towards one reader: the
    # sender is slowed down, the reader that reads is never dropped.
    ids = population.ids
    payloads = [bytes([n]) * (15 * 1024 * 1024) for n in (1, 2, 3)]

    async def scenario() -> None:
        reader_token = await in_thread(sign_in, real_server, ME, "reader")
        reader_id = await in_thread(real_server.device_id, ME, "reader")
        a1 = await Link.open(real_server, population.tokens["a1"])
        a2 = await Link.open(real_server, reader_token)
        links = {"a1": a1, "a2": a2}
        for payload in payloads:
            await a1.request("RelayToDevice", device_id=reader_id, payload=payload)
        got = await a2.wait_for(lambda: a2.relays() if len(a2.relays()) == len(payloads) else None, 60)
        assert [relay["payload"] for relay in got] == payloads
        assert all(relay["device_id"] == ids["a1"] for relay in got)
        assert not a2.closed.is_set()
        for link in links.values():
            assert link.errors == []
            await link.close()
    run(scenario())
    assert not [line for line in real_server.log if "closing" in line]


def test_a_reader_that_does_not_read_is_closed_and_the_sender_goes_on(real_server, population):
    ids = population.ids
    payload = b"\x5a" * (15 * 1024 * 1024)

    async def scenario() -> None:
        # The second device of me never reads: its socket's buffers fill and
        # the server's queue towards it grows.
        slow_token = await in_thread(sign_in, real_server, ME, "slow")
        slow_id = await in_thread(real_server.device_id, ME, "slow")
        slow = await open_socket(real_server, [subprotocol_for(slow_token)], max_queue=1, read_limit=2 ** 16)
        sender = await Link.open(real_server, population.tokens["a1"])
        # Six of the largest messages: more than the reader's own buffers and
        # the server's queue towards it hold, so relays wait for it until the
        # server gives up on it.
        for _ in range(6):
            await sender.request("RelayToDevice", device_id=slow_id, payload=payload)
        await asyncio.to_thread(real_server.wait_for_log, lambda line: str(slow_id) in line and "closing" in line, 20)
        await asyncio.to_thread(real_server.wait_for_status, slow_id, "offline")
        assert (await sender.ask("GetAccountInfo", "AccountInfo"))["email"] == wire.email(ME)
        assert sender.errors == []
        await sender.close()
        slow.transport.abort()
    run(scenario())
    assert real_server.running()
    assert ids["a1"] in {d.device_id for d in real_server.accounts()[ME].devices}


# ---- many idle connections ---------------------------------------------------------------------

IDLE = 1000


# Started with the soft limit of open files that most systems hand a
# process, 1024: a thousand connections and the server's own files need more.
@pytest.mark.server_options(descriptors=1024)
def test_a_thousand_idle_connections_leave_a_real_device_served(real_server, population):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < IDLE + 200:
        pytest.skip(f"this process may open at most {hard} files")
    if soft < IDLE + 200:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, IDLE + 1000), hard))
    context = real_server.client_context()
    idle: list[socket.socket] = []
    try:
        # Most say nothing at all; some finish TLS and never ask for anything.
        # They come from ten addresses, each under the cap of one address.
        for index in range(IDLE):
            sock = socket.create_connection(("127.0.0.1", real_server.port), timeout=10,
                                            source_address=(f"127.0.1.{index % 10 + 1}", 0))
            if index % 10 == 0:
                sock = context.wrap_socket(sock, server_hostname="localhost")
            idle.append(sock)

        # Accepted, not left waiting in the listen queue: the server holds them.
        deadline = time.monotonic() + 10
        while open_sockets(real_server.process.pid) < IDLE:
            assert time.monotonic() < deadline, f"the server holds {open_sockets(real_server.process.pid)} sockets"
            time.sleep(0.1)

        async def served() -> None:
            links = await open_links(real_server, population, "a1", "f1")
            a1 = links["a1"]
            assert (await a1.ask("GetAccountInfo", "AccountInfo", timeout=5))["email"] == wire.email(ME)
            got = await delivered(a1, a1, population.ids["a1"], b"still served", wait=5)
            assert got == [wire.relay(population.ids["a1"], b"still served")]
            for link in links.values():
                await link.close()
        run(served())
        assert len(sign_in(real_server, "newcomer@example.org")) >= 32
        # The idle ones are still open: none was dropped to make room.
        assert real_server.running()
    finally:
        for sock in idle:
            sock.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


# ---- a crash ---------------------------------------------------------------------------------

def test_kill_9_and_a_restart_keep_accounts_devices_grants_blocks_and_tokens(real_server, population):
    ids = population.ids

    async def before_crash() -> None:
        a1 = await Link.open(real_server, population.tokens["a1"])
        await a1.ask("GrantAccess", "FlagStatus", extra_number=None, extra_ids=[], grant_kind=1,
                     email=wire.email(FRIEND))
        await a1.send(wire.request(0, "UploadBlock", block_id=11, content=b"kept across a crash", reserved_model=0,
                                   upload_kind=1, last_modified_date="2025-01-02T03:04:05Z"))
        # Pushed back once: it is stored; the crash comes right after.
        while (await in_thread(real_server.admin, "push-block", str(ids["a1"]), "11")).returncode != 0:
            await asyncio.sleep(0.05)
        await a1.wait_for(lambda: a1.responses("BlockData"))
        await a1.close()
    run(before_crash())
    listed = real_server.accounts()
    real_server.kill()
    # The admin listing reads the database with no server running.
    offline = real_server.accounts()
    assert {a: [(d.device_id, d.name) for d in v.devices] for a, v in offline.items()} == \
           {a: [(d.device_id, d.name) for d in v.devices] for a, v in listed.items()}
    assert offline[ME].grants == listed[ME].grants and len(offline[ME].grants) == 1
    real_server.restart()

    async def after_restart() -> None:
        links = await open_links(real_server, population, "a1", "f1", "s1")
        assert (await links["a1"].ask("GetAccountInfo", "AccountInfo"))["access_grants"][0]["email"] == \
            wire.email(FRIEND)
        assert (await in_thread(real_server.admin, "push-block", str(ids["a1"]), "11")).returncode == 0
        block = (await links["a1"].wait_for(lambda: links["a1"].responses("BlockData")))[0]
        assert block["content"] == b"kept across a crash"
        # The grant still decides the relay.
        got = await delivered(links["f1"], links["a1"], ids["a1"], b"after the crash", wait=5)
        assert got == [wire.relay(ids["f1"], b"after the crash")]
        for link in links.values():
            assert link.errors == []
            await link.close()
    run(after_restart())
    no_secret_in(real_server.log, *population.tokens.values())


# ---- the command line, its own certificate, signals -------------------------------------------------

def test_help_and_version_end_well_and_a_bad_option_does_not(real_server):
    for args in (["--help"], ["--version"], ["serve", "--help"]):
        result = subprocess.run([str(real_server.binary), *args], capture_output=True, text=True, timeout=30)
        assert (result.returncode, bool(result.stdout.strip())) == (0, True), args
    result = subprocess.run([str(real_server.binary), "serve", "--no-such-option"], capture_output=True, text=True,
                            timeout=30)
    assert result.returncode != 0
    # A second server on the same state folder refuses to start; the first goes on.
    second = subprocess.run(real_server.command()[:1] + ["serve", "--listen", "127.0.0.1:47445", "--state",
                                                         str(real_server.state)],
                            capture_output=True, text=True, timeout=30)
    assert second.returncode != 0 and second.stderr
    assert len(sign_in(real_server, "still@example.org")) >= 32


def served_certificate(port: int) -> bytes:
    """The certificate the server presents, unchecked."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        with context.wrap_socket(sock, server_hostname="localhost") as tls:
            return tls.getpeercert(binary_form=True)


def test_a_given_certificate_is_served_read_again_on_sighup_and_sigint_ends_well(real_server, tmp_path):
    first, renewed = make_certs(tmp_path / "first"), make_certs(tmp_path / "renewed")
    live = tmp_path / "live"
    live.mkdir()
    for name in ("server.pem", "server.key"):
        shutil.copy(first.directory / name, live / name)
    server = RealServer(real_server.binary, tmp_path / "state", real_server.port + 1,
                        extra=("--cert", str(live / "server.pem"), "--key", str(live / "server.key"))).start()
    try:
        assert served_certificate(server.port) == ssl.PEM_cert_to_DER_cert(first.cert_file.read_text())
        # Trusted through the given certificate's authority, not a local one of its own.
        server.trusted_ca = first.ca_file
        assert len(sign_in(server, "me@example.org")) >= 32

        # An ACME client renews the files in place; SIGHUP, and new connections get the new one.
        for name in ("server.pem", "server.key"):
            shutil.copy(renewed.directory / name, live / name)
        server.process.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + 10
        while served_certificate(server.port) != ssl.PEM_cert_to_DER_cert(renewed.cert_file.read_text()):
            assert time.monotonic() < deadline, "the renewed certificate was never served"
            time.sleep(0.1)
        server.trusted_ca = renewed.ca_file
        assert len(sign_in(server, "me@example.org")) >= 32

        server.process.send_signal(signal.SIGINT)
        assert server.process.wait(15) == 0
    finally:
        if server.running():
            server.process.kill()
            server.process.wait()

