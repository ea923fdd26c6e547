"""quorvel-server's sign-in as an attacker tries it, on loopback with many
source addresses in 127.0.0.0/8: guessing codes, odd addresses, a mail
command that would take its recipients from the mail, grants of huge
addresses, and a slow mail command under a flood of requests.

Each server here is started by the test with a mail command of its own (a
small script that records its arguments and its input) on a port beside the
one the program under test was built for. Needs a network namespace with only
loopback up, as scripts/test runs these tests.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import hashlib
import hmac
import json
import pathlib
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import threading
import time

import pytest

from conftest import build_dir, built_server_port
from realserver import Link, RealServer, post, server_binary, token_of
from standin import wire

SLOW_MAIL_SECONDS = 0.5


def body(user: str, domain: str, step: str, code: int = 0, *, outer_user: str | None = None,
         fingerprint: str = "f" * 64) -> bytes:
    """A sign-in body for any address, also one that `user@domain` text
    cannot carry (an @ or a newline in the local part)."""
    email = {"user": user, "domain": domain}
    if step == "RequestCode":
        step_record = {"kind": "RequestCode", "email": email}
    else:
        step_record = {"kind": "SubmitCode", "marker": 0, "email": email, "code": code}
    return wire.encode_request_envelope({"request_id": 0, "extra_ids": [], "request": {
        "kind": "Authenticate", "device": wire.descriptor("Phone", {"kind": 1}, 0), "fingerprint": fingerprint,
        "user": user if outer_user is None else outer_user, "domain": domain, "extra_record": None,
        "step": step_record}})


def recording_mailer(folder: pathlib.Path, delay: float = 0.0) -> pathlib.Path:
    """A mail command that writes its arguments and its input to a file of
    its own in `folder/calls`, after `delay` seconds."""
    calls = folder / "calls"
    calls.mkdir(parents=True, exist_ok=True)
    script = folder / "mailer.py"
    script.write_text(
        "import json, os, sys, time\n"
        f"time.sleep({delay})\n"
        "mail = sys.stdin.read()\n"
        f"path = os.path.join({str(calls)!r}, f'{{time.monotonic_ns()}}-{{os.getpid()}}.json')\n"
        "with open(path + '.tmp', 'w') as out:\n"
        "    json.dump({'argv': sys.argv, 'stdin': mail}, out)\n"
        "os.rename(path + '.tmp', path)\n")
    return script


def calls(folder: pathlib.Path) -> list[dict]:
    return [json.loads(path.read_text()) for path in sorted((folder / "calls").glob("*.json"))]


@pytest.fixture
def servers():
    """Starts servers on the ports after the program's, each in a short
    folder of its own (the state folder holds a Unix socket); stops them."""
    port = built_server_port()
    if port is None:
        pytest.skip("the build under test does not reach a server on this machine")
    started: list[tuple[RealServer, pathlib.Path]] = []

    def start(*, allow=("*",), delay: float = 0.0, command_words: str = "") -> tuple[RealServer, pathlib.Path]:
        folder = pathlib.Path(tempfile.mkdtemp(prefix="qss-"))
        mailer = recording_mailer(folder, delay)
        command = f"/usr/bin/python3 {mailer}" + (f" {command_words}" if command_words else "")
        server = RealServer(server_binary(build_dir()), folder / "state", port + 1 + len(started), allow=allow,
                            mail_command=command)
        started.append((server, folder))
        return server.start(), folder

    yield start
    for server, folder in started:
        if server.running():
            server.process.kill()
            server.process.wait()
        shutil.rmtree(folder, ignore_errors=True)


def mailed_code(call: dict) -> int:
    found = re.findall(r"(?<!\d)\d{6}(?!\d)", call["stdin"].partition("\n\n")[2])
    assert len(found) == 1, call
    return int(found[0])


def wait_for_calls(folder: pathlib.Path, count: int, timeout: float = 10) -> list[dict]:
    deadline = time.monotonic() + timeout
    while len(calls(folder)) < count:
        assert time.monotonic() < deadline, f"{len(calls(folder))} mails, not {count}"
        time.sleep(0.02)
    return calls(folder)


# ---- guessing codes ----------------------------------------------------------------------------

def test_guessing_from_many_sources_gets_one_mail_and_no_more_tries_than_one_code_allows(servers):
    """A guesser who asks for a new code whenever one is spent, each request
    and guess from a source of its own, as fast as the server answers: on a
    server that mails a fresh code once the last one is spent, this loop
    would make a mail every five guesses. Here the address's budget holds
    whatever the source and across a restart."""
    server, folder = servers()
    victim = ("victim", "example.org")
    assert post(server, body(*victim, "RequestCode"), source="127.0.0.2")[0] == 200
    code = mailed_code(wait_for_calls(folder, 1)[0])
    wrong = (code + 1) % 1_000_000

    statuses = []
    deadline = time.monotonic() + 20
    for attempt in range(30):
        source = f"127.0.{1 + attempt // 200}.{10 + attempt % 200}"
        statuses.append(post(server, body(*victim, "SubmitCode", wrong), source=source)[0])
        statuses.append(post(server, body(*victim, "RequestCode"), source=source)[0])
        assert time.monotonic() < deadline
    guesses, requests = statuses[0::2], statuses[1::2]
    # Five tries of the one code are looked at; then nothing is mailed within
    # the minute, so nothing more is guessed.
    assert guesses[:5] == [401] * 5 and 200 not in guesses, statuses
    assert 200 not in requests[5:] and set(requests[5:]) == {429}, statuses
    time.sleep(0.5)
    assert len(calls(folder)) == 1

    # Restarted on the same state folder: still no new code, and the right
    # code of the spent mail gives nothing.
    assert server.stop() == 0
    server.start()
    assert post(server, body(*victim, "RequestCode"), source="127.0.0.3")[0] == 429
    assert post(server, body(*victim, "SubmitCode", code), source="127.0.0.4")[0] != 200
    time.sleep(0.5)
    assert len(calls(folder)) == 1
    assert server.stop() == 0


def pending_codes(state: pathlib.Path) -> list[tuple]:
    """Every stored code row, whatever its table is called, with its columns."""
    with sqlite3.connect(state / "server.db") as db:
        tables = {row[0] for row in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
        return [row for table in ("codes", "sign_in_codes") if table in tables
                for row in db.execute(f"SELECT * FROM {table}")]


def test_a_stored_code_digest_cannot_be_searched_without_the_key_file(servers):
    server, folder = servers()
    assert post(server, body("digest", "example.org", "RequestCode"))[0] == 200
    code = mailed_code(wait_for_calls(folder, 1)[0])
    rows = pending_codes(server.state)
    assert len(rows) == 1
    blobs = [value for value in rows[0] if isinstance(value, bytes)]
    digest = next(value for value in blobs if len(value) == 32)
    salts = [value for value in blobs if value is not digest] + [b"", b"digest@example.org", b"digest@example.org\0"]
    # Every code, digested with what the database holds: nothing matches.
    for salt in salts:
        for number in range(1_000_000):
            if hashlib.sha256(salt + number.to_bytes(4, "big")).digest() == digest:
                pytest.fail(f"the code {number:06d} was found from the database alone")
    key = (server.state / "code-key").read_bytes()
    assert len(key) == 32 and (server.state / "code-key").stat().st_mode & 0o777 == 0o600
    assert hmac.new(key, b"digest@example.org\0" + code.to_bytes(4, "big"), "sha256").digest() == digest
    assert server.stop() == 0


def test_abandoned_codes_and_passed_limits_are_removed(servers):
    server, folder = servers()
    assert post(server, body("abandoned", "example.org", "RequestCode"))[0] == 200
    wait_for_calls(folder, 1)
    assert server.stop() == 0
    # As if the server had been down past the code's life and the address's hour.
    with sqlite3.connect(server.state / "server.db") as db:
        tables = {row[0] for row in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
        for table, columns in (("codes", ("issued",)), ("sign_in_codes", ("issued",)),
                               ("address_limits", ("window_start", "last_mail"))):
            if table in tables:
                db.execute(f"UPDATE {table} SET " + ", ".join(f"{c} = {c} - 7200" for c in columns))
    server.start()
    server.wait_for_log(lambda line: "listening on" in line)
    with sqlite3.connect(server.state / "server.db") as db:
        tables = {row[0] for row in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
        left = {table: db.execute(f"SELECT count(*) FROM {table}").fetchone()[0]
                for table in ("codes", "sign_in_codes", "address_limits") if table in tables}
    assert set(left.values()) <= {0}, left
    assert server.stop() == 0


def test_an_empty_mail_command_as_the_system_unit_passes_it_logs_the_codes(servers):
    """The unit's settings file says an empty command writes each code to
    the journal; the unit hands it over as an empty argument."""
    server, folder = servers()
    assert server.stop() == 0
    server.mail_command = None
    server.extra = ("--mail-command", "")
    server.start()
    assert post(server, body("journal", "example.org", "RequestCode"))[0] == 200
    server.wait_for_log(lambda line: "sign-in code for journal@example.org" in line)
    assert server.stop() == 0


# ---- the address grammar -----------------------------------------------------------------------

REFUSED = [
    ("NFC", "caf\u00e9", "example.org"),
    ("NFD", "cafe\u0301", "example.org"),
    ("empty local part", "", "example.org"),
    ("@ in the local part", "a@b", "example.org"),
    ("a list of addresses", "attacker@evil.test, x", "example.org"),
    ("NUL", "a\x00b", "example.org"),
    ("newline adding Bcc", "x\nBcc: attacker@evil.test", "example.org"),
    ("newline in the domain", "x", "example.org\nBcc: attacker@evil.test"),
    ("hyphen first, an option to a mailer", "-oQ/tmp/x", "example.org"),
    ("quoted", '"x y"', "example.org"),
    ("dots", "a..b", "example.org"),
    ("16,300-byte local part", "a" * 16300, "example.org"),
    ("65-byte local part", "a" * 65, "example.org"),
]


@pytest.mark.parametrize("name, user, domain", REFUSED, ids=[row[0] for row in REFUSED])
def test_an_address_outside_the_grammar_is_refused_with_a_reason_before_any_mail(servers, name, user, domain):
    server, folder = servers(allow=("@example.org",))
    for step in ("RequestCode", "SubmitCode"):
        # The long one rides in the step alone, so that the body stays within its bound.
        long = len(user) > 1000
        sent = body(user, domain, step, 123456, outer_user="x" if long else None, fingerprint="f" if long else "f" * 64)
        assert len(sent) <= 16 * 1024
        status, answer = post(server, sent)
        assert status == 400, (step, status)
        assert answer.decode().startswith("not an address this server takes: "), answer
    # Nothing was mailed for them: the one mail is the good address's.
    assert post(server, body("ok", "example.org", "RequestCode"))[0] == 200
    wait_for_calls(folder, 1)
    time.sleep(0.2)
    assert [call["argv"][-1] for call in calls(folder)] == ["ok@example.org"]
    assert server.stop() == 0


TAKEN = [
    # (typed, where it goes: the recipient, the To header, the account)
    ("first.last+tag@example.org", "first.last+tag@example.org"),
    ("o'brien@example.org", "o'brien@example.org"),
    ("UPPER@EXAMPLE.ORG", "upper@example.org"),
    ("o-k@XN--BCHER-KVA.example", "o-k@xn--bcher-kva.example"),
]


def test_taken_addresses_are_mailed_in_their_one_form_with_the_recipient_as_the_last_argument(servers):
    server, folder = servers(allow=("@Example.org", "@xn--bcher-kva.example"), command_words="--fixed-word --")
    for number, (typed, canonical) in enumerate(TAKEN, 1):
        user, domain = typed.split("@")
        assert post(server, body(user, domain, "RequestCode"))[0] == 200, typed
        call = wait_for_calls(folder, number)[-1]
        assert call["argv"][1:] == ["--fixed-word", "--", canonical], call["argv"]
        head, _, text = call["stdin"].partition("\n\n")
        assert head.splitlines() == [f"To: {canonical}", "Subject: Your Quorvel sign-in code"], head
        assert str(mailed_code(call)).zfill(6) in text


def test_one_mailbox_is_one_account_whatever_the_case(servers):
    server, folder = servers(allow=("@example.org",))
    tokens = []
    for number, (user, domain) in enumerate([("Alice", "Example.ORG"), ("alice", "example.org"),
                                             ("ALICE", "EXAMPLE.org")], 1):
        assert post(server, body(user, domain, "RequestCode"))[0] == 200
        code = mailed_code(wait_for_calls(folder, number)[-1])
        status, answer = post(server, body(user, domain, "SubmitCode", code))
        assert status == 200
        tokens.append(token_of(answer))
    accounts = server.accounts()
    assert list(accounts) == ["alice@example.org"]
    assert len(accounts["alice@example.org"].devices) == 3
    assert [call["argv"][-1] for call in calls(folder)] == ["alice@example.org"] * 3

    async def info() -> dict:
        link = await Link.open(server, tokens[0])
        try:
            return await link.ask("GetAccountInfo", "AccountInfo")
        finally:
            await link.close()
    assert asyncio.run(info())["email"] == {"user": "alice", "domain": "example.org"}
    assert server.stop() == 0


def test_allow_rules_outside_the_grammar_stop_the_server_from_starting(servers):
    server, folder = servers()
    server.stop()
    for rule in ("a b@example.org", "@exa_mple.org", "x@y@example.org", "@"):
        result = subprocess.run(
            [str(server.binary), "serve", "--listen", "127.0.0.1:0", "--state", str(server.state), "--allow", rule],
            capture_output=True, text=True, timeout=20)
        assert result.returncode == 2 and "--allow" in result.stderr, (rule, result.stderr)


# ---- grants --------------------------------------------------------------------------------------

GRANTS = [
    # (address granted, taken, what the AccountInfo then shows)
    ({"user": "Bob", "domain": "Example.ORG"}, True, {"user": "bob", "domain": "example.org"}),
    ({"user": "bob", "domain": "example.org"}, False, None),  # the same address again
    ({"user": "b" * (1024 * 1024), "domain": "example.org"}, False, None),
    ({"user": "x", "domain": "d" * (1024 * 1024)}, False, None),
    ({"user": "x\nBcc: y", "domain": "example.org"}, False, None),
    ({"user": "x\x00", "domain": "example.org"}, False, None),
    ({"user": "friend", "domain": "xn--bcher-kva.example"}, True,
     {"user": "friend", "domain": "xn--bcher-kva.example"}),
]


def test_grants_take_the_address_grammar_and_the_account_information_stays_whole(servers):
    server, folder = servers()
    assert post(server, body("owner", "example.org", "RequestCode"))[0] == 200
    code = mailed_code(wait_for_calls(folder, 1)[0])
    token = token_of(post(server, body("owner", "example.org", "SubmitCode", code))[1])

    async def scenario() -> list:
        link = await Link.open(server, token)
        try:
            for email, taken, _ in GRANTS:
                flag = await link.ask("GrantAccess", "FlagStatus", extra_number=None, extra_ids=[], grant_kind=1,
                                      email=email)
                assert flag["flag"] is taken, email["user"][:20]
            info = await link.ask("GetAccountInfo", "AccountInfo")
            assert link.errors == []
            return info["access_grants"]
        finally:
            await link.close()
    grants = asyncio.run(scenario())
    assert [grant["email"] for grant in grants] == [shown for _, taken, shown in GRANTS if taken]
    assert server.stop() == 0


# ---- the mail queue under a slow mail command --------------------------------------------------

def flood(server: RealServer, sources: list[str], per_source: int, tag: str) -> concurrent.futures.Future:
    """`per_source` code requests for addresses of their own from each
    source, all at once; the future gives (status, seconds) of each."""
    pool = concurrent.futures.ThreadPoolExecutor(len(sources) * per_source)

    def one(source: str, number: int) -> tuple[int, float]:
        started = time.monotonic()
        try:
            status = post(server, body(f"{tag}{source.replace('.', '-')}-{number}", "example.org", "RequestCode"),
                          source=source)[0]
        except OSError:
            status = 0
        return status, time.monotonic() - started

    futures = [pool.submit(one, source, number) for source in sources for number in range(per_source)]
    pool.shutdown(wait=False)
    done = concurrent.futures.Future()

    def gather() -> None:
        done.set_result([future.result() for future in futures])
    threading.Thread(target=gather, daemon=True).start()
    return done


def test_a_slow_mail_command_holds_neither_other_sources_nor_the_refused(servers):
    server, folder = servers(delay=SLOW_MAIL_SECONDS)
    flooded = flood(server, [f"127.0.0.{n}" for n in range(2, 6)], 25, "flood")
    time.sleep(0.5)
    # Another source's sign-in goes out at the next free worker, ahead of the flood.
    started = time.monotonic()
    assert post(server, body("newcomer", "example.org", "RequestCode"), source="127.0.0.9")[0] == 200
    newcomer_seconds = time.monotonic() - started
    results = flooded.result(timeout=60)
    assert newcomer_seconds < 5, newcomer_seconds
    statuses = [status for status, _ in results]
    # Each source has its share waiting; the rest is refused at once.
    assert set(statuses) <= {200, 429} and statuses.count(429) >= 50, statuses
    assert all(seconds < 5 for status, seconds in results if status == 429)
    recipients = [call["argv"][-1] for call in calls(folder)]
    assert "newcomer@example.org" in recipients and len(recipients) == statuses.count(200) + 1
    assert server.stop() == 0


def hung_up_request(server: RealServer, payload: bytes, source: str) -> socket.socket:
    """Sends a whole sign-in request and hangs up (its side of the
    connection ends) without reading the answer; the socket, to be closed."""
    raw = socket.create_connection(("127.0.0.1", server.port), timeout=10, source_address=(source, 0))
    tls = server.client_context().wrap_socket(raw, server_hostname="localhost")
    tls.sendall(b"POST /auth HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/octet-stream\r\n"
                + f"Content-Length: {len(payload)}\r\n\r\n".encode() + payload)
    tls.shutdown(socket.SHUT_WR)
    return tls


def wait_for_codes_made(server: RealServer, tag: str, count: int, timeout: float = 15) -> None:
    """Until the log shows `count` codes made for addresses of `tag`: each
    has its mail queued (and started, while a worker is free) by then."""
    deadline = time.monotonic() + timeout
    while sum("code made for " + tag in line for line in list(server.log)) < count:
        assert time.monotonic() < deadline, f"fewer than {count} codes made for {tag}"
        time.sleep(0.02)


def test_a_request_whose_client_hung_up_sends_no_mail(servers):
    server, folder = servers(delay=SLOW_MAIL_SECONDS)
    # Every worker busy with a slow mail, so that the next request waits its turn.
    busy = flood(server, [f"127.0.0.{n}" for n in range(2, 6)], 1, "busy")
    wait_for_codes_made(server, "busy", 4)
    gone = [hung_up_request(server, body(f"gone{number}", "example.org", "RequestCode"), f"127.0.0.{20 + number}")
            for number in range(3)]
    assert [status for status, _ in busy.result(timeout=30)] == [200] * 4
    server.wait_for_log(lambda line: "gone2@example.org" in line and "hung up" in line, 10)
    time.sleep(SLOW_MAIL_SECONDS * 2)
    assert not [call for call in calls(folder) if call["argv"][-1].startswith("gone")]
    for connection in gone:
        connection.close()
    # Its code was not kept: the address may ask again at once.
    assert post(server, body("gone0", "example.org", "RequestCode"))[0] == 200
    assert wait_for_calls(folder, 5)[-1]["argv"][-1] == "gone0@example.org"
    assert server.stop() == 0


def test_sigterm_under_a_flood_of_slow_mails_stops_within_seconds_and_says_what_it_dropped(servers):
    server, folder = servers(delay=SLOW_MAIL_SECONDS)
    flooded = flood(server, [f"127.0.0.{n}" for n in range(2, 27)], 4, "term")
    wait_for_codes_made(server, "term", 20)
    started = time.monotonic()
    server.process.send_signal(signal.SIGTERM)
    assert server.process.wait(10) == 0
    assert time.monotonic() - started < 5
    line = server.wait_for_log(lambda line: "queued mails dropped" in line, 5)
    dropped = int(line.split("stopping: ", 1)[1].split()[0])
    assert dropped > 0, line
    flooded.result(timeout=30)
