"""A soak run by hand: two instances of the program and two independent test
peers, connected for a long while with steady traffic, one instance killed
and restarted every few minutes.

- instance "steady" (`run -d` on a library of its own) stays up all run;
- instance "restarted" (`run -d` on another library) gets SIGKILL every
  `--kill-every` seconds and is started again on the same data folder;
- the two instances connect to each other; test peer "p-steady" keeps a
  channel to the steady one and "p-restarted" to the restarted one (it
  offers again after every restart);
- each test peer sends one request after the other: preview lists, sync
  dates, preview content, audio and video segments, chat (answered by a fake
  model server on 127.0.0.1:11434) and Pings; and it keeps its instance
  importing its own preview list (catalogue sync) every few seconds.

What it records, in the output folder:
- `memory.csv`: VmRSS/VmHWM, threads, open descriptors and child processes
  of each running instance, every `--sample-every` seconds;
- `requests.csv`: every request, its latency and outcome;
- `reconnects.csv`: per kill, when the steady instance noticed, when the
  restarted one was up again, and when both channels were open again;
- `logs/`: everything each run of each instance wrote (any line there is an
  error line: a healthy run writes nothing);
- `summary.txt` and `summary.json`: the figures and every finding.

Run it in a network namespace with only loopback up (see README.md); it
refuses to start where any other interface exists.
"""

from __future__ import annotations

import argparse
import csv
import dataclasses
import itertools
import json
import os
import pathlib
import random
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from typing import Callable, Optional

REPO_ROOT = pathlib.Path(__file__).resolve().parents[2]
E2E = REPO_ROOT / "tests" / "e2e"
E2E_PORT = 47443
ACCOUNT = "soak@example.com"
CONTROL_DEVICE = 990_000
QUIET = ["-hide_banner", "-loglevel", "error", "-y"]


def only_loopback() -> bool:
    """True in a network namespace with no interface but loopback (/proc/net
    shows the namespace of the reader; /sys/class/net may show another)."""
    lines = pathlib.Path("/proc/net/dev").read_text().splitlines()[2:]
    return {line.split(":")[0].strip() for line in lines} == {"lo"}


# ---- libraries ----------------------------------------------------------------------

def ffmpeg(*args: str) -> None:
    subprocess.run(["ffmpeg", *QUIET, *args], check=True, timeout=120, capture_output=True)


@dataclasses.dataclass
class Library:
    folder: pathlib.Path
    track: int
    shows: list[int]
    poster: int
    track_seconds: float


def make_library(folder: pathlib.Path, tone: str, title: str, clip: str) -> Library:
    """A FLAC with an embedded cover and one Matroska video. Content ids are
    those of a first scan: track 200:0, show 300:0, its poster 2:0."""
    from standin import peer_wire
    folder.mkdir(parents=True)
    cover = folder.parent / f"{folder.name}-cover.png"
    ffmpeg("-f", "lavfi", "-i", "color=c=blue:size=32x32", "-frames:v", "1", str(cover))
    ffmpeg("-f", "lavfi", "-i", f"sine=frequency={tone}:duration=30", "-i", str(cover),
           "-map", "0:a", "-map", "1:v", "-c:v", "png", "-disposition:v", "attached_pic",
           "-metadata", f"title={title}", "-metadata", "artist=Soak", "-metadata", "album=Soak Runs",
           "-metadata", "date=2022", "-metadata", "track=1", str(folder / f"{title}.flac"))
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=6", "-c:v", "mpeg4",
           str(folder / f"{clip} (2020).mkv"))
    return Library(folder, peer_wire.content_id(200, 0), [peer_wire.content_id(300, 0)],
                   peer_wire.content_id(2, 0), 30.0)


# ---- instances ----------------------------------------------------------------------

class Output:
    """Reads an instance's stdout and stderr into a log file; every line is
    also kept as an error line (a healthy run writes nothing)."""

    def __init__(self, process: subprocess.Popen, log: pathlib.Path, name: str, on_line: Callable):
        self.threads = []
        log.parent.mkdir(parents=True, exist_ok=True)
        self.file = log.open("a", buffering=1)
        self.lock = threading.Lock()
        for stream_name, stream in (("stdout", process.stdout), ("stderr", process.stderr)):
            thread = threading.Thread(target=self._read, args=(stream, stream_name, name, on_line), daemon=True)
            thread.start()
            self.threads.append(thread)

    def _read(self, stream, stream_name: str, name: str, on_line: Callable) -> None:
        for line in stream:
            line = line.rstrip("\n")
            with self.lock:
                self.file.write(f"{time.time():.3f} {stream_name} {line}\n")
            on_line(name, stream_name, line)

    def close(self) -> None:
        for thread in self.threads:
            thread.join(10)
        self.file.close()


@dataclasses.dataclass
class Instance:
    name: str
    home: pathlib.Path
    library: Library
    device: object
    env: dict
    process: Optional[subprocess.Popen] = None
    output: Optional[Output] = None
    runs: int = 0


def catching_sigint(pid: int) -> bool:
    mask = 1 << (signal.SIGINT - 1)
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("SigCgt:"):
                    return bool(int(line.split()[1], 16) & mask)
    except OSError:
        pass
    return False


def proc_figures(pid: int) -> Optional[dict]:
    """VmRSS and VmHWM (kB), threads, open descriptors and child processes."""
    try:
        fields = {}
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                key, _, value = line.partition(":")
                fields[key] = value.strip()
        descriptors = len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None
    children = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                text = stat.read()
        except OSError:
            continue
        # The parent id is the second field after the parenthesised name.
        if int(text.rsplit(")", 1)[1].split()[1]) == pid:
            children += 1
    return {"rss_kb": int(fields["VmRSS"].split()[0]), "hwm_kb": int(fields["VmHWM"].split()[0]),
            "threads": int(fields["Threads"]), "fds": descriptors, "children": children}


