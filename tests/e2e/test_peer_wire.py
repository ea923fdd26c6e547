"""The stand-in's peer message codec against the layout examples, and against
the program's own codec (the C++ wire_tool's "peer-message" form) on the same
inputs."""

from __future__ import annotations

import json
import random
import struct

import pytest

from standin import peer_wire as pw
from standin.peer_wire import DecodeError

FORM = "peer-message"
DATA_1200 = bytes(range(256)) * 4 + bytes(range(176))
FIVE = struct.pack("<d", 5.0).hex()


def h(text: str) -> bytes:
    return bytes.fromhex(text)


def text_bytes_raw(raw: bytes) -> bytes:
    return bytes([len(raw)]) + raw


def text_bytes(text: str) -> bytes:
    return text_bytes_raw(text.encode())


def track_list(track_fields: str) -> bytes:
    """A ListPreviewsAvailable answer (id 0, no sync date) holding one
    TrackPreview whose fields are given in hex."""
    return h("04 00 00 00 01 01" + track_fields)


# A TrackPreview of content id 200:5 up to its duration's whole seconds:
# no artwork, titles "t" "a" "r", 10 s.
TRACK_ID = pw.content_id(200, 5)
TRACK_ID_HEX = "85 80 80 80 80 19"
TRACK_FIELDS = TRACK_ID_HEX + " 00 01 74 01 61 01 72 0A"


def track(**fields) -> dict:
    value = pw.track_preview(TRACK_ID, "t", "a", "r", seconds=10)
    value.update(fields)
    return pw.response(0, "ListPreviewsAvailable", last_sync_date=None, previews=[value])


def show_list(show_fields: str) -> bytes:
    return h("04 00 00 00 01 00" + show_fields)


MOVIE_A = pw.movie("A", {"kind": "Year", "year": 2001}, 5.0)
MOVIE_A_HEX = "00 01 41 00 D1 0F" + FIVE

