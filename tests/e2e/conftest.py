"""Fixtures shared by the end-to-end tests.

Run with Debian's interpreter: /usr/bin/python3 -m pytest tests/e2e
QUORVEL_BUILD_DIR names the build folder of the C++ code (default "build";
a relative path is taken from the repository root).
"""

from __future__ import annotations

import json
import pathlib
import shutil
import subprocess
import tempfile
import threading

import pytest

from realserver import RealServer, server_binary
from standin import wire
from standin.certs import make_certs
from standin.server import StandInServer
from standin.webrtc_peer import WebrtcPeer
from support.devices import ACCOUNT, Instance
from support.program import build_dir, built, environment, store_token, wait_until_catching_sigint


@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    return make_certs(tmp_path_factory.mktemp("certs"))


def built_server_port() -> int | None:
    """The port of the server host the program was built with, when that host
    is this machine ("localhost:<port>"); None for any other build. The
    end-to-end variant that a build makes in its e2e/ folder reaches
    localhost at the build's QUORVEL_E2E_PORT."""
    path = build_dir()
    variant = path.name == "e2e" and not (path / "CMakeCache.txt").exists()
    cache = (path.parent if variant else path) / "CMakeCache.txt"
    if not cache.exists():
        return None
    for line in cache.read_text().splitlines():
        if variant and line.startswith("QUORVEL_E2E_PORT:"):
            port = line.split("=", 1)[1]
            return int(port) if port else None
        if not variant and line.startswith("QUORVEL_SERVER_HOST:"):
            host = line.split("=", 1)[1]
            if host.startswith("localhost:"):
                return int(host.split(":", 1)[1])
    return None


@pytest.fixture
def standin(certs):
    """A stand-in server on the port the program was built to reach, or on a
    free port when the build reaches another host."""
    port = built_server_port() or 0
    try:
        server = StandInServer(certs, port=port).start()
    except OSError as exc:
        pytest.fail(f"the stand-in server cannot listen on 127.0.0.1:{port}, which the build under test "
                    f"connects to ({exc}); free that port and run again")
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture
def served(standin):
    """The stand-in server that the program under test connects to."""
    if built_server_port() is None:
        pytest.skip("the build under test does not reach a server on this machine: configure it with "
                    "-DQUORVEL_SERVER_HOST=localhost:<port> (scripts/test builds build/e2e so)")
    return standin


class WireTool:
    """The program's own codec, driven one JSON line at a time."""

    def __init__(self, path: pathlib.Path):
        self.process = subprocess.Popen([str(path)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def query_many(self, queries: list[tuple[str, bytes]]) -> list[dict]:
        # Written from a thread of its own: with both pipes full, writing all
        # before reading any would never end.
        def feed() -> None:
            for form, data in queries:
                self.process.stdin.write(json.dumps({"form": form, "hex": data.hex()}) + "\n")
            self.process.stdin.flush()

        writer = threading.Thread(target=feed)
        writer.start()
        answers = []
        for _ in queries:
            line = self.process.stdout.readline()
            if not line:
                raise RuntimeError("wire_tool ended early")
            answers.append(json.loads(line))
        writer.join()
        return answers

    def query(self, form: str, data: bytes) -> dict:
        return self.query_many([(form, data)])[0]

    def close(self) -> None:
        self.process.stdin.close()
        self.process.wait(10)


@pytest.fixture(scope="session")
def wire_tool():
    path = build_dir() / "tests" / "tools" / "wire_tool"
    if not path.exists():
        pytest.skip(f"the C++ wire_tool is not built ({path} is missing): build the project "
                    f"(ninja -C build) or point QUORVEL_BUILD_DIR at a build folder")
    tool = WireTool(path)
    yield tool
    tool.close()


def pytest_configure(config):
    config.addinivalue_line("markers", "server_options(allow=..., extra=...): how the real_server fixture starts "
                                       "quorvel-server")


@pytest.fixture
def real_server(request):
    """The real quorvel-server on the port the program was built to reach,
    with a fresh state folder, every address allowed unless the test's
    `server_options` mark says otherwise; it must end well (exit 0 on
    SIGTERM) unless the test killed it for good."""
    port = built_server_port()
    if port is None:
        pytest.skip("the build under test does not reach a server on this machine (scripts/test builds build/e2e so)")
    binary = server_binary(build_dir())
    if not binary.exists():
        pytest.fail(f"{binary} is not built; build the default targets first or set QUORVEL_SERVER_BINARY")
    # A short path: the state folder holds the server's Unix socket.
    folder = pathlib.Path(tempfile.mkdtemp(prefix="qs-"))
    marked = request.node.get_closest_marker("server_options")
    server = RealServer(binary, folder / "state", port, **(marked.kwargs if marked else {})).start()
    try:
        yield server
        if server.running():
            assert server.stop() == 0, "\n".join(server.log[-20:])
    finally:
        if server.running():
            server.process.kill()
            server.process.wait()
        shutil.rmtree(folder, ignore_errors=True)


# ---- the program and the other devices of its account ---------------------------

@pytest.fixture
def data_home(tmp_path):
    home = tmp_path / "data"
    home.mkdir()
    return home


@pytest.fixture
def peers(standin, certs):
    """Starts aiortc peers signed in as devices of the account."""
    started = []

    def start(name: str, status: int = 0, **options) -> tuple[WebrtcPeer, object]:
        device = standin.add_device(ACCOUNT, f"peer-token-{name}".encode(), name=name, status=status)
        peer = WebrtcPeer(certs, standin.port, device.token, **options).start()
        started.append(peer)
        standin.wait_for_session(device)
        return peer, device

    yield start
    for peer in started:
        peer.stop()
    for peer in started:
        assert peer.errors == []


@pytest.fixture
def instances(served, certs, tmp_path):
    """Starts instances of the program; each must end with nothing on standard
    error (no stack noise, no fault report)."""
    running: list[Instance] = []

    def launch(instance: Instance) -> Instance:
        announced = len(served.requests("SetDeviceStatus", instance.device))
        instance.process = subprocess.Popen([str(built("quorvel")), "run"], env=instance.env,
                                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, text=True)
        wait_until_catching_sigint(instance.process)
        # Announced as available: the stand-in lists it with status 2 from now on.
        served.wait_for(lambda: len(served.requests("SetDeviceStatus", instance.device)) > announced
                        and instance.device.status == wire.AVAILABLE)
        return instance

    def start(name: str, extra_env: dict | None = None) -> Instance:
        home = tmp_path / name
        home.mkdir()
        token = f"instance-token-{name}".encode()
        device = served.add_device(ACCOUNT, token, name=name)
        store_token(home, token.decode())
        instance = Instance(name, home, device, {**environment(home), **certs.environment(), **(extra_env or {})})
        running.append(instance)
        return launch(instance)

    start.restart = launch
    yield start
    failures = []
    for instance in running:
        if instance.process is not None and instance.process.poll() is None:
            try:
                stderr = instance.stop()
            except BaseException as exc:
                failures.append(f"{instance.name}: {exc!r}")
                continue
            if stderr:
                failures.append(f"{instance.name} wrote on standard error: {stderr!r}")
    for instance in running:
        if instance.process is not None and instance.process.poll() is None:
            instance.process.kill()
            instance.process.wait()
    assert failures == []
