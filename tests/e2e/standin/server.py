"""The stand-in account and signalling server.

One TLS port on 127.0.0.1 serves both faces of the service, as the real one
does at one host:
- HTTPS `POST /auth`: the two-step sign-in (`Authenticate` with `RequestCode`,
  then with `SubmitCode`), answered with an `AuthResult` carrying a new token;
- WSS `/websocket`: accepted only for the subprotocol value that carries a
  known token; then account information, access grants, the device list,
  device status, relaying between devices, block uploads and acknowledgements.

Devices are keyed by their token, not by their fingerprint: two instances on
one machine share a fingerprint but sign in separately.

Tests drive it in-process: `StandInServer(certs).start()` runs the server on
a thread of its own; every public method may be called from the test's thread.
It records every frame in both directions and every sign-in exchange, can push
any server message or raw bytes on demand, can be scripted to fail sign-ins,
and can go silent.
"""

from __future__ import annotations

import asyncio
import base64
import collections
import dataclasses
import http
import itertools
import secrets
import threading
import time
import urllib.parse
from typing import Any, Callable, Optional, Union

import websockets
from websockets.exceptions import ConnectionClosed
from websockets.legacy.http import read_headers, read_line
from websockets.legacy.server import WebSocketServerProtocol

from . import wire
from .certs import Certs

SUBPROTOCOL_PREFIX = "base64.bearer.authorization."


def subprotocol_for(token: bytes) -> str:
    """The subprotocol value that carries `token`, as the program must send it."""
    return urllib.parse.quote(SUBPROTOCOL_PREFIX + base64.b64encode(token).decode("ascii"), safe="")


# ---- the service's model ---------------------------------------------------------------

@dataclasses.dataclass
class Account:
    user: str
    domain: str
    counter_1: int = 0
    counter_2: int = 0
    extra_text_1: Optional[str] = None
    extra_text_2: Optional[str] = None
    extra_text_3: str = ""
    extra_number: int = 0
    # Each grant: {"grant_id": int, "email": {"user", "domain"} or None}, in the order granted.
    access_grants: list = dataclasses.field(default_factory=list)
    # Uploaded blocks by id: the last UploadBlock request received for each.
    blocks: dict = dataclasses.field(default_factory=dict)
    acknowledged_blocks: list = dataclasses.field(default_factory=list)

    @property
    def key(self) -> tuple[str, str]:
        return (self.user, self.domain)

    def info(self) -> dict:
        return {
            "kind": "AccountInfo",
            "email": {"user": self.user, "domain": self.domain},
            "counter_1": self.counter_1,
            "counter_2": self.counter_2,
            "extra_text_1": self.extra_text_1,
            "extra_text_2": self.extra_text_2,
            "extra_text_3": self.extra_text_3,
            "extra_number": self.extra_number,
            "access_grants": [dict(g) for g in self.access_grants],
        }


@dataclasses.dataclass
class Device:
    device_id: int
    token: bytes
    account: Account
    descriptor: dict
    status: int = 0
    fingerprint: str = ""
    extra_text_1: str = ""
    extra_text_2: str = ""

    def record(self) -> dict:
        return {
            "device_id": self.device_id,
            "extra_text_1": self.extra_text_1,
            "extra_text_2": self.extra_text_2,
            "descriptor": self.descriptor,
            "status": self.status,
        }


@dataclasses.dataclass
class Frame:
    """One WebSocket message. `messages` holds what it decodes to with the
    stand-in's own reader (a client frame's list, or a server frame's one
    message); `error` names the decode failure instead."""

    direction: str  # "in" from the program, "out" to it
    device_id: int
    data: Union[bytes, str]
    messages: Optional[list]
    error: Optional[str]
    at: float


@dataclasses.dataclass
class AuthExchange:
    body: bytes
    envelope: Optional[dict]
    error: Optional[str]
    status: int
    reply: bytes


@dataclasses.dataclass
class AuthReply:
    """A scripted answer to one POST /auth, in place of the normal one."""

    status: int
    body: bytes = b""

    @classmethod
    def http_status(cls, status: int, body: bytes = b"") -> "AuthReply":
        return cls(status, body)

    @classmethod
    def unchanged(cls) -> "AuthReply":
        return cls(200, _auth_body(wire.token_update()))

    @classmethod
    def sign_out(cls) -> "AuthReply":
        return cls(200, _auth_body(wire.token_update(sign_out=True)))

    @classmethod
    def other_kind(cls) -> "AuthReply":
        return cls(200, wire.encode_response_envelope(
            {"request_id": 0, "response": {"kind": "FlagStatus", "flag": True}}))

    @classmethod
    def empty(cls) -> "AuthReply":
        return cls(200, b"")


