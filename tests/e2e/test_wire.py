"""The stand-in's codec on frames whose bytes are written out by hand, and
against the program's own codec (the C++ wire_tool) on the same inputs."""

from __future__ import annotations

import json
import random

import pytest

from standin import wire
from standin.wire import DecodeError

FINGERPRINT = "0123456789abcdef" * 4
DATE = "2024-01-02T03:04:05Z"


def h(text: str) -> bytes:
    return bytes.fromhex(text)


def text_bytes(text: str) -> bytes:
    return bytes([len(text.encode())]) + text.encode()


def sign_in(step: dict) -> dict:
    return {"request_id": 0, "extra_ids": [], "request": {
        "kind": "Authenticate", "device": wire.descriptor(), "fingerprint": FINGERPRINT,
        "user": "a", "domain": "b", "extra_record": None, "step": step}}


def devices_frame(platform: str = "02", kind_and_status: str = "07 02") -> bytes:
    return h("03 00 08 01 07 00 00 00" + platform + kind_and_status)


def device_list(platform: dict) -> dict:
    return wire.response(0, "Devices", devices=[{
        "device_id": 7, "extra_text_1": "", "extra_text_2": "",
        "descriptor": {"name": "", "platform": platform, "kind": 7}, "status": 2}])


SIGN_IN_HEAD = h("00 00 06") + text_bytes("Desktop") + h("02 07 40") + FINGERPRINT.encode() + h("01 61 01 62 00")
AB = {"user": "a", "domain": "b"}
TOKEN = h("0a0b0c")
NEW_TOKEN = wire.auth_result(wire.token_update(TOKEN))

