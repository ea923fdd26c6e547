"""The peer message format, written from its layout tables.

Like `wire` for the server frames, this codec is kept apart from the
program's own so that the two can be compared on the same inputs; the Python
test peer of the end-to-end tests speaks the peer protocol through it.

Values follow the conventions of `wire` (records as dicts by field name,
enumerations with fields as dicts with "kind", plain enumerations as their
number, bytes as bytes, date-times as their wire text, absent optionals as
None), plus:
- a double is a float;
- a `MimeType` is its variant index (Jpeg 0 ... Gif 11, Flac 12, Mkv 13,
  Mp4 14, Webm 15; `MIME_TYPES` maps the names);
- a track duration is {"seconds": u64, "nanoseconds": u32}, normalised on
  reading;
- a `FullDate` release date holds its "YYYY-MM-DD" text;
- the disc-to-track-count map is a dict {disc: count}, written in disc order;
- the `VideoSegment` answer's segment is its bytes, or None for the failure
  form.

`to_json` turns a value into the JSON shape of the program's wire_tool.

    >>> encode_peer_message(request(300, "ListPreviewsAvailable")).hex()
    '03ac0200'
"""

from __future__ import annotations

import math
import struct
from typing import Any, Optional

from standin.wire import (BYTE, BYTES, DATE_TIME, TEXT, U16, U32, U64, DecodeError, Enum, Kinds, ListOf, Opt,
                          Reader, Record, Type, Writer)


# ---- field types of this format ---------------------------------------------------

class Double(Type):
    def read(self, r):
        return struct.unpack("<d", r.take(8))[0]

    def write(self, w, value):
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise ValueError(f"not a number: {value!r}")
        w.raw(struct.pack("<d", float(value)))


MIME_TYPES = {name: index for index, name in enumerate([
    "Jpeg", "Png", "WebP", "Tiff", "Dng", "Heic", "Pbm", "Pgm", "Ppm", "Ico", "Svg", "Gif", "Flac", "Mkv", "Mp4",
    "Webm"])}


class TrackDuration(Type):
    """Whole seconds (u64) then nanoseconds (u32); nanoseconds of a second or
    more are carried into the seconds, which must still fit in 64 bits."""

    def read(self, r):
        secs = r.varint(64)
        carry, nanos = divmod(r.varint(32), 1_000_000_000)
        if secs + carry >= 1 << 64:
            raise DecodeError("InvalidValue", "duration overflows")
        return {"seconds": secs + carry, "nanoseconds": nanos}

    def write(self, w, value):
        w.varint(value["seconds"], 64)
        w.varint(value["nanoseconds"], 32)


class DiscTrackCounts(Type):
    """A count, then (disc u16, track count u16) pairs; a later pair for the
    same disc replaces the earlier one."""

    def read(self, r):
        counts: dict[int, int] = {}
        for _ in range(r.varint(64)):
            disc = r.varint(16)
            counts[disc] = r.varint(16)
        return counts

    def write(self, w, value):
        w.varint(len(value), 64)
        for disc in sorted(value):
            w.varint(disc, 16)
            w.varint(value[disc], 16)


class SegmentResult(Type):
    """Index 0 then the bytes, or index 1 alone for a segment that could not
    be made."""

    def read(self, r):
        return BYTES.read(r) if r.index(2) == 0 else None

    def write(self, w, value):
        if value is None:
            w.varint(1, 32)
        else:
            w.varint(0, 32)
            BYTES.write(w, value)


