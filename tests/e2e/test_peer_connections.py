"""Peer connections between devices of one account: the handshake through
the stand-in server's relay, the data channel over loopback, keepalive,
Multipart, and what a lost connection leads to.

The other device is either a second instance of the program or the
independent aiortc peer of `standin.webrtc_peer`. Needs a build that reaches
the stand-in (scripts/test builds build-e2e so), run in a network namespace
with only loopback up.
"""

from __future__ import annotations

import dataclasses
import json
import time

import pytest

from standin import peer_wire, wire
from standin.webrtc_peer import WebrtcPeer
from support.devices import Instance


def long_notification(length: int) -> dict:
    """A message longer than one channel message that any device may get: an
    IceExchange notification whose candidate text nobody can use."""
    return peer_wire.notification("IceExchange", candidate=peer_wire.ice_candidate(
        "candidate:" + "x" * length, "0", 0, None))


# ---- the test peer against itself --------------------------------------------------

def test_two_test_peers_connect_through_the_relay(standin, peers):
    # The test peer's own check: both of its modes, against each other.
    offering, offering_device = peers("offering")
    answering, answering_device = peers("answering")

    response = offering.offer(answering_device.device_id)
    assert response["kind"] == "WrtcHandshake"
    offering.wait_for_channel_open()
    answering.wait_for_channel_open()
    relayed = [r["request"]["payload"] for r in standin.requests("RelayToDevice")]
    kinds = [peer_wire.decode_peer_message(p)["kind"] for p in relayed]
    assert {"Request", "Response", "Notification"} <= set(kinds)

    offering.send(answering_device.device_id, peer_wire.PING)
    offering.wait_for_message("Pong", path="channel")
    long = long_notification(40_000)
    answering.send(offering_device.device_id, long)
    got = offering.wait_for(lambda: [r for r in offering.messages("Notification", "channel") if r.parts > 1])
    assert got[0].message == long and got[0].parts == 34
    # Nothing but the handshake went through the relay.
    assert len(standin.requests("RelayToDevice")) == len(relayed)


# ---- instances of the program ------------------------------------------------------

@dataclasses.dataclass
class Relayed:
    target: int
    message: dict


def relayed(served, sender=None, target=None, kind=None) -> list[Relayed]:
    """The peer messages that devices handed to the stand-in for relaying."""
    found = []
    for request in served.requests("RelayToDevice", sender):
        body = request["request"]
        if target is not None and body["device_id"] != target:
            continue
        message = peer_wire.decode_peer_message(body["payload"])
        if kind in (None, message["kind"]):
            found.append(Relayed(body["device_id"], message))
    return found


def handshake_kind(message: dict) -> str | None:
    """"offer", "answer", "failed" for the handshake messages, else None."""
    if message["kind"] == "Request" and message["request"]["kind"] == "WrtcHandshake":
        return "offer"
    if message["kind"] == "Response":
        return {"WrtcHandshake": "answer", "WrtcHandshakeFailed": "failed"}.get(message["response"]["kind"])
    return None


def handshakes(served, sender, target, kind: str) -> list[dict]:
    return [r.message for r in relayed(served, sender.device, target) if handshake_kind(r.message) == kind]


def relayed_candidates(served, sender, target: int) -> list[dict]:
    return [r.message["notification"]["candidate"] for r in relayed(served, sender.device, target, "Notification")
            if r.message["notification"]["kind"] == "IceExchange"]


def assert_offer_without_candidates(offer: dict) -> None:
    description = json.loads(offer["request"]["offer"])
    assert description["type"] == "offer"
    assert "m=application" in description["sdp"] and "a=candidate" not in description["sdp"]


def assert_loopback_candidates(records: list[dict]) -> None:
    assert records, "no IceExchange candidate went through the relay"
    for record in records:
        assert record["candidate"].startswith("candidate:")
        assert (record["sdp_mid"], record["sdp_mline_index"], record["username_fragment"]) == ("", 0, None)
    addresses = {record["candidate"].split()[4] for record in records}
    assert addresses == {"127.0.0.1"}


CONTROL_DEVICE = 990_000
# How long after the control's Pong a relayed Pong may still come.
RELAYED_PONG_AFTER = 2.0


