"""The stand-in server itself, driven by a Python client over TLS with the
test authority."""

from __future__ import annotations

import asyncio
import base64
import http.client

import pytest
import websockets
from websockets.exceptions import ConnectionClosedError, ConnectionClosedOK, InvalidStatusCode

from standin import wire
from standin.server import AuthReply, subprotocol_for

FINGERPRINT = "f" * 64
ME = "me@example.org"


def post(standin, body: bytes, path: str = "/auth") -> tuple[int, bytes]:
    connection = http.client.HTTPSConnection("localhost", standin.port, context=standin.certs.client_context(),
                                             timeout=10)
    try:
        connection.request("POST", path, body=body)
        answer = connection.getresponse()
        return answer.status, answer.read()
    finally:
        connection.close()


def sign_in_body(step: dict, address: str = ME) -> bytes:
    email = wire.email(address)
    return wire.encode_request_envelope({"request_id": 0, "extra_ids": [], "request": {
        "kind": "Authenticate", "device": wire.descriptor(), "fingerprint": FINGERPRINT,
        "user": email["user"], "domain": email["domain"], "extra_record": None, "step": step}})


def request_code(address: str = ME) -> bytes:
    return sign_in_body({"kind": "RequestCode", "email": wire.email(address)}, address)


def submit_code(code: int, address: str = ME) -> bytes:
    return sign_in_body({"kind": "SubmitCode", "marker": 0, "email": wire.email(address), "code": code}, address)


class Client:
    """One device's end of the signalling socket."""

    def __init__(self, ws):
        self.ws = ws

    async def send(self, *messages: dict) -> None:
        await self.ws.send(wire.encode_client_frame(messages))

    async def receive_raw(self, timeout: float = 5):
        return await asyncio.wait_for(self.ws.recv(), timeout)

    async def receive(self, timeout: float = 5) -> dict:
        return wire.decode_server_frame(await self.receive_raw(timeout))

    async def quiet_for(self, seconds: float) -> bool:
        try:
            await asyncio.wait_for(self.ws.recv(), seconds)
        except asyncio.TimeoutError:
            return True
        return False


def connect(standin, token: bytes = None, **options):
    if token is not None:
        options["subprotocols"] = [subprotocol_for(token)]
    return websockets.connect(f"wss://localhost:{standin.port}/websocket", ssl=standin.certs.client_context(),
                              max_size=None, **options)


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 30))


# ---- sign-in ---------------------------------------------------------------------------

def test_sign_in_hands_out_a_token_for_the_right_code(standin):
    standin.next_tokens(b"the token")
    assert post(standin, request_code())[0] == 200
    assert post(standin, submit_code(standin.auth_code + 1)) == (401, b"")

    status, body = post(standin, submit_code(standin.auth_code))
    assert status == 200
    answer = wire.decode_response_envelope(body)["response"]
    assert answer["kind"] == "AuthResult"
    assert answer["token"] == {"kind": "NewToken", "token": b"the token"}

    device = standin.device(b"the token")
    assert device.fingerprint == FINGERPRINT
    assert device.descriptor == wire.descriptor()
    assert (device.account.user, device.account.domain) == ("me", "example.org")
    # A code serves once.
    assert post(standin, submit_code(standin.auth_code))[0] == 401
    steps = [e.envelope["request"]["step"]["kind"] for e in standin.auth_exchanges]
    assert steps == ["RequestCode", "SubmitCode", "SubmitCode", "SubmitCode"]


def test_two_sign_ins_from_one_machine_are_two_devices(standin):
    tokens = []
    for _ in range(2):
        post(standin, request_code())
        tokens.append(wire.decode_response_envelope(post(standin, submit_code(standin.auth_code))[1])
                      ["response"]["token"]["token"])
    first, second = (standin.device(t) for t in tokens)
    assert tokens[0] != tokens[1] and first.device_id != second.device_id
    assert first.account is second.account


@pytest.mark.parametrize("body", [b"", b"\x05", wire.encode_request_envelope(
    {"request_id": 0, "extra_ids": [], "request": {"kind": "GetAccountInfo"}})], ids=["empty", "junk", "other kind"])
def test_sign_in_refuses_what_is_not_an_authentication(standin, body):
    assert post(standin, body) == (400, b"")
    assert standin.auth_exchanges[-1].status == 400


def test_other_paths_are_not_found(standin):
    assert post(standin, request_code(), path="/other")[0] == 404
    assert standin.auth_exchanges == []


@pytest.mark.parametrize("reply,status,kind", [
    (AuthReply.http_status(401), 401, None),
    (AuthReply.http_status(599, b"oops"), 599, None),
    (AuthReply.unchanged(), 200, "Unchanged"),
    (AuthReply.sign_out(), 200, "SignOut"),
    (AuthReply.other_kind(), 200, "FlagStatus"),
    (AuthReply.empty(), 200, None),
], ids=["401", "599", "unchanged", "sign-out", "other-kind", "empty"])
def test_scripted_sign_in_answers(standin, reply, status, kind):
    standin.script_auth(None, reply)
    assert post(standin, request_code())[0] == 200  # answered normally
    got_status, body = post(standin, submit_code(standin.auth_code))
    assert (got_status, body) == (status, reply.body)
    if kind is not None:
        response = wire.decode_response_envelope(body)["response"]
        assert kind in (response["kind"], response.get("token", {}).get("kind"))
    # The script is used up: the next exchange is normal again.
    assert post(standin, request_code())[0] == 200