# (name, bytes, expected value or decode error kind, whether writing the value
# gives these bytes back)
EXAMPLES = [
    ("ping", h("00"), pw.PING, True),
    ("pong", h("01"), pw.PONG, True),
    ("request id 300", h("03 AC 02 00"), pw.request(300, "ListPreviewsAvailable"), True),
    ("multipart of 1200 bytes", h("02 01 01 0E B0 09") + DATA_1200, pw.multipart(1, 1, 14, DATA_1200), True),
    ("multipart above 1200 bytes", h("02 01 01 0E B1 09") + DATA_1200 + b"x",
     pw.multipart(1, 1, 14, DATA_1200 + b"x"), True),
    ("empty input", b"", "TruncatedInput", False),
    ("message index 6", h("06"), "InvalidValue", False),
    ("request index 10", h("03 00 0A"), "InvalidValue", False),
    ("response index 11", h("04 00 0B"), "InvalidValue", False),
    ("notification index 3", h("05 03"), "InvalidValue", False),
    ("largest request id", h("03 FF FF 03 00"), pw.request(65535, "ListPreviewsAvailable"), True),
    ("request id too wide", h("03 FF FF 04 00"), "OverlongVarint", False),
    ("request id in four bytes", h("03 80 80 80 00 00"), "OverlongVarint", False),
    ("trailing bytes ignored", h("00 FF FF"), pw.PING, False),
    ("request cut short", h("03 AC"), "TruncatedInput", False),
    ("video segment field order", h("03 07 02 01 02 03 04 05 06 07"),
     pw.request(7, "VideoSegment", content_id=1, segment_tag=2, width=3, height=4, quality=5, start_seconds=6,
                duration_seconds=7), True),
    ("video segment quality any byte", h("03 07 02 01 02 03 04 FF 06 07"),
     pw.request(7, "VideoSegment", content_id=1, segment_tag=2, width=3, height=4, quality=255, start_seconds=6,
                duration_seconds=7), True),
    ("u32 fifth byte 15", h("03 00 02 01 02 03 04 05 FF FF FF FF 0F 07"),
     pw.request(0, "VideoSegment", content_id=1, segment_tag=2, width=3, height=4, quality=5,
                start_seconds=2**32 - 1, duration_seconds=7), True),
    ("u32 fifth byte 16", h("03 00 02 01 02 03 04 05 FF FF FF FF 10 07"), "OverlongVarint", False),
    ("u64 tenth byte 1", h("03 00 04 FF FF FF FF FF FF FF FF FF 01"),
     pw.request(0, "ReadPreviewContent", content_id=2**64 - 1), True),
    ("u64 tenth byte 2", h("03 00 04 FF FF FF FF FF FF FF FF FF 02"), "OverlongVarint", False),
    ("audio segment doubles", h("03 01 03 09") + struct.pack("<dd", 1.5, -0.25),
     pw.request(1, "AudioSegment", content_id=9, start_seconds=1.5, duration_seconds=-0.25), True),
    ("terminal connect cols then rows", h("03 02 07 50 18"), pw.request(2, "TerminalConnect", cols=80, rows=24),
     True),
    ("terminal input not UTF-8", h("03 00 08 07 02 C3 28"), "InvalidUtf8", False),
    ("terminal output any bytes", h("05 02 07 02 C3 28"),
     pw.notification("TerminalOutput", session_id=7, bytes=h("C328")), True),
    ("chat role 3", h("03 00 06 01 01 41 03"),
     pw.request(0, "LLMSendMessage", messages=[pw.chat_message("A", pw.TOOL)]), True),
    ("chat role 4", h("03 00 06 01 01 41 04"), "InvalidValue", False),
    ("option tag 2", h("03 00 01 02"), "InvalidOptionTag", False),
    ("sync date with offset", h("03 00 01 01") + text_bytes("2024-01-02T04:04:05+01:00"),
     pw.request(0, "SetListPreviewsAvailableLastSyncDate", last_sync_date="2024-01-02T03:04:05Z"), False),
    ("sync date not RFC 3339", h("03 00 01 01") + text_bytes("2024-01-02"), "InvalidValue", False),
    ("video segment failed", h("04 00 02 05 01"),
     pw.response(0, "VideoSegment", segment_tag=5, segment=None), True),
    ("video segment bytes", h("04 00 02 05 00 02 AA BB"),
     pw.response(0, "VideoSegment", segment_tag=5, segment=h("AABB")), True),
    ("video segment index 2", h("04 00 02 05 02"), "InvalidValue", False),
    ("handshake failed", h("04 09 05"), pw.response(9, "WrtcHandshakeFailed"), True),
    ("terminal input accepted", h("04 00 0A 00"), pw.response(0, "TerminalInput", error=None), True),
    ("ice candidate", h("05 00 03 61 62 63 01 01 30 01 00 00"),
     pw.notification("IceExchange", candidate=pw.ice_candidate("abc", "0", 0)), True),
    ("show preview", show_list("85 80 80 80 C0 25 0E 80 0F B8 08" + MOVIE_A_HEX + "00"),
     pw.response(0, "ListPreviewsAvailable", last_sync_date=None, previews=[
         pw.show_preview(pw.content_id(300, 5), MOVIE_A, mime_type=pw.MIME_TYPES["Mp4"], width=1920,
                         height=1080)]), True),
    ("show full date", show_list("01 00 00 00 00 01 41 02 0A") + b"2001-05-03" + h(FIVE + "00"),
     pw.response(0, "ListPreviewsAvailable", last_sync_date=None, previews=[pw.show_preview(
         1, pw.movie("A", {"kind": "FullDate", "date": "2001-05-03"}, 5.0), mime_type=0, width=0, height=0)]),
     True),
    ("show year and month", show_list("01 00 00 00 00 01 41 01 D1 0F 05" + FIVE + "00"),
     pw.response(0, "ListPreviewsAvailable", last_sync_date=None, previews=[pw.show_preview(
         1, pw.movie("A", {"kind": "YearMonth", "year": 2001, "month": 5}, 5.0), mime_type=0, width=0,
         height=0)]), True),
    ("show date month 13", show_list("01 00 00 00 00 01 41 02 0A") + b"2001-13-01" + h(FIVE + "00"),
     "InvalidValue", False),
    ("show date index 3", show_list("01 00 00 00 00 01 41 03" + FIVE + "00"), "InvalidValue", False),
    ("show metadata index 1", show_list("01 00 00 00 01 01 41 00 00" + FIVE + "00"), "InvalidValue", False),
    ("show metadata cut in the duration", show_list("01 00 00 00 00 01 41 00 00 00 00 00"), "TruncatedInput",
     False),
    ("show poster", show_list("01 00 00 00" + MOVIE_A_HEX + "01 07 01 08"),
     pw.response(0, "ListPreviewsAvailable", last_sync_date=None, previews=[pw.show_preview(
         1, MOVIE_A, mime_type=0, width=0, height=0, poster=pw.preview_image(7, pw.MIME_TYPES["Png"], 8))]),
     True),
    ("show mime type 16", show_list("01 10 00 00" + MOVIE_A_HEX + "00"), "InvalidValue", False),
    ("poster orientation 9", show_list("01 00 00 00" + MOVIE_A_HEX + "01 07 01 09"), "InvalidValue", False),
    ("poster mime type 16", show_list("01 00 00 00" + MOVIE_A_HEX + "01 07 10 00"), "InvalidValue", False),
    ("media preview index 2", h("04 00 00 00 01 02"), "InvalidValue", False),
    ("track artwork before the titles", track_list(TRACK_ID_HEX + "01 07 0F 03 01 74 01 61 01 72 0A 00 00 00 00 00"),
     track(artwork=pw.preview_image(7, pw.MIME_TYPES["Webm"], 3)), True),
    ("track everything", track_list(TRACK_FIELDS + " FF 93 EB DC 03 01 01 01 02 01 D0 0F 01 02 01 0C 02 0A"),
     track(duration={"seconds": 10, "nanoseconds": 999_999_999}, track_number=1, disc_number=2, release_year=2000,
           album_disc_to_track_count_map={1: 12, 2: 10}), True),
    ("track empty map", track_list(TRACK_FIELDS + " 00 00 00 00 01 00"), track(album_disc_to_track_count_map={}),
     True),
    ("track duration normalised", track_list(TRACK_FIELDS + " 80 DE A0 CB 05 00 00 00 00"),
     track(duration={"seconds": 11, "nanoseconds": 500_000_000}), False),
    ("track duration overflow", track_list(TRACK_ID_HEX + "00 00 00 00 FF FF FF FF FF FF FF FF FF 01"
                                           " 80 94 EB DC 03 00 00 00 00"), "InvalidValue", False),
    ("track duration at the limit", track_list(TRACK_ID_HEX + "00 00 00 00 FE FF FF FF FF FF FF FF FF 01"
                                               " 80 94 EB DC 03 00 00 00 00"),
     track(track_title="", album_title="", artist_name="", duration={"seconds": 2**64 - 1, "nanoseconds": 0}), False),
    ("track map later pair wins", track_list(TRACK_FIELDS + " 00 00 00 00 01 03 02 05 01 0C 02 07"),
     track(album_disc_to_track_count_map={1: 12, 2: 7}), False),
    ("track number u16 too wide", track_list(TRACK_FIELDS + " 00 01 FF FF 04 00 00 00"),
     "OverlongVarint", False),
    ("a million previews in ten bytes", h("04 00 00 00 C0 84 3D 00 00 00"), "TruncatedInput", False),
]
IDS = [case[0] for case in EXAMPLES]