def parse_calendar_date(text: str) -> Optional[tuple[int, int, int]]:
    """YYYY-MM-DD, or a signed year of at least four digits (+10000-01-01,
    -0001-12-31); the day must exist in that month."""
    signed = text[:1] in ("+", "-")
    sign = -1 if text[:1] == "-" else 1
    body = text[1:] if signed else text
    parts = body.split("-")
    if len(parts) != 3 or not all(p and all("0" <= c <= "9" for c in p) for p in parts):
        return None
    year_text, month_text, day_text = parts
    if len(month_text) != 2 or len(day_text) != 2:
        return None
    if len(year_text) < 4 or (not signed and len(year_text) != 4):
        return None
    year = sign * int(year_text)
    if not -(1 << 31) <= year < (1 << 31):
        return None
    month, day = int(month_text), int(day_text)
    leap = (year % 4 == 0 and year % 100 != 0) or year % 400 == 0
    days = [31, 29 if leap else 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31]
    if not 1 <= month <= 12 or not 1 <= day <= days[month - 1]:
        return None
    return year, month, day


def format_calendar_date(year: int, month: int, day: int) -> str:
    head = f"{year:04d}" if 0 <= year <= 9999 else f"{'-' if year < 0 else '+'}{abs(year):04d}"
    return f"{head}-{month:02d}-{day:02d}"


class CalendarDateText(Type):
    def read(self, r):
        text = TEXT.read(r)
        parsed = parse_calendar_date(text)
        if parsed is None:
            raise DecodeError("InvalidValue", f"calendar date {text!r}")
        return format_calendar_date(*parsed)

    def write(self, w, value):
        parsed = parse_calendar_date(value)
        if parsed is None:
            raise ValueError(f"not a calendar date: {value!r}")
        TEXT.write(w, format_calendar_date(*parsed))


DOUBLE = Double()
MIME_TYPE = Enum(len(MIME_TYPES))
IMAGE_ORIENTATION = Enum(9)
CHAT_ROLE = Enum(4)
USER, SYSTEM, ASSISTANT, TOOL = range(4)

# ---- the layouts -------------------------------------------------------------------

RELEASE_DATE = Kinds([
    ("Year", [("year", U32)]),
    ("YearMonth", [("year", U32), ("month", U32)]),
    ("FullDate", [("date", CalendarDateText())]),
])
MOVIE = Record([("title", TEXT), ("release_date", RELEASE_DATE), ("duration_in_seconds", DOUBLE)])
SHOW_METADATA = Kinds([("MovieMetadata", [("movie", MOVIE)])])

PREVIEW_IMAGE = Record([("id", U64), ("mime_type", MIME_TYPE), ("orientation", IMAGE_ORIENTATION)])
RESOLUTION = Record([("width", U32), ("height", U32)])

MEDIA_PREVIEW = Kinds([
    ("ShowPreview", [("content_id", U64), ("mime_type", MIME_TYPE), ("resolution", RESOLUTION),
                     ("metadata", SHOW_METADATA), ("poster", Opt(PREVIEW_IMAGE))]),
    ("TrackPreview", [("content_id", U64), ("artwork", Opt(PREVIEW_IMAGE)), ("track_title", TEXT),
                      ("album_title", TEXT), ("artist_name", TEXT), ("duration", TrackDuration()),
                      ("track_number", Opt(U16)), ("disc_number", Opt(U16)), ("release_year", Opt(U16)),
                      ("album_disc_to_track_count_map", Opt(DiscTrackCounts()))]),
])

CHAT_MESSAGE = Record([("content", TEXT), ("role", CHAT_ROLE)])
ICE_CANDIDATE = Record([("candidate", TEXT), ("sdp_mid", Opt(TEXT)), ("sdp_mline_index", Opt(U16)),
                        ("username_fragment", Opt(TEXT))])

PEER_REQUEST = Kinds([
    ("ListPreviewsAvailable", []),
    ("SetListPreviewsAvailableLastSyncDate", [("last_sync_date", Opt(DATE_TIME))]),
    ("VideoSegment", [("content_id", U64), ("segment_tag", U64), ("width", U16), ("height", U16),
                      ("quality", BYTE), ("start_seconds", U32), ("duration_seconds", U32)]),
    ("AudioSegment", [("content_id", U64), ("start_seconds", DOUBLE), ("duration_seconds", DOUBLE)]),
    ("ReadPreviewContent", [("content_id", U64)]),
    ("WrtcHandshake", [("offer", TEXT)]),
    ("LLMSendMessage", [("messages", ListOf(CHAT_MESSAGE))]),
    ("TerminalConnect", [("cols", U16), ("rows", U16)]),
    ("TerminalInput", [("session_id", U64), ("bytes", TEXT)]),
    ("TerminalResize", [("session_id", U64), ("cols", U16), ("rows", U16)]),
])

