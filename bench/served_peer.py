"""What the peer benchmarks share: a stand-in server, a `run` of the
end-to-end build serving a library, and an aiortc device of its account
with the data channel open to it."""

from __future__ import annotations

import contextlib
import pathlib
import sys
import tempfile

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from conftest import built_server_port  # noqa: E402
from standin.certs import make_certs  # noqa: E402
from standin.server import StandInServer  # noqa: E402
from standin.webrtc_peer import WebrtcPeer  # noqa: E402
from support.devices import ACCOUNT  # noqa: E402
from support.library import list_previews, serving_library  # noqa: E402


@contextlib.contextmanager
def served_peer(prefix: str, more_media):
    """Yields the program, the open peer and the previews the program lists."""
    work = pathlib.Path(tempfile.mkdtemp(prefix=prefix))
    certs = make_certs(work / "certs")
    served = StandInServer(certs, port=built_server_port() or 0).start()
    try:
        with serving_library(served, certs, work, more_media) as program:
            device = served.add_device(ACCOUNT, b"peer-token-bench", name="bench")
            peer = WebrtcPeer(certs, served.port, device.token).start()
            served.wait_for_session(device)
            try:
                assert peer.offer(program.device_id)["kind"] == "WrtcHandshake"
                peer.wait_for_channel_open()
                yield program, peer, list_previews(peer, program.device_id, 1)
            finally:
                peer.stop()
    finally:
        served.stop()
