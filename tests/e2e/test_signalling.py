"""The signalling connection of `run` against the stand-in server: the
announcement, answering the server's Ping, reopening a lost connection, and
the heartbeat on an idle connection and towards a server that stops answering.

Needs a build that reaches the stand-in (scripts/test builds build/e2e so).
"""

from __future__ import annotations

import signal
import subprocess

import pytest

from support.program import built, environment, store_token, wait_until_catching_sigint

TOKEN = b"run-token+/="


@pytest.fixture
def serving(request, served, certs, data_home):
    """`run` signed in as a device of the stand-in, until Ctrl+C; with the
    parameter {"silent": True} the server answers nothing on that device's
    connection from the start."""
    device = served.add_device("me@example.com", TOKEN)
    if getattr(request, "param", {}).get("silent"):
        served.set_silent(True, device)
    store_token(data_home, TOKEN.decode())
    process = subprocess.Popen([str(built("quorvel")), "run"], env={**environment(data_home), **certs.environment()},
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        yield device, process
        wait_until_catching_sigint(process)
        process.send_signal(signal.SIGINT)
        stdout, stderr = process.communicate(timeout=30)
        assert (process.returncode, stdout, stderr) == (0, "", "")
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def announcement(served, device, count: int = 1) -> dict[str, int]:
    """The request ids of the `count`-th announcement. The heartbeat's status,
    always under request id 0, is left out: the heartbeat's first tick comes
    as the connection opens and, when it runs before the announcement has
    sent anything, its status reaches the server first."""
    info = served.wait_for_request("GetAccountInfo", target=device, count=count)
    statuses = served.wait_for(lambda: (r := [m for m in served.requests("SetDeviceStatus", device)
                                              if m["request_id"] != 0]) and len(r) >= count and r)
    status = statuses[count - 1]
    assert status["request"]["status"] == 2
    return {"GetAccountInfo": info["request_id"], "SetDeviceStatus": status["request_id"]}


def test_run_announces_answers_pings_and_reopens_a_lost_connection(served, serving):
    device, _ = serving
    assert set(announcement(served, device).values()) == {1, 2}

    pongs = lambda: [f for f in served.frames_in(device) if f.data == b"\x01\x01"]  # noqa: E731
    before = len(pongs())
    assert served.push_ping(device)
    served.wait_for(lambda: len(pongs()) > before)

    served.drop_session(device)
    served.wait_for(lambda: served.opened_sessions.count(device.device_id) == 2, timeout=15)
    assert set(announcement(served, device, count=2).values()) == {3, 4}

    served.close_session(device)
    served.wait_for(lambda: served.opened_sessions.count(device.device_id) == 3, timeout=15)
    announcement(served, device, count=3)


def heartbeat_frames(served, device) -> list[int]:
    """Indexes of the frames from the program that open a heartbeat: the
    status under request id 0, followed at once by a Ping."""
    frames = served.frames_in(device)
    status = [{"kind": "Request", "request_id": 0, "extra_ids": [], "request": {"kind": "SetDeviceStatus",
                                                                                "status": 2}}]
    return [i for i in range(len(frames) - 1)
            if frames[i].messages == status and frames[i + 1].messages == [{"kind": "Ping"}]]


def test_heartbeat_on_an_idle_connection(served, serving):
    device, _ = serving
    announcement(served, device)
    # The server answered the announcement; about 30 s later nothing else has
    # moved, and the heartbeat goes out.
    served.wait_for(lambda: heartbeat_frames(served, device), timeout=50)
    assert served.is_connected(device)


@pytest.mark.parametrize("serving", [{"silent": True}], indirect=True)
def test_heartbeat_closes_a_server_that_never_answers(served, serving):
    device, _ = serving
    served.wait_for_session(device)
    announcement(served, device)
    served.wait_for(lambda: any(d == device.device_id for d, _ in served.closed_sessions), timeout=60)
    assert (device.device_id, 1000) in served.closed_sessions