# Frames of every form with their bytes written out by hand: (name, form,
# bytes, expected value or decode error kind, whether writing the value gives
# these bytes back)
EXAMPLES = [
    ("client ping", "client-frame", h("01 00"), [wire.PING], True),
    ("client pong", "client-frame", h("01 01"), [wire.PONG], True),
    ("empty batch", "client-frame", h("00"), [], True),
    ("heartbeat", "client-frame", h("01 02 00 00 0A 02"), [wire.request(0, "SetDeviceStatus", status=2)], True),
    ("account info id 1", "client-frame", h("01 02 01 00 00"), [wire.request(1, "GetAccountInfo")], True),
    ("account info id 300", "client-frame", h("01 02 AC 02 00 00"), [wire.request(300, "GetAccountInfo")], True),
    ("relay to device", "client-frame", h("01 02 05 00 0B 01 01 00"),
     [wire.request(5, "RelayToDevice", device_id=1, payload=b"\x00")], True),
    ("block ack", "client-frame", h("01 02 00 00 02 00 05"), [wire.request(0, "BlockAck", ack_kind=0, block_id=5)],
     True),
    ("upload block", "client-frame", h("01 02 00 00 01 09 03 AA BB CC 00 01") + text_bytes(DATE),
     [wire.request(0, "UploadBlock", block_id=9, content=h("AABBCC"), reserved_model=0, upload_kind=1,
                   last_modified_date=DATE)], True),
    ("first sign-in body", "request-envelope", SIGN_IN_HEAD + h("00 01 61 01 62"),
     sign_in({"kind": "RequestCode", "email": AB}), True),
    ("second sign-in body", "request-envelope", SIGN_IN_HEAD + h("01 00 01 61 01 62 C0 C4 07"),
     sign_in({"kind": "SubmitCode", "marker": 0, "email": AB, "code": 123456}), True),
    ("server ping", "server-frame", h("00"), wire.PING, True),
    ("trailing bytes ignored", "server-frame", h("00 FF FF"), wire.PING, False),
    ("message index 5", "server-frame", h("05"), "InvalidValue", False),
    ("empty frame", "server-frame", b"", "TruncatedInput", False),
    ("relay", "server-frame", h("04 00 01 01 00"), wire.relay(1, b"\x00"), True),
    ("relay sender kind 1", "server-frame", h("04 01 01 01 00"), "InvalidValue", False),
    ("sign out", "server-frame", h("03 00 07 02"),
     wire.response(0, "AccountTokenUpdate", token=wire.token_update(sign_out=True)), True),
    ("new token", "server-frame", h("03 00 07 01 03 0A 0B 0C"),
     wire.response(0, "AccountTokenUpdate", token=wire.token_update(TOKEN)), True),
    ("token update index 3", "server-frame", h("03 00 07 03"), "InvalidValue", False),
    ("devices", "server-frame", devices_frame(), device_list({"kind": 2}), True),
    ("device status 3", "server-frame", devices_frame(kind_and_status="07 03"), "InvalidValue", False),
    ("named platform", "server-frame", devices_frame(platform="00 04 01 78"),
     device_list({"kind": 0, "detail": {"kind": 4, "text": "x"}}), True),
    ("platform index 5", "server-frame", devices_frame(platform="05"), "InvalidValue", False),
    ("platform detail index 5", "server-frame", devices_frame(platform="00 05"), "InvalidValue", False),
    ("sign-in answer", "response-envelope", h("00 04 00 00 01 03 0A 0B 0C"),
     {"request_id": 0, "response": NEW_TOKEN}, True),
    ("sign-in answer with marker", "response-envelope", h("00 04 01 00 00 01 03 0A 0B 0C"),
     {"request_id": 0, "response": wire.auth_result(wire.token_update(TOKEN), marker_1=0)}, True),
    ("sign-in answer with marker 1", "response-envelope", h("00 04 01 01 00 01 03 0A 0B 0C"), "InvalidValue", False),
    ("largest request id", "server-frame", h("03 FF FF 03 06 01"), wire.response(65535, "FlagStatus", flag=True),
     True),
    ("request id too wide", "server-frame", h("03 FF FF 04 06 01"), "OverlongVarint", False),
    ("flag byte 2", "server-frame", h("03 00 06 02"), "InvalidBool", False),
    ("option byte 2", "server-frame", h("03 00 05 02"), "InvalidOptionTag", False),
    ("device name not UTF-8", "server-frame", h("03 00 08 01 07 00 00 02 C3 28 02 07 02"), "InvalidUtf8", False),
    ("relay payload not UTF-8", "server-frame", h("04 00 01 02 C3 28"), wire.relay(1, h("C328")), True),
    ("block data content not UTF-8", "server-frame", h("03 00 01 09 00") + text_bytes(DATE) + h("02 C3 28"),
     wire.response(0, "BlockData", block_id=9, reserved_model=0, last_modified_date=DATE, content=h("C328")), True),
    ("block data date not RFC 3339", "server-frame", h("03 00 01 09 00") + text_bytes("2024-01-02") + h("00"),
     "InvalidValue", False),
    ("block data date with offset", "server-frame",
     h("03 00 01 09 00") + text_bytes("2024-01-02T04:04:05+01:00") + h("00"),
     wire.response(0, "BlockData", block_id=9, reserved_model=0, last_modified_date=DATE, content=b""), False),
]

IDS = [case[0] for case in EXAMPLES]


def decode(form: str, data: bytes):
    return wire.FORMS[form][0](data)


def encode(form: str, value) -> bytes:
    return wire.FORMS[form][1](value)


def canonical(value) -> str:
    # json.dumps tells true from 1, which == does not.
    return json.dumps(wire.to_json(value), sort_keys=True)


def python_side(form: str, data: bytes) -> dict:
    """The stand-in's answer in the wire_tool's shape."""
    try:
        value = decode(form, data)
    except DecodeError as exc:
        return {"ok": False, "error": exc.kind}
    return {"ok": True, "value": wire.to_json(value), "hex": encode(form, value).hex()}


@pytest.mark.parametrize("name,form,data,expected,exact", EXAMPLES, ids=IDS)
def test_hand_written_frames_with_the_standin_codec(name, form, data, expected, exact):
    if isinstance(expected, str):
        with pytest.raises(DecodeError) as failure:
            decode(form, data)
        assert failure.value.kind == expected
        return
    assert canonical(decode(form, data)) == canonical(expected)
    if exact:
        assert encode(form, expected) == data


def test_hand_written_frames_agree_with_the_program(wire_tool):
    answers = wire_tool.query_many([(form, data) for _, form, data, _, _ in EXAMPLES])
    for (name, form, data, _, _), answer in zip(EXAMPLES, answers):
        assert json.dumps(answer, sort_keys=True) == json.dumps(python_side(form, data), sort_keys=True), name


# ---- every kind, written by the stand-in and read by the program -------------------