def canonical(value) -> str:
    # json.dumps tells true from 1, which == does not.
    return json.dumps(pw.to_json(value), sort_keys=True)


def python_side(data: bytes) -> dict:
    """The stand-in's answer in the wire_tool's shape."""
    try:
        value = pw.decode_peer_message(data)
    except DecodeError as exc:
        return {"ok": False, "error": exc.kind}
    return {"ok": True, "value": pw.to_json(value), "hex": pw.encode_peer_message(value).hex()}


@pytest.mark.parametrize("name,data,expected,exact", EXAMPLES, ids=IDS)
def test_examples_with_the_standin_codec(name, data, expected, exact):
    if isinstance(expected, str):
        with pytest.raises(DecodeError) as failure:
            pw.decode_peer_message(data)
        assert failure.value.kind == expected
        return
    assert canonical(pw.decode_peer_message(data)) == canonical(expected)
    written = pw.encode_peer_message(expected)
    if exact:
        assert written == data
    # Whatever was read is written in the normal form, which reads back the same.
    assert canonical(pw.decode_peer_message(written)) == canonical(expected)


def test_a_track_with_nanoseconds_overflowing_u32_fails():
    # The nanoseconds are a u32: five bytes at most, the fifth not above 15.
    with pytest.raises(DecodeError):
        pw.decode_peer_message(track_list(TRACK_FIELDS + " FF FF FF FF 1F 00 00 00 00"))
    value = pw.decode_peer_message(track_list(TRACK_FIELDS + " FF FF FF FF 0F 00 00 00 00"))
    assert value["response"]["previews"][0]["duration"] == {"seconds": 14, "nanoseconds": 294_967_295}


