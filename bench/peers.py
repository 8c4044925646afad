#!/usr/bin/env python3
"""The daemon against the tools a user would pick instead, side by side.

    python3 bench/peers.py BUILD_DIR [--rounds N] [--smoke]

Three ways to keep a copy of the served files, each made durable (every
file on disk before the run counts as done), in alternating rounds (the
order of the three rotates from round to round; each run starts after a
sync(2) of everything, so that none pays for another's writeback):

  daemon   the daemon staged from BUILD_DIR (cmake --install into a
           temporary prefix), against the reference server
           (tools/webdb_server.py) over loopback; a pass ends when the
           server is asked for the marker directory that ends every
           configuration (its request log, polled every 2 ms)
  rsync    rsync -a --fsync from an rsync daemon on a free loopback port
           (its own configuration in the temporary directory), then
           sync(1) of every destination directory, as the daemon syncs
           the directories it renamed into
  script   a shell script, per file: curl -sf of the same POST as the
           daemon's from the reference server into NAME.tmp, md5sum of
           it, sync NAME.tmp, mv NAME.tmp NAME ("curl+md5sum+sync+mv")

Workloads (--big-mib, --files and --subdirs change the sizes):

  W1  one file of 256 MiB, first sync (an empty destination)
  W2  1000 files of 1 KiB in 20 directories, first sync
  W3  the same 1000 files, nothing changed (the daemon: SIGHUP)
  W4  one of the 1000 changed (new content, a later mtime)

Printed: each round, then the medians of the wall times with the ratios
daemon/rsync and daemon/script (ratios of the medians), the daemon's CPU
per unchanged file (its CPU in W3 / files: the run time of its threads
from /proc/PID/task/*/schedstat, or its utime + stime when threads came
or went during the pass), the reference server's CPU per answer in the
daemon's W2 and W3 passes, and the daemon's RSS, private (Private_Clean +
Private_Dirty; the pages of libraries that no other process maps count
as private), PSS and anonymous memory (heap, stacks, written library data)
from /proc/PID/smaps_rollup after its W2 and W3 passes and at least a
second of rest. After every run the destination is
compared with the served files (the script's copies are the encoded
answers: it only checks they exist).

With at least 5 CPUs in this process's affinity set, the benchmark pins
itself to one of the last five, the clients (daemon, rsync client, script)
to two others and the servers (reference server, rsync daemon) to the last
two (taskset); --no-pin leaves everything unpinned. --smoke: 1 MiB and 20
files in 4 directories, one round (the ctest smoke run; it checks that
every tool synced, not how fast). Everything is bounded by --timeout
seconds; processes are ended by pid and the temporary directory removed
on any exit.
"""

import argparse
import hashlib
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import campaign_bench  # noqa: E402  (memory_kib, private_agent)
import staging  # noqa: E402  (stage)
import update_bench  # noqa: E402  (Daemon, start_server, urlencode, clock_ticks, BODY)

TOOLS = ("daemon", "rsync", "script")
WORKLOADS = ("W1", "W2", "W3", "W4")
GOALS = {"W1": {"rsync": 1.0, "script": 0.6}, "W2": {"rsync": 2.0}, "W3": {"rsync": 3.0},
         "W4": {"rsync": 3.0}}
GOAL_CPU_US = 100
GOAL_RSS_KIB = 14 * 1024
GOAL_PRIVATE_KIB = 4 * 1024


class Timeout(Exception):
    pass


def on_alarm(signum, frame):
    raise Timeout("the benchmark ran out of its --timeout")


def run(cmd, limit):
    """Runs cmd in its own process group; on a time-out the group (this
    child's, by its pid) is killed."""
    proc = subprocess.Popen(cmd, start_new_session=True)
    try:
        if proc.wait(limit) != 0:
            raise RuntimeError("%s exited with %d" % (cmd[:3], proc.returncode))
    except BaseException:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        raise


class Pins:
    """taskset prefixes of the clients and the servers (empty: unpinned)."""

    def __init__(self, enabled):
        cpus = sorted(os.sched_getaffinity(0))
        self.client, self.server, self.text = [], [], "unpinned"
        if enabled and len(cpus) >= 5:
            me, client, server = cpus[-5], cpus[-4:-2], cpus[-2:]
            os.sched_setaffinity(0, {me})
            self.client = ["taskset", "-c", ",".join(map(str, client))]
            self.server = ["taskset", "-c", ",".join(map(str, server))]
            self.text = "benchmark on CPU %d, clients on %s, servers on %s" % (
                me, self.client[2], self.server[2])


