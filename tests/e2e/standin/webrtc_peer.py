"""An independent WebRTC peer: another device of the account, on aiortc.

It signs in to the stand-in server's WebSocket with a token of its own,
speaks the server frame format through `wire` and the peer protocol through
`peer_wire`, and opens a data channel to the program over loopback:
- answering: a relayed `WrtcHandshake` request carrying an offer is answered
  with a `WrtcHandshake` response carrying this peer's answer;
- offering: `offer(device_id)` sends a `WrtcHandshake` request through the
  relay and applies the answer that comes back.
Candidates travel both ways as `IceExchange` notifications. On the open
channel it answers `Ping` with `Pong`, reassembles `Multipart` parts and
splits its own long messages at 16384 bytes into 1200-byte parts.

Like `StandInServer`, it runs on an event loop of its own thread, and every
public method may be called from the test's thread. Everything it receives is
recorded, with the path it came by ("relay" or "channel").
"""

from __future__ import annotations

import asyncio
import dataclasses
import json
import threading
import time
from typing import Any, Callable, Optional

import aioice.ice
import websockets
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp

from . import peer_wire, wire
from .certs import Certs
from .server import subprotocol_for


def _loopback_host_addresses(use_ipv4: bool, use_ipv6: bool) -> list[str]:
    # aioice leaves loopback out of its host candidates; the tests reach the
    # program over loopback only, and must never use another interface.
    return ["127.0.0.1"] if use_ipv4 else []


aioice.ice.get_host_addresses = _loopback_host_addresses


@dataclasses.dataclass
class Received:
    """One peer message that reached the test peer."""

    path: str  # "relay" or "channel"
    device_id: int
    message: dict
    at: float
    # The number of data-channel messages it arrived in (Multipart parts).
    parts: int = 1


def candidate_record(sdp_attribute: str, sdp_mid: Optional[str]) -> dict:
    """An `a=candidate:` value as the candidate record that crosses the relay."""
    return peer_wire.ice_candidate("candidate:" + sdp_attribute, sdp_mid, 0, None)


def sdp_candidates(sdp: str) -> list[str]:
    return [line[len("a=candidate:"):].strip() for line in sdp.splitlines() if line.startswith("a=candidate:")]


