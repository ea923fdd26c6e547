"""The server message format: each message type, field by field, in wire order.

This is the stand-in server's own reader and writer. It is kept apart from the
program's C++ codec on purpose: the two are compared on the same inputs, so a
mistake on either side shows.

Values are plain Python data:
- a record is a dict keyed by field name;
- an enumeration with fields ("kinds") is a dict whose "kind" is the kind's
  name, merged with that kind's fields; `DevicePlatform` and `PlatformDetail`
  use their index as "kind" (their values have no names);
- a plain enumeration is its index (int); u8/u16/u32/u64 are ints; bool is bool;
- text is str; bytes are bytes; an absent optional is None;
- a date-time is its RFC 3339 text as the writer puts it on the wire (UTC,
  "Z", the shortest exact fraction of 0, 3, 6 or 9 digits).
"""

from __future__ import annotations

from typing import Any, Iterable, Optional, Sequence


class DecodeError(Exception):
    """Raised by the readers; `kind` names the failure.

    Kinds: TruncatedInput, OverlongVarint, InvalidBool, InvalidOptionTag,
    InvalidUtf8, InvalidValue.
    """

    def __init__(self, kind: str, detail: str = ""):
        super().__init__(f"{kind}: {detail}" if detail else kind)
        self.kind = kind


# ---- date-time text -----------------------------------------------------------

_SPACES = " \t\n\v\f\r"


def _is_leap(year: int) -> bool:
    return (year % 4 == 0 and year % 100 != 0) or year % 400 == 0


def _days_in_month(year: int, month: int) -> int:
    if month == 2:
        return 29 if _is_leap(year) else 28
    return 30 if month in (4, 6, 9, 11) else 31


def _days_from_civil(y: int, m: int, d: int) -> int:
    y -= 1 if m <= 2 else 0
    era = y // 400
    yoe = y - era * 400
    doy = (153 * (m - 3 if m > 2 else m + 9) + 2) // 5 + d - 1
    doe = yoe * 365 + yoe // 4 - yoe // 100 + doy
    return era * 146097 + doe - 719468


