"""`run` acting on the server's messages: pushed blocks, block orders and
their answers, dropping a block, the sign-out, and a frame that does not
decode.

Needs a build that reaches the stand-in (scripts/test builds build/e2e so).
"""

from __future__ import annotations

import dataclasses
import signal
import subprocess
import time

import pytest

from standin import wire
from stored_catalogue import read_head
from support.program import built, data_folder, environment, store_token, wait_until_catching_sigint

TOKEN = b"server-messages-token"
PONG_FRAME = b"\x01\x01"
EMPTY_ANSWERS = b"\x00"


@dataclasses.dataclass
class Serving:
    device: object
    process: subprocess.Popen
    # The lines standard error must hold once the process has been stopped, in
    # any order: messages are handled in tasks of their own.
    expected_stderr: list = dataclasses.field(default_factory=list)


@pytest.fixture
def serving(served, certs, data_home):
    device = served.add_device("me@example.com", TOKEN)
    store_token(data_home, TOKEN.decode())
    process = subprocess.Popen([str(built("quorvel")), "run"], env={**environment(data_home), **certs.environment()},
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    state = Serving(device, process)
    try:
        wait_until_catching_sigint(process)
        served.wait_for_request("SetDeviceStatus", target=device)
        yield state
        process.send_signal(signal.SIGINT)
        stdout, stderr = process.communicate(timeout=30)
        assert (process.returncode, stdout) == (0, "")
        assert sorted(stderr.splitlines(keepends=True)) == sorted(state.expected_stderr)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def frames_from_program(served, device) -> list[bytes]:
    return [f.data for f in served.frames_in(device)]


def answer_to(served, device, orders: list[tuple[int, int]]) -> bytes:
    """Pushes one BlockRequests message and returns the frame that answers it:
    the first frame after the push that holds only block answers, or none."""
    seen = len(served.frames_in(device))
    assert served.push_block_requests(device, orders)

    def answer():
        for frame in served.frames_in(device)[seen:]:
            if frame.messages is not None and all(
                    m["kind"] == "Request" and m["request"]["kind"] in ("UploadBlock", "BlockAck")
                    for m in frame.messages):
                return frame.data
        return None

    return served.wait_for(answer)


def pong_after_ping(served, device) -> None:
    """A Ping answered: the connection is open and its messages are handled."""
    before = frames_from_program(served, device).count(PONG_FRAME)
    assert served.push_ping(device)
    served.wait_for(lambda: frames_from_program(served, device).count(PONG_FRAME) > before)


def wait_for_file(path, content: bytes, timeout: float = 10) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if path.exists() and path.read_bytes() == content:
            return
        time.sleep(0.02)
    pytest.fail(f"{path} never held {content!r}")


def wait_for_head_listing(folder, block_id: int, timeout: float = 10) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if block_id in [block["id"] for block in read_head(folder)[1]]:
                return
        except (OSError, AssertionError, wire.DecodeError):
            pass  # not there yet, or being replaced
        time.sleep(0.02)
    pytest.fail(f"the head file of {folder} never listed block {block_id}")


def upload_of(frame: bytes) -> dict:
    (message,) = wire.decode_client_frame(frame)
    assert message["kind"] == "Request"
    return message["request"]


def test_block_orders_pushed_blocks_and_drops(served, serving, data_home):
    device = serving.device
    folder = data_folder(data_home)
    # The first answer of the process: one Request, id 0, no extra ids, BlockAck, kind 0, block 5.
    assert answer_to(served, device, [(5, 1)]) == bytes.fromhex("01020000020005")
    second = wire.decode_client_frame(answer_to(served, device, [(5, 3), (6, 1)]))
    assert [(m["request_id"], m["request"]["kind"], m["request"]["block_id"]) for m in second] == [
        (1, "BlockAck", 5), (2, "BlockAck", 6)]

    # A new block, then the same block rewritten.
    assert served.push_block_data(device, 500, b"abc", reserved_model=3, last_modified_date="2024-01-02T03:04:05Z")
    wait_for_file(folder / "500", b"abc")
    upload = upload_of(answer_to(served, device, [(500, 0)]))
    assert upload == {"kind": "UploadBlock", "block_id": 500, "content": b"abc", "reserved_model": 3,
                      "upload_kind": 1, "last_modified_date": "2024-01-02T03:04:05Z"}
    assert served.push_block_data(device, 500, b"defg", last_modified_date="2025-06-07T08:09:10Z")
    wait_for_file(folder / "500", b"defg")
    upload = upload_of(answer_to(served, device, [(500, 2)]))
    assert (upload["content"], upload["upload_kind"], upload["reserved_model"], upload["last_modified_date"]) == (
        b"defg", 0, 0, "2025-06-07T08:09:10Z")

    # A push under request id 65535 is not for this device.
    assert served.push_block_data(device, 501, b"x", request_id=65535)
    pong_after_ping(served, device)
    time.sleep(0.2)
    assert not (folder / "501").exists()

    # Uploads of missing blocks and of block 0 get no answer; the rest still do.
    frame = wire.decode_client_frame(answer_to(served, device, [(501, 0), (0, 2), (7, 1)]))
    assert [m["request"]["kind"] for m in frame] == ["BlockAck"]

    # A drop removes the row and keeps the file; the block is gone for uploads.
    assert answer_to(served, device, [(500, 4)]) == EMPTY_ANSWERS
    assert (folder / "500").read_bytes() == b"defg"
    assert answer_to(served, device, [(500, 0)]) == EMPTY_ANSWERS
    assert answer_to(served, device, []) == EMPTY_ANSWERS


def test_drop_of_a_block_in_use_is_refused(served, serving, data_home):
    # Block 11 holds the settings' key map on a first start.
    assert answer_to(served, serving.device, [(11, 4), (11, 1)]) != EMPTY_ANSWERS
    upload = upload_of(answer_to(served, serving.device, [(11, 0)]))
    assert upload["block_id"] == 11
    serving.expected_stderr = ["[block] refused to drop block 11: it is still in use\n"]


def test_pushed_blocks_survive_a_restart(served, certs, data_home):
    device = served.add_device("me@example.com", TOKEN)
    store_token(data_home, TOKEN.decode())
    env = {**environment(data_home), **certs.environment()}
    for attempt in range(2):
        process = subprocess.Popen([str(built("quorvel")), "run"], env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            wait_until_catching_sigint(process)
            # This run's announcement; the heartbeat's status (request id 0)
            # can come first and must not end the wait early.
            served.wait_for(lambda: len([m for m in served.requests("SetDeviceStatus", device)
                                         if m["request_id"] != 0]) >= attempt + 1)
            if attempt == 0:
                served.push_block_data(device, 600, b"kept")
                wait_for_file(data_folder(data_home) / "600", b"kept")
                # The head is rewritten right after the file.
                wait_for_head_listing(data_folder(data_home), 600)
            else:
                assert upload_of(answer_to(served, device, [(600, 0)]))["content"] == b"kept"
            process.send_signal(signal.SIGINT)
            assert process.communicate(timeout=30) == ("", "")
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()


def test_sign_out_removes_the_files_and_writes_nothing_afterwards(served, serving, data_home, tmp_path):
    device = serving.device
    folder = data_folder(data_home)
    assert served.push_block_data(device, 700, b"pushed")
    wait_for_file(folder / "700", b"pushed")
    assert (folder / "0").exists()

    assert served.push_token_update(device, sign_out=True)
    deadline = time.monotonic() + 10
    while any(folder.iterdir()) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert list(folder.iterdir()) == []

    # Still running and connected, but nothing reaches the data folder any more.
    assert served.push_block_data(device, 701, b"late")
    assert answer_to(served, device, [(700, 4)]) == EMPTY_ANSWERS
    served.push_devices(device, [])
    pong_after_ping(served, device)
    time.sleep(0.3)
    assert serving.process.poll() is None
    assert list(folder.iterdir()) == []
    serving.expected_stderr = ["[block] the account has signed out: block 701 is not stored\n",
                               "[block] the account has signed out: block 700 is not dropped\n"]


def test_a_frame_that_does_not_decode_is_reported_and_the_connection_stays(served, serving):
    assert served.push_raw(serving.device, b"\xff\xff\xff")
    pong_after_ping(served, serving.device)
    assert served.is_connected(serving.device)
    serving.expected_stderr = ["Failed to parse ws message\n"]
