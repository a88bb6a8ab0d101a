"""Running yot: every run has a time limit and its own process group.

A build starts recipes, and recipes start `yot need` clients; all of them
stay in the build's process group, so one killpg ends a hung build or the
"kill -9 mid-build" operation for good, with nothing left holding a lock.
"""

from __future__ import annotations

import dataclasses
import os
import signal
import socket
import subprocess
import threading
import time


class Hang(Exception):
    """A yot run outlived its time limit (reported as a finding)."""

    def __init__(self, args, timeout, out, err):
        super().__init__(f"yot {' '.join(args)} still running after {timeout:.0f}s")
        self.out = out
        self.err = err


@dataclasses.dataclass
class Run:
    args: list
    rc: int
    out: str
    err: str
    seconds: float


def kill_group(p: subprocess.Popen) -> None:
    try:
        os.killpg(p.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def start(yot: str, args: list, cwd: str, env: dict) -> subprocess.Popen:
    return subprocess.Popen([yot] + list(args),
                            cwd=cwd,
                            env=env,
                            stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE,
                            start_new_session=True,
                            text=True,
                            errors="replace")


def finish(p: subprocess.Popen, args: list, timeout: float, t0: float) -> Run:
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        kill_group(p)
        out, err = p.communicate()
        raise Hang(args, timeout, out, err) from None
    # Recipes a finished build left behind would be a finding of their own;
    # here they only must not outlive the run.
    kill_group(p)
    return Run(list(args), p.returncode, out, err, time.monotonic() - t0)


def run(yot: str, args: list, cwd: str, env: dict, timeout: float) -> Run:
    t0 = time.monotonic()
    return finish(start(yot, args, cwd, env), args, timeout, t0)


class Background:
    """A long-running yot (watch mode, serve) whose stderr is collected."""

    def __init__(self, yot: str, args: list, cwd: str, env: dict):
        self.args = list(args)
        self.p = start(yot, args, cwd, env)
        self.lock = threading.Lock()
        self.err_text = ""
        self.out_text = ""
        self.threads = [
            threading.Thread(target=self._read, args=(self.p.stderr, "err_text"), daemon=True),
            threading.Thread(target=self._read, args=(self.p.stdout, "out_text"), daemon=True),
        ]
        for t in self.threads:
            t.start()

    def _read(self, stream, field):
        for line in iter(stream.readline, ""):
            with self.lock:
                setattr(self, field, getattr(self, field) + line)

    def stderr(self) -> str:
        with self.lock:
            return self.err_text

    def alive(self) -> bool:
        return self.p.poll() is None

    def stop(self) -> None:
        kill_group(self.p)
        self.p.wait()
        for t in self.threads:
            t.join(timeout=10)


def wait_until(pred, timeout: float, interval: float = 0.05) -> bool:
    """Polls pred until it holds or the deadline passes."""
    deadline = time.monotonic() + timeout
    while True:
        if pred():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(interval)


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port: int) -> bool:
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False
