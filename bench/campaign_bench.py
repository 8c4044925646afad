#!/usr/bin/env python3
"""Speed and footprint figures of the installed daemon, in one run.

    python3 bench/campaign_bench.py [BUILD_DIR] [--rounds N] [--idle SECONDS]

Measured here, against the reference server over loopback, each round
with fresh temporary install roots:

  footprint  a pass over 1000 files of 1 KiB in 20 subdirectories with the
             apply-settings check on (the server holds it open), then
             --idle seconds (default 60) of idling: the daemon's CPU time
             in that interval (goal <= 30 ms), its wake-ups per second
             (voluntary + involuntary context switches of all its threads,
             /proc/PID/task/*/status) and its resident memory after the
             pass (goal <= 12 MiB plus the memory cache's content, here
             the size of the cached answers on disk)
  growth     first-pass time (daemon start to the end of the pass, seen
             in the server's request log) and second-pass time (SIGHUP,
             nothing changed) for trees of 100, 1000 and 10000 files of
             1 KiB (20 subdirectories), as time per file: the cost per
             file should not grow with the tree

  reaction   after the idle interval: an apply on the server to the arrival
             of the first download request of the pass it starts (goal
             <= 20 ms; includes the apply request's own round trip)
  stop       SIGTERM to exit while the server holds the next check
             (goal <= 1.2 s)

Then the other benchmarks run in the same invocation, each printing its
own side-by-side ratios and medians: bench/update_bench.py (256 MiB
against curl+md5sum+sync+mv; 1000 files in 20 subdirectories against
curl plus measured fsyncs) and bench/snmp_bench.sh (1000 snmpget from 4
clients).
--only-here skips those.
"""

import argparse
import glob
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import update_bench  # noqa: E402  (Daemon, start_server, clock_ticks, marks)

TOP = os.path.dirname(HERE)


def switches(pid):
    total = 0
    for status in glob.glob("/proc/%d/task/*/status" % pid):
        try:
            with open(status) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def memory_kib(pid):
    """Resident memory split as /proc/PID/smaps_rollup counts it: Rss, Pss
    (shared pages divided among the processes that map them), the pages
    of this process alone (Private_Clean + Private_Dirty) and the shared
    ones (mostly the pages of shared libraries)."""
    got = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            key, _, rest = line.partition(":")
            if rest.strip().endswith("kB"):
                got[key] = int(rest.split()[0])
    return {"rss": got.get("Rss", -1), "pss": got.get("Pss", -1),
            "private": got.get("Private_Clean", 0) + got.get("Private_Dirty", 0),
            "shared": got.get("Shared_Clean", 0) + got.get("Shared_Dirty", 0)}


def make_tree(path, files, subdirs=20):
    for d in range(subdirs):
        os.makedirs(os.path.join(path, "d%02d" % d), exist_ok=True)
    for i in range(files):
        with open(os.path.join(path, "d%02d" % (i % subdirs), "f%05d" % i), "wb") as f:
            f.write(os.urandom(1024))


def control(port, path):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=b"", method="POST")
    with urllib.request.urlopen(req, timeout=10) as r:
        return r.read()


def wait_new(log, offset, part, limit=30):
    """The time at which `part` first appears in `log` after `offset`
    (polled every 0.5 ms, reading only what was added)."""
    end = time.perf_counter() + limit
    with open(log) as f:
        f.seek(offset)
        text = ""
        while time.perf_counter() < end:
            text += f.read()
            if part in text:
                return time.perf_counter()
            time.sleep(0.0005)
    raise RuntimeError("%r not requested" % part)


