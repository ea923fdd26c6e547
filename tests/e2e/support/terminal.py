"""The remote terminal as a device of the account uses it: a request and its
answer, the output notifications, and whether the shell has gone."""

from __future__ import annotations

from standin import peer_wire


def ask(peer, program, request_id: int, kind: str, *, relayed: bool = False, timeout: float = 15,
        **fields) -> dict:
    """Sends a request over the channel (or through the relay) and waits for
    the program's response to it."""
    message = peer_wire.request(request_id, kind, **fields)
    if relayed:
        peer.relay(program.device_id, message)
    else:
        peer.send(program.device_id, message)
    found = peer.wait_for(lambda: [r for r in peer.messages("Response")
                                   if r.message["request_id"] == request_id], timeout)
    return found[0].message["response"]


def output_chunks(peer) -> list[bytes]:
    chunks = []
    for received in peer.messages("Notification"):
        notification = received.message["notification"]
        if notification["kind"] == "TerminalOutput":
            assert received.path == "channel"
            assert notification["session_id"] == 0
            chunks.append(notification["bytes"])
    return chunks


def process_gone(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):
        # A process reaped between the open and the read gives ESRCH instead.
        return True