DESCRIPTOR = {"name": "Phone é", "platform": {"kind": 0, "detail": {"kind": 4, "text": "os"}}, "kind": 8}

REQUESTS = [
    ("GetAccountInfo", {}),
    ("UploadBlock", dict(block_id=70000, content=h("00ff80"), reserved_model=65535, upload_kind=2,
                         last_modified_date="1969-12-31T23:59:59.500Z")),
    ("BlockAck", dict(ack_kind=1, block_id=2**32 - 1)),
    ("GrantAccess", dict(extra_number=12, extra_ids=[1, 2, 300], grant_kind=0, email=None)),
    ("GrantAccess", dict(extra_number=None, extra_ids=[], grant_kind=1, email=AB)),
    ("RevokeAccess", dict(grant_id=2**64 - 1)),
    ("ReportStamps", dict(ids=[5], stamps=[{"id": 1, "date": DATE, "number": 2},
                                           {"id": 3, "date": None, "number": 65535}])),
    ("Authenticate", dict(device=DESCRIPTOR, fingerprint="fp", user="u", domain="d",
                          extra_record={"extra_byte": 255, "extra_1": 1, "extra_2": 2, "extra_3": 65535},
                          step={"kind": "SubmitCode", "marker": 0, "email": AB, "code": 0})),
    ("SubmitData", dict(first_text="one", second_text="two", data=h("c328"))),
    ("ReportDevices", dict(entries=[
        {"descriptor": DESCRIPTOR, "number": 9, "items": [
            {"date": "2016-12-31T23:59:60.250Z", "first_text": "f", "second_text": "s",
             "value_1": 1, "value_2": None, "value_3": 2**64 - 1}]},
        {"descriptor": wire.descriptor("", {"kind": 0, "detail": {"kind": 3}}, 0), "number": 0, "items": []}])),
    ("ListDevices", {}),
    ("SetDeviceStatus", dict(status=1)),
    ("RelayToDevice", dict(device_id=2**63, payload=h("050403"))),
]

RESPONSES = [
    ("AccountInfo", dict(email={"user": "me", "domain": "example.org"}, counter_1=1, counter_2=2**64 - 1,
                         extra_text_1="t1", extra_text_2=None, extra_text_3="t3", extra_number=77,
                         access_grants=[{"grant_id": 3, "email": {"user": "x", "domain": "y"}},
                                        {"grant_id": 4, "email": None}])),
    ("BlockData", dict(block_id=1, reserved_model=2, last_modified_date="2024-01-02T03:04:05.123Z",
                       content=h("0102"))),
    ("IdStatus", dict(id=42, flag=True)),
    ("BlockRequests", dict(orders=[{"block_id": b, "action": a} for b, a in [(1, 0), (2, 4), (3, 3)]])),
    ("AuthResult", dict(marker_1=0, marker_2=0, token=wire.token_update(sign_out=True))),
    ("TextStatus", dict(text="hello", flag=False)),
    ("TextStatus", dict(text=None, flag=True)),
    ("FlagStatus", dict(flag=True)),
    ("AccountTokenUpdate", dict(token=wire.token_update())),
    ("Devices", dict(devices=[
        {"device_id": 1, "extra_text_1": "a", "extra_text_2": "b",
         "descriptor": wire.descriptor("n", {"kind": 4}, 0), "status": 0},
        {"device_id": 2, "extra_text_1": "", "extra_text_2": "", "descriptor": DESCRIPTOR, "status": 2}])),
]


def sample_frames() -> list[tuple[str, bytes]]:
    frames = []
    requests = [wire.request(1000 + i, kind, **fields) for i, (kind, fields) in enumerate(REQUESTS)]
    responses = [wire.response(300 + i, kind, **fields) for i, (kind, fields) in enumerate(RESPONSES)]
    frames.append(("client-frame", wire.encode_client_frame(requests + [wire.PING, wire.PONG])))
    for message in requests + responses + [wire.relay(2**64 - 1, b"")]:
        frames.append(("server-frame", wire.encode_server_frame(message)))
    for response in responses:
        frames.append(("response-envelope", wire.encode_response_envelope(
            {"request_id": response["request_id"], "response": response["response"]})))
    for request in requests:
        frames.append(("request-envelope", wire.encode_request_envelope(
            {"request_id": 0, "extra_ids": [7], "request": request["request"]})))
    return frames


