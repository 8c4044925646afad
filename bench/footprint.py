#!/usr/bin/env python3
"""The installed daemon's process footprint after start-up, side by side.

    python3 bench/footprint.py BUILD_DIR [BUILD_DIR ...] [--rounds N] [--files N]

For each build in alternating rounds: a fresh install root, a daemon that
makes one pass over --files files of 1 KiB (default 1000, 20
subdirectories) from the reference server over loopback, one second of
rest, then from /proc/PID: the shared libraries it maps (distinct files
ending in .so or containing .so. in /proc/PID/maps), and from
/proc/PID/smaps_rollup its resident memory (Rss), its own pages
(Private_Clean + Private_Dirty) and its proportional share (Pss). Prints
each round and the medians per build; --libs lists the libraries of the
first build's last round.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import campaign_bench  # noqa: E402  (memory_kib, make_tree, private_agent)
import update_bench  # noqa: E402  (Daemon, start_server)


def libraries(pid):
    libs = set()
    with open("/proc/%d/maps" % pid) as f:
        for line in f:
            parts = line.split(None, 5)
            if len(parts) == 6:
                name = os.path.basename(parts[5].strip())
                if name.endswith(".so") or ".so." in name:
                    libs.add(parts[5].strip())
    return sorted(libs)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("builds", nargs="+")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--files", type=int, default=1000)
    ap.add_argument("--libs", action="store_true")
    args = ap.parse_args()
    base = tempfile.mkdtemp(prefix="qzup2d-footprint-", dir=os.environ.get("BENCH_DIR", "/var/tmp"))
    server = None
    try:
        campaign_bench.make_tree(os.path.join(base, "served"), args.files)
        server, port = update_bench.start_server(
            base, ["--dir", "tree=%s" % os.path.join(base, "served")])
        prefix = "http://127.0.0.1:%d/webadmin/webdb/download.php?api=" % port
        res = {b: {k: [] for k in ("libs", "rss", "private", "pss")} for b in args.builds}
        last_libs = []
        for r in range(args.rounds):
            for b in args.builds:
                binary = os.path.join(os.path.abspath(b), "qzup2d/qzup2d")
                work = tempfile.mkdtemp(dir=base)
                campaign_bench.private_agent(work)
                d = update_bench.Daemon(binary, prefix, work, ["update_directory tree /var/tree"])
                try:
                    d.wait_passes(1)
                    time.sleep(1.0)
                    libs = libraries(d.proc.pid)
                    mem = campaign_bench.memory_kib(d.proc.pid)
                finally:
                    d.stop()
                shutil.rmtree(work)
                if b == args.builds[0]:
                    last_libs = libs
                got = res[b]
                got["libs"].append(len(libs))
                for k in ("rss", "private", "pss"):
                    got[k].append(mem[k])
                print("round %d %s: %d shared libraries, rss %d KiB, private %d KiB, pss %d KiB"
                      % (r + 1, b, len(libs), mem["rss"], mem["private"], mem["pss"]), flush=True)
        print("\nmedians of %d rounds, after a pass of %d files" % (args.rounds, args.files))
        for b in args.builds:
            m = {k: statistics.median(v) for k, v in res[b].items()}
            print("  %s: %d shared libraries, rss %.0f KiB, private %.0f KiB, pss %.0f KiB"
                  % (b, m["libs"], m["rss"], m["private"], m["pss"]))
        if args.libs:
            print("\nlibraries of %s:\n  %s" % (args.builds[0], "\n  ".join(last_libs)))
    finally:
        if server:
            server.kill()
            server.wait()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