RELEASE_DATES = [
    ("2001-05-03", "2001-05-03"), ("+2001-05-03", "2001-05-03"), ("-0001-12-31", "-0001-12-31"),
    ("+10000-01-01", "+10000-01-01"), ("+02001-05-03", "2001-05-03"), ("-0000-01-01", "0000-01-01"),
    ("0000-02-29", "0000-02-29"), ("-0004-02-29", "-0004-02-29"), ("1900-02-29", None), ("-0001-02-29", None),
    ("+123-01-01", None), ("2001-5-03", None), ("2001-05-3", None), ("2001-005-03", None), ("2001-05-031", None),
    ("2001-05-03 ", None), (" 2001-05-03", None), ("2001-05-03\n", None), ("2001/05/03", None), ("", None),
    ("\u0662\u0660\u0660\u0661-05-03", None), ("+2147483647-12-31", "+2147483647-12-31"),
    ("-2147483648-01-01", "-2147483648-01-01"), ("+2147483648-01-01", None), ("-2147483649-01-01", None),
    # The text form signs every year above 9999.
    ("10000-01-01", None), ("20010-05-03", None),
]


@pytest.mark.parametrize("text,expected", RELEASE_DATES)
def test_release_dates(text, expected):
    parsed = pw.parse_calendar_date(text)
    assert (parsed and pw.format_calendar_date(*parsed)) == expected


def test_long_messages_go_in_parts_and_come_back_whole():
    whole = pw.encode_peer_message(pw.response(4, "ReadPreviewContent", bytes=bytes(16380)))
    assert len(whole) == 16385
    parts = pw.channel_messages(whole, 9)
    assert [len(p) for p in parts] == [1206] * 13 + [6 + 785]
    assert pw.channel_messages(whole[:16384], 9) == [whole[:16384]]
    decoded = [pw.decode_peer_message(p) for p in parts]
    assert {(p["message_id"], p["part_count"]) for p in decoded} == {(9, 14)}
    assembly = pw.Reassembly()
    done = [m for part in reversed(decoded) for m in assembly.add(part)]
    assert done == [whole] and not assembly.buffers


# ---- every kind, written by the stand-in and read by the program -------------------

POSTER = pw.preview_image(pw.content_id(2, 9), pw.MIME_TYPES["WebP"], 6)
SHOWS = [
    pw.show_preview(pw.content_id(300, 1), pw.movie("Film é", {"kind": "Year", "year": 2**32 - 1}, 5400.25),
                    poster=POSTER),
    pw.show_preview(pw.content_id(300, 2), pw.movie("", {"kind": "YearMonth", "year": 1999, "month": 12}, -0.0),
                    mime_type=pw.MIME_TYPES["Mkv"], width=2**32 - 1, height=0),
    pw.show_preview(pw.content_id(300, 3), pw.movie("x", {"kind": "FullDate", "date": "+10000-01-01"}, 1e300),
                    mime_type=pw.MIME_TYPES["Webm"]),
    pw.show_preview(pw.content_id(300, 4), pw.movie("y", {"kind": "FullDate", "date": "-0001-12-31"}, 0.1)),
]
TRACKS = [
    pw.track_preview(pw.content_id(200, 1), "Song", "Album", "Artist", seconds=215, nanoseconds=500_000_000,
                     artwork=pw.preview_image(pw.content_id(2, 1), pw.MIME_TYPES["Png"], 8), track_number=3,
                     disc_number=1, release_year=65535, disc_track_counts={65535: 0, 1: 12, 2: 9, 10: 1}),
    pw.track_preview(pw.content_id(200, 2), "", "", "", seconds=2**64 - 1, nanoseconds=999_999_999),
]
CANDIDATE = "candidate:1 1 UDP 2122252543 127.0.0.1 40000 typ host"
CHATS = [pw.chat_message("Hello", pw.USER), pw.chat_message("Be brief", pw.SYSTEM),
         pw.chat_message("Hi ✓", pw.ASSISTANT), pw.chat_message("", pw.TOOL)]