def _auth_body(token: dict) -> bytes:
    return wire.encode_response_envelope({"request_id": 0, "response": wire.auth_result(token)})


class _Status(int):
    """An HTTP status that need not be one of http.HTTPStatus."""

    @property
    def value(self) -> int:
        return int(self)

    @property
    def phrase(self) -> str:
        try:
            return http.HTTPStatus(int(self)).phrase
        except ValueError:
            return "Status"


# ---- one connection's HTTP face ---------------------------------------------------------

class _Protocol(WebSocketServerProtocol):
    """Lets a POST through the WebSocket server's request reader, and checks
    the subprotocol before the upgrade."""

    standin: "StandInServer"

    async def read_http_request(self):
        request_line = await read_line(self.reader)
        try:
            method, raw_path, version = request_line.split(b" ", 2)
        except ValueError:
            raise websockets.exceptions.InvalidMessage("bad request line") from None
        if version != b"HTTP/1.1" or method not in (b"GET", b"POST"):
            raise websockets.exceptions.InvalidMessage("unsupported request")
        headers = await read_headers(self.reader)
        self.method = method.decode("ascii")
        self.body = b""
        if self.method == "POST":
            self.body = await self._read_body(headers)
        self.path = raw_path.decode("ascii", "surrogateescape")
        self.request_headers = headers
        return self.path, headers

    async def _read_body(self, headers) -> bytes:
        if "chunked" in headers.get("Transfer-Encoding", "").lower():
            body = bytearray()
            while True:
                size = int((await read_line(self.reader)).split(b";")[0], 16)
                if size == 0:
                    while await read_line(self.reader):
                        pass
                    return bytes(body)
                body += await self.reader.readexactly(size)
                await read_line(self.reader)
        return await self.reader.readexactly(int(headers.get("Content-Length", "0")))

    async def process_request(self, path, headers):
        if self.method == "POST":
            if path != "/auth":
                return _Status(404), [], b""
            status, body = self.standin._answer_auth(self.body)
            return _Status(status), [("Content-Type", "application/octet-stream")], body
        if path != "/websocket":
            return _Status(404), [], b""
        offered = [v.strip() for value in headers.get_all("Sec-WebSocket-Protocol") for v in value.split(",")]
        device = self.standin._device_for_subprotocols(offered)
        if device is None:
            return _Status(401), [], b""
        self.device = device
        self.chosen_subprotocol = subprotocol_for(device.token)
        return None

    def process_subprotocol(self, headers, available_subprotocols):
        return self.chosen_subprotocol


# ---- the server ---------------------------------------------------------------------------

Target = Union[int, bytes, Device]