def test_samples_cover_every_kind():
    assert {kind for kind, _ in REQUESTS} == {name for name, _ in wire.SERVER_REQUEST.kinds}
    assert {kind for kind, _ in RESPONSES} == {name for name, _ in wire.SERVER_RESPONSE.kinds}


def test_every_kind_agrees_with_the_program(wire_tool):
    frames = sample_frames()
    for (form, data), answer in zip(frames, wire_tool.query_many(frames)):
        assert answer["ok"], (form, data.hex(), answer)
        assert answer["hex"] == data.hex()
        assert json.dumps(answer["value"], sort_keys=True) == canonical(decode(form, data))


ACCEPTED_DATES = [
    "2024-01-02T03:04:05Z", "2024-01-02t03:04:05z", "2024-01-02 03:04:05UTC", "2024-01-02T03:04:05utc",
    "2024-01-02T03:04:05.1Z", "2024-01-02T03:04:05.000001Z", "2024-01-02T03:04:05.1234567891Z",
    "2024-01-02T03:04:05-23:59", "2024-01-02T03:04:05+00:30\t \n", "2016-12-31T23:59:60Z",
    "2016-12-31T23:59:60.5+01:00", "1969-12-31T23:59:59.999999999Z", "0000-01-01T00:00:00Z",
    "-0001-12-31T23:59:59Z", "+10000-01-01T00:00:00Z", "+99999999999-12-31T23:59:59Z", "2024-02-29T00:00:00Z",
]
REFUSED_DATES = [
    "2023-02-29T00:00:00Z", "2024-01-02T03:04:05", "2024-01-02T24:00:00Z", "2024-01-02T03:04:61Z",
    "2024-01-02T03:04:05.Z", "2024-01-02T03:04:05+24:00", "2024-01-02T03:04:05+0100", "2024-1-02T03:04:05Z",
    "+999999999999-01-01T00:00:00Z", "+123-01-01T00:00:00Z", "2024-01-02T03:04:05Z x", "2024-01-02T03:04:05 UTC",
    "2024-01-02T03:04:05Z\u00a0", "\uff12\uff10\uff12\uff14-01-02T03:04:05Z", "2024-01-02T03:04:05ZZ", "",
]


def block_data_frame(date_text: str) -> bytes:
    encoded = date_text.encode()
    w = wire.Writer()
    w.varint(len(encoded), 64)
    return h("03 00 01 09 00") + bytes(w.out) + encoded + h("00")


def test_date_times_agree_with_the_program(wire_tool):
    texts = ACCEPTED_DATES + REFUSED_DATES
    frames = [("server-frame", block_data_frame(text)) for text in texts]
    for text, (form, data), answer in zip(texts, frames, wire_tool.query_many(frames)):
        assert answer["ok"] == (text in ACCEPTED_DATES), text
        assert json.dumps(answer, sort_keys=True) == json.dumps(python_side(form, data), sort_keys=True), text


def mutations(data: bytes, rng: random.Random) -> list[bytes]:
    out = [data[:n] for n in range(len(data))]
    for pos in range(len(data)):
        for value in (0x00, 0x01, 0x02, 0x03, 0x05, 0x0C, 0x7F, 0x80, 0xC3, 0xFF, rng.randrange(256)):
            if value != data[pos]:
                out.append(data[:pos] + bytes([value]) + data[pos + 1:])
    for _ in range(50):
        pos = rng.randrange(len(data) + 1)
        out.append(data[:pos] + bytes(rng.randrange(256) for _ in range(rng.randrange(1, 4))) + data[pos:])
    return out


def test_damaged_frames_agree_with_the_program(wire_tool):
    """Whatever the bytes, both readers refuse them for the same reason or read
    the same value from them."""
    rng = random.Random(1130)
    queries = [(form, damaged) for form, data in sample_frames() for damaged in mutations(data, rng)]
    refused = 0
    for (form, data), answer in zip(queries, wire_tool.query_many(queries)):
        assert json.dumps(answer, sort_keys=True) == json.dumps(python_side(form, data), sort_keys=True), \
            (form, data.hex())
        refused += not answer["ok"]
    # Both kinds of outcome must be well represented for the comparison to mean much.
    assert 0.2 < refused / len(queries) < 0.9