def pong_relayed_for(served, instance, from_device: int, timeout: float = 5) -> bool:
    """Hands `instance` a relayed Ping from `from_device`. It answers with a
    Pong through its own connection to that device when that connection is
    Connected, else through the relay. True when the Pong went through the
    relay. A Ping from a device it has no connection to, sent right after,
    marks when the first answer must have been handed over."""
    seen = len(relayed(served, instance.device, from_device, "Pong"))
    control_seen = len(relayed(served, instance.device, CONTROL_DEVICE, "Pong"))
    assert served.push_relay(instance.device, from_device, peer_wire.encode_peer_message(peer_wire.PING))
    assert served.push_relay(instance.device, CONTROL_DEVICE, peer_wire.encode_peer_message(peer_wire.PING))
    served.wait_for(lambda: len(relayed(served, instance.device, CONTROL_DEVICE, "Pong")) > control_seen, timeout)
    # The two Pings are handled in tasks of their own, so the first one's
    # Pong may come a little after the control's on a busy machine; one that
    # has not come by then went over the connection.
    try:
        served.wait_for(lambda: len(relayed(served, instance.device, from_device, "Pong")) > seen, RELAYED_PONG_AFTER)
    except TimeoutError:
        return False
    return True


def wait_for_channel(served, instance, peer_id: int, timeout: float = 20) -> None:
    deadline = time.monotonic() + timeout
    while pong_relayed_for(served, instance, peer_id):
        if time.monotonic() > deadline:
            pytest.fail(f"{instance.name} never had an open channel to device {peer_id}")
        time.sleep(0.2)


def wait_until_settled(served, instance, quiet: float = 6, timeout: float = 40) -> None:
    """Waits until `instance` has sent no handshake message and no ListDevices
    for `quiet` seconds: a device list that leads to attempt after attempt
    never settles."""
    def activity() -> int:
        return (len([r for r in relayed(served, instance.device) if handshake_kind(r.message)])
                + len(served.requests("ListDevices", instance.device)))

    deadline = time.monotonic() + timeout
    last, since = activity(), time.monotonic()
    while time.monotonic() - since < quiet:
        if time.monotonic() > deadline:
            pytest.fail(f"{instance.name} kept starting handshakes or asking for the device list")
        time.sleep(0.25)
        now = activity()
        if now != last:
            last, since = now, time.monotonic()


def connect_pair(served, first: Instance, second: Instance) -> None:
    """Lists `second` to `first` as available, and waits for the channel."""
    assert served.push_devices(first.device, [second.device.record()])
    offer = served.wait_for(lambda: handshakes(served, first, second.device_id, "offer"), 15)[0]
    assert_offer_without_candidates(offer)
    answer = served.wait_for(lambda: handshakes(served, second, first.device_id, "answer"), 15)[0]
    assert answer["request_id"] == offer["request_id"]
    assert json.loads(answer["response"]["answer"])["type"] == "answer"
    wait_for_channel(served, first, second.device_id)
    wait_for_channel(served, second, first.device_id)
    assert_loopback_candidates(relayed_candidates(served, first, second.device_id))
    assert_loopback_candidates(relayed_candidates(served, second, first.device_id))


def relayed_pings(served, *among: Instance) -> list[Relayed]:
    ids = {i.device_id for i in among}
    return [r for i in among for r in relayed(served, i.device, None, "Ping") if r.target in ids]


def test_two_instances_connect_through_the_relay_and_keep_alive_over_the_channel(served, instances):
    first, second = instances("first"), instances("second")
    connect_pair(served, first, second)

    # The keepalive's first Ping on each side (neither stamp set) goes over the
    # channel within a period: nothing of it reaches the relay.
    time.sleep(6)
    assert relayed_pings(served, first, second) == []
    assert not pong_relayed_for(served, first, second.device_id)
    assert not pong_relayed_for(served, second, first.device_id)
    assert len(handshakes(served, first, second.device_id, "offer")) == 1
    assert handshakes(served, second, first.device_id, "offer") == []


def test_a_device_list_naming_the_listening_device_itself_settles(served, instances):
    first, second = instances("first"), instances("second")
    # Every available device of the list is handled, this device's own too.
    listed = [first.device.record(), second.device.record()]
    assert served.push_devices(first.device, listed)
    served.wait_for(lambda: handshakes(served, first, second.device_id, "offer"), 15)
    wait_for_channel(served, first, second.device_id)
    wait_until_settled(served, first)
    assert len(handshakes(served, first, second.device_id, "offer")) == 1
    assert len(handshakes(served, first, first.device_id, "offer")) == 1

    # The same list again starts nothing: one device is connected, the other is this one.
    attempts = len(relayed(served, first.device))
    assert served.push_devices(first.device, listed)
    wait_until_settled(served, first, quiet=3)
    assert [r.message for r in relayed(served, first.device)[attempts:] if handshake_kind(r.message)] == []
    assert not pong_relayed_for(served, first, second.device_id)