PEER_RESPONSE = Kinds([
    ("ListPreviewsAvailable", [("last_sync_date", Opt(DATE_TIME)), ("previews", ListOf(MEDIA_PREVIEW))]),
    ("SetListPreviewsAvailableLastSyncDate", [("last_sync_date", Opt(DATE_TIME))]),
    ("VideoSegment", [("segment_tag", U64), ("segment", SegmentResult())]),
    ("AudioSegment", [("content_id", U64), ("start_seconds", DOUBLE), ("duration_seconds", DOUBLE),
                      ("bytes", BYTES)]),
    ("WrtcHandshake", [("answer", TEXT)]),
    ("WrtcHandshakeFailed", []),
    ("LLMSendMessage", [("message", CHAT_MESSAGE)]),
    ("ReadPreviewContent", [("bytes", BYTES)]),
    ("TerminalConnected", [("session_id", U64)]),
    ("TerminalConnectionFailed", [("error", TEXT)]),
    ("TerminalInput", [("error", Opt(TEXT))]),
])

PEER_NOTIFICATION = Kinds([
    ("IceExchange", [("candidate", ICE_CANDIDATE)]),
    ("LLMRealTimeSendMessage", [("message", CHAT_MESSAGE)]),
    ("TerminalOutput", [("session_id", U64), ("bytes", BYTES)]),
])

MULTIPART_PART_FIELDS = [("message_id", U16), ("part_index", U16), ("part_count", U16), ("data", BYTES)]

PEER_MESSAGE = Kinds([
    ("Ping", []),
    ("Pong", []),
    ("Multipart", MULTIPART_PART_FIELDS),
    ("Request", [("request_id", U16), ("request", PEER_REQUEST)]),
    ("Response", [("request_id", U16), ("response", PEER_RESPONSE)]),
    ("Notification", [("notification", PEER_NOTIFICATION)]),
])


# ---- messages ---------------------------------------------------------------------------

def encode_peer_message(message: dict) -> bytes:
    w = Writer()
    PEER_MESSAGE.write(w, message)
    return bytes(w.out)


def decode_peer_message(data: bytes) -> dict:
    """One message from the start of `data`; bytes after it are ignored.
    Raises DecodeError for anything that is not a message."""
    return PEER_MESSAGE.read(Reader(data))


