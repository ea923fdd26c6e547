"""The real account and signalling server, `quorvel-server`, run by the tests.

`RealServer(binary, state, port)` starts `quorvel-server serve` on 127.0.0.1
with a state folder of its own, every address allowed and sign-in codes
"mailed" by a small script that appends each mail to `<state>-mail.txt` (the
recipient, which the server appends as the last argument, goes to
`<state>-recipients.txt`); it waits for the readiness line,
keeps every line of standard error, reads codes from the mail file, runs the
admin subcommands on the same state folder, and can be killed (SIGKILL) and
started again on that folder.

`sign_in` does the two-step `/auth` exchange as a device would; `Link` is a
bare signalling connection (asyncio + websockets) that decodes every server
frame with the independent codec `standin.wire` and answers the server's
pings.
"""

from __future__ import annotations

import asyncio
import dataclasses
import http.client
import os
import pathlib
import re
import resource
import signal
import ssl
import subprocess
import threading
import time
from typing import Optional

import websockets

from standin import wire
from standin.certs import Certs
from standin.server import subprotocol_for

READY = "quorvel-server: listening on "
CODE = re.compile(r"(?<!\d)\d{6}(?!\d)")


def server_binary(build: pathlib.Path) -> pathlib.Path:
    """The server next to the program under test: the end-to-end variant of
    the program lives in `<build>/e2e`, the server in `<build>` itself.
    QUORVEL_SERVER_BINARY names another one."""
    if os.environ.get("QUORVEL_SERVER_BINARY"):
        return pathlib.Path(os.environ["QUORVEL_SERVER_BINARY"])
    variant = build.name == "e2e" and not (build / "CMakeCache.txt").exists()
    return (build.parent if variant else build) / "quorvel-server"


@dataclasses.dataclass
class Mail:
    to: str
    subject: str
    body: str

    @property
    def code(self) -> int:
        found = CODE.findall(self.body)
        assert len(found) == 1, f"a mail whose body holds {len(found)} six-digit runs: {self.body!r}"
        return int(found[0])


@dataclasses.dataclass
class DeviceLine:
    device_id: int
    name: str
    status: str
    signed_out: bool


@dataclasses.dataclass
class AccountLine:
    address: str
    devices: list
    grants: list  # (grant id, address or "<no-email>")


def parse_accounts(text: str) -> dict[str, AccountLine]:
    """The listing of `quorvel-server accounts`, by address."""
    accounts: dict[str, AccountLine] = {}
    current = None
    for line in text.splitlines():
        if line.startswith("account "):
            current = accounts[line.split(" ", 1)[1]] = AccountLine(line.split(" ", 1)[1], [], [])
        elif line.startswith("  device "):
            words = line.split()
            signed_out = words[-1] == "signed-out"
            status = words[-2] if signed_out else words[-1]
            name = " ".join(words[2:-2] if signed_out else words[2:-1])
            current.devices.append(DeviceLine(int(words[1]), name, status, signed_out))
        elif line.startswith("  grant "):
            words = line.split()
            current.grants.append((int(words[1]), words[2]))
        elif line.strip():
            raise AssertionError(f"a line of the account listing that is none of its forms: {line!r}")
    return accounts