class RequestLog:
    """The reference server's request log, read as it grows."""

    def __init__(self, path):
        self.path, self.offset, self.rest = path, 0, ""
        self.lines = self.marks = 0

    def poll(self):
        try:
            with open(self.path) as f:
                f.seek(self.offset)
                data = f.read()
                self.offset = f.tell()
        except OSError:
            return
        data = self.rest + data
        done, _, self.rest = data.rpartition("\n")
        if done:
            for line in done.split("\n"):
                self.lines += 1
                self.marks += '"api": "endmark"' in line

    def wait_marks(self, n, proc, limit):
        """The time at which the marker directory was asked for the n-th time."""
        end = time.perf_counter() + limit
        while time.perf_counter() < end:
            self.poll()
            if self.marks >= n:
                return time.perf_counter()
            if proc.poll() is not None:
                raise RuntimeError("the daemon exited (%d)" % proc.returncode)
            time.sleep(0.002)
        raise RuntimeError("the daemon's pass %d did not end" % n)


def task_cpu(pid):
    """(thread ids, their run time in seconds) from /proc/PID/task/*/schedstat."""
    tids, ns = set(), 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                ns += int(f.read().split()[0])
            tids.add(tid)
        except (OSError, ValueError, IndexError):
            pass
    return tids, ns / 1e9


class DaemonCpu:
    """The daemon's CPU time over a stretch: precise while its threads stay
    the same, else from its utime + stime (clock ticks)."""

    def __init__(self, pid):
        self.pid = pid
        self.tids, self.cpu = task_cpu(pid)
        self.ticks = update_bench.clock_ticks(pid)

    def seconds(self):
        tids, cpu = task_cpu(self.pid)
        if tids == self.tids:
            return cpu - self.cpu
        return (update_bench.clock_ticks(self.pid) - self.ticks) / os.sysconf("SC_CLK_TCK")