# ---- the socket's handshake ----------------------------------------------------------------

TOKEN = b"\xfb\xef\xff\x00"  # its base64 text, "++//AA==", needs every escape


def test_the_subprotocol_carries_the_token_percent_encoded():
    assert subprotocol_for(TOKEN) == "base64.bearer.authorization.%2B%2B%2F%2FAA%3D%3D"
    assert subprotocol_for(b"") == "base64.bearer.authorization."


def test_socket_opens_for_a_known_token_and_echoes_the_subprotocol(standin):
    device = standin.add_device(ME, TOKEN)

    async def scenario():
        async with connect(standin, TOKEN) as ws:
            assert ws.subprotocol == subprotocol_for(TOKEN)
            standin.wait_for_session(device)
        standin.wait_for(lambda: not standin.is_connected(device))

    run(scenario())


@pytest.mark.parametrize("header", [
    None,
    "base64.bearer.authorization." + base64.b64encode(TOKEN).decode(),  # not percent-encoded
    subprotocol_for(TOKEN).lower(),
    subprotocol_for(b"unknown token"),
    "base64.bearer.authorization.%2b%2b%2f%2fAA%3d%3d",
], ids=["missing", "raw-base64", "lowercased", "unknown-token", "lowercase-escapes"])
def test_socket_refuses_any_other_subprotocol(standin, header):
    standin.add_device(ME, TOKEN)

    async def scenario():
        headers = {} if header is None else {"Sec-WebSocket-Protocol": header}
        with pytest.raises(InvalidStatusCode) as refusal:
            async with connect(standin, extra_headers=headers):
                pass
        assert refusal.value.status_code == 401

    run(scenario())
    assert standin.refused_subprotocols


def test_socket_lives_at_one_path(standin):
    standin.add_device(ME, TOKEN)

    async def scenario():
        with pytest.raises(InvalidStatusCode) as refusal:
            async with websockets.connect(f"wss://localhost:{standin.port}/other", ssl=standin.certs.client_context(),
                                          subprotocols=[subprotocol_for(TOKEN)]):
                pass
        assert refusal.value.status_code == 404

    run(scenario())


# ---- requests on the socket ----------------------------------------------------------------

def test_requests_are_answered(standin):
    device = standin.add_device(ME, TOKEN)
    other = standin.add_device(ME, name="Tablet", status=2)

    async def scenario():
        async with connect(standin, TOKEN) as ws:
            client = Client(ws)
            await client.send(wire.PING)
            assert await client.receive() == wire.PONG

            await client.send(wire.request(1, "GetAccountInfo"))
            info = await client.receive()
            assert info["request_id"] == 1 and info["response"]["kind"] == "AccountInfo"
            assert info["response"]["email"] == wire.email(ME) and info["response"]["access_grants"] == []

            # Grant, check, revoke, check: two requests per frame, answered in order.
            grant = wire.request(2, "GrantAccess", extra_number=None, extra_ids=[], grant_kind=1,
                                 email=wire.email("x@y.org"))
            await client.send(grant, wire.request(3, "GetAccountInfo"))
            assert (await client.receive())["response"] == {"kind": "FlagStatus", "flag": True}
            grants = (await client.receive())["response"]["access_grants"]
            assert [wire.email_text(g["email"]) for g in grants] == ["x@y.org"]
            await client.send(wire.request(4, "RevokeAccess", grant_id=grants[0]["grant_id"]),
                              wire.request(5, "GetAccountInfo"))
            assert (await client.receive())["response"] == {"kind": "FlagStatus", "flag": True}
            assert (await client.receive())["response"]["access_grants"] == []

            await client.send(wire.request(6, "SetDeviceStatus", status=2), wire.request(7, "ListDevices"))
            listed = await client.receive()
            assert listed["request_id"] == 7
            statuses = {d["device_id"]: d["status"] for d in listed["response"]["devices"]}
            assert statuses == {device.device_id: 2, other.device_id: 2}

            await client.send(
                wire.request(8, "UploadBlock", block_id=9, content=b"abc", reserved_model=0, upload_kind=1,
                             last_modified_date="2024-01-02T03:04:05Z"),
                wire.request(9, "BlockAck", ack_kind=0, block_id=5))
            assert await client.quiet_for(0.3)

    run(scenario())
    assert device.account.blocks[9]["content"] == b"abc"
    assert device.account.acknowledged_blocks == [5]
    assert [r["request_id"] for r in standin.requests("GetAccountInfo", device)] == [1, 3, 5]


