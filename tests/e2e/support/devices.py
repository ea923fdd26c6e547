"""The account the tests sign in to, and a run of the program as one of its
devices."""

from __future__ import annotations

import dataclasses
import signal
import subprocess

ACCOUNT = "me@example.com"


@dataclasses.dataclass
class Instance:
    """One `run` of the program, signed in as a device of the account with a
    token and a data folder of its own."""

    name: str
    home: object
    device: object
    env: dict
    process: subprocess.Popen = None

    @property
    def device_id(self) -> int:
        return self.device.device_id

    def stop(self) -> str:
        """Ctrl+C; the standard error of the run, once it has ended well."""
        self.process.send_signal(signal.SIGINT)
        stdout, stderr = self.process.communicate(timeout=30)
        assert (self.process.returncode, stdout) == (0, "")
        return stderr

    def kill(self) -> None:
        self.process.kill()
        self.process.communicate(timeout=30)
