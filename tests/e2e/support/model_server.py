"""A fake language-model server: plain HTTP on the model server's usual port
of 127.0.0.1, answering each chat with streamed reply lines."""

from __future__ import annotations

import http.server
import json
import threading
import time

MODEL_SERVER_PORT = 11434


def reply_object(content: str, *, done: bool = False, role: str = "assistant") -> bytes:
    """One line of a streamed reply, as the model server writes it."""
    value = {"model": "qwen3:0.6b", "created_at": "2026-12-16T16:00:00.123456789Z",
             "message": {"role": role, "content": content}, "done": done}
    if done:
        value.update(done_reason="stop", total_duration=1234, eval_count=4)
    return json.dumps(value).encode() + b"\n"


class FakeModelServer:
    """Plain HTTP on the model server's port. Each POST /api/chat is recorded
    and answered with `lines` (or what `lines(question)` gives for the last
    message's text), one chunk each; before the lines from `hold_at` on, it
    waits (bounded) until the test sets `released`."""

    def __init__(self, lines, hold_at: int | None = None):
        self.lines = lines
        self.hold_at = hold_at
        self.requests: list[dict] = []
        self.released = threading.Event()
        self.held = threading.Event()
        self._lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args) -> None:
                pass

            def do_POST(self) -> None:
                length = int(self.headers.get("content-length", "0"))
                body = self.rfile.read(length)
                with outer._lock:
                    outer.requests.append({"path": self.path, "headers": dict(self.headers.items()),
                                           "body": body})
                self.send_response(200)
                self.send_header("content-type", "application/x-ndjson")
                self.send_header("transfer-encoding", "chunked")
                self.end_headers()
                lines = outer.lines
                if callable(lines):
                    lines = lines(json.loads(body)["messages"][-1]["content"])
                for index, line in enumerate(lines):
                    if index == outer.hold_at:
                        outer.held.set()
                        outer.released.wait(20)
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(line), line))
                    self.wfile.flush()
                    time.sleep(0.05)
                self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", MODEL_SERVER_PORT), Handler)
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(target=self.httpd.serve_forever, name="fake-model-server", daemon=True)

    def start(self) -> "FakeModelServer":
        self.thread.start()
        return self

    def stop(self) -> None:
        self.released.set()
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(10)

    def recorded(self) -> list[dict]:
        with self._lock:
            return list(self.requests)