def test_relay_reaches_the_addressed_device(standin):
    # Same account and fingerprint, told apart by their tokens.
    sender = standin.add_device(ME, b"first")
    receiver = standin.add_device(ME, b"second")

    async def scenario():
        async with connect(standin, b"first") as a, connect(standin, b"second") as b:
            standin.wait_for_session(receiver)
            await Client(a).send(wire.request(1, "RelayToDevice", device_id=receiver.device_id, payload=b"\x00\xff"))
            assert await Client(b).receive() == wire.relay(sender.device_id, b"\x00\xff")
            # To a device that is not connected: dropped.
            await Client(a).send(wire.request(2, "RelayToDevice", device_id=424242, payload=b"\x01"))
            assert await Client(a).quiet_for(0.3) and await Client(b).quiet_for(0.1)

    run(scenario())


def test_pushes_reach_the_device_as_sent(standin):
    device = standin.add_device(ME, TOKEN)
    peer = standin.add_device(ME, status=2)
    pushes = [
        (lambda: standin.push_ping(device), wire.PING),
        (lambda: standin.push_account_info(device), wire.response(0, "AccountInfo", **{
            k: v for k, v in device.account.info().items() if k != "kind"})),
        (lambda: standin.push_block_data(device, 9, b"xyz", request_id=65535),
         wire.response(65535, "BlockData", block_id=9, reserved_model=0, last_modified_date="2024-01-02T03:04:05Z",
                       content=b"xyz")),
        (lambda: standin.push_block_requests(device, [(5, 1), (7, 4)]),
         wire.response(0, "BlockRequests", orders=[{"block_id": 5, "action": 1}, {"block_id": 7, "action": 4}])),
        (lambda: standin.push_token_update(device, b"new"),
         wire.response(0, "AccountTokenUpdate", token=wire.token_update(b"new"))),
        (lambda: standin.push_token_update(device, sign_out=True),
         wire.response(0, "AccountTokenUpdate", token=wire.token_update(sign_out=True))),
        (lambda: standin.push_devices(device),
         wire.response(0, "Devices", devices=[device.record(), peer.record()])),
        (lambda: standin.push_relay(device, peer.device_id, b"\x00"), wire.relay(peer.device_id, b"\x00")),
    ]

    async def scenario():
        async with connect(standin, TOKEN) as ws:
            client = Client(ws)
            standin.wait_for_session(device)
            for push, expected in pushes:
                # The push blocks until sent, so it runs beside the receiving loop.
                assert await asyncio.to_thread(push)
                assert await client.receive() == expected
            assert await asyncio.to_thread(standin.push_raw, device, b"\x05\x06")
            assert await client.receive_raw() == b"\x05\x06"
            assert await asyncio.to_thread(standin.push_raw, device, "text")
            assert await client.receive_raw() == "text"

    run(scenario())
    out = [f for f in standin.frames if f.direction == "out"]
    assert len(out) == len(pushes) + 2
    assert [f.error for f in out[-2:]] == ["InvalidValue", "TextMessage"]
    standin.wait_for(lambda: not standin.is_connected(device))
    assert not standin.push_ping(device)


def test_silence_stops_every_answer_but_not_pushes(standin):
    device = standin.add_device(ME, TOKEN)

    async def scenario():
        async with connect(standin, TOKEN) as ws:
            client = Client(ws)
            standin.wait_for_session(device)
            for silence in (lambda: standin.set_silent(), lambda: standin.set_silent(target=device)):
                silence()
                await client.send(wire.PING, wire.request(1, "GetAccountInfo"))
                assert await client.quiet_for(0.5)
                assert await asyncio.to_thread(standin.push_ping, device)
                assert await client.receive() == wire.PING
                standin.set_silent(False)
                standin.set_silent(False, target=device)
            await client.send(wire.PING)
            assert await client.receive() == wire.PONG

    run(scenario())
    assert len(standin.requests("GetAccountInfo")) == 2


def test_bad_frames_are_recorded_and_the_socket_stays_open(standin):
    device = standin.add_device(ME, TOKEN)

    async def scenario():
        async with connect(standin, TOKEN) as ws:
            await ws.send(b"\x01\x05")
            await ws.send(b"")
            await ws.send("hello")
            await Client(ws).send(wire.PING)
            assert await Client(ws).receive() == wire.PONG

    run(scenario())
    assert [(f.error, f.messages) for f in standin.frames_in(device)] == [
        ("InvalidValue", None), ("TruncatedInput", None), ("TextMessage", None), (None, [wire.PING])]


def test_the_server_can_end_a_connection(standin):
    device = standin.add_device(ME, TOKEN)

    async def scenario():
        async with connect(standin, TOKEN) as ws:
            standin.wait_for_session(device)
            await asyncio.to_thread(standin.close_session, device)
            with pytest.raises(ConnectionClosedOK) as closed:
                await ws.recv()
            assert closed.value.rcvd.code == 1000
        async with connect(standin, TOKEN) as ws:
            await asyncio.to_thread(standin.wait_for_session, device)
            standin.drop_session(device)
            with pytest.raises(ConnectionClosedError):
                await ws.recv()

    run(scenario())