def test_two_instances_offering_at_once_end_with_one_channel(served, instances):
    first, second = instances("first"), instances("second")
    assert served.push_devices(first.device, [second.device.record()])
    assert served.push_devices(second.device, [first.device.record()])
    wait_for_channel(served, first, second.device_id)
    wait_for_channel(served, second, first.device_id)
    wait_until_settled(served, first)
    wait_until_settled(served, second, quiet=1)
    # Still open both ways once nothing more happens.
    assert not pong_relayed_for(served, first, second.device_id)
    assert not pong_relayed_for(served, second, first.device_id)


def test_a_killed_instance_is_dropped_and_connects_again_after_its_restart(served, instances):
    first, second = instances("first"), instances("second")
    connect_pair(served, first, second)
    asked = len(served.requests("ListDevices", first.device))

    second.kill()
    # What the server would show once the device has gone: not available.
    with served._lock:
        second.device.status = 0
    served.wait_for(lambda: len(served.requests("ListDevices", first.device)) > asked, 60)
    # The record is gone: a relayed Ping from that device is answered through the relay.
    assert pong_relayed_for(served, first, second.device_id)

    offers = len(handshakes(served, first, second.device_id, "offer"))
    instances.restart(second)
    assert served.push_devices(first.device, [second.device.record()])
    served.wait_for(lambda: len(handshakes(served, first, second.device_id, "offer")) > offers, 15)
    wait_for_channel(served, first, second.device_id)
    wait_for_channel(served, second, first.device_id)


# ---- the program and the independent peer ------------------------------------------

def split_ping(message_id: int, padding: int = 20_000) -> list[bytes]:
    """A Ping followed by bytes that its reader ignores, split as a long
    message is: the program can only answer it once it has put every part
    back together in order."""
    encoded = peer_wire.encode_peer_message(peer_wire.PING) + b"\x01" * padding
    size = peer_wire.MULTIPART_CHUNK_SIZE
    slices = [encoded[i:i + size] for i in range(0, len(encoded), size)]
    return [peer_wire.encode_peer_message(peer_wire.multipart(message_id, index, len(slices), data))
            for index, data in enumerate(slices, 1)]


def channel_pongs(peer) -> int:
    return len(peer.messages("Pong", "channel"))


def exchange_over_the_channel(peer: WebrtcPeer, program: Instance) -> None:
    """Keepalive, Ping/Pong and Multipart between the peer and the program
    once the channel is open."""
    peer.wait_for_channel_open()
    # The program's keepalive: a Ping over the channel within a period of the
    # opening, answered by the peer; none through the relay.
    peer.wait_for_message("Ping", path="channel", timeout=8)
    assert peer.messages("Ping", "relay") == []

    peer.send(program.device_id, peer_wire.PING)
    peer.wait_for(lambda: channel_pongs(peer) >= 1)
    # A relayed Ping is answered over the channel: the program's connection is Connected.
    peer.relay(program.device_id, peer_wire.PING)
    peer.wait_for(lambda: channel_pongs(peer) >= 2)

    # Multipart towards the program: one message missing a part, then one in
    # reverse order, then the missing part.
    incomplete, reversed_parts = split_ping(41), split_ping(42)
    assert len(incomplete) == 17
    for data in incomplete[:-1] + reversed_parts[::-1]:
        peer.send_channel_raw(data)
    peer.wait_for(lambda: channel_pongs(peer) >= 3)
    time.sleep(1)
    assert channel_pongs(peer) == 3
    peer.send_channel_raw(incomplete[-1])
    peer.wait_for(lambda: channel_pongs(peer) >= 4)
    assert peer.messages("Pong", "relay") == []


def test_the_test_peer_answers_the_program_offer(served, instances, peers):
    program = instances("program")
    peer, peer_device = peers("peer", status=wire.AVAILABLE)
    assert served.push_devices(program.device, [peer_device.record()])

    offer = peer.wait_for_message("Request", path="relay", timeout=15).message
    assert handshake_kind(offer) == "offer"
    assert_offer_without_candidates(offer)
    exchange_over_the_channel(peer, program)
    assert_loopback_candidates(peer.remote_candidates[program.device_id])
    assert peer.unusable_candidates == []
    assert len(handshakes(served, program, peer_device.device_id, "offer")) == 1


def test_the_program_answers_the_test_peer_offer(served, instances, peers):
    program = instances("program")
    peer, peer_device = peers("peer", status=wire.AVAILABLE)

    response = peer.offer(program.device_id)
    assert response["kind"] == "WrtcHandshake"
    assert json.loads(response["answer"])["type"] == "answer"
    exchange_over_the_channel(peer, program)
    assert peer.unusable_candidates == []
    # The program answered and offered nothing of its own.
    assert handshakes(served, program, peer_device.device_id, "offer") == []
