"""The head file and the media record lists of a data folder, read with a
decoder of their own (the stand-in's wire types), not the program's."""

from __future__ import annotations

import pathlib

from standin.wire import DecodeError, Enum, ListOf, Opt, Raw, Reader, Record, Text, Type, UInt

MUSIC_TRACKS = 200
IMAGES = 2
VIDEOS = 4
SHOWS = 300


class SInt32(Type):
    """A signed 32-bit integer, zigzag-mapped."""

    def read(self, r):
        value = r.varint(32)
        return (value >> 1) ^ -(value & 1)


PAGE = Record([("id", UInt(32)), ("stored_byte_length", UInt(64))])
BLOCK = Record([("id", UInt(32)), ("stored_byte_length", UInt(64)), ("last_modified_date", Text()),
                ("reserved_model", UInt(16)), ("reserved_flags", UInt(16)), ("inline_content", Opt(Raw())),
                ("pages", Opt(ListOf(PAGE)))])
DURATION = Record([("seconds", UInt(64)), ("nanoseconds", UInt(32))])
TRACK = Record([("id", UInt(32)), ("name", Text()), ("album_id", Opt(SInt32())), ("artist_id", Opt(SInt32())),
                ("audio_id", UInt(32)), ("duration", DURATION), ("track_number", Opt(UInt(16))),
                ("disc_number", Opt(UInt(16)))])
IMAGE = Record([("id", UInt(32)), ("block_id", UInt(32)), ("mime_type", Enum(16)), ("orientation", Enum(9))])
VIDEO = Record([("id", UInt(32)), ("block_id", UInt(32)), ("mime_type", Enum(16)),
                ("resolution", Record([("width", UInt(32)), ("height", UInt(32))]))])


def read_whole(kind: Type, data: bytes):
    reader = Reader(data)
    value = kind.read(reader)
    if reader.remaining():
        raise DecodeError("InvalidValue", f"{reader.remaining()} bytes after the value")
    return value


def read_head(folder: pathlib.Path) -> tuple[dict[int, int], list[dict]]:
    """The registry (type id -> list block) and the blocks of the head file."""
    data = (folder / "0").read_bytes()
    assert data[:2] == b"\x01\x00", f"head format version {data[:2].hex()}"
    reader = Reader(data[2:])
    registry = {}
    for _ in range(reader.varint(64)):
        type_id = reader.varint(16)
        registry[type_id] = reader.varint(32)
    blocks = ListOf(BLOCK).read(reader)
    assert Opt(UInt(32)).read(reader) is None and Opt(UInt(32)).read(reader) is None
    assert reader.remaining() == 0
    return registry, blocks


def read_list(folder: pathlib.Path, registry: dict[int, int], type_id: int, kind: Type) -> list[dict]:
    path = folder / str(registry[type_id])
    return read_whole(ListOf(kind), path.read_bytes()) if path.exists() else []


def content_block_users(folder: pathlib.Path) -> list[tuple[str, int]]:
    """Every row that names a content block, as (row, block id), after
    checking that the head lists each of those blocks."""
    registry, blocks = read_head(folder)
    listed = {block["id"] for block in blocks}
    users = [(f"track {t['id']} {t['name']!r}", t["audio_id"])
             for t in read_list(folder, registry, MUSIC_TRACKS, TRACK)]
    users += [(f"image {i['id']}", i["block_id"]) for i in read_list(folder, registry, IMAGES, IMAGE)]
    users += [(f"video {v['id']}", v["block_id"]) for v in read_list(folder, registry, VIDEOS, VIDEO)]
    for row, block_id in users:
        assert block_id in listed, f"{row} names block {block_id}, which the head does not list"
        assert block_id not in registry.values(), f"{row} names the list block {block_id}"
    return users


def shared_blocks(folder: pathlib.Path) -> dict[int, list[str]]:
    """The content blocks that more than one row names."""
    by_block: dict[int, list[str]] = {}
    for row, block_id in content_block_users(folder):
        by_block.setdefault(block_id, []).append(row)
    return {block_id: rows for block_id, rows in by_block.items() if len(rows) > 1}

