#!/usr/bin/env python3
"""Latency figures of the apply-settings check, on the installed daemon
against the reference server over loopback.

  stop      SIGTERM to the daemon's exit while the server holds a periodic
            check open (webtotaltime 60 s); also the check thread's own
            part, from "WEBDB applysettingscheck stopping..." to "...stopped
            successfully." as they arrive on the daemon's standard error
  reaction  an apply on the server to "Update pass N started." on the
            daemon's standard error (the main loop woken and running), and,
            for comparison, the round trip of the apply control request
            alone (the server's own answer time)

Prints every run and the medians. Usage:

  python3 bench/webdb_latency.py BUILD/stage/sbin/qzup2d [RUNS]

Messages are read from standard error ("stderr_allowed yes" keeps them
there once the log files are in use); each line is time-stamped by a
reader thread as it arrives through the pipe.
"""

import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "tools", "webdb_server.py")


class Server:
    def __init__(self, workdir):
        self.proc = subprocess.Popen(
            [sys.executable, SERVER, "--port", "0", "--log", os.path.join(workdir, "req.log")],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.port = int(self.proc.stdout.readline())
        self.base = "http://127.0.0.1:%d" % self.port

    def control(self, path):
        req = urllib.request.Request(self.base + path, data=b"", method="POST")
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.read()

    def held(self):
        return json.loads(self.control("/control/state"))["held"]

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(10)


class Daemon:
    """The daemon with its standard error read line by line; `lines` holds
    (arrival time, text)."""

    def __init__(self, binary, root, server):
        for d in ("etc", "var/run", "sbin", "var/lib/qzup2d", "var/lib/qzd/config"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        with open(os.path.join(root, "etc", "qzup2d.conf"), "w") as f:
            f.write("stderr_allowed yes\n"
                    "webdb_url %s/webadmin/webdb/download.php?api=\n"
                    "webdb_diskcache_directory %s/var/lib/qzup2d/\n"
                    "webdb_applysettingscheck_delay 10\n"
                    "webdb_applysettingscheck_web_totaltime 60000\n" % (server.base, root))
        env = dict(os.environ, QZ_PATH=root)
        self.lines = []
        self.cond = threading.Condition()
        self.proc = subprocess.Popen([binary], cwd=os.path.join(root, "sbin"), env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            t = time.monotonic()
            with self.cond:
                self.lines.append((t, raw.decode("latin-1")))
                self.cond.notify_all()

    def wait_line(self, text, start=0, timeout=20.0):
        """Arrival time of the first line at index >= start holding text."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for t, line in self.lines[start:]:
                    if text in line:
                        return t
                left = deadline - time.monotonic()
                if left <= 0:
                    raise RuntimeError("no line %r; got %r" % (text, self.lines))
                self.cond.wait(left)


def wait_held(server, timeout=20.0):
    deadline = time.monotonic() + timeout
    while server.held() != 1:
        if time.monotonic() > deadline:
            raise RuntimeError("no held check")
        time.sleep(0.005)


def ms(seconds):
    return seconds * 1000.0


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 11
    with tempfile.TemporaryDirectory() as tmp:
        server = Server(tmp)
        try:
            stop_total, stop_check = [], []
            for i in range(runs):
                d = Daemon(binary, os.path.join(tmp, "stop%d" % i), server)
                d.wait_line("Update pass 1 started.")
                wait_held(server)
                t0 = time.monotonic()
                d.proc.send_signal(signal.SIGTERM)
                d.proc.wait(20)
                t1 = time.monotonic()
                d.reader.join(5)
                a = d.wait_line("WEBDB applysettingscheck stopping...")
                b = d.wait_line("WEBDB applysettingscheck stopped successfully.")
                stop_total.append(ms(t1 - t0))
                stop_check.append(ms(b - a))
                print("stop run %2d: SIGTERM to exit %7.1f ms, check thread's stop %6.2f ms"
                      % (i + 1, stop_total[-1], stop_check[-1]))

            d = Daemon(binary, os.path.join(tmp, "react"), server)
            d.wait_line("Update pass 1 started.")
            react, rtt = [], []
            for i in range(runs):
                wait_held(server)
                start = len(d.lines)
                t0 = time.monotonic()
                server.control("/control/apply")
                t1 = time.monotonic()
                t2 = d.wait_line("Update pass %d started." % (i + 2), start)
                react.append(ms(t2 - t0))
                rtt.append(ms(t1 - t0))
                print("reaction run %2d: apply to pass %6.2f ms (apply request alone %5.2f ms)"
                      % (i + 1, react[-1], rtt[-1]))
            d.proc.send_signal(signal.SIGTERM)
            d.proc.wait(20)
        finally:
            server.stop()

    print("median of %d runs:" % runs)
    print("  stop: SIGTERM to exit %.1f ms (goal < 1200), check thread's stop %.2f ms (goal < 50)"
          % (statistics.median(stop_total), statistics.median(stop_check)))
    print("  reaction: apply to pass %.2f ms, apply request alone %.2f ms, difference %.2f ms "
          "(goal < 20)" % (statistics.median(react), statistics.median(rtt),
                           statistics.median(a - b for a, b in zip(react, rtt))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
