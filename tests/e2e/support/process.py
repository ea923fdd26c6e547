"""The program's process seen from outside: its resident memory."""

from __future__ import annotations

import pathlib
import threading
import time


def status_kib(pid: int, field: str) -> int:
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise AssertionError(f"/proc/{pid}/status has no {field}")


class PeakMemory:
    """Samples the process's resident memory until stopped: the highest seen."""

    def __init__(self, pid: int):
        self.pid, self.peak, self._stop = pid, 0, False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while not self._stop:
            try:
                self.peak = max(self.peak, status_kib(self.pid, "VmRSS") * 1024)
            except (FileNotFoundError, ProcessLookupError, AssertionError):
                return
            time.sleep(0.02)

    def stop(self) -> int:
        self._stop = True
        self._thread.join(5)
        return self.peak