# ---- the peers' traffic --------------------------------------------------------------

@dataclasses.dataclass
class Outcome:
    at: float
    peer: str
    kind: str
    seconds: float
    result: str  # "ok", "wrong: ...", "timeout", "cut" (the instance was killed meanwhile)
    size: int = 0


class Traffic:
    """One test peer's steady requests to one instance, one at a time."""

    TIMEOUTS = {"VideoSegment": 90.0}

    def __init__(self, soak: "Soak", name: str, peer, instance: Instance, pause: float):
        from standin import peer_wire
        self.pw = peer_wire
        self.soak, self.name, self.peer, self.instance = soak, name, peer, instance
        self.pause = pause
        self.ids = itertools.cycle(range(20_000, 60_000))
        self.running = threading.Event()
        self.stopping = threading.Event()
        self.idle = threading.Event()
        self.idle.set()
        self.cycle = itertools.cycle(["ListPreviewsAvailable", "ReadPreviewContent", "AudioSegment",
                                      "LLMSendMessage", "Ping", "SetListPreviewsAvailableLastSyncDate",
                                      "AudioSegment", "LLMSendMessage", "VideoSegment", "ReadPreviewContent"])
        self.random = random.Random(name)
        self.thread = threading.Thread(target=self._run, name=f"traffic-{name}", daemon=True)

    def _drain(self) -> None:
        # Everything received stays with the peer otherwise: segments would
        # pile up over a long run.
        with self.peer._lock:
            self.peer.received.clear()
            self.peer.channel_bytes.clear()

    def _run(self) -> None:
        while not self.stopping.is_set():
            if not self.running.wait(0.5):
                continue
            self.idle.clear()
            try:
                kind = next(self.cycle)
                incarnation = self.instance.runs
                started = time.monotonic()
                result, size = self._one(kind)
                if result != "ok" and (incarnation != self.instance.runs or not self.running.is_set()):
                    result = "cut"
                self.soak.record(Outcome(time.time(), self.name, kind, time.monotonic() - started, result, size))
                self._drain()
            except Exception as exc:  # recorded; traffic goes on
                self.soak.record(Outcome(time.time(), self.name, "?", 0.0, f"error: {exc!r}"))
            finally:
                self.idle.set()
            self.stopping.wait(self.pause)

    def _await_response(self, request_id: int, timeout: float):
        def probe():
            return [r for r in self.peer.messages("Response") if r.message["request_id"] == request_id]
        try:
            return self.peer.wait_for(probe, timeout)[0].message["response"]
        except TimeoutError:
            return None

    def _ask(self, kind: str, **fields):
        request_id = next(self.ids)
        self.peer.send(self.instance.device.device_id, self.pw.request(request_id, kind, **fields))
        return self._await_response(request_id, self.TIMEOUTS.get(kind, 30.0))

    def _one(self, kind: str) -> tuple[str, int]:
        library = self.instance.library
        if kind == "Ping":
            seen = len(self.peer.messages("Pong", "channel"))
            self.peer.send(self.instance.device.device_id, self.pw.PING)
            try:
                self.peer.wait_for(lambda: len(self.peer.messages("Pong", "channel")) > seen, 10)
            except TimeoutError:
                return "timeout", 0
            return "ok", 0
        if kind == "ListPreviewsAvailable":
            response = self._ask(kind)
            if response is None:
                return "timeout", 0
            ids = {p["content_id"] for p in response.get("previews", [])}
            wanted = {library.track, *library.shows}
            if response["kind"] != kind or not wanted <= ids:
                return f"wrong: {sorted(ids)}", 0
            return "ok", len(ids)
        if kind == "SetListPreviewsAvailableLastSyncDate":
            date = f"2026-{self.random.randint(1, 12):02}-{self.random.randint(1, 28):02}T05:06:07Z"
            response = self._ask(kind, last_sync_date=date)
            if response is None:
                return "timeout", 0
            return ("ok" if response == {"kind": kind, "last_sync_date": date} else f"wrong: {response}"), 0
        if kind == "ReadPreviewContent":
            response = self._ask(kind, content_id=library.poster)
            if response is None:
                return "timeout", 0
            data = response.get("bytes") or b""
            good = response["kind"] == kind and data[:3] == b"\xff\xd8\xff"
            return ("ok" if good else "wrong: not a JPEG"), len(data)
        if kind == "AudioSegment":
            start = float(self.random.randint(0, int(library.track_seconds) - 6))
            response = self._ask(kind, content_id=library.track, start_seconds=start, duration_seconds=5.0)
            if response is None:
                return "timeout", 0
            data = response.get("bytes") or b""
            good = response["kind"] == kind and response["start_seconds"] == start and len(data) > 1000
            return ("ok" if good else "wrong: bad audio segment"), len(data)
        if kind == "VideoSegment":
            tag = self.random.randint(1, 1 << 40)
            response = self._ask(kind, content_id=library.shows[0], segment_tag=tag, width=64, height=48,
                                 quality=1, start_seconds=self.random.randint(0, 3), duration_seconds=2)
            if response is None:
                return "timeout", 0
            data = response.get("segment")
            good = response["kind"] == kind and response["segment_tag"] == tag and data and b"moof" in data
            return ("ok" if good else "wrong: no segment"), len(data or b"")
        if kind == "LLMSendMessage":
            word = self.random.choice(["alpha", "beta", "gamma", "delta"])
            response = self._ask(kind, messages=[self.pw.chat_message(f"say {word}")])
            if response is None:
                return "timeout", 0
            expected = {"content": f"SAY {word.upper()}!", "role": self.pw.ASSISTANT}
            return ("ok" if response.get("message") == expected else f"wrong: {response}"), 0
        raise ValueError(kind)


