"""Chat with the local language model from another device: the independent
aiortc peer asks a real `run` over the data channel, the program asks a fake
model server of this test on 127.0.0.1:11434, and the peer sees the reply
grow, piece by piece, before the whole answer arrives.

Needs a build that reaches the stand-in and the model server on loopback
(scripts/test builds build-e2e so), run in a network namespace with only
loopback up.
"""

from __future__ import annotations

import json
import time

import pytest

from standin import peer_wire, wire
from support.model_server import FakeModelServer, reply_object

FAILURE_ANSWER = "[Error] LLM failed to make request!"


@pytest.fixture
def model_server():
    started = []

    def start(lines, hold_at: int | None = None) -> FakeModelServer:
        server = FakeModelServer(lines, hold_at).start()
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


@pytest.fixture
def connected(served, instances, peers):
    """A `run` and the test peer with the data channel open between them."""
    program = instances("program")
    peer, _ = peers("peer", status=wire.AVAILABLE)
    response = peer.offer(program.device_id)
    assert response["kind"] == "WrtcHandshake"
    peer.wait_for_channel_open()
    return program, peer


def streamed(peer) -> list:
    return [r for r in peer.messages("Notification")
            if r.message["notification"]["kind"] == "LLMRealTimeSendMessage"]


def ask(peer, program, request_id: int, messages: list[dict]) -> None:
    peer.send(program.device_id, peer_wire.request(request_id, "LLMSendMessage", messages=messages))


def answer_to(peer, request_id: int, timeout: float = 30):
    def probe():
        return [r for r in peer.messages("Response") if r.message["request_id"] == request_id]
    return peer.wait_for(probe, timeout)[0]


def test_reply_pieces_reach_the_peer_in_order_before_the_answer(connected, model_server):
    program, peer = connected
    pieces = ["Hel", "lo", "", " wor", "ld"]
    server = model_server([reply_object(p) for p in pieces] + [reply_object("x", done=True)], hold_at=len(pieces))
    question = 'say "hi" \\ then\na line'
    ask(peer, program, 7001, [peer_wire.chat_message("first", peer_wire.USER),
                              peer_wire.chat_message("second", peer_wire.ASSISTANT),
                              peer_wire.chat_message(question, peer_wire.ASSISTANT)])

    # Every non-empty piece reaches the peer while the model server still
    # holds back the end of its reply.
    assert server.held.wait(20), "the program never asked the model server"
    peer.wait_for(lambda: len(streamed(peer)) >= 4, 15)
    assert [r for r in peer.messages("Response") if r.message["request_id"] == 7001] == []
    server.released.set()

    answer = answer_to(peer, 7001)
    assert answer.path == "channel"
    assert answer.message["response"] == {"kind": "LLMSendMessage",
                                          "message": {"content": "Hello world", "role": peer_wire.ASSISTANT}}
    notes = streamed(peer)
    assert [r.message["notification"]["message"] for r in notes] == [
        {"content": p, "role": peer_wire.SYSTEM} for p in pieces if p]
    assert {r.path for r in notes} == {"channel"}
    order = peer.messages()
    assert max(order.index(r) for r in notes) < order.index(answer)

    # One request, with only the last message's text, sent as the user's.
    [request] = server.recorded()
    assert request["path"] == "/api/chat"
    assert request["headers"].get("content-type") == "application/json"
    expected = {"model": "qwen3:0.6b",
                "messages": [{"role": "user", "content": question, "images": None, "tool_calls": None}],
                "format": None, "options": None, "stream": True, "keep_alive": "30", "tools": None}
    assert request["body"] == json.dumps(expected, separators=(",", ":"), ensure_ascii=False).encode()


def test_without_a_model_server_the_answer_is_the_failure_and_nothing_streams(connected):
    program, peer = connected
    ask(peer, program, 7002, [peer_wire.chat_message("anyone there?")])

    answer = answer_to(peer, 7002)
    assert answer.path == "channel"
    assert answer.message["response"] == {"kind": "LLMSendMessage",
                                          "message": {"content": FAILURE_ANSWER, "role": peer_wire.SYSTEM}}
    time.sleep(0.5)
    assert streamed(peer) == []


def test_a_piece_longer_than_a_channel_message_arrives_whole_and_in_order(connected, model_server):
    # The long piece and the answer that holds it travel as Multipart parts;
    # the peer still sees the pieces in order and the answer last.
    program, peer = connected
    long = "é" * 12_000 + "\n\"end\""
    pieces = ["a", long, "b"]
    model_server([reply_object(p) for p in pieces] + [reply_object("", done=True)])
    ask(peer, program, 7003, [peer_wire.chat_message("write a lot")])

    answer = answer_to(peer, 7003)
    assert answer.parts > 1
    assert answer.message["response"]["message"] == {"content": "".join(pieces), "role": peer_wire.ASSISTANT}
    notes = streamed(peer)
    assert [r.message["notification"]["message"]["content"] for r in notes] == pieces
    assert notes[1].parts > 1
    order = peer.messages()
    assert max(order.index(r) for r in notes) < order.index(answer)


def test_two_chats_run_at_once_and_a_third_waits_its_turn(connected, model_server):
    program, peer = connected
    server = model_server(lambda question: [reply_object(question.upper()), reply_object("", done=True)],
                          hold_at=1)
    for number, question in enumerate(["one", "two", "three"]):
        ask(peer, program, 7010 + number, [peer_wire.chat_message(question)])

    # Two requests reach the model server together; the third only once one
    # of them has ended.
    peer.wait_for(lambda: len(streamed(peer)) >= 2, 15)
    time.sleep(1)
    assert len(server.recorded()) == 2
    server.released.set()
    answers = [answer_to(peer, 7010 + number) for number in range(3)]
    assert [a.message["response"]["message"] for a in answers] == [
        {"content": text, "role": peer_wire.ASSISTANT} for text in ["ONE", "TWO", "THREE"]]
    assert sorted(r.message["notification"]["message"]["content"] for r in streamed(peer)) == ["ONE", "THREE", "TWO"]
    assert len(server.recorded()) == 3
