"""What the peer benchmarks share: a stand-in server, a `run` of the
end-to-end build serving a library, and a device of its account with the
data channel open to it: the aiortc test peer, or the native one
(`channel_peer`, bench/channel_peer.cpp) for which the aiortc peer signs in
and relays the signalling."""

from __future__ import annotations

import contextlib
import json
import os
import pathlib
import queue
import subprocess
import sys
import tempfile
import threading
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from conftest import built_server_port  # noqa: E402
from standin import peer_wire  # noqa: E402
from standin.certs import make_certs  # noqa: E402
from standin.server import StandInServer  # noqa: E402
from standin.webrtc_peer import WebrtcPeer  # noqa: E402
from support.devices import ACCOUNT  # noqa: E402
from support.library import list_previews, serving_library  # noqa: E402
from support.program import build_dir  # noqa: E402


@contextlib.contextmanager
def signed_in(prefix: str, more_media):
    """The program serving the library, and the aiortc peer signed in as
    another device of the account, with no connection yet; the work folder,
    where the program's output goes (program.log)."""
    work = pathlib.Path(tempfile.mkdtemp(prefix=prefix))
    certs = make_certs(work / "certs")
    served = StandInServer(certs, port=built_server_port() or 0).start()
    try:
        with serving_library(served, certs, work, more_media, log=work / "program.log") as program:
            device = served.add_device(ACCOUNT, b"peer-token-bench", name="bench")
            peer = WebrtcPeer(certs, served.port, device.token).start()
            served.wait_for_session(device)
            try:
                yield program, peer, work
            finally:
                peer.stop()
    finally:
        served.stop()


@contextlib.contextmanager
def served_peer(prefix: str, more_media):
    """Yields the program, the open aiortc peer and the previews the program lists."""
    with signed_in(prefix, more_media) as (program, peer, _):
        assert peer.offer(program.device_id)["kind"] == "WrtcHandshake"
        peer.wait_for_channel_open()
        yield program, peer, list_previews(peer, program.device_id, 1)


def channel_peer_binary() -> pathlib.Path:
    """The native peer: $QUORVEL_CHANNEL_PEER, else bench/channel_peer of the
    build whose end-to-end variant is $QUORVEL_BUILD_DIR."""
    if "QUORVEL_CHANNEL_PEER" in os.environ:
        return pathlib.Path(os.environ["QUORVEL_CHANNEL_PEER"])
    return build_dir().parent / "bench" / "channel_peer"


class NativePeer:
    """The `channel_peer` process: JSON lines in, JSON lines out."""

    def __init__(self, binary: pathlib.Path, log: pathlib.Path):
        if not binary.exists():
            raise FileNotFoundError(f"{binary} is not built (cmake -DQUORVEL_BENCH=ON, target channel_peer)")
        self._log = open(log, "w")
        self.process = subprocess.Popen([str(binary)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self._log, text=True, bufsize=1)
        self.lines: queue.Queue = queue.Queue()
        # The UDP port of its first local candidate, once offered.
        self.port: int | None = None
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self) -> None:
        for line in self.process.stdout:
            self.lines.put(json.loads(line))
        self.lines.put({"event": "ended", "status": self.process.wait()})

    def send(self, **op) -> None:
        self.process.stdin.write(json.dumps(op) + "\n")
        self.process.stdin.flush()

    def next(self, timeout: float) -> dict:
        line = self.lines.get(timeout=timeout)
        if line["event"] in ("error", "ended"):
            raise RuntimeError(f"channel_peer: {line}")
        return line

    def expect(self, event: str, timeout: float = 30, others: list | None = None) -> dict:
        """The next line of that event; the lines before it go to `others`."""
        deadline = time.monotonic() + timeout
        while True:
            line = self.next(max(0.01, deadline - time.monotonic()))
            if line["event"] == event:
                return line
            if others is not None:
                others.append(line)

    def close(self) -> None:
        if self.process.poll() is None:
            try:
                self.send(op="quit")
                self.process.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()
        self._log.close()


def connect_native(native: NativePeer, peer: WebrtcPeer, device_id: int, timeout: float = 20) -> None:
    """Offers the native peer's connection to the program, with the aiortc
    peer's session relaying the offer, the answer and the candidates."""
    lines: list[dict] = []
    offer = native.expect("offer", others=lines)
    try:
        native.expect("gathered", 5, lines)
    except queue.Empty:
        pass  # loopback gathers at once; what has come is enough
    candidates = [line["candidate"] for line in lines if line["event"] == "candidate"]
    native.port = int(candidates[0]["candidate"].split()[5]) if candidates else None
    response = peer.relay_offer(device_id, offer["description"], candidates)
    assert response["kind"] == "WrtcHandshake", response
    native.send(op="answer", description=response["answer"])
    native.expect("answer-applied")
    forwarded = 0
    deadline = time.monotonic() + timeout
    while True:
        with peer._lock:
            records = list(peer.remote_candidates.get(device_id, []))
        for record in records[forwarded:]:
            native.send(op="candidate", candidate=record)
        forwarded = len(records)
        try:
            if native.next(0.05)["event"] == "open":
                return
        except queue.Empty:
            pass
        if time.monotonic() > deadline:
            raise TimeoutError("the native peer's channel did not open")


@contextlib.contextmanager
def served_native_peer(prefix: str, more_media):
    """Yields the program, the native peer with its channel open, the
    previews the program lists (asked through the relay), and the work folder."""
    with signed_in(prefix, more_media) as (program, peer, work):
        # Asked before the native channel exists, so the answer comes back
        # through the relay to the aiortc peer's session.
        peer.relay(program.device_id, peer_wire.request(1, "ListPreviewsAvailable"))
        found = peer.wait_for(lambda: [r for r in peer.messages("Response")
                                       if r.message["request_id"] == 1
                                       and r.message["response"]["kind"] == "ListPreviewsAvailable"], 30)
        previews = found[0].message["response"]["previews"]
        native = NativePeer(channel_peer_binary(), work / "channel_peer.log")
        try:
            connect_native(native, peer, program.device_id)
            yield program, native, previews, work
        finally:
            native.close()