class WebrtcPeer:
    def __init__(self, certs: Certs, port: int, token: bytes, *, answer_offers: bool = True):
        self.certs = certs
        self.port = port
        self.token = token
        # Off, a relayed WrtcHandshake request is recorded and left unanswered.
        self.answer_offers = answer_offers
        self.received: list[Received] = []
        # Every server frame, as the independent codec decodes it, in order.
        self.server_messages: list[dict] = []
        # Raw bytes of every data-channel message received, in order.
        self.channel_bytes: list[bytes] = []
        # The candidate records received in IceExchange notifications, by sender.
        self.remote_candidates: dict[int, list[dict]] = {}
        self.unusable_candidates: list[dict] = []
        # What happened to the connection, in order: "channel-open", "channel-close", ICE states...
        self.events: list[str] = []
        self.errors: list[str] = []

        self._lock = threading.RLock()
        self._changed = threading.Condition(self._lock)
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._thread: Optional[threading.Thread] = None
        self._ws = None
        self._reader: Optional[asyncio.Task] = None
        self._pc: Optional[RTCPeerConnection] = None
        self._pc_peer: Optional[int] = None
        self._channel = None
        self._reassembly = peer_wire.Reassembly()
        self._part_counts: dict[int, int] = {}
        self._multipart_counter = 0
        self._server_request_id = 0
        self._peer_request_id = 1000
        self._awaited: dict[int, asyncio.Future] = {}
        self._held_candidates: dict[int, list[dict]] = {}
        self._remote_description_set = False

    # -- life cycle

    def start(self, timeout: float = 10) -> "WebrtcPeer":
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

        self._thread = threading.Thread(target=run, name="webrtc-peer", daemon=True)
        self._thread.start()
        if not started.wait(timeout):
            raise TimeoutError("the test peer did not sign in to the stand-in server")
        if failure:
            raise failure[0]
        return self

    def stop(self) -> None:
        if self._loop is not None and self._thread is not None:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(15)
            self._loop = None

    async def _open(self) -> None:
        self._ws = await asyncio.wait_for(websockets.connect(
            f"wss://localhost:{self.port}/websocket", ssl=self.certs.client_context(),
            subprotocols=[subprotocol_for(self.token)], max_size=None, ping_interval=None, compression=None), 10)
        self._reader = asyncio.ensure_future(self._read_frames())

    async def _shut(self) -> None:
        if self._pc is not None:
            await asyncio.wait_for(self._pc.close(), 10)
        if self._reader is not None:
            self._reader.cancel()
        if self._ws is not None:
            await asyncio.wait_for(self._ws.close(), 5)

    def _call(self, coroutine, timeout: float = 15) -> Any:
        return asyncio.run_coroutine_threadsafe(coroutine, self._loop).result(timeout)

    # -- the signalling socket

    async def _read_frames(self) -> None:
        try:
            async for data in self._ws:
                try:
                    message = wire.decode_server_frame(data)
                except wire.DecodeError as exc:
                    self._error(f"server frame that does not decode: {exc}")
                    continue
                with self._lock:
                    self.server_messages.append(message)
                    self._changed.notify_all()
                if message["kind"] == "Ping":
                    await self._ws.send(wire.encode_client_frame([wire.PONG]))
                elif message["kind"] == "Relay":
                    try:
                        peer_message = peer_wire.decode_peer_message(message["payload"])
                    except wire.DecodeError as exc:
                        self._error(f"relayed payload that does not decode: {exc}")
                        continue
                    await self._handle(message["device_id"], peer_message, "relay")
        except websockets.exceptions.ConnectionClosed:
            pass
        except Exception as exc:  # recorded for the test to see
            self._error(f"reading server frames: {exc!r}")

    async def _send_server_request(self, kind: str, **fields) -> None:
        self._server_request_id = (self._server_request_id + 1) % 65536
        await self._ws.send(wire.encode_client_frame([wire.request(self._server_request_id, kind, **fields)]))

    async def _relay(self, device_id: int, message: dict) -> None:
        await self._send_server_request("RelayToDevice", device_id=device_id,
                                        payload=peer_wire.encode_peer_message(message))

    # -- peer messages

    async def _handle(self, device_id: int, message: dict, path: str, parts: int = 1) -> None:
        with self._lock:
            self.received.append(Received(path, device_id, message, time.monotonic(), parts))
            self._changed.notify_all()
        kind = message["kind"]
        if kind == "Ping":
            await self._send(device_id, peer_wire.PONG)
        elif kind == "Request" and message["request"]["kind"] == "WrtcHandshake" and self.answer_offers:
            await self._answer_offer(device_id, message["request_id"], message["request"]["offer"])
        elif kind == "Response":
            waiter = self._awaited.pop(message["request_id"], None)
            if waiter is not None and not waiter.done():
                waiter.set_result(message["response"])
        elif kind == "Notification" and message["notification"]["kind"] == "IceExchange":
            record = message["notification"]["candidate"]
            with self._lock:
                self.remote_candidates.setdefault(device_id, []).append(record)
                self._changed.notify_all()
            await self._add_remote_candidate(device_id, record)

    async def _send(self, device_id: int, message: dict) -> None:
        """Over the channel when it is open to that device, else through the relay."""
        channel = self._channel
        if channel is not None and channel.readyState == "open" and self._pc_peer == device_id:
            encoded = peer_wire.encode_peer_message(message)
            message_id = 0
            if len(encoded) > peer_wire.MULTIPART_THRESHOLD:
                self._multipart_counter = (self._multipart_counter + 1) % 65536
                message_id = self._multipart_counter
            for data in peer_wire.channel_messages(encoded, message_id):
                channel.send(data)
        else:
            await self._relay(device_id, message)

    def _on_channel_message(self, device_id: int, data) -> None:
        if isinstance(data, str):
            data = data.encode()
        with self._lock:
            self.channel_bytes.append(bytes(data))
        try:
            message = peer_wire.decode_peer_message(data)
        except wire.DecodeError as exc:
            self._error(f"channel message that does not decode: {exc}")
            return
        if message["kind"] != "Multipart":
            asyncio.ensure_future(self._handle(device_id, message, "channel"))
            return
        self._part_counts[message["message_id"]] = self._part_counts.get(message["message_id"], 0) + 1
        with self._lock:
            self.received.append(Received("channel", device_id, message, time.monotonic()))
            self._changed.notify_all()
        for whole in self._reassembly.add(message):
            parts = self._part_counts.pop(message["message_id"], 0)
            try:
                inner = peer_wire.decode_peer_message(whole)
            except wire.DecodeError as exc:
                self._error(f"reassembled message that does not decode: {exc}")
                continue
            asyncio.ensure_future(self._handle(device_id, inner, "channel", parts))

    # -- the WebRTC connection

    def _new_connection(self, device_id: int) -> RTCPeerConnection:
        # No ICE servers: host candidates on loopback are all there is.
        pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        self._pc, self._pc_peer, self._channel = pc, device_id, None
        self._remote_description_set = False

        @pc.on("connectionstatechange")
        def on_state() -> None:
            self._event(f"connection-{pc.connectionState}")

        @pc.on("datachannel")
        def on_datachannel(channel) -> None:
            self._attach(device_id, channel)

        return pc

    def _attach(self, device_id: int, channel) -> None:
        self._channel = channel

        @channel.on("open")
        def on_open() -> None:
            self._event("channel-open")

        @channel.on("close")
        def on_close() -> None:
            self._event("channel-close")

        @channel.on("message")
        def on_message(data) -> None:
            self._on_channel_message(device_id, data)

        if channel.readyState == "open":
            self._event("channel-open")

    async def _add_remote_candidate(self, device_id: int, record: dict) -> None:
        if self._pc is None or self._pc_peer != device_id or not self._remote_description_set:
            self._held_candidates.setdefault(device_id, []).append(record)
            return
        text = record["candidate"]
        if text.startswith("candidate:"):
            text = text[len("candidate:"):]
        if not text:
            return
        try:
            candidate = candidate_from_sdp(text)
        except (AssertionError, ValueError, IndexError):
            # Dropped, as the program drops what it cannot use.
            with self._lock:
                self.unusable_candidates.append(record)
            return
        # The program names no media stream ("" and line 0): the one transport
        # of a data-channel-only connection takes every candidate.
        sctp = self._pc.sctp
        if sctp is None:
            self._error("a remote candidate before the data channel transport exists")
            return
        candidate.sdpMid = sctp.mid
        await sctp.transport.transport.addRemoteCandidate(candidate)

    async def _apply_held_candidates(self, device_id: int) -> None:
        self._remote_description_set = True
        for record in self._held_candidates.pop(device_id, []):
            await self._add_remote_candidate(device_id, record)

    async def _send_local_candidates(self, device_id: int) -> None:
        description = self._pc.localDescription
        mid = self._pc.sctp.mid if self._pc.sctp is not None else "0"
        for attribute in sdp_candidates(description.sdp):
            await self._relay(device_id, peer_wire.notification("IceExchange",
                                                                candidate=candidate_record(attribute, mid)))

    async def _answer_offer(self, device_id: int, request_id: int, offer_text: str) -> None:
        try:
            offer = json.loads(offer_text)
            if self._pc is not None:
                await self._pc.close()
            pc = self._new_connection(device_id)
            await pc.setRemoteDescription(RTCSessionDescription(sdp=offer["sdp"], type=offer["type"]))
            await self._apply_held_candidates(device_id)
            await pc.setLocalDescription(await pc.createAnswer())
        except Exception as exc:  # answered as a failure and recorded for the test
            self._error(f"answering the offer: {exc!r}")
            await self._relay(device_id, peer_wire.response(request_id, "WrtcHandshakeFailed"))
            return
        await self._send_local_candidates(device_id)
        answer = json.dumps({"type": pc.localDescription.type, "sdp": pc.localDescription.sdp})
        await self._relay(device_id, peer_wire.response(request_id, "WrtcHandshake", answer=answer))

    async def _offer(self, device_id: int, timeout: float) -> dict:
        if self._pc is not None:
            await self._pc.close()
        pc = self._new_connection(device_id)
        self._attach(device_id, pc.createDataChannel("data"))
        await pc.setLocalDescription(await pc.createOffer())
        self._peer_request_id = (self._peer_request_id + 1) % 65536
        request_id = self._peer_request_id
        waiter = self._loop.create_future()
        self._awaited[request_id] = waiter
        await self._send_local_candidates(device_id)
        offer = json.dumps({"type": pc.localDescription.type, "sdp": pc.localDescription.sdp})
        await self._relay(device_id, peer_wire.request(request_id, "WrtcHandshake", offer=offer))
        response = await asyncio.wait_for(waiter, timeout)
        if response["kind"] == "WrtcHandshake":
            answer = json.loads(response["answer"])
            await pc.setRemoteDescription(RTCSessionDescription(sdp=answer["sdp"], type=answer["type"]))
            await self._apply_held_candidates(device_id)
        return response

    # -- control from the test

    def offer(self, device_id: int, timeout: float = 15) -> dict:
        """Offers a connection to the device through the relay; the response
        it got (the answer has been applied when it is a WrtcHandshake)."""
        return self._call(self._offer(device_id, timeout), timeout + 5)

    def relay_offer(self, device_id: int, offer: str, candidates: list[dict], timeout: float = 15) -> dict:
        """Signalling for a connection made by another process on this
        device's behalf: relays its `candidates` (records) as IceExchange
        notifications and its `offer` (JSON text) as a WrtcHandshake request,
        and returns the response. The device's candidates that come back are
        recorded in `remote_candidates`, for that process to apply."""
        async def relay() -> dict:
            self._peer_request_id = (self._peer_request_id + 1) % 65536
            request_id = self._peer_request_id
            waiter = self._loop.create_future()
            self._awaited[request_id] = waiter
            for record in candidates:
                await self._relay(device_id, peer_wire.notification("IceExchange", candidate=record))
            await self._relay(device_id, peer_wire.request(request_id, "WrtcHandshake", offer=offer))
            return await asyncio.wait_for(waiter, timeout)
        return self._call(relay(), timeout + 5)

    def send(self, device_id: int, message: dict) -> None:
        """A peer message, over the channel when it is open (split when long),
        else through the relay."""
        self._call(self._send(device_id, message))

    def relay(self, device_id: int, message: dict) -> None:
        self._call(self._relay(device_id, message))

    def send_channel_raw(self, data: bytes) -> None:
        """Bytes as one data-channel message, as they are."""
        def send() -> None:
            self._channel.send(data)
        self._loop.call_soon_threadsafe(send)

    def send_channel_raw_many(self, messages: list[bytes]) -> None:
        """Each of `messages` as one data-channel message, as it is, in order."""
        def send() -> None:
            for data in messages:
                self._channel.send(data)
        self._loop.call_soon_threadsafe(send)

    def relay_raw_many(self, device_id: int, payloads: list[bytes], per_frame: int = 50) -> None:
        """Each of `payloads` as it is through the relay, `per_frame`
        RelayToDevice requests to a server frame."""
        async def relay() -> None:
            for start in range(0, len(payloads), per_frame):
                requests = []
                for payload in payloads[start:start + per_frame]:
                    self._server_request_id = (self._server_request_id + 1) % 65536
                    requests.append(wire.request(self._server_request_id, "RelayToDevice", device_id=device_id,
                                                 payload=payload))
                await self._ws.send(wire.encode_client_frame(requests))
        self._call(relay(), 120)

    def send_server_request(self, kind: str, **fields) -> None:
        self._call(self._send_server_request(kind, **fields))

    def stall(self, seconds: float) -> None:
        """Blocks the peer's event loop for `seconds`, from now on: it reads
        nothing meanwhile, as a device that reads slowly."""
        self._loop.call_soon_threadsafe(time.sleep, seconds)

    def close_connection(self) -> None:
        async def close() -> None:
            if self._pc is not None:
                await self._pc.close()
        self._call(close())

    # -- what happened

    def _event(self, name: str) -> None:
        with self._lock:
            self.events.append(name)
            self._changed.notify_all()

    def _error(self, text: str) -> None:
        with self._lock:
            self.errors.append(text)
            self._changed.notify_all()

    def wait_for(self, probe: Callable[[], Any], timeout: float = 10) -> Any:
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                value = probe()
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("the test peer did not see what was awaited")
                self._changed.wait(left)

    def server_responses(self, kind: Optional[str] = None) -> list[dict]:
        with self._lock:
            return [m["response"] for m in self.server_messages
                    if m["kind"] == "Response" and kind in (None, m["response"]["kind"])]

    def wait_for_channel_open(self, timeout: float = 15) -> None:
        self.wait_for(lambda: "channel-open" in self.events, timeout)

    def messages(self, kind: Optional[str] = None, path: Optional[str] = None) -> list[Received]:
        with self._lock:
            return [r for r in self.received
                    if kind in (None, r.message["kind"]) and path in (None, r.path)]

    def wait_for_message(self, kind: str, path: Optional[str] = None, count: int = 1,
                         timeout: float = 10) -> Received:
        found = self.wait_for(lambda: (m := self.messages(kind, path)) and len(m) >= count and m, timeout)
        return found[count - 1]
