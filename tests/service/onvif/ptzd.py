"""ptzd as a real process for the Python tests, and the far end of its
line: every Python test starts ptzd here (start) and reads its line here
(Line), as the node tests do through ptzd.mjs. A shell test reads a line
through it too: ptzd.py far-end DEVICE COUNT [SECONDS] (see far_end).

PTZD names the binary, DORVA_MODULE the module, PTZD_LAUNCHER an emulator
to start it through (words split at '|'); CTest sets them."""

import os
import signal
import socket
import subprocess
import sys
import threading
import time

LAUNCHER = [p for p in os.environ.get("PTZD_LAUNCHER", "").split("|") if p]


class Line:
    """The far end of ptzd's line: a socat pty, linked at device, whose
    bytes we read."""

    def __init__(self, device):
        self.socat = subprocess.Popen(["socat", "-u", f"PTY,link={device},raw,echo=0", "STDOUT"],
                                      stdout=subprocess.PIPE)
        self.bytes = bytearray()
        self.lock = threading.Lock()
        threading.Thread(target=self.read, daemon=True).start()
        for _ in range(300):
            if os.path.exists(device):
                return
            time.sleep(0.01)
        raise RuntimeError("socat made no pty")

    def read(self):
        while True:
            chunk = os.read(self.socat.stdout.fileno(), 64)
            if not chunk:
                return
            with self.lock:
                self.bytes += chunk

    def frames(self):
        with self.lock:
            data = bytes(self.bytes)
        return [data[i:i + 3].hex(" ") for i in range(0, len(data) - len(data) % 3, 3)]

    def first(self, count, seconds):
        """The first count bytes, or None when they do not come within
        seconds."""
        for _ in range(int(seconds * 50)):
            with self.lock:
                if len(self.bytes) >= count:
                    return bytes(self.bytes[:count])
            time.sleep(0.02)
        return None

    def wait_for(self, frame, after, seconds=5):
        for _ in range(int(seconds * 50)):
            if frame in self.frames()[after:]:
                return
            time.sleep(0.02)
        raise AssertionError(f"no frame {frame} on the line; saw {self.frames()[after:]}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(config, address, wrap=(), tries=500):
    """ptzd on the configuration file config, started through wrap (a
    command, before the emulator), once it accepts connections at address
    (host, port). Raises, with what it said, when it exits first or does
    not answer after tries attempts."""
    ptzd = subprocess.Popen(list(wrap) + LAUNCHER + [os.environ["PTZD"], "--config", config],
                            stderr=subprocess.PIPE)
    for _ in range(tries):
        if ptzd.poll() is not None:
            raise RuntimeError("ptzd exited at start: " + ptzd.stderr.read().decode())
        try:
            socket.create_connection(address, timeout=1).close()
            return ptzd
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("ptzd does not answer")


def far_end(device, count, seconds=20):
    """The far end of a line for a shell test: the pty linked at device,
    then the first count bytes written there, in hex on standard output.
    False when they do not come within seconds."""
    line = Line(device)
    try:
        data = line.first(count, seconds)
    finally:
        line.socat.terminate()
        line.socat.wait()
    print(data.hex(" ") if data is not None else "")
    return data is not None


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))  # socat ends with us
    if len(sys.argv) not in (4, 5) or sys.argv[1] != "far-end":
        sys.exit("usage: ptzd.py far-end DEVICE COUNT [SECONDS]")
    sys.exit(0 if far_end(sys.argv[2], int(sys.argv[3]), *map(float, sys.argv[4:])) else 1)
