#!/usr/bin/env python3
"""The daemon against the tools a user would pick instead, side by side.

    python3 bench/peers.py BUILD_DIR [--rounds N] [--smoke]

Ways to keep a copy of the served files, each made durable (every file on
disk before the run counts as done), in alternating rounds (the order of
the tools rotates from round to round; each run starts after a sync(2) of
everything, so that none pays for another's writeback):

  daemon N=1  the daemon staged from BUILD_DIR (cmake --install into a
  daemon N=4  temporary prefix), against the reference server
              (tools/webdb_server.py) over loopback, with
              "webdb_download_pipeline 1" and "webdb_download_pipeline 4"
              in its configuration (downloads of a directory list started
              ahead of their turn, on that many kept connections; a daemon
              that does not know the key warns and runs as with 1); a pass
              ends when the server is asked for the marker directory that
              ends every configuration (its request log, polled every 2 ms)
  rsync       rsync -a --fsync from an rsync daemon on a free loopback port
              (its own configuration in the temporary directory), then
              sync(1) of every destination directory, as the daemon syncs
              the directories it renamed into
  script      a shell script, per file: curl -sf of the same POST as the
              daemon's from the reference server into NAME.tmp, md5sum of
              it, sync NAME.tmp, mv NAME.tmp NAME ("curl+md5sum+sync+mv");
              W1 and the 1000-file workloads only (10 000 curl processes
              would take minutes)

Workloads (--big-mib, --files, --subdirs, --many-files and --many-subdirs
change the sizes):

  W1      one file of 256 MiB, first sync (an empty destination)
  W2      1000 files of 1 KiB in 20 directories, first sync
  W3      the same 1000 files, nothing changed (the daemon: SIGHUP)
  W4      one of the 1000 changed (new content, a later mtime)
  W2-10k  10 000 files of 1 KiB in 100 directories, first sync
  W3-10k  the same 10 000, nothing changed
  W4-10k  one of the 10 000 changed

Printed: each round, then the medians of the wall times with the ratios
daemon/rsync (ratios of the medians) for N=1 and N=4, and the script's
times with the ratio daemon N=1/script; the daemon's CPU per unchanged
file (its CPU in W3 / files: the run time of its threads from
/proc/PID/task/*/schedstat, or its utime + stime when threads came or went
during the pass); the reference server's CPU per answer in the daemon's W2
and W3 passes; the peak resident memory of each tool in W1 (the daemon's
VmHWM from /proc/PID/status before it stops, the rsync client's and the
script's of their largest process, looked at every 2 ms while they run:
a curl that ends sooner can be missed); the daemon's RSS, private
(Private_Clean + Private_Dirty; the pages of libraries that no other
process maps count as private), PSS and anonymous memory (heap, stacks,
written library data) from /proc/PID/smaps_rollup after its W2 and W3
passes and at least a second of rest, and its private memory likewise
after W2-10k and W3-10k. After every run the destination is compared with
the served files (the script's copies are the encoded answers: it only
checks they exist).

With at least 5 CPUs in this process's affinity set, the benchmark pins
itself to one of the last five, the clients (daemon, rsync client, script)
to two others and the servers (reference server, rsync daemon) to the last
two (taskset); --no-pin leaves everything unpinned. --smoke: 1 MiB, 20
files in 4 directories and 40 in 8, one round (the ctest smoke run; it
checks that every tool synced, not how fast). Everything is bounded by
--timeout seconds; processes are ended by pid and the temporary directory
removed on any exit.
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

DAEMONS = {"daemon1": 1, "daemon4": 4}   # tool -> webdb_download_pipeline
TOOLS = ("daemon1", "daemon4", "rsync", "script")
LABELS = {"daemon1": "daemon N=1", "daemon4": "daemon N=4", "rsync": "rsync",
          "script": "script"}
SETS = ("1k", "10k")   # the two trees: --files/--subdirs and --many-files/--many-subdirs
WORKLOADS = ("W1", "W2", "W3", "W4", "W2-10k", "W3-10k", "W4-10k")
GOALS = {"W1": {"rsync": 1.0, "script": 0.6}, "W2": {"rsync": 2.0}, "W3": {"rsync": 3.0},
         "W4": {"rsync": 3.0}}
GOAL_CPU_US = 100
GOAL_RSS_KIB = 14 * 1024
GOAL_PRIVATE_KIB = 4 * 1024


class Timeout(Exception):
    pass


def on_alarm(signum, frame):
    raise Timeout("the benchmark ran out of its --timeout")


def tree_of(w):
    """The tree a workload syncs ("1k" or "10k"), None for W1."""
    return None if w == "W1" else ("10k" if w.endswith("-10k") else "1k")


def kind_of(w):
    """W1, W2, W3 or W4."""
    return w.split("-")[0]


def run(cmd, limit):
    """Runs cmd in its own process group; returns the peak resident memory
    of its largest process in KiB (VmHWM, looked at every 2 ms; the
    rusage that wait4(2) gives would count the image of this benchmark
    that the child had before its exec). On a time-out the group (this
    child's, by its pid) is killed."""
    proc = subprocess.Popen(cmd, start_new_session=True)
    end = time.monotonic() + limit
    peak = 0
    try:
        while proc.poll() is None:
            for pid in process_tree(proc.pid):
                peak = max(peak, status_kib(pid, "VmHWM"))
            if time.monotonic() > end:
                raise RuntimeError("%s did not end within %d s" % (cmd[:3], limit))
            time.sleep(0.002)
        if proc.returncode != 0:
            raise RuntimeError("%s exited with %d" % (cmd[:3], proc.returncode))
        return peak
    except BaseException:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        raise


def process_tree(pid, limit=64):
    """`pid` and its descendants (/proc/PID/task/PID/children), at most
    `limit` of them."""
    pids, todo = [], [pid]
    while todo and len(pids) < limit:
        p = todo.pop()
        pids.append(p)
        try:
            with open("/proc/%d/task/%d/children" % (p, p)) as f:
                todo.extend(int(x) for x in f.read().split())
        except (OSError, ValueError):
            pass
    return pids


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


class ServerCpu:
    """The reference server's CPU per answer over a stretch (utime + stime
    by the answers its log gained)."""

    def __init__(self, pid, log):
        self.pid, self.log = pid, log
        log.poll()
        self.ticks, self.lines = update_bench.clock_ticks(pid), log.lines

    def per_answer(self):
        self.log.poll()
        answers = self.log.lines - self.lines
        cpu = (update_bench.clock_ticks(self.pid) - self.ticks) / os.sysconf("SC_CLK_TCK")
        return cpu / answers if answers else 0.0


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


def status_kib(pid, key):
    """A figure of /proc/PID/status in KiB (VmHWM: the peak resident
    memory), -1 when it cannot be read (the process is gone)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return -1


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


def make_big(served, big_mib):
    big_dir = os.path.join(served, "big")
    os.makedirs(big_dir)
    big = os.path.join(big_dir, "big")
    with open(big, "wb") as f:
        for _ in range(big_mib):
            f.write(os.urandom(1 << 20))
    return big


def make_tree(tree, files, subdirs):
    """A tree of `files` files of 1 KiB in `subdirs` directories; returns
    the sorted names."""
    names = []
    for i in range(files):
        name = "d%03d/f%05d" % (i % subdirs, i)
        os.makedirs(os.path.join(tree, os.path.dirname(name)), exist_ok=True)
        with open(os.path.join(tree, name), "wb") as f:
            f.write(os.urandom(1024))
        names.append(name)
    return sorted(names)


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


class Tree:
    """One served tree: its API (and rsync module) name, path and names."""

    def __init__(self, api, path, names):
        self.api, self.path, self.names = api, path, names
        self.subdirs = sorted({os.path.dirname(n) for n in names})


class Bench:
    """The served files, both servers and the figures. start() starts the
    servers; close() ends every process this object started (by pid)."""

    def __init__(self, args, base, binary, pins):
        self.args, self.base, self.binary, self.pins = args, base, binary, pins
        self.server = self.rsyncd = None
        self.live = []          # daemons started, stopped or not
        self.daemons = {}       # (tool, tree) -> the daemon of W2-W4 of that tree
        self.last_pass = {}     # daemon tool -> when its last pass ended
        self.works = {}         # (tool, tree) -> the daemon's work directory
        self.dests = {}         # (tool, tree) -> destination of W2-W4
        self.res = {(w, t): [] for w in WORKLOADS for t in TOOLS}
        for t in DAEMONS:
            for k in ("cpu", "cpu-10k", "srv_W2", "srv_W3", "srv_W2-10k", "srv_W3-10k",
                      "rss", "private", "pss", "anon", "private-10k", "peak"):
                self.res[(k, t)] = []
        for t in ("rsync", "script"):
            self.res[("peak", t)] = []

    def start(self):
        args, base, pins = self.args, self.base, self.pins
        served = os.path.join(base, "served")
        self.big = make_big(served, args.big_mib)
        self.trees = {}
        for key, api, files, subdirs in (("1k", "tree", args.files, args.subdirs),
                                         ("10k", "many", args.many_files, args.many_subdirs)):
            path = os.path.join(served, api)
            self.trees[key] = Tree(api, path, make_tree(path, files, subdirs))
        self.log = RequestLog(os.path.join(base, "requests.log"))
        self.server, port = update_bench.start_server(
            base, ["--file", "big=" + self.big, "--log", self.log.path] +
            [arg for t in self.trees.values() for arg in ("--dir", "%s=%s" % (t.api, t.path))],
            pins.server)
        self.prefix = "http://127.0.0.1:%d/webadmin/webdb/download.php?api=" % port
        modules = {"big": os.path.dirname(self.big)}
        modules.update({t.api: t.path for t in self.trees.values()})
        self.rsyncd, self.rsync_port = start_rsyncd(base, modules, pins.server)

    def close(self):
        for d in self.live:
            if d.proc.poll() is None:
                d.stop()
        for proc in (self.server, self.rsyncd):
            staging.stop(proc)

    # -- the daemon

    def start_daemon(self, tool, work, line):
        campaign_bench.private_agent(work)
        marks = self.log.marks
        lines = [line, "webdb_download_pipeline %d" % DAEMONS[tool]]
        d = update_bench.Daemon(self.binary, self.prefix, work, lines, wrap=self.pins.client)
        self.live.append(d)
        t1 = self.log.wait_marks(marks + 1, d.proc, self.args.pass_limit)
        self.last_pass[tool] = time.perf_counter()
        return d, t1 - d.t0

    def again(self, tool, tree):
        """A SIGHUP pass of the daemon of W2-W4: (wall time, its CPU)."""
        d = self.daemons[(tool, tree)]
        time.sleep(max(0.0, self.last_pass[tool] + 0.2 - time.perf_counter()))  # in its wait
        marks = self.log.marks
        cpu = DaemonCpu(d.proc.pid)
        t0 = time.perf_counter()
        d.proc.send_signal(signal.SIGHUP)
        t1 = self.log.wait_marks(marks + 1, d.proc, self.args.pass_limit)
        self.last_pass[tool] = time.perf_counter()
        return t1 - t0, cpu.seconds()

    def rest(self, tool):
        """At least a second after the daemon's last pass (its memory settled)."""
        time.sleep(max(0.0, self.last_pass[tool] + 1.0 - time.perf_counter()))

    def daemon_run(self, tool, w):
        tree = tree_of(w)
        key = kind_of(w)
        if key == "W1":
            work = tempfile.mkdtemp(dir=self.base)
            d, took = self.start_daemon(tool, work, "update_instance big /etc/big")
            self.res[("peak", tool)].append(status_kib(d.proc.pid, "VmHWM"))
            d.stop()
            self.live.remove(d)
            if not same_file(self.big, os.path.join(d.root, "etc/big")):
                raise RuntimeError("W1: the %s copy differs" % LABELS[tool])
            shutil.rmtree(work)
            return took
        t = self.trees[tree]
        suffix = "" if tree == "1k" else "-10k"
        if key == "W2":
            work = tempfile.mkdtemp(dir=self.base)
            cpu = ServerCpu(self.server.pid, self.log)
            self.works[(tool, tree)] = work
            d, took = self.start_daemon(tool, work, "update_directory %s /var/tree" % t.api)
            self.daemons[(tool, tree)] = d
            self.res[("srv_" + w, tool)].append(cpu.per_answer())
            self.dests[(tool, tree)] = os.path.join(d.root, "var/tree")
            return took
        if key == "W3":
            cpu = ServerCpu(self.server.pid, self.log)
            took, used = self.again(tool, tree)
            self.res[("srv_" + w, tool)].append(cpu.per_answer())
            self.res[("cpu" + suffix, tool)].append(used / len(t.names))
            return took
        # W4: the memory after W2 and W3 first, at least a second after W3
        self.rest(tool)
        pid = self.daemons[(tool, tree)].proc.pid
        mem = campaign_bench.memory_kib(pid)
        if tree == "1k":
            for k in ("rss", "private", "pss"):
                self.res[(k, tool)].append(mem[k])
            self.res[("anon", tool)].append(anonymous_kib(pid))
        else:
            self.res[("private-10k", tool)].append(mem["private"])
        return self.again(tool, tree)[0]

    def end_tree(self, tree):
        """Stops the daemons of a tree and removes every copy of it."""
        for tool in DAEMONS:
            d = self.daemons.pop((tool, tree))
            d.stop()
            self.live.remove(d)
            shutil.rmtree(self.works.pop((tool, tree)))
            del self.dests[(tool, tree)]
        for tool in ("rsync", "script"):
            dest = self.dests.pop((tool, tree), None)
            if dest is not None:
                shutil.rmtree(dest)

    # -- rsync

    def rsync_run(self, w):
        tree = tree_of(w)
        if kind_of(w) in ("W1", "W2"):
            dest = tempfile.mkdtemp(dir=self.base)
            if tree is not None:
                self.dests[("rsync", tree)] = dest
        else:
            dest = self.dests[("rsync", tree)]
        if tree is None:
            module, dirs = "big/big", [dest]
        else:
            t = self.trees[tree]
            module, dirs = t.api + "/", [dest] + [os.path.join(dest, s) for s in t.subdirs]
        t0 = time.perf_counter()
        peak = run(self.pins.client + ["rsync", "-a", "--fsync",
                                       "rsync://127.0.0.1:%d/%s" % (self.rsync_port, module),
                                       dest + "/"], self.args.pass_limit)
        run(self.pins.client + ["sync"] + dirs, self.args.pass_limit)
        took = time.perf_counter() - t0
        if tree is None:
            self.res[("peak", "rsync")].append(peak)
            if not same_file(self.big, os.path.join(dest, "big")):
                raise RuntimeError("W1: the rsync copy differs")
            shutil.rmtree(dest)
        return took

    # -- the script

    def script_run(self, w):
        tree = tree_of(w)
        if kind_of(w) in ("W1", "W2"):
            dest = tempfile.mkdtemp(dir=self.base)
            if tree is not None:
                self.dests[("script", tree)] = dest
        else:
            dest = self.dests[("script", tree)]
        args = "&application=qzup2d&up2darg="
        if tree is None:
            items = [("big", self.prefix + "big" + args + "instance")]
        else:
            t = self.trees[tree]
            source = update_bench.urlencode(os.path.realpath(t.path).rstrip("/") + "/")
            items = [(n, self.prefix + update_bench.urlencode(n) + args + source +
                      update_bench.urlencode(n)) for n in t.names]
        script = os.path.join(self.base, "sync.sh")
        with open(script, "w") as f:
            f.write("set -e\ncd '%s'\n" % dest)
            if kind_of(w) == "W2":
                f.write("mkdir -p %s\n" % " ".join(self.trees[tree].subdirs))
            for name, url in items:
                f.write("curl -sf -d '%s' -o '%s.tmp' '%s'\nmd5sum '%s.tmp' >/dev/null\n"
                        "sync '%s.tmp'\nmv '%s.tmp' '%s'\n"
                        % (update_bench.BODY, name, url, name, name, name, name))
        t0 = time.perf_counter()
        peak = run(self.pins.client + ["sh", script], self.args.pass_limit)
        took = time.perf_counter() - t0
        # The script keeps the encoded answers: rows with their prefixes.
        for name, _ in items:
            src = self.big if tree is None else os.path.join(self.trees[tree].path, name)
            if os.path.getsize(os.path.join(dest, name)) <= os.path.getsize(src):
                raise RuntimeError("%s: the script did not fetch %s" % (w, name))
        if tree is None:
            self.res[("peak", "script")].append(peak)
            shutil.rmtree(dest)
        return took

    # -- a round

    def change_one(self, tree):
        """W4's change on the server: new content of the same size and a
        later mtime for one file, written in place (the directory's list
        and mtime stay)."""
        t = self.trees[tree]
        path = os.path.join(t.path, t.names[len(t.names) // 2])
        st = os.stat(path)
        with open(path, "r+b") as f:
            f.write(os.urandom(st.st_size))
        later = st.st_mtime_ns + 1000 * 10**9
        os.utime(path, ns=(later, later))

    def round(self, r):
        order = TOOLS[r % len(TOOLS):] + TOOLS[:r % len(TOOLS)]
        for w in WORKLOADS:
            tree = tree_of(w)
            if kind_of(w) == "W4":
                self.change_one(tree)
            for t in order:
                if t == "script" and tree == "10k":
                    continue
                os.sync()  # no run pays for the writeback of another's files
                if t in DAEMONS:
                    took = self.daemon_run(t, w)
                else:
                    took = self.rsync_run(w) if t == "rsync" else self.script_run(w)
                self.res[(w, t)].append(took)
                if tree is not None and t != "script":
                    dest = self.dests[(t, tree)]
                    if not same_tree(self.trees[tree].path, dest, self.trees[tree].names):
                        raise RuntimeError("%s: the %s copy differs from the served tree"
                                           % (w, LABELS[t]))
            if kind_of(w) == "W4":
                self.end_tree(tree)
        print("round %d (%s): " % (r + 1, ", ".join(LABELS[t] for t in order)) + "; ".join(
            "%s %s" % (w, " / ".join("%.3f" % self.res[(w, t)][-1] for t in TOOLS
                                     if self.res[(w, t)]))
            for w in WORKLOADS) + " s; W3 CPU %s us/file" % " / ".join(
                "%.0f" % (self.res[("cpu", t)][-1] * 1e6) for t in DAEMONS), flush=True)

    def report(self):
        a = self.args
        m = {k: statistics.median(v) for k, v in self.res.items() if v}
        t1, t10 = self.trees["1k"], self.trees["10k"]
        print("\nmedians of %d rounds; %s" % (a.rounds, self.pins.text))
        what = {"W1": "one %d MiB file, first sync" % a.big_mib}
        for t, suffix in ((t1, ""), (t10, "-10k")):
            what["W2" + suffix] = "%d x 1 KiB in %d directories, first sync" % (
                len(t.names), len(t.subdirs))
            what["W3" + suffix] = "the same %d, nothing changed" % len(t.names)
            what["W4" + suffix] = "one of the %d changed" % len(t.names)
        w0 = max(len(w + ": " + x) for w, x in what.items()) + 2
        print("  %-*s %11s %11s %9s  %-24s %-24s" % (
            w0, "workload", "daemon N=1", "daemon N=4", "rsync", "ratio N=1", "ratio N=4"))
        for w in WORKLOADS:
            cells = []
            for t in DAEMONS:
                ratio = m[(w, t)] / m[(w, "rsync")] if m[(w, "rsync")] else float("nan")
                goal = GOALS[kind_of(w)].get("rsync")
                cells.append("%.2fx" % ratio + ("" if goal is None else " (goal %.1f %s)" % (
                    goal, "met" if ratio <= goal else "NOT met")))
            print("  %-*s %10.3fs %10.3fs %8.3fs  %-24s %-24s" % (
                w0, w + ": " + what[w], m[(w, "daemon1")], m[(w, "daemon4")], m[(w, "rsync")],
                cells[0], cells[1]))
        cells = []
        for w in ("W1", "W2", "W3", "W4"):
            ratio = m[(w, "daemon1")] / m[(w, "script")]
            goal = GOALS[w].get("script")
            cells.append("%s %.3fs (N=1 %.2fx%s)" % (w, m[(w, "script")], ratio, "" if goal is None
                                                     else ", goal %.1f %s" % (
                                                         goal, "met" if ratio <= goal
                                                         else "NOT met")))
        print("  script (curl+md5sum+sync+mv): " + "; ".join(cells))

        def per_n(fmt, key, scale=1.0):
            return ", ".join("N=%d %s" % (n, fmt % (m[(key, t)] * scale))
                             for t, n in DAEMONS.items())

        for key, files in (("cpu", len(t1.names)), ("cpu-10k", len(t10.names))):
            worst = max(m[(key, t)] for t in DAEMONS) * 1e6
            print("  daemon CPU per unchanged file (W3, %d files): %s (goal <= %d) %s" % (
                files, per_n("%.0f us", key, 1e6), GOAL_CPU_US,
                "met" if worst <= GOAL_CPU_US else "NOT met"))
        print("  reference server CPU per answer: " + "; ".join(
            "%s %s" % (w, per_n("%.0f us", "srv_" + w, 1e6))
            for w in ("W2", "W3", "W2-10k", "W3-10k")))
        print("  peak resident memory in W1: %s, rsync %d KiB, script %d KiB" % (
            per_n("%d KiB", "peak"), m[("peak", "rsync")], m[("peak", "script")]))
        for t, n in DAEMONS.items():
            rss, private = m[("rss", t)], m[("private", t)]
            print("  daemon N=%d after W2 and W3: rss %d KiB (goal <= %d) %s, private %d KiB "
                  "(goal <= %d) %s, pss %d KiB, anonymous %d KiB" % (
                      n, rss, GOAL_RSS_KIB, "met" if rss <= GOAL_RSS_KIB else "NOT met",
                      private, GOAL_PRIVATE_KIB,
                      "met" if private <= GOAL_PRIVATE_KIB else "NOT met",
                      m[("pss", t)], m[("anon", t)]))
        print("  daemon private memory after W2-10k and W3-10k: %s" % per_n("%d KiB",
                                                                           "private-10k"))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--big-mib", type=int, default=256)
    ap.add_argument("--files", type=int, default=1000)
    ap.add_argument("--subdirs", type=int, default=20)
    ap.add_argument("--many-files", type=int, default=10000)
    ap.add_argument("--many-subdirs", type=int, default=100)
    ap.add_argument("--smoke", action="store_true",
                    help="1 MiB, 20 files in 4 directories and 40 in 8, one round")
    ap.add_argument("--no-pin", action="store_true")
    ap.add_argument("--timeout", type=float, default=3600, help="seconds for the whole run")
    ap.add_argument("--pass-limit", type=float, default=300, help="seconds for one run of a tool")
    a = ap.parse_args()
    if a.smoke:
        a.rounds, a.big_mib, a.files, a.subdirs = 1, 1, 20, 4
        a.many_files, a.many_subdirs = 40, 8
        a.timeout, a.pass_limit = min(a.timeout, 150), min(a.pass_limit, 60)
    a.subdirs = max(1, min(a.subdirs, a.files))
    a.many_subdirs = max(1, min(a.many_subdirs, a.many_files))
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
