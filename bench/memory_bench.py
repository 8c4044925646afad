#!/usr/bin/env python3
"""Memory of the installed daemon while it keeps one large file current.

Usage: bench/memory_bench.py BUILD_DIR [--mib N] [--timeout S]

The build is staged (bench/staging.py); the reference server serves one
file of N MiB (default 1024), sparse on the server's side and streamed by
it. Three passes are measured, each as the daemon's peak resident memory
during the pass (VmHWM, reset before the pass through
/proc/PID/clear_refs) beside its resident memory once it is idle again
(VmRSS a second after the pass):
  download   the first pass, which receives and installs the file
  noupdate   a SIGHUP pass: the server answers NOUPDATE and the cached
             answer is delivered again from the cache file
  restart    the first pass of a new daemon on the same root and cache
             (the peak includes its start-up)
Then rsync's client copies the same file from an rsync daemon on a free
loopback port (rsync -a, as bench/peers.py runs it), and its peak resident
memory is printed (ru_maxrss of that child). Every process this script
starts is ended by its pid; the work directory is removed in any case.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import campaign_bench  # noqa: E402
import peers  # noqa: E402
import staging  # noqa: E402
import update_bench  # noqa: E402


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise RuntimeError("no %s for pid %d" % (key, pid))


def reset_peak(pid):
    """Resets VmHWM to the present VmRSS (Linux 4.0 and later)."""
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def measured_pass(daemon, log, n, limit, hup):
    """The n-th pass of `daemon` (SIGHUP first when `hup`): its peak and the
    idle resident memory after it, in KiB."""
    pid = daemon.proc.pid
    if hup:
        reset_peak(pid)
        daemon.proc.send_signal(signal.SIGHUP)
    log.wait_marks(n, daemon.proc, limit)
    peak = status_kib(pid, "VmHWM")
    time.sleep(1.0)
    return peak, status_kib(pid, "VmRSS")


def rsync_peak(port, dest, limit):
    proc = subprocess.Popen(["rsync", "-a", "rsync://127.0.0.1:%d/big/big" % port, dest],
                            stdout=subprocess.DEVNULL)
    try:
        _, status, usage = os.wait4(proc.pid, 0)
    except BaseException:
        proc.kill()
        proc.wait()
        raise
    proc.returncode = status
    if status != 0:
        raise RuntimeError("rsync exited with status %d" % status)
    return usage.ru_maxrss


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build")
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--timeout", type=float, default=900, help="seconds for one pass")
    a = ap.parse_args()
    for tool in ("rsync", "cmake"):
        if shutil.which(tool) is None:
            sys.exit("%s not found" % tool)
    base = tempfile.mkdtemp(prefix="qzup2d-memory-", dir=os.environ.get("BENCH_DIR", "/var/tmp"))
    started = []
    daemons = []
    try:
        binary = staging.stage(a.build, os.path.join(base, "stage"))
        served = os.path.join(base, "served")
        os.makedirs(served)
        big = os.path.join(served, "big")
        with open(big, "wb") as f:
            f.truncate(a.mib << 20)
        log = peers.RequestLog(os.path.join(base, "requests.log"))
        server, port = update_bench.start_server(base, ["--file", "big=" + big,
                                                        "--log", log.path])
        started.append(server)
        rsyncd, rsync_port = peers.start_rsyncd(base, {"big": served}, ())
        started.append(rsyncd)
        prefix = "http://127.0.0.1:%d/webadmin/webdb/download.php?api=" % port
        work = os.path.join(base, "daemon")
        os.makedirs(work)
        rows = []
        for restart in (False, True):
            campaign_bench.private_agent(work)
            d = update_bench.Daemon(binary, prefix, work, ["update_instance big /etc/big"])
            daemons.append(d)
            marks = log.marks
            rows.append(("restart" if restart else "download",)
                        + measured_pass(d, log, marks + 1, a.timeout, False))
            if not restart:
                if os.path.getsize(os.path.join(d.root, "etc/big")) != a.mib << 20:
                    raise RuntimeError("the daemon's copy differs in size")
                rows.append(("noupdate",) + measured_pass(d, log, marks + 2, a.timeout, True))
            d.stop()
        dest = os.path.join(base, "rsync-dest")
        os.makedirs(dest)
        rsync_kib = rsync_peak(rsync_port, dest, a.timeout)
        print("file: %d MiB (sparse on the server's side)" % a.mib)
        print("%-10s %12s %12s %12s" % ("pass", "peak KiB", "idle KiB", "peak-idle"))
        for name, peak, idle in rows:
            print("%-10s %12d %12d %12d" % (name, peak, idle, peak - idle))
        print("%-10s %12d" % ("rsync -a", rsync_kib))
    finally:
        for d in daemons:
            if d.proc.poll() is None:
                d.stop()
        for proc in started:
            staging.stop(proc)
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
