#!/usr/bin/env python3
"""Update passes of the daemon against shell baselines, side by side.

    python3 bench/update_bench.py [BUILD_DIR] [--rounds N]

Runs the reference server (tools/webdb_server.py) over loopback with one
256 MiB file and one directory of 1000 files of 1 KiB, and the daemon
(BUILD_DIR/qzup2d/qzup2d, default build) in fresh temporary install roots.
Each round, in alternation:

  big, first pass    daemon start until the file is installed (downloaded,
                     checked, synced, renamed, directory synced), against
                     curl -o F.tmp of the same POST; md5sum F.tmp;
                     sync F.tmp; mv F.tmp F                     goal <= 0.8x
  dir, first pass    daemon start until the 1000 files are installed,
                     against one curl process fetching the same 1000
                     answers (over kept connections; with --close the
                     server closes each, and the daemon runs with
                     "webdb_keepalive no")
                     plus 1000 measured fsyncs of a file and its
                     directory (each file replaced durably on its
                     own: new copy, fsync, rename, fsync of the
                     directory; only the fsyncs timed)          goal <= 1.2x
  dir, second pass   SIGHUP until the unchanged directory was downloaded
                     again (nothing installed): files per second and the
                     daemon's CPU time in that pass

For every daemon pass the reference server's CPU time (from its
/proc/PID/stat) is divided by the requests it answered in that pass: the
server's CPU per answer.

The end of a daemon pass is seen in the server's request log: every
configuration ends with a directory the server does not know, the last
request of a pass. Medians of the
rounds are printed.
"""

import argparse
import hashlib
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MARK = "Failed to update endmark, could not download"
BODY = "configinfo=&&"


def urlencode(text):
    out = []
    for b in text.encode("latin-1"):
        c = chr(b)
        if c.isascii() and c.isalnum():
            out.append(c)
        elif c == " ":
            out.append("+")
        else:
            out.append("%%%02x" % b)
    return "".join(out)


def clock_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