def anonymous_kib(pid):
    """Anonymous memory (heap, stacks, written library data) from
    /proc/PID/smaps_rollup. Unlike Private_Clean, it does not depend on
    whether other processes map the same libraries."""
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Anonymous:"):
                return int(line.split()[1])
    return -1


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start_rsyncd(work, modules, wrap):
    """An rsync daemon on loopback serving `modules` ({name: path}) read-only
    as this user; returns (process, port)."""
    conf = os.path.join(work, "rsyncd.conf")
    with open(conf, "w") as f:
        f.write("use chroot = no\nuid = %d\ngid = %d\nlog file = %s\n"
                % (os.getuid(), os.getgid(), os.path.join(work, "rsyncd.log")))
        for name, path in modules.items():
            f.write("[%s]\n    path = %s\n    read only = yes\n" % (name, path))
    for _ in range(5):  # the port may be taken between the look and the bind
        port = free_port()
        proc = subprocess.Popen(list(wrap) + ["rsync", "--daemon", "--no-detach", "--config",
                                              conf, "--address", "127.0.0.1", "--port", str(port)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.monotonic() + 10
        while time.monotonic() < end and proc.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", port), 1).close()
                return proc, port
            except OSError:
                time.sleep(0.02)
        if proc.poll() is None:
            proc.kill()
        proc.wait()
    raise RuntimeError("rsync --daemon did not start")


def make_served(served, big_mib, files, subdirs):
    """The served big file and tree; returns (big path, sorted names)."""
    big_dir, tree = os.path.join(served, "big"), os.path.join(served, "tree")
    os.makedirs(big_dir)
    big = os.path.join(big_dir, "big")
    with open(big, "wb") as f:
        for _ in range(big_mib):
            f.write(os.urandom(1 << 20))
    names = []
    for i in range(files):
        name = "d%02d/f%04d" % (i % subdirs, i)
        os.makedirs(os.path.join(tree, os.path.dirname(name)), exist_ok=True)
        with open(os.path.join(tree, name), "wb") as f:
            f.write(os.urandom(1024))
        names.append(name)
    return big, sorted(names)


def same_tree(tree, dest, names):
    for n in names:
        with open(os.path.join(tree, n), "rb") as a, open(os.path.join(dest, n), "rb") as b:
            if a.read() != b.read():
                return False
    return True


def same_file(a, b):
    def md5(p):
        h = hashlib.md5()
        with open(p, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                h.update(block)
        return h.digest()
    return os.path.getsize(a) == os.path.getsize(b) and md5(a) == md5(b)


class Bench:
    """The served files, both servers and the figures. start() starts the
    servers; close() ends every process this object started (by pid)."""

    def __init__(self, args, base, binary, pins):
        self.args, self.base, self.binary, self.pins = args, base, binary, pins
        self.server = self.rsyncd = None
        self.live = []          # daemons started, stopped or not
        self.daemon = None      # the daemon of W2-W4
        self.last_pass = 0.0    # when its last pass ended
        self.dests = {}         # tool -> destination of W2-W4
        self.res = {(w, t): [] for w in WORKLOADS for t in TOOLS}
        self.res.update({k: [] for k in ("cpu", "srv_w2", "srv_w3", "rss", "private", "pss",
                                          "anon")})

    def start(self):
        args, base, pins = self.args, self.base, self.pins
        self.served = os.path.join(base, "served")
        self.big, self.names = make_served(self.served, args.big_mib, args.files, args.subdirs)
        self.tree = os.path.join(self.served, "tree")
        self.subdirs = sorted({os.path.dirname(n) for n in self.names})
        self.log = RequestLog(os.path.join(base, "requests.log"))
        self.server, port = update_bench.start_server(
            base, ["--file", "big=" + self.big, "--dir", "tree=" + self.tree,
                   "--log", self.log.path], pins.server)
        self.prefix = "http://127.0.0.1:%d/webadmin/webdb/download.php?api=" % port
        self.rsyncd, self.rsync_port = start_rsyncd(
            base, {"big": os.path.dirname(self.big), "tree": self.tree}, pins.server)

    def close(self):
        for d in self.live:
            if d.proc.poll() is None:
                d.stop()
        for proc in (self.server, self.rsyncd):
            staging.stop(proc)

    # -- the daemon

    def start_daemon(self, work, line):
        campaign_bench.private_agent(work)
        marks = self.log.marks
        d = update_bench.Daemon(self.binary, self.prefix, work, [line], wrap=self.pins.client)
        self.live.append(d)
        t1 = self.log.wait_marks(marks + 1, d.proc, self.args.pass_limit)
        self.last_pass = time.perf_counter()
        return d, t1 - d.t0

    def again(self):
        """A SIGHUP pass of the daemon of W2-W4: (wall time, its CPU)."""
        d = self.daemon
        time.sleep(max(0.0, self.last_pass + 0.2 - time.perf_counter()))  # in its wait
        marks = self.log.marks
        cpu = DaemonCpu(d.proc.pid)
        t0 = time.perf_counter()
        d.proc.send_signal(signal.SIGHUP)
        t1 = self.log.wait_marks(marks + 1, d.proc, self.args.pass_limit)
        self.last_pass = time.perf_counter()
        return t1 - t0, cpu.seconds()

    def daemon_run(self, w):
        if w == "W1":
            work = tempfile.mkdtemp(dir=self.base)
            d, took = self.start_daemon(work, "update_instance big /etc/big")
            d.stop()
            self.live.remove(d)
            if not same_file(self.big, os.path.join(d.root, "etc/big")):
                raise RuntimeError("W1: the daemon's copy differs")
            shutil.rmtree(work)
            return took
        if w == "W2":
            work = tempfile.mkdtemp(dir=self.base)
            cpu = update_bench.ServerCpu(self.server.pid, self.log.path)
            self.daemon_work = work
            self.daemon, took = self.start_daemon(work, "update_directory tree /var/tree")
            self.res["srv_w2"].append(cpu.per_answer())
            self.dests["daemon"] = os.path.join(self.daemon.root, "var/tree")
            return took
        if w == "W3":
            cpu = update_bench.ServerCpu(self.server.pid, self.log.path)
            took, used = self.again()
            self.res["srv_w3"].append(cpu.per_answer())
            self.res["cpu"].append(used / len(self.names))
            return took
        # W4: the memory after W2 and W3 first, at least a second after W3
        time.sleep(max(0.0, self.last_pass + 1.0 - time.perf_counter()))
        mem = campaign_bench.memory_kib(self.daemon.proc.pid)
        for k in ("rss", "private", "pss"):
            self.res[k].append(mem[k])
        self.res["anon"].append(anonymous_kib(self.daemon.proc.pid))
        return self.again()[0]

    # -- rsync

    def rsync_run(self, w):
        if w in ("W1", "W2"):
            dest = tempfile.mkdtemp(dir=self.base)
            if w == "W2":
                self.dests["rsync"] = dest
        else:
            dest = self.dests["rsync"]
        module = "big/big" if w == "W1" else "tree/"
        dirs = [dest] if w == "W1" else [dest] + [os.path.join(dest, s) for s in self.subdirs]
        t0 = time.perf_counter()
        run(self.pins.client + ["rsync", "-a", "--fsync",
                                "rsync://127.0.0.1:%d/%s" % (self.rsync_port, module),
                                dest + "/"], self.args.pass_limit)
        run(self.pins.client + ["sync"] + dirs, self.args.pass_limit)
        took = time.perf_counter() - t0
        if w == "W1":
            if not same_file(self.big, os.path.join(dest, "big")):
                raise RuntimeError("W1: the rsync copy differs")
            shutil.rmtree(dest)
        return took

    # -- the script

    def script_run(self, w):
        if w in ("W1", "W2"):
            dest = tempfile.mkdtemp(dir=self.base)
            if w == "W2":
                self.dests["script"] = dest
        else:
            dest = self.dests["script"]
        args = "&application=qzup2d&up2darg="
        if w == "W1":
            items = [("big", self.prefix + "big" + args + "instance")]
        else:
            source = update_bench.urlencode(os.path.realpath(self.tree).rstrip("/") + "/")
            items = [(n, self.prefix + update_bench.urlencode(n) + args + source +
                      update_bench.urlencode(n)) for n in self.names]
        script = os.path.join(self.base, "sync.sh")
        with open(script, "w") as f:
            f.write("set -e\ncd '%s'\n" % dest)
            if w == "W2":
                f.write("mkdir -p %s\n" % " ".join(self.subdirs))
            for name, url in items:
                f.write("curl -sf -d '%s' -o '%s.tmp' '%s'\nmd5sum '%s.tmp' >/dev/null\n"
                        "sync '%s.tmp'\nmv '%s.tmp' '%s'\n"
                        % (update_bench.BODY, name, url, name, name, name, name))
        t0 = time.perf_counter()
        run(self.pins.client + ["sh", script], self.args.pass_limit)
        took = time.perf_counter() - t0
        # The script keeps the encoded answers: rows with their prefixes.
        for name, _ in items:
            src = self.big if w == "W1" else os.path.join(self.tree, name)
            if os.path.getsize(os.path.join(dest, name)) <= os.path.getsize(src):
                raise RuntimeError("%s: the script did not fetch %s" % (w, name))
        if w == "W1":
            shutil.rmtree(dest)
        return took

    # -- a round

    def change_one(self):
        """W4's change on the server: new content of the same size and a
        later mtime for one file, written in place (the directory's list
        and mtime stay)."""
        path = os.path.join(self.tree, self.names[len(self.names) // 2])
        st = os.stat(path)
        with open(path, "r+b") as f:
            f.write(os.urandom(st.st_size))
        later = st.st_mtime_ns + 1000 * 10**9
        os.utime(path, ns=(later, later))

    def round(self, r):
        order = TOOLS[r % 3:] + TOOLS[:r % 3]
        runs = {"daemon": self.daemon_run, "rsync": self.rsync_run, "script": self.script_run}
        for w in WORKLOADS:
            if w == "W4":
                self.change_one()
            for t in order:
                os.sync()  # no run pays for the writeback of another's files
                self.res[(w, t)].append(runs[t](w))
                if w != "W1" and t != "script" and not same_tree(self.tree, self.dests[t],
                                                                 self.names):
                    raise RuntimeError("%s: the %s copy differs from the served tree" % (w, t))
        self.daemon.stop()
        self.live.remove(self.daemon)
        self.daemon = None
        shutil.rmtree(self.daemon_work)
        shutil.rmtree(self.dests["rsync"])
        shutil.rmtree(self.dests["script"])
        print("round %d (%s): " % (r + 1, ", ".join(order)) + "; ".join(
            "%s %s" % (w, " / ".join("%.3f" % self.res[(w, t)][-1] for t in TOOLS))
            for w in WORKLOADS) + " s; W3 CPU %.0f us/file; rss %d KiB" % (
                self.res["cpu"][-1] * 1e6, self.res["rss"][-1]), flush=True)

    def report(self):
        a = self.args
        m = {k: statistics.median(v) for k, v in self.res.items()}
        print("\nmedians of %d rounds; %s" % (a.rounds, self.pins.text))
        what = {"W1": "one %d MiB file, first sync" % a.big_mib,
                "W2": "%d x 1 KiB in %d directories, first sync" % (a.files, len(self.subdirs)),
                "W3": "the same %d, nothing changed" % a.files,
                "W4": "one of the %d changed" % a.files}
        head = ("workload", "daemon", "rsync", "script", "daemon/rsync", "daemon/script")
        w0 = max(len(x) for x in what.values()) + 4
        print("  %-*s %9s %9s %9s  %-24s %-24s" % ((w0,) + head))
        for w in WORKLOADS:
            cells = []
            for t in ("rsync", "script"):
                ratio = m[(w, "daemon")] / m[(w, t)] if m[(w, t)] else float("nan")
                goal = GOALS[w].get(t)
                cells.append("%.2fx" % ratio + ("" if goal is None else " (goal %.1f %s)" % (
                    goal, "met" if ratio <= goal else "NOT met")))
            print("  %-*s %8.3fs %8.3fs %8.3fs  %-24s %-24s" % (
                w0, w + ": " + what[w], m[(w, "daemon")], m[(w, "rsync")], m[(w, "script")],
                cells[0], cells[1]))
        cpu_us = m["cpu"] * 1e6
        print("  daemon CPU per unchanged file (W3): %.0f us (goal <= %d) %s" % (
            cpu_us, GOAL_CPU_US, "met" if cpu_us <= GOAL_CPU_US else "NOT met"))
        print("  reference server CPU per answer: W2 %.2f ms, W3 %.2f ms" % (
            m["srv_w2"] * 1000, m["srv_w3"] * 1000))
        print("  daemon after W2 and W3: rss %d KiB (goal <= %d) %s, private %d KiB (goal <= %d)"
              " %s, pss %d KiB, anonymous %d KiB" % (
                  m["rss"], GOAL_RSS_KIB, "met" if m["rss"] <= GOAL_RSS_KIB else "NOT met",
                  m["private"], GOAL_PRIVATE_KIB,
                  "met" if m["private"] <= GOAL_PRIVATE_KIB else "NOT met", m["pss"], m["anon"]))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--big-mib", type=int, default=256)
    ap.add_argument("--files", type=int, default=1000)
    ap.add_argument("--subdirs", type=int, default=20)
    ap.add_argument("--smoke", action="store_true",
                    help="1 MiB, 20 files in 4 directories, one round")
    ap.add_argument("--no-pin", action="store_true")
    ap.add_argument("--timeout", type=float, default=3600, help="seconds for the whole run")
    ap.add_argument("--pass-limit", type=float, default=300, help="seconds for one run of a tool")
    a = ap.parse_args()
    if a.smoke:
        a.rounds, a.big_mib, a.files, a.subdirs = 1, 1, 20, 4
        a.timeout, a.pass_limit = min(a.timeout, 120), min(a.pass_limit, 60)
    a.subdirs = max(1, min(a.subdirs, a.files))
    for tool in ("rsync", "curl", "md5sum", "sync", "cmake"):
        if shutil.which(tool) is None:
            sys.exit("%s not found (tools/install-deps.sh installs it)" % tool)
    signal.signal(signal.SIGALRM, on_alarm)
    signal.alarm(int(a.timeout))
    base = tempfile.mkdtemp(prefix="qzup2d-peers-", dir=os.environ.get("BENCH_DIR", "/var/tmp"))
    bench = None
    try:
        binary = staging.stage(a.build, os.path.join(base, "stage"))
        pins = Pins(not a.no_pin)
        bench = Bench(a, base, binary, pins)
        bench.start()
        for r in range(a.rounds):
            bench.round(r)
        bench.report()
    finally:
        signal.alarm(0)
        if bench is not None:
            bench.close()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