REQUESTS = [
    ("ListPreviewsAvailable", {}),
    ("SetListPreviewsAvailableLastSyncDate", dict(last_sync_date="2024-01-02T03:04:05.123456Z")),
    ("SetListPreviewsAvailableLastSyncDate", dict(last_sync_date=None)),
    ("VideoSegment", dict(content_id=pw.content_id(300, 1), segment_tag=2**64 - 1, width=1280, height=720,
                          quality=23, start_seconds=4, duration_seconds=2**32 - 1)),
    ("AudioSegment", dict(content_id=pw.content_id(200, 1), start_seconds=12.5, duration_seconds=1 / 3)),
    ("ReadPreviewContent", dict(content_id=pw.content_id(2, 9))),
    ("WrtcHandshake", dict(offer='{"type":"offer","sdp":"v=0\\r\\n"}')),
    ("LLMSendMessage", dict(messages=CHATS)),
    ("LLMSendMessage", dict(messages=[])),
    ("TerminalConnect", dict(cols=65535, rows=1)),
    ("TerminalInput", dict(session_id=3, bytes="ls -l\r\u00e9")),
    ("TerminalResize", dict(session_id=2**64 - 1, cols=100, rows=40)),
]
RESPONSES = [
    ("ListPreviewsAvailable", dict(last_sync_date="2016-12-31T23:59:60.5Z", previews=SHOWS + TRACKS)),
    ("ListPreviewsAvailable", dict(last_sync_date=None, previews=[])),
    ("SetListPreviewsAvailableLastSyncDate", dict(last_sync_date="1969-12-31T23:59:59.999999999Z")),
    ("VideoSegment", dict(segment_tag=7, segment=bytes(range(256)))),
    ("VideoSegment", dict(segment_tag=0, segment=None)),
    ("AudioSegment", dict(content_id=pw.content_id(200, 1), start_seconds=0.0, duration_seconds=30.0,
                          bytes=h("fffb9064"))),
    ("AudioSegment", dict(content_id=0, start_seconds=float("nan"), duration_seconds=float("-inf"), bytes=b"")),
    ("WrtcHandshake", dict(answer='{"type":"answer","sdp":""}')),
    ("WrtcHandshakeFailed", {}),
    ("LLMSendMessage", dict(message=CHATS[2])),
    ("ReadPreviewContent", dict(bytes=h("ffd8ffe0"))),
    ("TerminalConnected", dict(session_id=1)),
    ("TerminalConnectionFailed", dict(error="no shell")),
    ("TerminalInput", dict(error=None)),
    ("TerminalInput", dict(error="session closed")),
]
NOTIFICATIONS = [
    ("IceExchange", dict(candidate=pw.ice_candidate(CANDIDATE, "0", 0, "abcd"))),
    ("IceExchange", dict(candidate=pw.ice_candidate(""))),
    ("LLMRealTimeSendMessage", dict(message=CHATS[0])),
    ("TerminalOutput", dict(session_id=3, bytes=h("1b5b324a c328 00".replace(" ", "")))),
]


def sample_messages() -> list[bytes]:
    messages = [pw.PING, pw.PONG, pw.multipart(65535, 1, 1, b""), pw.multipart(1, 2, 3, DATA_1200 * 2)]
    messages += [pw.request(300 + i, kind, **fields) for i, (kind, fields) in enumerate(REQUESTS)]
    messages += [pw.response(65535 - i, kind, **fields) for i, (kind, fields) in enumerate(RESPONSES)]
    messages += [pw.notification(kind, **fields) for kind, fields in NOTIFICATIONS]
    return [pw.encode_peer_message(message) for message in messages]


def test_samples_cover_every_kind():
    assert {kind for kind, _ in REQUESTS} == {name for name, _ in pw.PEER_REQUEST.kinds}
    assert {kind for kind, _ in RESPONSES} == {name for name, _ in pw.PEER_RESPONSE.kinds}
    assert {kind for kind, _ in NOTIFICATIONS} == {name for name, _ in pw.PEER_NOTIFICATION.kinds}
    for data in sample_messages():
        assert pw.encode_peer_message(pw.decode_peer_message(data)) == data


@pytest.fixture(scope="module")
def peer_tool(wire_tool):
    if wire_tool.query(FORM, h("00")).get("error") == "UnknownForm":
        pytest.skip(f'the C++ wire_tool does not read the "{FORM}" form yet')
    return wire_tool


def agree(answer: dict, data: bytes) -> bool:
    """The program's answer against the stand-in's: the same value and the same
    re-encoding, or both refusing (the reason need not be the same)."""
    ours = python_side(data)
    if not answer["ok"]:
        return not ours["ok"]
    return json.dumps(answer, sort_keys=True) == json.dumps(ours, sort_keys=True)