def _civil_from_days(z: int) -> tuple[int, int, int]:
    z += 719468
    era = z // 146097
    doe = z - era * 146097
    yoe = (doe - doe // 1460 + doe // 36524 - doe // 146096) // 365
    y = yoe + era * 400
    doy = doe - (365 * yoe + yoe // 4 - yoe // 100)
    mp = (5 * doy + 2) // 153
    d = doy - (153 * mp + 2) // 5 + 1
    m = mp + 3 if mp < 10 else mp - 9
    return (y + (1 if m <= 2 else 0), m, d)


def parse_date_time(text: str) -> Optional[tuple[int, int]]:
    """(unix seconds, nanoseconds) of an RFC 3339 text, or None.

    Accepted besides the strict form: "t" or a blank between date and time,
    "z" or "UTC" in any case, a numeric offset, any number of fraction digits
    (those after the ninth are dropped), white space at the end, a signed year
    of 4 to 11 digits. A leap second (second 60) keeps the 59th second and
    adds a whole second of nanoseconds.
    """
    pos = 0
    n = len(text)

    def digits(count: int) -> Optional[int]:
        nonlocal pos
        if pos + count > n or not all("0" <= c <= "9" for c in text[pos:pos + count]):
            return None
        value = int(text[pos:pos + count])
        pos += count
        return value

    def take(chars: str) -> bool:
        nonlocal pos
        if pos < n and text[pos] in chars:
            pos += 1
            return True
        return False

    if pos < n and text[pos] in "+-":
        negative = text[pos] == "-"
        pos += 1
        start = pos
        while pos < n and "0" <= text[pos] <= "9":
            pos += 1
        if not 4 <= pos - start <= 11:
            return None
        year = int(text[start:pos])
        year = -year if negative else year
    else:
        year = digits(4)
        if year is None:
            return None
    if not take("-"):
        return None
    month = digits(2)
    if month is None or not take("-"):
        return None
    day = digits(2)
    if day is None or not take("Tt "):
        return None
    hour = digits(2)
    if hour is None or not take(":"):
        return None
    minute = digits(2)
    if minute is None or not take(":"):
        return None
    second = digits(2)
    if second is None:
        return None
    nanos = 0
    if take("."):
        start = pos
        while pos < n and "0" <= text[pos] <= "9":
            pos += 1
        fraction = text[start:pos]
        if not fraction:
            return None
        nanos = int(fraction[:9].ljust(9, "0"))
    if not 1 <= month <= 12 or not 1 <= day <= _days_in_month(year, month):
        return None
    if hour > 23 or minute > 59 or second > 60:
        return None
    offset = 0
    if text[pos:pos + 3].upper() == "UTC":
        pos += 3
    elif take("Zz"):
        pass
    elif pos < n and text[pos] in "+-":
        sign = -1 if text[pos] == "-" else 1
        pos += 1
        oh = digits(2)
        if oh is None or not take(":"):
            return None
        om = digits(2)
        if om is None or oh > 23 or om > 59:
            return None
        offset = sign * (oh * 3600 + om * 60)
    else:
        return None
    if any(c not in _SPACES for c in text[pos:]):
        return None
    leap = second == 60
    seconds = (_days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60
               + (59 if leap else second) - offset)
    return seconds, nanos + (1_000_000_000 if leap else 0)


def format_date_time(seconds: int, nanos: int = 0) -> str:
    days, sod = divmod(seconds, 86400)
    year, month, day = _civil_from_days(days)
    hour, rest = divmod(sod, 3600)
    minute, second = divmod(rest, 60)
    if nanos >= 1_000_000_000:
        second = 60
        nanos -= 1_000_000_000
    if 0 <= year <= 9999:
        text = f"{year:04d}"
    else:
        text = f"{'-' if year < 0 else '+'}{abs(year):04d}"
    text += f"-{month:02d}-{day:02d}T{hour:02d}:{minute:02d}:{second:02d}"
    if nanos:
        if nanos % 1_000_000 == 0:
            text += f".{nanos // 1_000_000:03d}"
        elif nanos % 1_000 == 0:
            text += f".{nanos // 1_000:06d}"
        else:
            text += f".{nanos:09d}"
    return text + "Z"


def canonical_date_time(text: str) -> str:
    parsed = parse_date_time(text)
    if parsed is None:
        raise ValueError(f"not an RFC 3339 date-time: {text!r}")
    return format_date_time(*parsed)


# ---- reading and writing primitives ---------------------------------------------

class Reader:
    def __init__(self, data: bytes):
        self.data = bytes(data)
        self.pos = 0

    def remaining(self) -> int:
        return len(self.data) - self.pos

    def take(self, count: int) -> bytes:
        if count > self.remaining():
            raise DecodeError("TruncatedInput", f"{count} bytes wanted at {self.pos}")
        chunk = self.data[self.pos:self.pos + count]
        self.pos += count
        return chunk

    def byte(self) -> int:
        return self.take(1)[0]

    def varint(self, width: int) -> int:
        # At most ceil(width / 7) bytes; the last one allowed may only carry
        # the bits that are left of the width.
        max_bytes = (width + 6) // 7
        last_limit = (1 << (width - 7 * (max_bytes - 1))) - 1
        value = 0
        for i in range(max_bytes):
            b = self.byte()
            if i == max_bytes - 1:
                if b > last_limit:
                    raise DecodeError("OverlongVarint", f"at {self.pos - 1}")
                return value | (b << (7 * i))
            value |= (b & 0x7F) << (7 * i)
            if not b & 0x80:
                return value
        raise AssertionError("unreachable")

    def index(self, count: int) -> int:
        value = self.varint(32)
        if value >= count:
            raise DecodeError("InvalidValue", f"index {value} of {count}")
        return value


class Writer:
    def __init__(self):
        self.out = bytearray()

    def varint(self, value: int, width: int) -> None:
        if not 0 <= value < (1 << width):
            raise ValueError(f"{value} does not fit in {width} bits")
        while value >= 0x80:
            self.out.append((value & 0x7F) | 0x80)
            value >>= 7
        self.out.append(value)

    def raw(self, data: bytes) -> None:
        self.out += data


# ---- type descriptions ------------------------------------------------------------

class Type:
    def read(self, r: Reader) -> Any:
        raise NotImplementedError

    def write(self, w: Writer, value: Any) -> None:
        raise NotImplementedError


class Byte(Type):
    def read(self, r):
        return r.byte()

    def write(self, w, value):
        if not 0 <= value <= 255:
            raise ValueError(f"byte out of range: {value}")
        w.out.append(value)


class Bool(Type):
    def read(self, r):
        b = r.byte()
        if b > 1:
            raise DecodeError("InvalidBool", f"byte {b}")
        return b == 1

    def write(self, w, value):
        if not isinstance(value, bool):
            raise ValueError(f"not a bool: {value!r}")
        w.out.append(1 if value else 0)


class UInt(Type):
    def __init__(self, width: int):
        self.width = width

    def read(self, r):
        return r.varint(self.width)

    def write(self, w, value):
        w.varint(value, self.width)


class Text(Type):
    def read(self, r):
        raw = r.take(r.varint(64))
        try:
            return raw.decode("utf-8")
        except UnicodeDecodeError as exc:
            raise DecodeError("InvalidUtf8", str(exc)) from None

    def write(self, w, value):
        data = value.encode("utf-8")
        w.varint(len(data), 64)
        w.raw(data)


class Raw(Type):
    def read(self, r):
        return r.take(r.varint(64))

    def write(self, w, value):
        w.varint(len(value), 64)
        w.raw(bytes(value))


class DateTimeText(Type):
    def read(self, r):
        text = Text().read(r)
        parsed = parse_date_time(text)
        if parsed is None:
            raise DecodeError("InvalidValue", f"date-time {text!r}")
        return format_date_time(*parsed)

    def write(self, w, value):
        Text().write(w, canonical_date_time(value))


class ListOf(Type):
    def __init__(self, element: Type):
        self.element = element

    def read(self, r):
        return [self.element.read(r) for _ in range(r.varint(64))]

    def write(self, w, value):
        w.varint(len(value), 64)
        for item in value:
            self.element.write(w, item)


class Opt(Type):
    def __init__(self, inner: Type):
        self.inner = inner

    def read(self, r):
        tag = r.byte()
        if tag > 1:
            raise DecodeError("InvalidOptionTag", f"byte {tag}")
        return self.inner.read(r) if tag else None

    def write(self, w, value):
        if value is None:
            w.out.append(0)
        else:
            w.out.append(1)
            self.inner.write(w, value)


class Enum(Type):
    """An enumeration of `count` values without fields: only its index."""

    def __init__(self, count: int):
        self.count = count

    def read(self, r):
        return r.index(self.count)

    def write(self, w, value):
        if not 0 <= value < self.count:
            raise ValueError(f"enum value {value} of {self.count}")
        w.varint(value, 32)


Fields = Sequence[tuple[str, Type]]


def _read_fields(r: Reader, fields: Fields, into: dict) -> dict:
    for name, kind in fields:
        into[name] = kind.read(r)
    return into


def _write_fields(w: Writer, fields: Fields, value: dict, tag: Sequence[str] = ()) -> None:
    extra = set(value) - {name for name, _ in fields} - set(tag)
    if extra:
        raise ValueError(f"unknown fields {sorted(extra)}")
    for name, kind in fields:
        kind.write(w, value[name])


class Record(Type):
    def __init__(self, fields: Fields):
        self.fields = fields

    def read(self, r):
        return _read_fields(r, self.fields, {})

    def write(self, w, value):
        _write_fields(w, self.fields, value)


class Kinds(Type):
    """An enumeration whose index selects the fields that follow.

    `kinds` lists (name, fields) in index order; with a name of None the
    value's "kind" is the index itself.
    """

    def __init__(self, kinds: Sequence[tuple[Optional[str], Fields]]):
        self.kinds = list(kinds)

    def read(self, r):
        index = r.index(len(self.kinds))
        name, fields = self.kinds[index]
        return _read_fields(r, fields, {"kind": index if name is None else name})

    def write(self, w, value):
        kind = value["kind"]
        if isinstance(kind, int):
            index = kind
            if not 0 <= index < len(self.kinds) or self.kinds[index][0] is not None:
                raise ValueError(f"bad kind {kind!r}")
        else:
            names = [name for name, _ in self.kinds]
            if kind not in names:
                raise ValueError(f"unknown kind {kind!r}")
            index = names.index(kind)
        w.varint(index, 32)
        _write_fields(w, self.kinds[index][1], value, tag=("kind",))


# ---- the message types -------------------------------------------------------------

BYTE = Byte()
BOOL = Bool()
U16 = UInt(16)
U32 = UInt(32)
U64 = UInt(64)
TEXT = Text()
BYTES = Raw()
DATE_TIME = DateTimeText()

EMAIL_FIELDS: Fields = [("user", TEXT), ("domain", TEXT)]
EMAIL_ADDRESS = Record(EMAIL_FIELDS)

PLATFORM_DETAIL = Kinds([(None, []), (None, []), (None, []), (None, []), (None, [("text", TEXT)])])
DEVICE_PLATFORM = Kinds([(None, [("detail", PLATFORM_DETAIL)]), (None, []), (None, []), (None, []), (None, [])])
DEVICE_KIND = Enum(9)
DEVICE_STATUS = Enum(3)
AVAILABLE = 2

DEVICE_DESCRIPTOR = Record([("name", TEXT), ("platform", DEVICE_PLATFORM), ("kind", DEVICE_KIND)])

AUTH_STEP = Kinds([
    ("RequestCode", [("email", EMAIL_ADDRESS)]),
    ("SubmitCode", [("marker", Enum(1)), ("email", EMAIL_ADDRESS), ("code", U32)]),
])

STAMP = Record([("id", U32), ("date", Opt(DATE_TIME)), ("number", U16)])
DEVICE_ENTRY_ITEM = Record([
    ("date", DATE_TIME), ("first_text", TEXT), ("second_text", TEXT),
    ("value_1", Opt(U64)), ("value_2", Opt(U64)), ("value_3", Opt(U64)),
])
DEVICE_ENTRY = Record([("descriptor", DEVICE_DESCRIPTOR), ("number", U64), ("items", ListOf(DEVICE_ENTRY_ITEM))])
AUTHENTICATE_EXTRA = Record([("extra_byte", BYTE), ("extra_1", U16), ("extra_2", U16), ("extra_3", U16)])

SERVER_REQUEST = Kinds([
    ("GetAccountInfo", []),
    ("UploadBlock", [("block_id", U32), ("content", BYTES), ("reserved_model", U16),
                     ("upload_kind", Enum(3)), ("last_modified_date", DATE_TIME)]),
    ("BlockAck", [("ack_kind", Enum(2)), ("block_id", U32)]),
    ("GrantAccess", [("extra_number", Opt(U32)), ("extra_ids", ListOf(U32)), ("grant_kind", Enum(2)),
                     ("email", Opt(EMAIL_ADDRESS))]),
    ("RevokeAccess", [("grant_id", U64)]),
    ("ReportStamps", [("ids", ListOf(U32)), ("stamps", ListOf(STAMP))]),
    ("Authenticate", [("device", DEVICE_DESCRIPTOR), ("fingerprint", TEXT), ("user", TEXT), ("domain", TEXT),
                      ("extra_record", Opt(AUTHENTICATE_EXTRA)), ("step", AUTH_STEP)]),
    ("SubmitData", [("first_text", TEXT), ("second_text", TEXT), ("data", BYTES)]),
    ("ReportDevices", [("entries", ListOf(DEVICE_ENTRY))]),
    ("ListDevices", []),
    ("SetDeviceStatus", [("status", DEVICE_STATUS)]),
    ("RelayToDevice", [("device_id", U64), ("payload", BYTES)]),
])

REQUEST_ENVELOPE_FIELDS: Fields = [("request_id", U16), ("extra_ids", ListOf(U32)), ("request", SERVER_REQUEST)]
REQUEST_ENVELOPE = Record(REQUEST_ENVELOPE_FIELDS)

ACCESS_GRANT = Record([("grant_id", U64), ("email", Opt(EMAIL_ADDRESS))])
ACCOUNT_INFO_FIELDS: Fields = [
    ("email", EMAIL_ADDRESS), ("counter_1", U64), ("counter_2", U64),
    ("extra_text_1", Opt(TEXT)), ("extra_text_2", Opt(TEXT)), ("extra_text_3", TEXT),
    ("extra_number", U32), ("access_grants", ListOf(ACCESS_GRANT)),
]
BLOCK_ORDER = Record([("block_id", U32), ("action", Enum(5))])
TOKEN_UPDATE = Kinds([("Unchanged", []), ("NewToken", [("token", BYTES)]), ("SignOut", [])])
DEVICE_RECORD = Record([
    ("device_id", U64), ("extra_text_1", TEXT), ("extra_text_2", TEXT),
    ("descriptor", DEVICE_DESCRIPTOR), ("status", DEVICE_STATUS),
])

SERVER_RESPONSE = Kinds([
    ("AccountInfo", ACCOUNT_INFO_FIELDS),
    ("BlockData", [("block_id", U32), ("reserved_model", U16), ("last_modified_date", DATE_TIME),
                   ("content", BYTES)]),
    ("IdStatus", [("id", U32), ("flag", BOOL)]),
    ("BlockRequests", [("orders", ListOf(BLOCK_ORDER))]),
    ("AuthResult", [("marker_1", Opt(Enum(1))), ("marker_2", Enum(1)), ("token", TOKEN_UPDATE)]),
    ("TextStatus", [("text", Opt(TEXT)), ("flag", BOOL)]),
    ("FlagStatus", [("flag", BOOL)]),
    ("AccountTokenUpdate", [("token", TOKEN_UPDATE)]),
    ("Devices", [("devices", ListOf(DEVICE_RECORD))]),
])

RESPONSE_ENVELOPE_FIELDS: Fields = [("request_id", U16), ("response", SERVER_RESPONSE)]
RESPONSE_ENVELOPE = Record(RESPONSE_ENVELOPE_FIELDS)

WS_MESSAGE = Kinds([
    ("Ping", []),
    ("Pong", []),
    ("Request", REQUEST_ENVELOPE_FIELDS),
    ("Response", RESPONSE_ENVELOPE_FIELDS),
    ("Relay", [("sender_kind", Enum(1)), ("device_id", U64), ("payload", BYTES)]),
])


# ---- frames ---------------------------------------------------------------------------

def _encode(kind: Type, value: Any) -> bytes:
    w = Writer()
    kind.write(w, value)
    return bytes(w.out)


def encode_client_frame(messages: Iterable[dict]) -> bytes:
    """What the program sends: a count, then the messages."""
    messages = list(messages)
    w = Writer()
    w.varint(len(messages), 64)
    for message in messages:
        WS_MESSAGE.write(w, message)
    return bytes(w.out)


def decode_client_frame(data: bytes) -> list[dict]:
    r = Reader(data)
    return [WS_MESSAGE.read(r) for _ in range(r.varint(64))]


def encode_server_frame(message: dict) -> bytes:
    """What the server sends: exactly one message, no count."""
    return _encode(WS_MESSAGE, message)


def decode_server_frame(data: bytes) -> dict:
    """One message; bytes after it are ignored."""
    return WS_MESSAGE.read(Reader(data))


def encode_request_envelope(envelope: dict) -> bytes:
    return _encode(REQUEST_ENVELOPE, envelope)


def decode_request_envelope(data: bytes) -> dict:
    return REQUEST_ENVELOPE.read(Reader(data))


def encode_response_envelope(envelope: dict) -> bytes:
    return _encode(RESPONSE_ENVELOPE, envelope)


def decode_response_envelope(data: bytes) -> dict:
    return RESPONSE_ENVELOPE.read(Reader(data))


FORMS = {
    "server-frame": (decode_server_frame, encode_server_frame),
    "client-frame": (decode_client_frame, encode_client_frame),
    "request-envelope": (decode_request_envelope, encode_request_envelope),
    "response-envelope": (decode_response_envelope, encode_response_envelope),
}


def to_json(value: Any) -> Any:
    """The value with bytes as lowercase hex, ready for json.dumps."""
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).hex()
    if isinstance(value, dict):
        return {k: to_json(v) for k, v in value.items()}
    if isinstance(value, list):
        return [to_json(v) for v in value]
    return value


# ---- builders -------------------------------------------------------------------------

def email(address: str) -> dict:
    user, domain = address.split("@")
    return {"user": user, "domain": domain}


def email_text(value: dict) -> str:
    return f"{value['user']}@{value['domain']}"


def request(request_id: int, kind: str, **fields) -> dict:
    return {"kind": "Request", "request_id": request_id, "extra_ids": [], "request": {"kind": kind, **fields}}


def response(request_id: int, kind: str, **fields) -> dict:
    return {"kind": "Response", "request_id": request_id, "response": {"kind": kind, **fields}}


def relay(device_id: int, payload: bytes) -> dict:
    return {"kind": "Relay", "sender_kind": 0, "device_id": device_id, "payload": payload}


PING = {"kind": "Ping"}
PONG = {"kind": "Pong"}


def descriptor(name: str = "Desktop", platform: Optional[dict] = None, kind: int = 7) -> dict:
    return {"name": name, "platform": platform or {"kind": 2}, "kind": kind}


def token_update(token: Optional[bytes] = None, *, sign_out: bool = False) -> dict:
    if sign_out:
        return {"kind": "SignOut"}
    if token is None:
        return {"kind": "Unchanged"}
    return {"kind": "NewToken", "token": token}


def auth_result(token: dict, marker_1: Optional[int] = None) -> dict:
    return {"kind": "AuthResult", "marker_1": marker_1, "marker_2": 0, "token": token}