class RealServer:
    def __init__(self, binary: pathlib.Path, state: pathlib.Path, port: int, *, allow: tuple = ("*",),
                 extra: tuple = (), descriptors: int | None = None, mail_command: str | None = "",
                 descriptor_limit: int | None = None):
        """`descriptors`: the soft limit of open files the server starts
        with (the hard limit stays), as a service manager may hand it.
        `descriptor_limit`: soft and hard limit both, so that the server
        cannot raise it.
        `mail_command`: "" for the tee into the mail file, None for none
        (the codes go to standard error), or another command."""
        self.binary = binary
        self.mail_command = mail_command
        self.descriptors = descriptors
        self.descriptor_limit = descriptor_limit
        self.state = state
        self.port = port
        self.allow = allow
        self.extra = extra
        self.mail_file = state.parent / f"{state.name}-mail.txt"
        self.recipients_file = state.parent / f"{state.name}-recipients.txt"
        self.mailer = state.parent / f"{state.name}-mailer"
        self.trusted_ca: Optional[pathlib.Path] = None
        self.process: Optional[subprocess.Popen] = None
        # Every line the server wrote on standard error, over all its runs.
        self.log: list[str] = []
        self._lock = threading.Condition()
        self._reader: Optional[threading.Thread] = None

    # -- life cycle

    def write_mailer(self) -> None:
        """The default mail command: the recipient (its last argument) to the
        recipients file, the mail to the mail file, one write each."""
        self.mailer.parent.mkdir(parents=True, exist_ok=True)
        self.mailer.write_text("#!/bin/sh\n"
                               "for last; do :; done\n"
                               f"printf '%s\\n' \"$last\" >> '{self.recipients_file}'\n"
                               f"exec cat >> '{self.mail_file}'\n")
        self.mailer.chmod(0o755)

    def command(self) -> list[str]:
        args = [str(self.binary), "serve", "--listen", f"127.0.0.1:{self.port}", "--state", str(self.state)]
        if self.mail_command is not None:
            if not self.mail_command:
                self.write_mailer()
            args += ["--mail-command", self.mail_command or str(self.mailer)]
        for address in self.allow:
            args += ["--allow", address]
        return args + list(self.extra)

    def start(self, timeout: float = 20) -> "RealServer":
        # A run of its own standard error, so a restart's readiness line is not the last run's.
        seen = len(self.log)
        def limit() -> None:
            if self.descriptors is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE,
                                   (self.descriptors, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
            if self.descriptor_limit is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (self.descriptor_limit, self.descriptor_limit))
        self.process = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, text=True, errors="surrogateescape",
                                        preexec_fn=limit)
        self._reader = threading.Thread(target=self._read_log, args=(self.process,), daemon=True)
        self._reader.start()
        try:
            self.wait_for_log(lambda line: line.startswith(READY), timeout, since=seen)
        except TimeoutError:
            self.process.kill()
            self.process.wait()
            raise AssertionError("quorvel-server never said it was listening:\n" + "\n".join(self.log[seen:]))
        return self

    def _read_log(self, process: subprocess.Popen) -> None:
        for line in process.stderr:
            with self._lock:
                self.log.append(line.rstrip("\n"))
                self._lock.notify_all()

    def running(self) -> bool:
        return self.process is not None and self.process.poll() is None

    def kill(self) -> None:
        """SIGKILL: nothing of the server's own runs on the way out."""
        self.process.send_signal(signal.SIGKILL)
        self.process.wait(10)
        self._reader.join(10)

    def stop(self) -> int:
        """SIGTERM; the exit status."""
        self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(15)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
        self._reader.join(10)
        return status

    def restart(self) -> "RealServer":
        return self.start()

    # -- what it says

    def wait_for_log(self, probe, timeout: float = 10, since: int = 0) -> str:
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                for line in self.log[since:]:
                    if probe(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("the server's log never showed what was awaited")
                self._lock.wait(left)

    @property
    def ca_file(self) -> pathlib.Path:
        """The authority the clients trust: the server's own local one, unless
        `trusted_ca` names the one that issued a certificate given to it."""
        return self.trusted_ca or self.state / "ca.pem"

    @property
    def certs(self) -> Certs:
        """The trust of the server's own authority, in the form the stand-in's helpers take."""
        return Certs(self.state, self.ca_file, self.state / "unused-cert", self.state / "unused-key")

    def environment(self) -> dict[str, str]:
        return {"SSL_CERT_FILE": str(self.ca_file)}

    def client_context(self) -> ssl.SSLContext:
        return ssl.create_default_context(cafile=str(self.ca_file))

    # -- mail

    def mails(self) -> list[Mail]:
        if not self.mail_file.exists():
            return []
        text = self.mail_file.read_text()
        found = []
        for chunk in re.split(r"(?m)^(?=To: )", text):
            if not chunk.strip():
                continue
            head, _, body = chunk.partition("\n\n")
            fields = dict(line.split(": ", 1) for line in head.splitlines() if ": " in line)
            found.append(Mail(fields.get("To", ""), fields.get("Subject", ""), body))
        return found

    def recipients(self) -> list[str]:
        """The recipient argument of every mail command run, in order."""
        return self.recipients_file.read_text().splitlines() if self.recipients_file.exists() else []

    def mails_to(self, address: str) -> list[Mail]:
        return [m for m in self.mails() if m.to == address]

    def wait_for_code(self, address: str, count: int = 1, timeout: float = 10) -> int:
        """The code of the `count`-th mail to `address`, once it has come."""
        deadline = time.monotonic() + timeout
        while True:
            found = self.mails_to(address)
            if len(found) >= count:
                return found[count - 1].code
            if time.monotonic() > deadline:
                raise TimeoutError(f"no mail number {count} to {address} came")
            time.sleep(0.02)

    # -- admin subcommands

    def admin(self, *args: str) -> subprocess.CompletedProcess:
        return subprocess.run([str(self.binary), *args, "--state", str(self.state)], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=30)

    def accounts(self) -> dict[str, AccountLine]:
        result = self.admin("accounts")
        assert (result.returncode, result.stderr) == (0, ""), result.stderr
        return parse_accounts(result.stdout)

    def device_id(self, address: str, name: str) -> int:
        found = [d.device_id for d in self.accounts()[address].devices if d.name == name]
        assert len(found) == 1, f"{len(found)} devices named {name!r} in {address}"
        return found[0]

    def wait_for_status(self, device_id: int, status: str, timeout: float = 15) -> None:
        deadline = time.monotonic() + timeout
        while True:
            listed = {d.device_id: d.status for a in self.accounts().values() for d in a.devices}
            if listed.get(device_id) == status:
                return
            if time.monotonic() > deadline:
                raise TimeoutError(f"device {device_id} is {listed.get(device_id)}, not {status}")
            time.sleep(0.1)


def open_sockets(pid: int) -> int:
    """The sockets a process holds, from /proc."""
    count = 0
    for fd in pathlib.Path(f"/proc/{pid}/fd").iterdir():
        try:
            count += fd.readlink().name.startswith("socket:")
        except OSError:
            pass
    return count


# ---- sign-in over /auth ----------------------------------------------------------------------

def authenticate(address: str, step: dict, name: str = "Phone", fingerprint: str = "f" * 64) -> bytes:
    user, domain = address.split("@")
    return wire.encode_request_envelope({"request_id": 0, "extra_ids": [], "request": {
        "kind": "Authenticate", "device": wire.descriptor(name, {"kind": 1}, 0), "fingerprint": fingerprint,
        "user": user, "domain": domain, "extra_record": None, "step": step}})


def request_code(address: str) -> dict:
    return {"kind": "RequestCode", "email": wire.email(address)}


def submit_code(address: str, code: int) -> dict:
    return {"kind": "SubmitCode", "marker": 0, "email": wire.email(address), "code": code}


def post(server: RealServer, body: bytes, path: str = "/auth", *, source: str | None = None) -> tuple[int, bytes]:
    connection = http.client.HTTPSConnection("localhost", server.port, context=server.client_context(), timeout=10,
                                             source_address=(source, 0) if source else None)
    try:
        connection.request("POST", path, body=body, headers={"Content-Type": "application/octet-stream"})
        reply = connection.getresponse()
        return reply.status, reply.read()
    finally:
        connection.close()


def token_of(body: bytes) -> bytes:
    """The token of an AuthResult body, read with the independent codec."""
    envelope = wire.decode_response_envelope(body)
    response = envelope["response"]
    assert response["kind"] == "AuthResult" and response["token"]["kind"] == "NewToken", response
    return response["token"]["token"]


def sign_in(server: RealServer, address: str, name: str = "Phone", *, source: str | None = None) -> bytes:
    """A new device of `address`, signed in through both steps; its token."""
    mails = len(server.mails_to(address))
    status, _ = post(server, authenticate(address, request_code(address), name), source=source)
    assert status == 200
    code = server.wait_for_code(address, mails + 1)
    status, body = post(server, authenticate(address, submit_code(address, code), name), source=source)
    assert status == 200, status
    return token_of(body)


def signed_id(device_id: int) -> int:
    """A device id as its column holds it: the 64 bits as a signed integer."""
    return device_id - (1 << 64) if device_id >= 1 << 63 else device_id


def seed_devices(server: RealServer, address: str, count: int) -> list[bytes]:
    """`count` more devices of the account of `address`, which has signed in
    once: each a copy of its first device's row with an id and a token of
    its own, written straight into the server's database (the server reads
    devices from it at every upgrade). An address gets five code mails an
    hour, so this is how a test has an account of many devices. Their
    tokens, in order."""
    import hashlib
    import secrets
    import sqlite3
    account = server.accounts()[address]
    database = sqlite3.connect(server.state / "server.db", timeout=30)
    try:
        with database:
            template = database.execute(
                "SELECT account_id, descriptor, name, fingerprint, created FROM devices WHERE id = ?",
                (signed_id(account.devices[0].device_id),)).fetchone()
            assert template is not None
            tokens = []
            for _ in range(count):
                token = secrets.token_bytes(32)
                device_id = secrets.randbits(62) + 1
                database.execute(
                    "INSERT INTO devices (id, account_id, token_digest, descriptor, name, fingerprint, created) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?)",
                    (device_id, template[0], hashlib.sha256(token).digest(), template[1],
                     f"{template[2]}-{len(tokens) + 1}", template[3], template[4]))
                tokens.append(token)
        return tokens
    finally:
        database.close()


# ---- a bare signalling connection ---------------------------------------------------------------

class Refused(Exception):
    def __init__(self, status: int):
        super().__init__(f"upgrade refused with status {status}")
        self.status = status


async def open_socket(server: RealServer, subprotocols: list[str], **options):
    try:
        return await asyncio.wait_for(websockets.connect(
            f"wss://localhost:{server.port}/websocket", ssl=server.client_context(), subprotocols=subprotocols,
            max_size=None, ping_interval=None, compression=None, open_timeout=10, **options), 15)
    except websockets.exceptions.InvalidStatusCode as exc:
        raise Refused(exc.status_code) from None


class Link:
    """One device's signalling connection. Every binary frame from the
    server is decoded with `standin.wire` (a frame that does not decode is
    kept in `errors`); the server's Pings are answered and kept too."""

    def __init__(self, ws, token: bytes):
        self.ws = ws
        self.token = token
        self.messages: list[dict] = []
        self.errors: list[str] = []
        self.closed = asyncio.Event()
        self._arrived = asyncio.Condition()
        self._ids = 0
        self._reader = asyncio.ensure_future(self._read())

    @classmethod
    async def open(cls, server: RealServer, token: bytes) -> "Link":
        return cls(await open_socket(server, [subprotocol_for(token)]), token)

    async def _read(self) -> None:
        try:
            async for data in self.ws:
                if isinstance(data, str):
                    self.errors.append(f"text message {data!r}")
                    continue
                try:
                    message = wire.decode_server_frame(data)
                except wire.DecodeError as exc:
                    self.errors.append(f"frame that does not decode: {exc} ({data[:40].hex()})")
                    continue
                if message["kind"] == "Ping":
                    await self.ws.send(wire.encode_client_frame([wire.PONG]))
                async with self._arrived:
                    self.messages.append(message)
                    self._arrived.notify_all()
        except websockets.exceptions.ConnectionClosed:
            pass
        finally:
            self.closed.set()
            async with self._arrived:
                self._arrived.notify_all()

    async def send(self, *messages: dict) -> None:
        await self.ws.send(wire.encode_client_frame(messages))

    def next_id(self) -> int:
        self._ids = (self._ids + 1) % 65536
        return self._ids

    async def request(self, kind: str, **fields) -> int:
        request_id = self.next_id()
        await self.send(wire.request(request_id, kind, **fields))
        return request_id

    async def wait_for(self, probe, timeout: float = 10):
        async def wait():
            async with self._arrived:
                while True:
                    found = probe()
                    if found:
                        return found
                    if self.closed.is_set():
                        raise ConnectionError("the connection ended before what was awaited came")
                    await self._arrived.wait()
        return await asyncio.wait_for(wait(), timeout)

    def responses(self, kind: str | None = None) -> list[dict]:
        return [m["response"] for m in self.messages
                if m["kind"] == "Response" and kind in (None, m["response"]["kind"])]

    def relays(self) -> list[dict]:
        return [m for m in self.messages if m["kind"] == "Relay"]

    async def ask(self, kind: str, answer: str, timeout: float = 10, **fields) -> dict:
        """Sends a request; the next response of kind `answer` that follows it."""
        seen = len(self.responses(answer))
        await self.request(kind, **fields)
        found = await self.wait_for(lambda: self.responses(answer)[seen:], timeout)
        return found[0]

    async def close(self) -> None:
        await self.ws.close()
        self._reader.cancel()