class CatalogueSync:
    """Keeps an instance importing the test peer's preview list: every date
    request that follows an import is answered, after `delay` seconds, with
    the list again (the program asks for no list itself; it imports a list
    that answers any of its pending requests). Every `grow_every`-th answer
    offers one track more, so the stored lists must grow by exactly the new
    items and never by one offered before."""

    def __init__(self, soak: "Soak", name: str, peer, instance: Instance, delay: float, grow_every: int = 20):
        import queue
        from standin import peer_wire
        self.pw = peer_wire
        self.soak, self.name, self.peer, self.instance = soak, name, peer, instance
        self.delay, self.grow_every = delay, grow_every
        self.requests: "queue.Queue" = queue.Queue()
        self.offers: "queue.Queue" = queue.Queue()
        self.answers = 0
        self.tracks = 1
        self.running = threading.Event()
        self.stopping = threading.Event()
        original = peer._handle

        async def handle(device_id, message, path, parts=1):
            # Requests of the instance, seen before the peer's own handling.
            if device_id == instance.device.device_id and message["kind"] == "Request":
                kind = message["request"]["kind"]
                if kind == "SetListPreviewsAvailableLastSyncDate":
                    self.requests.put((time.monotonic(), message["request_id"]))
                elif kind == "WrtcHandshake":
                    self.offers.put(message["request_id"])
            await original(device_id, message, path, parts)

        peer._handle = handle
        relay = peer._relay

        async def relay_winning_offers(device_id, message):
            # Offers that meet within seconds of each other are settled by
            # their session ids, the greater one being answered; this
            # peer's offer follows the instance's own at once (the one
            # answered by the preview list), so it carries the greatest
            # there is.
            if message["kind"] == "Request" and message["request"]["kind"] == "WrtcHandshake":
                description = json.loads(message["request"]["offer"])
                lines = description["sdp"].split("\r\n")
                lines = [f"o=- {2 ** 64 - 1} {line.split()[2]} {' '.join(line.split()[3:])}"
                         if line.startswith("o=") else line for line in lines]
                description["sdp"] = "\r\n".join(lines)
                message = {**message, "request": {**message["request"], "offer": json.dumps(description)}}
            await relay(device_id, message)

        peer._relay = relay_winning_offers
        self.thread = threading.Thread(target=self._run, name=f"sync-{name}", daemon=True)

    def previews(self) -> list[dict]:
        pw = self.pw
        image = 2
        offered = [pw.show_preview(pw.content_id(300, 50), pw.movie("Far Film", {"kind": "Year", "year": 2001},
                                                                    5400.0),
                                   poster=pw.preview_image(pw.content_id(image, 50)))]
        for number in range(self.tracks):
            offered.append(pw.track_preview(pw.content_id(200, 50 + number), f"Far Tone {number}", "Far Album",
                                            "Far Artist", seconds=61,
                                            artwork=pw.preview_image(pw.content_id(image, 100 + number)),
                                            track_number=number + 1, release_year=1999))
        return offered

    def expected_counts(self) -> tuple[int, int]:
        """Tracks and shows once every list offered so far is imported (the
        instance's own library: one track, one show)."""
        return (1 + self.tracks, 2)

    def _answer(self, request_id: int, relay: bool) -> None:
        self.answers += 1
        if self.answers % self.grow_every == 0:
            self.tracks += 1
        message = self.pw.response(request_id, "ListPreviewsAvailable", last_sync_date=None,
                                   previews=self.previews())
        if relay:
            self.peer.relay(self.instance.device.device_id, message)
        else:
            self.peer.send(self.instance.device.device_id, message)

    def start_chain(self, timeout: float = 20) -> None:
        """Gets the instance to offer a connection to the peer and answers
        the offer's id with the list: the import, and the date request that
        keeps the chain going, follow. Called before the peer offers itself."""
        from standin import wire
        while not self.offers.empty():
            self.offers.get_nowait()
        with self.soak.served._lock:
            self.peer_device.status = wire.AVAILABLE
        self.soak.served.push_devices(self.instance.device, [self.peer_device.record()])
        import queue
        try:
            offer_id = self.offers.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError(f"{self.instance.name} never offered a connection to {self.name}") from None
        finally:
            with self.soak.served._lock:
                self.peer_device.status = 0
        self._answer(offer_id, relay=True)

    def _run(self) -> None:
        import queue
        while not self.stopping.is_set():
            if not self.running.wait(0.5):
                continue
            try:
                at, request_id = self.requests.get(timeout=1)
            except queue.Empty:
                continue
            # Only the newest one is still awaited once several are queued.
            while not self.requests.empty():
                at, request_id = self.requests.get_nowait()
            incarnation = self.instance.runs
            # A date request is awaited 5 s: a late one is answered at once.
            self.stopping.wait(max(0.0, self.delay - (time.monotonic() - at)))
            if not self.running.is_set():
                continue
            sent = time.monotonic()
            try:
                self._answer(request_id, relay=False)
                at, request_id = self.requests.get(timeout=15)
                self.requests.put((at, request_id))
                result = "ok"
            except queue.Empty:
                result = "timeout"
            except Exception as exc:  # noqa: BLE001 (recorded)
                result = f"error: {exc!r}"
            if result != "ok" and (incarnation != self.instance.runs or not self.running.is_set()):
                result = "cut"
            self.soak.record(Outcome(time.time(), self.name, "CatalogueImport", time.monotonic() - sent, result))