class Daemon:
    def __init__(self, binary, url, work, lines, check=False, wrap=()):
        """`wrap` goes before the binary on the command line (taskset -c
        CPUS: the daemon pinned from its first thread on)."""
        self.root = os.path.join(work, "root")
        for d in ("etc", "var/run", "sbin", "logs", "cache"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        conf = ["webdb_url " + url, "webdb_diskcache_directory " + self.root + "/cache",
                "webdb_applysettingscheck_enabled " + ("yes" if check else "no")] + lines + [
                "update_directory endmark /endmark"]
        with open(os.path.join(self.root, "etc/qzup2d.conf"), "w") as f:
            f.write("\n".join(conf) + "\n")
        self.err = os.path.join(work, "stderr")
        env = dict(os.environ, QZ_PATH=self.root)
        self.t0 = time.perf_counter()
        self.proc = subprocess.Popen(list(wrap) + [binary], cwd=os.path.join(self.root, "sbin"),
                                     env=env, stdout=subprocess.DEVNULL, stderr=open(self.err, "w"))

    def messages(self):
        text = ""
        paths = [self.err]
        logs = os.path.join(self.root, "logs")
        paths += [os.path.join(logs, n) for n in sorted(os.listdir(logs))
                  if n.startswith("qzup2d_") and n.endswith(".log")]
        for p in paths:
            try:
                with open(p, errors="replace") as f:
                    text += f.read()
            except OSError:
                pass
        return text

    def wait_passes(self, n, limit=300):
        end = time.perf_counter() + limit
        while time.perf_counter() < end:
            if self.messages().count(MARK) >= n:
                return time.perf_counter()
            if self.proc.poll() is not None:
                break
            time.sleep(0.002)
        raise RuntimeError("pass %d did not end:\n%s" % (n, self.messages()[-3000:]))

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def start_server(work, args, wrap=()):
    out = os.path.join(work, "server.out")
    server = [sys.executable, os.path.join(TOP, "tools/webdb_server.py"), "--port", "0"]
    proc = subprocess.Popen(list(wrap) + server + args, stdout=open(out, "w"),
                            stderr=subprocess.DEVNULL, cwd=work)
    end = time.time() + 20
    while time.time() < end:
        with open(out) as f:
            line = f.readline()
        if line.endswith("\n"):
            return proc, int(line)
        time.sleep(0.05)
    proc.kill()
    raise RuntimeError("server did not start")


def marks(log):
    """How many times the server was asked for the marker directory: the
    lines of its request log that name it (a line names the API twice, as
    "api" and inside "query")."""
    try:
        with open(log) as f:
            return sum('"api": "endmark"' in line for line in f)
    except OSError:
        return 0


def wait_marks(log, n, proc, limit=900):
    """The time at which the server was asked for the marker directory, the
    last item of a pass, for the n-th time (polled every 2 ms). Messages
    reach the log files only about once a second: the server's request log
    shows the end of a pass without that delay."""
    end = time.perf_counter() + limit
    while time.perf_counter() < end:
        if marks(log) >= n:
            return time.perf_counter()
        if proc.poll() is not None:
            break
        time.sleep(0.002)
    raise RuntimeError("pass %d did not end" % n)


def requests(log):
    """Number of API requests in the server's request log."""
    try:
        with open(log) as f:
            return sum(1 for _ in f)
    except OSError:
        return 0


class ServerCpu:
    """The server's CPU per answer over a stretch of requests."""

    def __init__(self, pid, log):
        self.pid, self.log = pid, log
        self.ticks, self.count = clock_ticks(pid), requests(log)

    def per_answer(self):
        answers = requests(self.log) - self.count
        cpu = (clock_ticks(self.pid) - self.ticks) / os.sysconf("SC_CLK_TCK")
        return cpu / answers if answers else 0.0


def run(cmd, **kw):
    subprocess.run(cmd, check=True, **kw)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(TOP, "build"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--big-mib", type=int, default=256)
    ap.add_argument("--files", type=int, default=1000)
    ap.add_argument("--subdirs", type=int, default=0,
                    help="spread the files over this many subdirectories")
    ap.add_argument("--close", action="store_true",
                    help="one connection per request: the server closes each "
                         "(--close) and the daemon runs with webdb_keepalive no")
    args = ap.parse_args()
    binary = os.path.join(os.path.abspath(args.build), "qzup2d/qzup2d")  # the daemon runs elsewhere
    base = tempfile.mkdtemp(prefix="qzup2d-bench-", dir=os.environ.get("BENCH_DIR", "/var/tmp"))
    server = None
    try:
        served = os.path.join(base, "served")
        tree = os.path.join(served, "tree")
        os.makedirs(tree)
        big = os.path.join(served, "big")
        with open(big, "wb") as f:
            for _ in range(args.big_mib):
                f.write(os.urandom(1 << 20))
        names = []
        for i in range(args.files):
            name = "f%04d" % i
            if args.subdirs:
                name = "d%02d/" % (i % args.subdirs) + name
                os.makedirs(os.path.join(tree, os.path.dirname(name)), exist_ok=True)
            names.append(name)
            with open(os.path.join(tree, name), "wb") as f:
                f.write(os.urandom(1024))
        big_md5 = hashlib.md5(open(big, "rb").read()).hexdigest()
        log = os.path.join(base, "requests.log")
        server, port = start_server(base, ["--file", "big=" + big, "--dir", "tree=" + tree,
                                           "--log", log] + (["--close"] if args.close else []))
        keep = ["webdb_keepalive no"] if args.close else []
        prefix = "http://127.0.0.1:%d/webadmin/webdb/download.php?api=" % port
        url_args = "&application=qzup2d"
        big_url = prefix + "big" + url_args + "&up2darg=instance"
        source = urlencode(os.path.realpath(tree).rstrip("/") + "/")
        names.sort()
        curl_conf = os.path.join(base, "curl.conf")
        fetched = os.path.join(base, "fetched")

        res = {k: [] for k in ("big_daemon", "big_script", "dir_daemon", "dir_base",
                               "dir_curl", "dir_fsync", "second", "second_cpu",
                               "srv_big", "srv_dir", "srv_second")}
        for r in range(args.rounds):
            # -- 256 MiB, first pass
            work = tempfile.mkdtemp(dir=base)
            m0 = marks(log)
            cpu = ServerCpu(server.pid, log)
            d = Daemon(binary, prefix, work, ["update_instance big /etc/big"] + keep)
            t1 = wait_marks(log, m0 + 1, d.proc)
            res["srv_big"].append(cpu.per_answer())
            d.stop()
            dest = os.path.join(d.root, "etc/big")
            if os.path.getsize(dest) != args.big_mib << 20:
                raise RuntimeError("daemon did not install the big file")
            res["big_daemon"].append(t1 - d.t0)
            shutil.rmtree(work)

            work = tempfile.mkdtemp(dir=base)
            tmpf, final = os.path.join(work, "F.tmp"), os.path.join(work, "F")
            t0 = time.perf_counter()
            run(["sh", "-c", "curl -s -d '%s' -o '%s' '%s' && md5sum '%s' >/dev/null && "
                 "sync '%s' && mv '%s' '%s'" % (BODY, tmpf, big_url, tmpf, tmpf, tmpf, final)])
            res["big_script"].append(time.perf_counter() - t0)
            shutil.rmtree(work)

            # -- 1000 x 1 KiB, first and second pass
            work = tempfile.mkdtemp(dir=base)
            m0 = marks(log)
            cpu = ServerCpu(server.pid, log)
            d = Daemon(binary, prefix, work, ["update_directory tree /var/tree"] + keep)
            t1 = wait_marks(log, m0 + 1, d.proc)
            res["srv_dir"].append(cpu.per_answer())
            res["dir_daemon"].append(t1 - d.t0)
            if sum(len(fs) for _, _, fs in os.walk(os.path.join(d.root, "var/tree"))) != args.files:
                raise RuntimeError("daemon did not install the directory")
            time.sleep(0.2)  # let it reach its wait: a reload during a pass is not kept
            c0 = clock_ticks(d.proc.pid)
            cpu = ServerCpu(server.pid, log)
            t0 = time.perf_counter()
            d.proc.send_signal(signal.SIGHUP)
            t2 = wait_marks(log, m0 + 2, d.proc)
            c1 = clock_ticks(d.proc.pid)
            res["srv_second"].append(cpu.per_answer())
            res["second"].append(t2 - t0)
            res["second_cpu"].append((c1 - c0) / os.sysconf("SC_CLK_TCK"))
            d.stop()
            shutil.rmtree(work)

            shutil.rmtree(fetched, ignore_errors=True)
            os.makedirs(fetched)
            for n in names:
                os.makedirs(os.path.join(fetched, os.path.dirname(n)), exist_ok=True)
            with open(curl_conf, "w") as f:
                for i, n in enumerate(names):
                    if i:
                        f.write("next\n")
                    f.write('url = "%s%s%s&up2darg=%s%s"\n' % (prefix, urlencode(n), url_args,
                                                            source, urlencode(n)))
                    f.write('data = "%s"\noutput = "%s/%s"\nsilent\n' % (BODY, fetched, n))
            t0 = time.perf_counter()
            run(["curl", "-K", curl_conf])
            t1 = time.perf_counter()
            # Each file replaced durably one by one (write a new copy, fsync
            # it, rename it over, fsync the directory); only the fsyncs are
            # timed, as every file's own commit, not one for all.
            synced = os.path.join(base, "synced")
            shutil.rmtree(synced, ignore_errors=True)
            os.makedirs(synced)
            fsyncs = 0.0
            for n in names:
                os.makedirs(os.path.join(synced, os.path.dirname(n)), exist_ok=True)
                dfd = os.open(os.path.dirname(os.path.join(synced, n)), os.O_RDONLY | os.O_DIRECTORY)
                with open(os.path.join(fetched, n), "rb") as f:
                    data = f.read()
                tmp_path = os.path.join(synced, n + ".tmp")
                fd = os.open(tmp_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
                os.write(fd, data)
                a = time.perf_counter()
                os.fsync(fd)
                fsyncs += time.perf_counter() - a
                os.close(fd)
                os.rename(tmp_path, os.path.join(synced, n))
                a = time.perf_counter()
                os.fsync(dfd)
                fsyncs += time.perf_counter() - a
                os.close(dfd)
            res["dir_curl"].append(t1 - t0)
            res["dir_fsync"].append(fsyncs)
            res["dir_base"].append(t1 - t0 + fsyncs)
            print("round %d: big %.3f s vs %.3f s; dir %.3f s vs %.3f s; second %.3f s cpu %.3f s"
                  % (r + 1, res["big_daemon"][-1], res["big_script"][-1], res["dir_daemon"][-1],
                     res["dir_base"][-1], res["second"][-1], res["second_cpu"][-1]), flush=True)

        m = {k: statistics.median(v) for k, v in res.items()}
        per_round_big = statistics.median(a / b for a, b in zip(res["big_daemon"], res["big_script"]))
        per_round_dir = statistics.median(a / b for a, b in zip(res["dir_daemon"], res["dir_base"]))
        print("\nmedians of %d rounds (md5 of the big file %s)" % (args.rounds, big_md5))
        ratio = m["big_daemon"] / m["big_script"]
        print("  %d MiB first pass: daemon %.3f s, curl+md5sum+sync+mv %.3f s: ratio %.2f "
              "(goal <= 0.80) %s" % (args.big_mib, m["big_daemon"], m["big_script"], ratio,
                                     "met" if ratio <= 0.8 else "NOT met"))
        ratio = m["dir_daemon"] / m["dir_base"]
        print("  %d x 1 KiB first pass: daemon %.3f s, curl %.3f s + fsyncs %.3f s = %.3f s: "
              "ratio %.2f (goal <= 1.20) %s" % (args.files, m["dir_daemon"], m["dir_curl"],
                                               m["dir_fsync"], m["dir_base"], ratio,
                                               "met" if ratio <= 1.2 else "NOT met"))
        print("  medians of the per-round ratios: %d MiB %.2f, directory %.2f"
              % (args.big_mib, per_round_big, per_round_dir))
        print("  second pass, unchanged: %.3f s, %.0f files/s, daemon CPU %.3f s"
              % (m["second"], args.files / m["second"], m["second_cpu"]))
        print("  server CPU per answer: %d MiB %.1f ms, first pass %.2f ms, second pass %.2f ms"
              % (args.big_mib, m["srv_big"] * 1000, m["srv_dir"] * 1000,
                 m["srv_second"] * 1000))
    finally:
        if server:
            server.terminate()
            server.wait()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