def private_agent(work):
    """Gives the next daemon an SNMP agent on a free loopback port of its
    own (through SNMPCONFPATH): two agents on one port would share it, and
    the wake-up datagram of a stopping agent could reach the other one."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    sock.close()
    conf = os.path.join(work, "snmp")
    os.makedirs(os.path.join(conf, "persist"), exist_ok=True)
    with open(os.path.join(conf, "qzup2d-snmp.conf"), "w") as f:
        f.write("agentaddress udp:127.0.0.1:%d\nrocommunity public 127.0.0.1\n" % port)
    with open(os.path.join(conf, "snmp.conf"), "w") as f:
        f.write("mibs :\n")
    os.environ["SNMPCONFPATH"] = conf
    os.environ["SNMP_PERSISTENT_DIR"] = os.path.join(conf, "persist")


def cache_bytes(root):
    total = 0
    for p in glob.glob(os.path.join(root, "cache", "*.cache")):
        total += os.path.getsize(p)
    return total


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(TOP, "build"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--idle", type=float, default=60.0)
    ap.add_argument("--only-here", action="store_true")
    args = ap.parse_args()
    binary = os.path.join(os.path.abspath(args.build), "qzup2d/qzup2d")  # the daemon runs elsewhere
    base = tempfile.mkdtemp(prefix="qzup2d-campaign-", dir=os.environ.get("BENCH_DIR", "/var/tmp"))
    servers = []
    d = None
    try:
        served = os.path.join(base, "served")
        sizes = (100, 1000, 10000)
        for n in sizes:
            make_tree(os.path.join(served, "t%d" % n), n)
        srv_args = []
        for n in sizes:
            srv_args += ["--dir", "t%d=%s" % (n, os.path.join(served, "t%d" % n))]
        log = os.path.join(base, "requests.log")
        server, port = update_bench.start_server(base, srv_args + ["--log", log])
        servers.append(server)
        prefix = "http://127.0.0.1:%d/webadmin/webdb/download.php?api=" % port
        tck = os.sysconf("SC_CLK_TCK")

        res = {k: [] for k in ("cpu_ms", "wakeups", "rss", "pss", "private", "shared", "cache",
                                 "react_ms", "stop_ms")}
        growth = {n: [] for n in sizes}
        again = {n: [] for n in sizes}
        for r in range(args.rounds):
            work = tempfile.mkdtemp(dir=base)
            private_agent(work)
            d = update_bench.Daemon(binary, prefix, work, [
                "update_directory t1000 /var/tree", "webdb_applysettingscheck_delay 10",
                "webdb_applysettingscheck_web_totaltime 600000"], check=True)
            end = time.perf_counter() + 30
            while json.loads(control(port, "/control/state"))["held"] < 1:
                if time.perf_counter() > end:
                    raise RuntimeError("no check held")
                time.sleep(0.01)
            d.wait_passes(1)
            time.sleep(1.0)  # the check is held; log buffers flushed
            pid = d.proc.pid
            mem = memory_kib(pid)
            for k in ("rss", "pss", "private", "shared"):
                res[k].append(mem[k])
            res["cache"].append(cache_bytes(d.root) / 1024.0)
            c0, s0, t0 = update_bench.clock_ticks(pid), switches(pid), time.perf_counter()
            time.sleep(args.idle)
            c1, s1, t1 = update_bench.clock_ticks(pid), switches(pid), time.perf_counter()
            res["cpu_ms"].append((c1 - c0) * 1000.0 / tck)
            res["wakeups"].append((s1 - s0) / (t1 - t0))
            # Reaction: the apply on the server to the first download
            # request of the pass it starts.
            offset = os.path.getsize(log)
            t0 = time.time()
            control(port, "/control/apply")
            wait_new(log, offset, '"api": "t1000"')
            # The server logs a request once its answer is built; the entry
            # carries when the request arrived.
            with open(log) as f:
                f.seek(offset)
                first = next(json.loads(line) for line in f if '"api": "t1000"' in line)
            res["react_ms"].append((first["received"] - t0) * 1000)
            d.wait_passes(2)
            # Stop: SIGTERM to exit while the server holds the next check.
            end = time.perf_counter() + 30
            while json.loads(control(port, "/control/state"))["held"] < 1:
                if time.perf_counter() > end:
                    raise RuntimeError("no check held")
                time.sleep(0.01)
            t0 = time.perf_counter()
            d.proc.send_signal(signal.SIGTERM)
            d.proc.wait(30)
            res["stop_ms"].append((time.perf_counter() - t0) * 1000)
            shutil.rmtree(work)
            for n in sizes:
                work = tempfile.mkdtemp(dir=base)
                private_agent(work)
                marks = update_bench.marks(log)
                d = update_bench.Daemon(binary, prefix, work,
                                        ["update_directory t%d /var/tree" % n])
                t1 = update_bench.wait_marks(log, marks + 1, d.proc)
                growth[n].append(t1 - d.t0)
                time.sleep(0.2)  # in its wait: a reload during a pass is not kept
                t0 = time.perf_counter()
                d.proc.send_signal(signal.SIGHUP)
                again[n].append(update_bench.wait_marks(log, marks + 2, d.proc) - t0)
                d.stop()
                shutil.rmtree(work)
            print("round %d: idle cpu %.1f ms, %.2f wake-ups/s, rss %d KiB (cache %.0f KiB); "
                  "reaction %.1f ms, stop %.1f ms; passes %s"
                  % (r + 1, res["cpu_ms"][-1], res["wakeups"][-1], res["rss"][-1],
                     res["cache"][-1], res["react_ms"][-1], res["stop_ms"][-1],
                                 ", ".join("%d files %.3f s (again %.3f s)" % (n, growth[n][-1], again[n][-1])
                                           for n in sizes)),
                  flush=True)

        m = {k: statistics.median(v) for k, v in res.items()}
        print("\nmedians of %d rounds" % args.rounds)
        print("  idle %.0f s with a check held: CPU %.1f ms (goal <= 30 ms) %s; %.2f wake-ups/s"
              % (args.idle, m["cpu_ms"], "met" if m["cpu_ms"] <= 30 else "NOT met", m["wakeups"]))
        print("  reaction (apply to the pass's first download request): %.1f ms (goal <= 20 ms) %s"
              % (m["react_ms"], "met" if m["react_ms"] <= 20 else "NOT met"))
        print("  stop (SIGTERM to exit, a check held): %.1f ms (goal <= 1200 ms) %s"
              % (m["stop_ms"], "met" if m["stop_ms"] <= 1200 else "NOT met"))
        limit = 12 * 1024 + m["cache"]
        print("  RSS after a pass of 1000 files: %d KiB, goal <= 12 MiB + cache %.0f KiB = %.0f KiB"
              " %s" % (m["rss"], m["cache"], limit, "met" if m["rss"] <= limit else "NOT met"))
        print("    of which shared (library pages) %d KiB, the daemon's own (private) %d KiB"
              " (within the goal: %s); PSS %d KiB"
              % (m["shared"], m["private"], "yes" if m["private"] <= limit else "no", m["pss"]))
        per = {n: statistics.median(growth[n]) / n * 1e6 for n in sizes}
        print("  growth, first pass per file: " + ", ".join(
            "%d files %.0f us" % (n, per[n]) for n in sizes) +
            "; ratio 10000/100 per file %.2f" % (per[10000] / per[100]))
        per = {n: statistics.median(again[n]) / n * 1e6 for n in sizes}
        print("  growth, second pass (unchanged) per file: " + ", ".join(
            "%d files %.0f us" % (n, per[n]) for n in sizes) +
            "; ratio 10000/100 per file %.2f" % (per[10000] / per[100]))
    finally:
        if d is not None and d.proc.poll() is None:
            d.proc.kill()
            d.proc.wait()
        for s in servers:
            s.terminate()
            s.wait()
        shutil.rmtree(base, ignore_errors=True)

    if args.only_here:
        return
    for cmd in ([sys.executable, os.path.join(HERE, "update_bench.py"), args.build, "--subdirs", "20"],
                ["bash", os.path.join(HERE, "snmp_bench.sh"), args.build]):
        print("\n=== " + " ".join(cmd), flush=True)
        subprocess.run(cmd, check=False)


if __name__ == "__main__":
    main()