class StandInServer:
    def __init__(self, certs: Certs, *, auth_code: int = 123456, host: str = "127.0.0.1", port: int = 0):
        """`port` 0 takes a free one; `port` holds the bound one once started."""
        self.certs = certs
        self.auth_code = auth_code
        self.host = host
        self.port = port
        # Create an account on its first sign-in; off, unknown addresses get 404.
        self.auto_create_accounts = True
        # While set, the server answers nothing on any connection by itself;
        # pushes from the test still go out.
        self.silent = False

        self._lock = threading.RLock()
        self._changed = threading.Condition(self._lock)
        self.accounts: dict[tuple[str, str], Account] = {}
        self.devices: dict[int, Device] = {}
        self.frames: list[Frame] = []
        self.auth_exchanges: list[AuthExchange] = []
        self.refused_subprotocols: list[list[str]] = []
        # The device id of every connection accepted, in order.
        self.opened_sessions: list[int] = []
        # (device id, close code the program sent or None) of every connection ended.
        self.closed_sessions: list[tuple[int, Optional[int]]] = []
        self._by_token: dict[bytes, Device] = {}
        self._pending_codes: dict[tuple[str, str], int] = {}
        self._auth_script: collections.deque = collections.deque()
        self._next_tokens: collections.deque = collections.deque()
        self._sessions: dict[int, WebSocketServerProtocol] = {}
        self._silent_devices: set[int] = set()
        self._device_ids = itertools.count(1001)
        self._grant_ids = itertools.count(1)
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._thread: Optional[threading.Thread] = None
        self._server = None

    # -- life cycle

    def start(self) -> "StandInServer":
        started = threading.Event()
        failure: list[BaseException] = []

        def run() -> None:
            loop = asyncio.new_event_loop()
            self._loop = loop
            try:
                loop.run_until_complete(self._open())
            except BaseException as exc:  # reported to the starting thread
                failure.append(exc)
                started.set()
                return
            started.set()
            loop.run_forever()
            loop.run_until_complete(self._shut())
            loop.close()

        self._thread = threading.Thread(target=run, name="standin-server", daemon=True)
        self._thread.start()
        started.wait(10)
        if failure:
            raise failure[0]
        return self

    def stop(self) -> None:
        if self._loop is not None and self._thread is not None:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(10)
            self._loop = None

    def __enter__(self) -> "StandInServer":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    async def _open(self) -> None:
        protocol = type("StandInProtocol", (_Protocol,), {"standin": self})
        self._server = await websockets.serve(
            self._serve_session, self.host, self.port, ssl=self.certs.server_context(), create_protocol=protocol,
            max_size=None, ping_interval=None, compression=None)
        self.port = self._server.sockets[0].getsockname()[1]

    async def _shut(self) -> None:
        self._server.close()
        await self._server.wait_closed()

    @property
    def server_host(self) -> str:
        """The host the program is built with to reach this server."""
        return f"localhost:{self.port}"

    # -- accounts and devices

    def add_account(self, address: str, **fields) -> Account:
        user, domain = address.split("@")
        with self._lock:
            account = self.accounts.get((user, domain))
            if account is None:
                account = self.accounts[(user, domain)] = Account(user, domain)
            for name, value in fields.items():
                setattr(account, name, value)
            return account

    def add_device(self, account: Union[Account, str], token: Optional[bytes] = None, *,
                   name: str = "Phone", status: int = 0, descriptor: Optional[dict] = None,
                   device_id: Optional[int] = None) -> Device:
        """Registers a device with a known token, as a finished sign-in does."""
        with self._lock:
            if isinstance(account, str):
                account = self.add_account(account)
            device = Device(
                device_id=device_id if device_id is not None else next(self._device_ids),
                token=token if token is not None else secrets.token_bytes(32),
                account=account,
                descriptor=descriptor or wire.descriptor(name, {"kind": 1}, 0),
                status=status)
            self.devices[device.device_id] = device
            self._by_token[device.token] = device
            return device

    def account_devices(self, account: Account) -> list[Device]:
        with self._lock:
            return [d for d in self.devices.values() if d.account is account]

    def device(self, target: Target) -> Device:
        with self._lock:
            if isinstance(target, Device):
                return target
            if isinstance(target, (bytes, bytearray)):
                return self._by_token[bytes(target)]
            return self.devices[target]

    def _device_for_subprotocols(self, offered: list[str]) -> Optional[Device]:
        with self._lock:
            for device in self._by_token.values():
                if subprotocol_for(device.token) in offered:
                    return device
            self.refused_subprotocols.append(offered)
            self._changed.notify_all()
            return None

    # -- sign-in

    def script_auth(self, *replies: Optional[AuthReply]) -> None:
        """Answers the next POST /auth requests with these, in order; None
        answers one request normally."""
        with self._lock:
            self._auth_script.extend(replies)

    def next_tokens(self, *tokens: bytes) -> None:
        """Tokens to hand out at the next successful sign-ins, in order."""
        with self._lock:
            self._next_tokens.extend(tokens)

    def _answer_auth(self, body: bytes) -> tuple[int, bytes]:
        with self._lock:
            try:
                envelope, error = wire.decode_request_envelope(body), None
            except wire.DecodeError as exc:
                envelope, error = None, exc.kind
            scripted = self._auth_script.popleft() if self._auth_script else None
            if scripted is not None:
                status, reply = scripted.status, scripted.body
            else:
                status, reply = self._sign_in(envelope)
            self.auth_exchanges.append(AuthExchange(body, envelope, error, status, reply))
            self._changed.notify_all()
            return status, reply

    def _sign_in(self, envelope: Optional[dict]) -> tuple[int, bytes]:
        if envelope is None or envelope["request"]["kind"] != "Authenticate":
            return 400, b""
        request = envelope["request"]
        step = request["step"]
        key = (step["email"]["user"], step["email"]["domain"])
        account = self.accounts.get(key)
        if account is None:
            if not self.auto_create_accounts:
                return 404, b""
            account = self.add_account(f"{key[0]}@{key[1]}")
        if step["kind"] == "RequestCode":
            self._pending_codes[key] = self.auth_code
            return 200, wire.encode_response_envelope(
                {"request_id": 0, "response": {"kind": "FlagStatus", "flag": True}})
        if self._pending_codes.get(key) != step["code"]:
            return 401, b""
        del self._pending_codes[key]
        token = self._next_tokens.popleft() if self._next_tokens else secrets.token_bytes(32)
        device = self.add_device(account, token, descriptor=request["device"])
        device.fingerprint = request["fingerprint"]
        return 200, _auth_body(wire.token_update(token))

    # -- the signalling socket

    async def _serve_session(self, ws: WebSocketServerProtocol) -> None:
        device: Device = ws.device
        with self._lock:
            self._sessions[device.device_id] = ws
            self.opened_sessions.append(device.device_id)
            self._changed.notify_all()
        try:
            async for data in ws:
                replies = self._on_client_frame(device, data)
                for target, message in replies:
                    await self._send(target, wire.encode_server_frame(message))
        except ConnectionClosed:
            pass
        finally:
            with self._lock:
                if self._sessions.get(device.device_id) is ws:
                    del self._sessions[device.device_id]
                self.closed_sessions.append((device.device_id, ws.close_rcvd.code if ws.close_rcvd else None))
                self._changed.notify_all()

    def _on_client_frame(self, device: Device, data: Union[bytes, str]) -> list[tuple[int, dict]]:
        """Records one frame from the program and works out the answers."""
        with self._lock:
            messages, error = None, None
            if isinstance(data, str):
                error = "TextMessage"
            else:
                try:
                    messages = wire.decode_client_frame(data)
                except wire.DecodeError as exc:
                    error = exc.kind
            self.frames.append(Frame("in", device.device_id, data, messages, error, time.monotonic()))
            self._changed.notify_all()
            replies = []
            for message in messages or []:
                replies += self._answer(device, message)
            return [(t, m) for t, m in replies if not self._is_silent(t)]

    def _answer(self, device: Device, message: dict) -> list[tuple[int, dict]]:
        me = device.device_id
        if message["kind"] == "Ping":
            return [(me, wire.PONG)]
        if message["kind"] != "Request":
            return []
        request_id = message["request_id"]
        request = message["request"]
        kind = request["kind"]
        account = device.account
        if kind == "GetAccountInfo":
            return [(me, {"kind": "Response", "request_id": request_id, "response": account.info()})]
        if kind == "ListDevices":
            records = [d.record() for d in self.account_devices(account)]
            return [(me, wire.response(request_id, "Devices", devices=records))]
        if kind == "SetDeviceStatus":
            device.status = request["status"]
            return []
        if kind == "GrantAccess":
            account.access_grants.append({"grant_id": next(self._grant_ids), "email": request["email"]})
            return [(me, wire.response(request_id, "FlagStatus", flag=True))]
        if kind == "RevokeAccess":
            before = len(account.access_grants)
            account.access_grants = [g for g in account.access_grants if g["grant_id"] != request["grant_id"]]
            return [(me, wire.response(request_id, "FlagStatus", flag=len(account.access_grants) < before))]
        if kind == "RelayToDevice":
            target = request["device_id"]
            if target not in self._sessions:
                return []
            return [(target, wire.relay(me, request["payload"]))]
        if kind == "UploadBlock":
            account.blocks[request["block_id"]] = request
            return []
        if kind == "BlockAck":
            account.acknowledged_blocks.append(request["block_id"])
            return []
        return []

    def _is_silent(self, device_id: int) -> bool:
        return self.silent or device_id in self._silent_devices

    async def _send(self, device_id: int, data: Union[bytes, str]) -> bool:
        with self._lock:
            ws = self._sessions.get(device_id)
        if ws is None:
            return False
        messages, error = None, None
        if isinstance(data, str):
            error = "TextMessage"
        else:
            try:
                messages = [wire.decode_server_frame(data)]
            except wire.DecodeError as exc:
                error = exc.kind
        try:
            await ws.send(data)
        except ConnectionClosed:
            return False
        with self._lock:
            self.frames.append(Frame("out", device_id, data, messages, error, time.monotonic()))
            self._changed.notify_all()
        return True

    def _call(self, coroutine, timeout: float = 10) -> Any:
        return asyncio.run_coroutine_threadsafe(coroutine, self._loop).result(timeout)

    # -- control from the test

    def set_silent(self, silent: bool = True, target: Optional[Target] = None) -> None:
        """Stops (or resumes) every answer of the server's own, everywhere or
        on one device's connection."""
        with self._lock:
            if target is None:
                self.silent = silent
            elif silent:
                self._silent_devices.add(self.device(target).device_id)
            else:
                self._silent_devices.discard(self.device(target).device_id)

    def push(self, target: Target, message: dict) -> bool:
        """Sends one server message; False when the device is not connected."""
        return self.push_raw(target, wire.encode_server_frame(message))

    def push_raw(self, target: Target, data: Union[bytes, str]) -> bool:
        """Sends bytes as they are (a str goes as a text message)."""
        return self._call(self._send(self.device(target).device_id, data))

    def push_ping(self, target: Target) -> bool:
        return self.push(target, wire.PING)

    def push_account_info(self, target: Target, request_id: int = 0) -> bool:
        device = self.device(target)
        return self.push(device, {"kind": "Response", "request_id": request_id, "response": device.account.info()})

    def push_devices(self, target: Target, records: Optional[list] = None, request_id: int = 0) -> bool:
        """The device list: the account's devices unless `records` is given."""
        device = self.device(target)
        if records is None:
            records = [d.record() for d in self.account_devices(device.account)]
        return self.push(device, wire.response(request_id, "Devices", devices=records))

    def push_block_data(self, target: Target, block_id: int, content: bytes, *, reserved_model: int = 0,
                        last_modified_date: str = "2024-01-02T03:04:05Z", request_id: int = 0) -> bool:
        return self.push(target, wire.response(request_id, "BlockData", block_id=block_id,
                                               reserved_model=reserved_model,
                                               last_modified_date=last_modified_date, content=content))

    def push_block_requests(self, target: Target, orders: list[tuple[int, int]], request_id: int = 0) -> bool:
        return self.push(target, wire.response(request_id, "BlockRequests",
                                               orders=[{"block_id": b, "action": a} for b, a in orders]))

    def push_token_update(self, target: Target, token: Optional[bytes] = None, *, sign_out: bool = False,
                          request_id: int = 0) -> bool:
        return self.push(target, wire.response(request_id, "AccountTokenUpdate",
                                               token=wire.token_update(token, sign_out=sign_out)))

    def push_relay(self, target: Target, from_device_id: int, payload: bytes) -> bool:
        return self.push(target, wire.relay(from_device_id, payload))

    def close_session(self, target: Target, code: int = 1000) -> None:
        """Ends a device's connection with a Close frame."""
        with self._lock:
            ws = self._sessions.get(self.device(target).device_id)
        if ws is not None:
            self._call(ws.close(code))

    def drop_session(self, target: Target) -> None:
        """Cuts a device's connection without a Close frame."""
        with self._lock:
            ws = self._sessions.get(self.device(target).device_id)
        if ws is not None:
            self._loop.call_soon_threadsafe(ws.transport.abort)

    # -- what happened

    def is_connected(self, target: Target) -> bool:
        with self._lock:
            return self.device(target).device_id in self._sessions

    def wait_for(self, probe: Callable[[], Any], timeout: float = 10) -> Any:
        """Waits until `probe()` (called under the server's lock) gives a true
        value, and returns it; fails with TimeoutError."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                value = probe()
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("the stand-in server did not see what was awaited")
                self._changed.wait(left)

    def wait_for_session(self, target: Target, timeout: float = 10) -> Device:
        device = self.device(target)
        self.wait_for(lambda: device.device_id in self._sessions, timeout)
        return device

    def requests(self, kind: Optional[str] = None, target: Optional[Target] = None) -> list[dict]:
        """Every Request message received, oldest first, as decoded."""
        with self._lock:
            device_id = self.device(target).device_id if target is not None else None
            found = []
            for frame in self.frames:
                if frame.direction != "in" or frame.messages is None:
                    continue
                if device_id is not None and frame.device_id != device_id:
                    continue
                for message in frame.messages:
                    if message["kind"] == "Request" and kind in (None, message["request"]["kind"]):
                        found.append(message)
            return found

    def wait_for_request(self, kind: str, target: Optional[Target] = None, count: int = 1,
                         timeout: float = 10) -> dict:
        """The `count`-th Request of that kind, once it has arrived."""
        found = self.wait_for(lambda: (r := self.requests(kind, target)) and len(r) >= count and r, timeout)
        return found[count - 1]

    def frames_in(self, target: Optional[Target] = None) -> list[Frame]:
        with self._lock:
            device_id = self.device(target).device_id if target is not None else None
            return [f for f in self.frames if f.direction == "in" and device_id in (None, f.device_id)]