def to_json(value: Any) -> Any:
    """The value in the wire_tool's JSON shape: bytes as lowercase hex, the
    doubles that JSON cannot hold as "NaN", "Infinity" or "-Infinity", map
    keys as decimal text."""
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).hex()
    if isinstance(value, float) and not math.isfinite(value):
        return "NaN" if math.isnan(value) else "Infinity" if value > 0 else "-Infinity"
    if isinstance(value, dict):
        return {str(k): to_json(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [to_json(v) for v in value]
    return value


# ---- builders -------------------------------------------------------------------------------

PING = {"kind": "Ping"}
PONG = {"kind": "Pong"}


def request(request_id: int, kind: str, **fields) -> dict:
    return {"kind": "Request", "request_id": request_id, "request": {"kind": kind, **fields}}


def response(request_id: int, kind: str, **fields) -> dict:
    return {"kind": "Response", "request_id": request_id, "response": {"kind": kind, **fields}}


def notification(kind: str, **fields) -> dict:
    return {"kind": "Notification", "notification": {"kind": kind, **fields}}


def multipart(message_id: int, part_index: int, part_count: int, data: bytes) -> dict:
    return {"kind": "Multipart", "message_id": message_id, "part_index": part_index, "part_count": part_count,
            "data": bytes(data)}


def chat_message(content: str, role: int = USER) -> dict:
    return {"content": content, "role": role}


def ice_candidate(candidate: str, sdp_mid: Optional[str] = None, sdp_mline_index: Optional[int] = None,
                  username_fragment: Optional[str] = None) -> dict:
    return {"candidate": candidate, "sdp_mid": sdp_mid, "sdp_mline_index": sdp_mline_index,
            "username_fragment": username_fragment}


def preview_image(image_id: int, mime_type: int = MIME_TYPES["Jpeg"], orientation: int = 0) -> dict:
    return {"id": image_id, "mime_type": mime_type, "orientation": orientation}


def movie(title: str, release_date: dict, duration_in_seconds: float) -> dict:
    return {"kind": "MovieMetadata", "movie": {"title": title, "release_date": release_date,
                                               "duration_in_seconds": duration_in_seconds}}


def show_preview(content_id: int, metadata: dict, *, mime_type: int = MIME_TYPES["Mp4"], width: int = 1920,
                 height: int = 1080, poster: Optional[dict] = None) -> dict:
    return {"kind": "ShowPreview", "content_id": content_id, "mime_type": mime_type,
            "resolution": {"width": width, "height": height}, "metadata": metadata, "poster": poster}


def track_preview(content_id: int, track_title: str, album_title: str = "", artist_name: str = "", *,
                  seconds: int = 0, nanoseconds: int = 0, artwork: Optional[dict] = None,
                  track_number: Optional[int] = None, disc_number: Optional[int] = None,
                  release_year: Optional[int] = None, disc_track_counts: Optional[dict] = None) -> dict:
    return {"kind": "TrackPreview", "content_id": content_id, "artwork": artwork, "track_title": track_title,
            "album_title": album_title, "artist_name": artist_name, "duration": {"seconds": seconds, "nanoseconds": nanoseconds},
            "track_number": track_number, "disc_number": disc_number, "release_year": release_year,
            "album_disc_to_track_count_map": disc_track_counts}


def content_id(type_id: int, row_id: int) -> int:
    """A ContentId: the type in the high 32 bits, the row id in the low."""
    return (type_id << 32) | row_id


# ---- long messages over the data channel ----------------------------------------------

MULTIPART_THRESHOLD = 16384
MULTIPART_CHUNK_SIZE = 1200


def channel_messages(encoded: bytes, message_id: int) -> list[bytes]:
    """What goes on the data channel for one encoded message: itself when it is
    at most 16384 bytes, else its encoded Multipart parts of 1200 bytes."""
    if len(encoded) <= MULTIPART_THRESHOLD:
        return [bytes(encoded)]
    count = -(-len(encoded) // MULTIPART_CHUNK_SIZE)
    return [encode_peer_message(multipart(message_id, i + 1, count,
                                          encoded[i * MULTIPART_CHUNK_SIZE:(i + 1) * MULTIPART_CHUNK_SIZE]))
            for i in range(count)]


class Reassembly:
    """Collects Multipart parts per message id; a message is complete when its
    distinct part indices are 1 to the part count of its first part."""

    def __init__(self):
        # Per message id: the parts in arrival order, and the distinct indices
        # seen, kept as they come so that a part costs the same however many
        # came before it.
        self.buffers: dict[int, list[dict]] = {}
        self._indices: dict[int, set[int]] = {}

    def add(self, part: dict) -> list[bytes]:
        """Files `part` (a decoded Multipart message); the encoded messages
        that it completes, if any."""
        message_id = part["message_id"]
        parts = self.buffers.setdefault(message_id, [])
        indices = self._indices.setdefault(message_id, set())
        parts.append(part)
        indices.add(part["part_index"])
        count = parts[0]["part_count"]
        if not count or len(indices) != count or min(indices) != 1 or max(indices) != count:
            return []
        del self.buffers[message_id], self._indices[message_id]
        return [b"".join(p["data"] for p in sorted(parts, key=lambda p: p["part_index"]))]