# ---- the run ------------------------------------------------------------------------

def percentile(values: list[float], fraction: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def slope_per_minute(points: list[tuple[float, float]]) -> float:
    """The least-squares slope of (seconds, value), per minute."""
    if len(points) < 3:
        return 0.0
    xs, ys = [p[0] for p in points], [p[1] for p in points]
    mean_x, mean_y = statistics.fmean(xs), statistics.fmean(ys)
    spread = sum((x - mean_x) ** 2 for x in xs)
    if spread == 0:
        return 0.0
    return 60 * sum((x - mean_x) * (y - mean_y) for x, y in zip(xs, ys)) / spread


class Soak:
    def __init__(self, args):
        self.args = args
        self.out = pathlib.Path(args.out).resolve()
        self.out.mkdir(parents=True, exist_ok=True)
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="quorvel-soak-"))
        self.lock = threading.Lock()
        self.outcomes: list[Outcome] = []
        self.error_lines: list[dict] = []
        self.findings: list[str] = []
        self.reconnects: list[dict] = []
        self.samples: list[dict] = []
        self.t0 = time.monotonic()
        self.stop_sampling = threading.Event()
        self.requests_file = (self.out / "requests.csv").open("w", newline="", buffering=1)
        self.requests_csv = csv.writer(self.requests_file)
        self.requests_csv.writerow(["seconds", "peer", "kind", "latency_s", "result", "bytes"])

    # -- records

    def elapsed(self) -> float:
        return time.monotonic() - self.t0

    def log(self, text: str) -> None:
        print(f"[{self.elapsed():7.1f}s] {text}", flush=True)

    def finding(self, text: str) -> None:
        with self.lock:
            self.findings.append(f"{self.elapsed():.0f}s: {text}")
        self.log(f"FINDING: {text}")

    def record(self, outcome: Outcome) -> None:
        with self.lock:
            self.outcomes.append(outcome)
            self.requests_csv.writerow([f"{outcome.at - self.wall0:.1f}", outcome.peer, outcome.kind,
                                        f"{outcome.seconds:.3f}", outcome.result, outcome.size])
        if outcome.result not in ("ok", "cut"):
            self.log(f"request failed: {outcome}")

    def on_line(self, name: str, stream: str, line: str) -> None:
        with self.lock:
            self.error_lines.append({"seconds": round(self.elapsed(), 1), "instance": name, "stream": stream,
                                     "line": line})
        self.log(f"{name} {stream}: {line}")

    # -- set-up

    def setup(self) -> None:
        os.environ["QUORVEL_BUILD_DIR"] = str(pathlib.Path(self.args.build_dir).resolve())
        sys.path.insert(0, str(E2E))
        from standin.certs import make_certs
        from standin.server import StandInServer
        from support.model_server import FakeModelServer, reply_object

        self.wall0 = time.time()
        self.certs = make_certs(self.work / "certs")
        self.served = StandInServer(self.certs, port=E2E_PORT).start()

        def chat_lines(question: str) -> list[bytes]:
            # A reply in a few pieces; the answer is their concatenation.
            words = question.upper().split()
            pieces = [w + (" " if i < len(words) - 1 else "!") for i, w in enumerate(words)]
            return [reply_object(p) for p in pieces] + [reply_object("", done=True)]

        self.model_server = FakeModelServer(chat_lines)

        def cut_off(request, address) -> None:
            # An instance killed in the middle of a reply.
            self.log(f"model server: a reply to {address} was cut off: {sys.exc_info()[1]!r}")

        self.model_server.httpd.handle_error = cut_off
        self.model_server.start()
        self.log("making the libraries with ffmpeg")
        self.steady = self.new_instance("steady", make_library(self.work / "media-steady", "440", "Steady Tone",
                                                                "Steady Clip"))
        self.restarted = self.new_instance("restarted", make_library(self.work / "media-restarted", "660",
                                                                      "Restarted Tone", "Restarted Clip"))

    def new_instance(self, name: str, library: Library) -> Instance:
        from support.program import environment, store_token
        home = self.work / name
        home.mkdir()
        token = f"soak-token-{name}".encode()
        device = self.served.add_device(ACCOUNT, token, name=name)
        store_token(home, token.decode())
        return Instance(name, home, library, device, {**environment(home), **self.certs.environment()})

    def launch(self, instance: Instance, limit: float = 60) -> float:
        """Starts a run of the instance; the seconds until it was announced available."""
        from standin import wire
        from support.program import built
        announced = len(self.served.requests("SetDeviceStatus", instance.device))
        started = time.monotonic()
        instance.runs += 1
        instance.process = subprocess.Popen(
            [str(built("quorvel")), "run", "-d", str(instance.library.folder)], env=instance.env,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        instance.output = Output(instance.process, self.out / "logs" / f"{instance.name}-{instance.runs}.log",
                                 instance.name, self.on_line)
        deadline = started + limit
        while not catching_sigint(instance.process.pid):
            if instance.process.poll() is not None:
                raise RuntimeError(f"{instance.name} ended at start with status {instance.process.returncode}")
            if time.monotonic() > deadline:
                raise RuntimeError(f"{instance.name} never started listening for Ctrl+C")
            time.sleep(0.02)
        self.served.wait_for(lambda: len(self.served.requests("SetDeviceStatus", instance.device)) > announced
                             and instance.device.status == wire.AVAILABLE, max(1.0, deadline - time.monotonic()))
        return time.monotonic() - started

    def start_peer(self, name: str):
        from standin.webrtc_peer import WebrtcPeer
        # Listed as not available: the instances never offer to them; they offer.
        device = self.served.add_device(ACCOUNT, f"soak-peer-{name}".encode(), name=name, status=0)
        peer = WebrtcPeer(self.certs, self.served.port, device.token, answer_offers=False).start()
        self.served.wait_for_session(device)
        return peer, device

    def peer_connect(self, peer, instance: Instance, timeout: float = 30) -> None:
        deadline = time.monotonic() + timeout
        opened = peer.events.count("channel-open")
        while True:
            try:
                response = peer.offer(instance.device.device_id, timeout=15)
                if response["kind"] == "WrtcHandshake":
                    peer.wait_for(lambda: peer.events.count("channel-open") > opened,
                                  max(1.0, deadline - time.monotonic()))
                    return
                self.log(f"offer to {instance.name} answered {response['kind']}")
            except Exception as exc:  # noqa: BLE001 (tried again until the deadline)
                self.log(f"offer to {instance.name}: {exc!r}; events {peer.events[-6:]}")
            if time.monotonic() > deadline:
                raise TimeoutError(f"the test peer never opened a channel to {instance.name}")
            time.sleep(1)

    # -- the data folders

    def catalogue_counts(self, instance: Instance) -> Optional[tuple[int, int, int]]:
        """The number of tracks, shows and images in the stored lists: an
        item taken again at every catalogue sync would show here."""
        from support.program import FIRST_START_REGISTRY, data_folder
        try:
            return tuple((data_folder(instance.home) / str(FIRST_START_REGISTRY[type_id])).read_bytes()[0]
                         for type_id in (200, 300, 2))
        except (OSError, IndexError):
            return None

    def leftover_temporaries(self, instance: Instance) -> list[str]:
        from support.program import data_folder
        return sorted(p.name for p in data_folder(instance.home).iterdir()
                      if p.name.startswith(".") and p.name.endswith(".tmp"))

    # -- the instances' own connection

    def _relayed_since(self, start: int, sender: Instance, target: int, kind: str) -> int:
        from standin import peer_wire
        count = 0
        with self.served._lock:
            frames = self.served.frames[start:]
        for frame in frames:
            if frame.direction != "in" or frame.device_id != sender.device.device_id or not frame.messages:
                continue
            for message in frame.messages:
                if message["kind"] != "Request" or message["request"]["kind"] != "RelayToDevice":
                    continue
                body = message["request"]
                if body["device_id"] == target and peer_wire.decode_peer_message(body["payload"])["kind"] == kind:
                    count += 1
        return count

    def channel_open(self, instance: Instance, other: Instance) -> bool:
        """Hands `instance` a relayed Ping from `other`: it answers over its
        channel to `other` when that is connected, else through the relay. A
        Ping from a device it knows nothing of, right after, marks when the
        first answer must have been handed over."""
        from standin import peer_wire
        ping = peer_wire.encode_peer_message(peer_wire.PING)
        with self.served._lock:
            start = len(self.served.frames)
        if not self.served.push_relay(instance.device, other.device.device_id, ping):
            return False
        self.served.push_relay(instance.device, CONTROL_DEVICE, ping)
        try:
            self.served.wait_for(lambda: self._relayed_since(start, instance, CONTROL_DEVICE, "Pong"), 5)
        except TimeoutError:
            return False
        time.sleep(0.3)
        return self._relayed_since(start, instance, other.device.device_id, "Pong") == 0

    def wait_instances_connected(self, timeout: float) -> Optional[float]:
        started = time.monotonic()
        while time.monotonic() - started < timeout:
            if self.channel_open(self.steady, self.restarted) and self.channel_open(self.restarted, self.steady):
                return time.monotonic() - started
            time.sleep(0.5)
        return None

    # -- memory

    def sampler(self) -> None:
        with (self.out / "memory.csv").open("w", newline="", buffering=1) as file:
            writer = csv.writer(file)
            writer.writerow(["seconds", "instance", "run", "pid", "rss_kb", "hwm_kb", "threads", "fds", "children"])
            while not self.stop_sampling.is_set():
                for instance in (self.steady, self.restarted):
                    process = instance.process
                    if process is None or process.poll() is not None:
                        continue
                    figures = proc_figures(process.pid)
                    if figures is None:
                        continue
                    sample = {"seconds": round(self.elapsed(), 1), "instance": instance.name,
                              "run": instance.runs, "pid": process.pid, **figures}
                    with self.lock:
                        self.samples.append(sample)
                    writer.writerow(sample.values())
                self.stop_sampling.wait(self.args.sample_every)

    # -- kills

    def kill_and_restart(self, number: int) -> None:
        instance = self.restarted
        record = {"kill": number, "at_s": round(self.elapsed(), 1)}
        self.traffic_restarted.running.clear()
        self.sync_restarted.running.clear()
        listed = len(self.served.requests("ListDevices", self.steady.device))
        children = child_pids(instance.process.pid)
        killed = time.monotonic()
        instance.process.kill()
        instance.process.wait(30)
        instance.output.close()
        time.sleep(2)
        leftovers = still_running(children)
        record["children_at_kill"] = len(children)
        if leftovers:
            self.finding(f"kill {number}: processes of the killed run still run 2 s later: {leftovers}")
        # What the server shows once the device has gone.
        with self.served._lock:
            instance.device.status = 0
        time.sleep(self.args.restart_after)
        try:
            self.launch(instance)
        except Exception as exc:
            self.finding(f"kill {number}: the restart failed: {exc}")
            raise
        up = time.monotonic()
        record["up_s"] = round(up - killed, 2)
        # The server's device list, as pushed to the steady instance.
        self.served.push_devices(self.steady.device, [instance.device.record()])
        peer_done: dict = {}

        def reconnect_peer() -> None:
            try:
                self.sync_restarted.start_chain()
                self.peer_connect(self.peer_restarted, instance, timeout=self.args.reconnect_limit)
                peer_done["s"] = time.monotonic() - killed
                # At once: the date request of the import that started the
                # chain waits 5 s for its answer.
                self.sync_restarted.running.set()
                self.traffic_restarted.running.set()
            except Exception as exc:  # noqa: BLE001
                peer_done["error"] = str(exc)

        thread = threading.Thread(target=reconnect_peer, daemon=True)
        thread.start()
        connected = self.wait_instances_connected(self.args.reconnect_limit)
        if connected is None:
            record["instances_s"] = None
            self.finding(f"kill {number}: the instances never connected again within {self.args.reconnect_limit} s")
        else:
            record["instances_s"] = round(time.monotonic() - killed, 2)
        thread.join(self.args.reconnect_limit + 30)
        if "s" in peer_done:
            record["peer_s"] = round(peer_done["s"], 2)
        else:
            record["peer_s"] = None
            self.finding(f"kill {number}: the test peer never had a channel again: {peer_done.get('error')}")
        # When the steady instance asked for the device list after the kill:
        # it noticed the loss of its connection.
        noticed = [f.at for f in self.served_frames_since(killed, "ListDevices", self.steady)]
        record["steady_listed_devices"] = len(self.served.requests("ListDevices", self.steady.device)) - listed
        record["noticed_s"] = round(noticed[0] - killed, 2) if noticed else None
        record["handshakes"] = self.handshakes_since(killed)
        record["catalogues"] = {i.name: self.catalogue_counts(i) for i in (self.steady, self.restarted)}
        with self.lock:
            self.reconnects.append(record)
        self.log(f"kill {number}: {record}")
        if record.get("peer_s") is None:
            # Try once more later rather than leaving that peer idle all run.
            try:
                self.sync_restarted.start_chain()
                self.peer_connect(self.peer_restarted, instance, timeout=60)
                self.traffic_restarted.running.set()
                self.sync_restarted.running.set()
            except Exception:  # noqa: BLE001
                pass

    def handshakes_since(self, since: float) -> str:
        """The handshake messages the two instances relayed to each other
        since `since`: "<seconds> <sender initial> <offer|answer|failed>"."""
        from standin import peer_wire
        pair = {self.steady.device.device_id: self.restarted.device.device_id,
                self.restarted.device.device_id: self.steady.device.device_id}
        names = {self.steady.device.device_id: "S", self.restarted.device.device_id: "R"}
        found = []
        with self.served._lock:
            frames = [f for f in self.served.frames if f.at >= since and f.direction == "in"]
        for frame in frames:
            for message in frame.messages or []:
                if message["kind"] != "Request" or message["request"]["kind"] != "RelayToDevice":
                    continue
                if pair.get(frame.device_id) != message["request"]["device_id"]:
                    continue
                inner = peer_wire.decode_peer_message(message["request"]["payload"])
                kind = None
                if inner["kind"] == "Request" and inner["request"]["kind"] == "WrtcHandshake":
                    kind = "offer"
                elif inner["kind"] == "Response":
                    kind = {"WrtcHandshake": "answer", "WrtcHandshakeFailed": "failed"}.get(inner["response"]["kind"])
                if kind:
                    found.append(f"{frame.at - since:.1f} {names[frame.device_id]} {kind}")
        return ", ".join(found)

    def served_frames_since(self, since: float, kind: str, instance: Instance) -> list:
        found = []
        with self.served._lock:
            for frame in self.served.frames:
                if frame.at < since or frame.direction != "in" or frame.device_id != instance.device.device_id:
                    continue
                for message in frame.messages or []:
                    if message["kind"] == "Request" and message["request"]["kind"] == kind:
                        found.append(frame)
        return found

    # -- the whole run

    def run(self) -> int:
        self.setup()
        self.log(f"starting the instances (work folder {self.work})")
        self.launch(self.steady)
        self.launch(self.restarted)
        self.served.push_devices(self.steady.device, [self.restarted.device.record()])
        connected = self.wait_instances_connected(60)
        if connected is None:
            self.finding("the instances never connected at the start")
        self.log(f"instances connected after {connected}")
        time.sleep(2)  # the catalogue sync that follows the connection
        self.catalogues_at_start = {i.name: self.catalogue_counts(i) for i in (self.steady, self.restarted)}
        self.log(f"catalogues (tracks, shows, images): {self.catalogues_at_start}")
        self.peer_steady, steady_device = self.start_peer("p-steady")
        self.peer_restarted, restarted_device = self.start_peer("p-restarted")
        self.sync_steady = CatalogueSync(self, "p-steady", self.peer_steady, self.steady, self.args.sync_delay)
        self.sync_restarted = CatalogueSync(self, "p-restarted", self.peer_restarted, self.restarted,
                                            self.args.sync_delay)
        self.sync_steady.peer_device, self.sync_restarted.peer_device = steady_device, restarted_device
        for sync, instance in ((self.sync_steady, self.steady), (self.sync_restarted, self.restarted)):
            sync.start_chain()
            self.peer_connect(sync.peer, instance)
            sync.thread.start()
            sync.running.set()
        self.log("test peers connected; traffic starts")
        self.traffic_steady = Traffic(self, "p-steady", self.peer_steady, self.steady, self.args.pause)
        self.traffic_restarted = Traffic(self, "p-restarted", self.peer_restarted, self.restarted,
                                         self.args.pause)
        sampler = threading.Thread(target=self.sampler, daemon=True)
        sampler.start()
        for traffic in (self.traffic_steady, self.traffic_restarted):
            traffic.thread.start()
            traffic.running.set()

        end = self.t0 + self.args.minutes * 60
        next_kill = time.monotonic() + self.args.kill_every
        kills = 0
        status = 0
        try:
            while time.monotonic() < end:
                if time.monotonic() >= next_kill and end - time.monotonic() > 30:
                    kills += 1
                    self.kill_and_restart(kills)
                    next_kill = time.monotonic() + self.args.kill_every
                if self.steady.process.poll() is not None:
                    self.finding(f"the steady instance ended by itself with status {self.steady.process.returncode}")
                    status = 1
                    break
                time.sleep(0.5)
        except Exception as exc:  # the run stops; the summary says why
            self.finding(f"the run stopped early: {exc!r}")
            status = 1
        finally:
            self.finish()
        return status if not self.findings else 1

    def finish(self) -> None:
        for sync in (getattr(self, "sync_steady", None), getattr(self, "sync_restarted", None)):
            if sync is not None:
                sync.running.clear()
                sync.stopping.set()
        for traffic in (getattr(self, "traffic_steady", None), getattr(self, "traffic_restarted", None)):
            if traffic is not None:
                traffic.running.clear()
                traffic.stopping.set()
        for traffic in (getattr(self, "traffic_steady", None), getattr(self, "traffic_restarted", None)):
            if traffic is not None:
                traffic.thread.join(120)
        self.stop_sampling.set()
        ends = {}
        for instance in (self.steady, self.restarted):
            if instance.process is None or instance.process.poll() is not None:
                continue
            instance.process.send_signal(signal.SIGINT)
            try:
                code = instance.process.wait(30)
            except subprocess.TimeoutExpired:
                self.finding(f"{instance.name} did not end within 30 s of Ctrl+C")
                instance.process.kill()
                code = instance.process.wait()
            instance.output.close()
            ends[instance.name] = code
            if code != 0:
                self.finding(f"{instance.name} ended with status {code} after Ctrl+C")
        for peer in (getattr(self, "peer_steady", None), getattr(self, "peer_restarted", None)):
            if peer is not None:
                peer.stop()
                if peer.errors:
                    self.finding(f"test peer errors: {peer.errors[:5]}")
        self.model_server.stop()
        self.served.stop()
        self.catalogues_at_end = {i.name: self.catalogue_counts(i) for i in (self.steady, self.restarted)}
        self.temporaries = {i.name: self.leftover_temporaries(i) for i in (self.steady, self.restarted)}
        for sync in (getattr(self, "sync_steady", None), getattr(self, "sync_restarted", None)):
            if sync is None:
                continue
            counts, wanted = self.catalogues_at_end[sync.instance.name], sync.expected_counts()
            got = counts[:2] if counts else None
            # The last list offered may not have been imported when the run ended.
            if got not in (wanted, (wanted[0] - 1, wanted[1])):
                self.findings.append(f"{sync.instance.name}: stored lists hold (tracks, shows) {got}, "
                                     f"the imports offered {wanted}")
        self.requests_file.close()
        self.write_summary(ends)

    # -- the summary

    def write_summary(self, ends: dict) -> None:
        if self.error_lines:
            self.findings.append(f"{len(self.error_lines)} line(s) written by the instances (see logs/)")
        with (self.out / "reconnects.csv").open("w", newline="") as file:
            writer = csv.writer(file)
            columns = ["kill", "at_s", "up_s", "instances_s", "peer_s", "noticed_s", "steady_listed_devices",
                       "children_at_kill", "handshakes", "catalogues"]
            writer.writerow(columns)
            for record in self.reconnects:
                writer.writerow([record.get(c) for c in columns])

        requests = {}
        for outcome in self.outcomes:
            entry = requests.setdefault(f"{outcome.peer} {outcome.kind}", {"ok": 0, "cut": 0, "failed": 0,
                                                                            "latencies": [], "failures": []})
            if outcome.result == "ok":
                entry["ok"] += 1
                entry["latencies"].append(outcome.seconds)
            elif outcome.result == "cut":
                entry["cut"] += 1
            else:
                entry["failed"] += 1
                entry["failures"].append(outcome.result[:200])
        failed = sum(e["failed"] for e in requests.values())
        if failed:
            self.findings.append(f"{failed} request(s) failed while the instance was up")

        memory = {}
        for name in ("steady", "restarted"):
            samples = [s for s in self.samples if s["instance"] == name]
            if not samples:
                continue
            runs = {}
            for sample in samples:
                runs.setdefault(sample["run"], []).append(sample)
            longest = max(runs.values(), key=len)
            half = [(s["seconds"], s["rss_kb"]) for s in longest[len(longest) // 2:]]
            memory[name] = {
                "samples": len(samples), "runs": len(runs),
                "rss_first_kb": samples[0]["rss_kb"], "rss_last_kb": samples[-1]["rss_kb"],
                "rss_max_kb": max(s["rss_kb"] for s in samples),
                "rss_slope_second_half_kb_per_min": round(slope_per_minute(half), 1),
                "threads_max": max(s["threads"] for s in samples),
                "fds_first": samples[0]["fds"], "fds_last": samples[-1]["fds"],
                "fds_max": max(s["fds"] for s in samples),
                "children_max": max(s["children"] for s in samples),
                "rss_by_run_last_kb": {run: values[-1]["rss_kb"] for run, values in runs.items()},
            }

        def spread(values: list) -> Optional[dict]:
            values = [v for v in values if v is not None]
            if not values:
                return None
            return {"min": min(values), "median": round(statistics.median(values), 2), "max": max(values)}

        summary = {
            "minutes": self.args.minutes, "kill_every_s": self.args.kill_every,
            "restart_after_s": self.args.restart_after, "elapsed_s": round(self.elapsed(), 1),
            "kills": len(self.reconnects),
            "reconnect_s": {key: spread([r.get(key) for r in self.reconnects])
                            for key in ("noticed_s", "up_s", "instances_s", "peer_s")},
            "memory": memory,
            "requests": {key: {"ok": e["ok"], "cut": e["cut"], "failed": e["failed"],
                               "p50_s": round(percentile(e["latencies"], 0.5), 3) if e["latencies"] else None,
                               "p95_s": round(percentile(e["latencies"], 0.95), 3) if e["latencies"] else None,
                               "max_s": round(max(e["latencies"]), 3) if e["latencies"] else None,
                               "failures": e["failures"][:5]}
                         for key, e in sorted(requests.items())},
            "catalogues_at_start": getattr(self, "catalogues_at_start", None),
            "catalogues_at_end": self.catalogues_at_end,
            "leftover_temporary_files": self.temporaries,
            "work_folder": str(self.work),
            "error_lines": self.error_lines[:200],
            "ends": ends,
            "findings": self.findings,
        }
        (self.out / "summary.json").write_text(json.dumps(summary, indent=2) + "\n")
        lines = [f"soak run: {summary['elapsed_s']} s, {summary['kills']} kill(s) of 'restarted' "
                 f"(every {self.args.kill_every} s, restarted {self.args.restart_after} s later)", "",
                 "reconnect (seconds from the kill): min / median / max"]
        for key, value in summary["reconnect_s"].items():
            lines.append(f"  {key:12} {value['min']} / {value['median']} / {value['max']}" if value
                         else f"  {key:12} -")
        lines += ["", "memory (VmRSS kB)"]
        for name, value in memory.items():
            lines.append(f"  {name:10} first {value['rss_first_kb']}  last {value['rss_last_kb']}  "
                         f"max {value['rss_max_kb']}  slope(2nd half of longest run) "
                         f"{value['rss_slope_second_half_kb_per_min']} kB/min  threads<= {value['threads_max']}  "
                         f"fds {value['fds_first']}->{value['fds_last']} (max {value['fds_max']})  "
                         f"children<= {value['children_max']}")
        lines += ["", "requests: ok / cut by a kill / failed, latency p50 / p95 / max (s)"]
        for key, value in summary["requests"].items():
            lines.append(f"  {key:42} {value['ok']:5} / {value['cut']:3} / {value['failed']:3}   "
                         f"{value['p50_s']} / {value['p95_s']} / {value['max_s']}")
        lines += ["", "catalogues (tracks, shows, images): at the start "
                  f"{summary['catalogues_at_start']}, at the end {summary['catalogues_at_end']}",
                  f"temporary block files left in the data folders: {self.temporaries}",
                  f"data folders: {self.work}"]
        lines += ["", f"lines written by the instances: {len(self.error_lines)}"]
        lines += [f"  {e['seconds']}s {e['instance']} {e['stream']}: {e['line']}" for e in self.error_lines[:50]]
        lines += ["", f"ends after Ctrl+C: {ends}", "", "findings:" if self.findings else "findings: none"]
        lines += [f"  - {f}" for f in self.findings]
        (self.out / "summary.txt").write_text("\n".join(lines) + "\n")
        print("\n".join(lines), flush=True)


def child_pids(pid: int) -> list[int]:
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # Fields after the name: state, ppid.
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def still_running(pids: list[int]) -> list[str]:
    """The command lines of those of `pids` that still run (not zombies)."""
    found = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as stat:
                state = stat.read().rsplit(")", 1)[1].split()[0]
            with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                command = cmdline.read().replace(b"\0", b" ").decode(errors="replace")[:120]
        except OSError:
            continue
        if state != "Z":
            found.append(f"{pid} {command}")
    return found


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--minutes", type=float, default=30.0, help="length of the run (default 30)")
    parser.add_argument("--kill-every", type=float, default=180.0,
                        help="seconds between kills of the restarted instance (default 180)")
    parser.add_argument("--restart-after", type=float, default=3.0,
                        help="seconds between a kill and the restart (default 3)")
    parser.add_argument("--reconnect-limit", type=float, default=120.0,
                        help="seconds a reconnect may take before it counts as never coming (default 120)")
    parser.add_argument("--sample-every", type=float, default=10.0, help="seconds between memory samples")
    parser.add_argument("--sync-delay", type=float, default=1.5,
                        help="seconds before a date request is answered with the list again (below 5)")
    parser.add_argument("--pause", type=float, default=0.5, help="seconds between one peer's requests")
    parser.add_argument("--build-dir", default=str(REPO_ROOT / "build" / "e2e"),
                        help="the folder of the end-to-end variant of the program (default build/e2e)")
    parser.add_argument("--out", default=str(REPO_ROOT / "tests" / "soak" / "out"),
                        help="where the records go (default tests/soak/out)")
    args = parser.parse_args()
    if not only_loopback():
        print("run it in a network namespace with only loopback up (see tests/soak/README.md)", file=sys.stderr)
        return 2
    # Ctrl+C or SIGTERM (a run in the background ignores SIGINT) end the run
    # early, with its summary.
    def interrupt(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, interrupt)
    signal.signal(signal.SIGINT, interrupt)
    return Soak(args).run()


if __name__ == "__main__":
    sys.exit(main())