def test_examples_agree_with_the_program(peer_tool):
    for (name, data, _, _), answer in zip(EXAMPLES, peer_tool.query_many([(FORM, d) for _, d, _, _ in EXAMPLES])):
        assert agree(answer, data), (name, answer, python_side(data))


def test_every_kind_agrees_with_the_program(peer_tool):
    samples = sample_messages()
    for data, answer in zip(samples, peer_tool.query_many([(FORM, data) for data in samples])):
        assert answer["ok"], (data.hex(), answer)
        assert answer["hex"] == data.hex()
        assert json.dumps(answer["value"], sort_keys=True) == canonical(pw.decode_peer_message(data))


def mutations(data: bytes, rng: random.Random) -> list[bytes]:
    """Truncations, single bytes replaced, a few bytes inserted, for at most
    about 400 positions of the message."""
    positions = range(len(data)) if len(data) <= 400 else sorted(rng.sample(range(len(data)), 400))
    out = [data[:n] for n in positions]
    for pos in positions:
        for value in (0x00, 0x01, 0x02, 0x03, 0x04, 0x09, 0x10, 0x7F, 0x80, 0xC3, 0xFF, rng.randrange(256)):
            if value != data[pos]:
                out.append(data[:pos] + bytes([value]) + data[pos + 1:])
    for _ in range(20):
        pos = rng.randrange(len(data) + 1)
        out.append(data[:pos] + bytes(rng.randrange(256) for _ in range(rng.randrange(1, 4))) + data[pos:])
    return out


def test_damaged_messages_agree_with_the_program(peer_tool):
    """Whatever the bytes, both readers refuse them or read the same value from
    them."""
    rng = random.Random(4101)
    queries = [damaged for data in sample_messages() + [d for _, d, _, _ in EXAMPLES]
               for damaged in mutations(data, rng)]
    # Random bytes after a valid first byte, to reach the payload readers.
    queries += [bytes([rng.randrange(6)]) + rng.randbytes(rng.randrange(12)) for _ in range(3000)]
    refused = 0
    for data, answer in zip(queries, peer_tool.query_many([(FORM, data) for data in queries])):
        assert agree(answer, data), (data.hex(), answer, python_side(data))
        refused += not answer["ok"]
    # Both kinds of outcome must be well represented for the comparison to mean much.
    assert 0.2 < refused / len(queries) < 0.9


def release_date_message(text: str) -> bytes:
    return show_list("01 00 00 00 00 01 41 02") + text_bytes(text) + h(FIVE + "00")


def test_release_dates_agree_with_the_program(peer_tool):
    queries = [(FORM, release_date_message(text)) for text, _ in RELEASE_DATES]
    for (text, expected), (_, data), answer in zip(RELEASE_DATES, queries, peer_tool.query_many(queries)):
        assert answer["ok"] == (expected is not None), text
        assert agree(answer, data), text


UTF8 = [("00", True), ("C0 80", False), ("C1 BF", False), ("E0 80 80", False), ("E0 A0 80", True),
        ("ED 9F BF", True), ("ED A0 80", False), ("ED BF BF", False), ("EE 80 80", True), ("EF BF BF", True),
        ("F0 8F BF BF", False), ("F0 90 80 80", True), ("F4 8F BF BF", True), ("F4 90 80 80", False),
        ("F5 80 80 80", False), ("F8 88 80 80 80", False), ("80", False), ("C3", False), ("E2 82", False),
        ("FE", False), ("FF", False)]


def test_utf8_checks_agree_with_the_program(peer_tool):
    """Overlong forms, surrogates and code points above U+10FFFF are not UTF-8;
    a terminal output carries them all the same."""
    texts = [h("03 00 05") + text_bytes_raw(h(raw)) for raw, _ in UTF8]
    raw_bytes = [h("05 02 07") + text_bytes_raw(h(raw)) for raw, _ in UTF8]
    answers = peer_tool.query_many([(FORM, data) for data in texts + raw_bytes])
    for (raw, valid), data, answer in zip(UTF8 + UTF8, texts + raw_bytes, answers):
        assert agree(answer, data), raw
    assert [a["ok"] for a in answers[:len(UTF8)]] == [valid for _, valid in UTF8]
    assert all(a["ok"] for a in answers[len(UTF8):])
