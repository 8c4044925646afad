#!/usr/bin/env python3
"""A fleet of daemons on one machine against one reference server.

    python3 bench/fleet_bench.py BUILD_DIR --hosts N [--splay MS] [--outage S]

N daemons from one staged install (cmake --install BUILD_DIR), each with
its own install root, cache, logs, user name and SNMP agent port, against
one reference server started with --per-user (every host sees every apply
once), webdb_retry_max_delay 60 (--retry-max). The whole run goes into a private network
namespace when it can (unshare -n, as root), so that the kernel's TCP
counters are the fleet's alone. The scenarios run with webdb_apply_splay 0,
and the apply once more with --splay (default 10000 ms; with --full every
scenario runs twice), and the figures are printed side by side:

  apply     one served file changes, settings are applied: time from the
            apply until each host has the new file (p50/p95/max, hosts not
            converged after splay + 45 s); requests and bytes the server
            sent, and the share of bytes NOUPDATE saved (against sending
            every requested answer whole); the server's CPU time; listen
            queue overflows (TcpExtListenOverflows)
  outage    the server is stopped for --outage seconds (default 180) while
            another file changes on it: from 60 s on, connection attempts
            (TcpActiveOpens) per host per second and error lines per host
            per second
  recovery  the server returns on the same port: time until every host has
            the changed file, the most requests it got in any 100 ms, the
            most hosts it saw in any one second (share of N)
  stall     one file's answer stalls once for every host (a per-user
            stall_after fault; webdb_stall_timeout 20 s) after an apply:
            time until every host has the new file, hosts left behind after
            2 x webdb_retry_max_delay + 30 s
  idle      nothing happens for IDLE_S seconds after the apply: requests
            per host per second, established connections to the server per
            host (each host's held check only: the downloads' connection is
            closed at the end of a pass)
  503       once nearly every host holds a check: every request is
            answered 503 with Retry-After: 120 for BUSY_S seconds (a held
            check after its hold), starting with an apply (all hosts' passes at
            once): from 10 s after the apply until every host has the new
            file, the busiest second (hosts seen, share of N) and 100 ms
  slow      every request is answered SLOW_MS (15 s) late (a held check
            after its hold) for SLOW_S seconds: requests per host per
            second from 60 s on, against the idle rate (the stall limit is
            above SLOW_MS: the answers come, late)
  restart   once nearly every host holds a check: an apply whose answers
            of the changed file are held back 5 s, and the server is
            stopped 1 s later (mid-pass: every host's download under way) and
            started again on the same port after RESTART_GAP_S: from its
            return until every host has the new file, the busiest second
            and 100 ms, hosts left behind
For the last four: requests per host per second, the busiest second as a
share of N, listen overflows, established connections per host at the end.
Bytes sent are counted from the server's request log: 8 for a request
whose posted configinfo is the file's current first line (NOUPDATE), the
whole answer otherwise.
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import staging  # noqa: E402  (stage)

FILES = 5                 # served files, 4 KiB each
FILE_SIZE = 4096
RETRY_MAX = 60            # webdb_retry_max_delay; --retry-max
STALL_S = 20              # webdb_stall_timeout: above SLOW_MS, so that slow answers arrive
IDLE_S = 60
BUSY_S = 150
SLOW_MS = 15000
SLOW_S = 180
RESTART_GAP_S = 3


def netstat(key):
    """A TCP counter of this network namespace ("TcpExt:ListenOverflows",
    "Tcp:ActiveOpens")."""
    group, name = key.split(":")
    for path in ("/proc/net/netstat", "/proc/net/snmp"):
        with open(path) as f:
            lines = f.read().splitlines()
        for head, values in zip(lines[::2], lines[1::2]):
            if head.startswith(group + ":") and values.startswith(group + ":"):
                names, nums = head.split()[1:], values.split()[1:]
                if name in names:
                    return int(nums[names.index(name)])
    return 0


def connections_to(port):
    """Established TCP connections of this namespace whose far end is
    127.0.0.1:`port` (the clients' ends)."""
    count = 0
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[3] == "01" and int(fields[2].split(":")[1], 16) == port:
                count += 1
    return count


def window(entries, n, t0_wall, t1_wall):
    """Requests of the server log received in [t0_wall, t1_wall): per host
    per second, the most hosts seen in one second (share of n) and the most
    requests in 100 ms."""
    per100, persec = {}, {}
    count = 0
    for e in entries:
        t = e.get("received", 0)
        if t0_wall <= t < t1_wall:
            count += 1
            per100[int(t * 10)] = per100.get(int(t * 10), 0) + 1
            persec.setdefault(int(t), set()).add(e.get("username"))
    span = max(t1_wall - t0_wall, 1e-9)
    return (count / n / span,
            100.0 * max((len(x) for x in persec.values()), default=0) / n,
            max(per100.values(), default=0))


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def pct(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


LIVE_SERVERS = []  # every server started and not yet stopped


class Server:
    def __init__(self, work, files, port=0):
        self.work = work
        self.files = files
        self.log = os.path.join(work, "requests.%d.log" % time.monotonic_ns())
        out = os.path.join(work, "server.out")
        args = [sys.executable, os.path.join(TOP, "tools/webdb_server.py"), "--port", str(port),
                "--per-user", "--log", self.log]
        for api, path in files.items():
            args += ["--file", "%s=%s" % (api, path)]
        self.proc = subprocess.Popen(args, stdout=open(out, "w"), stderr=subprocess.DEVNULL)
        LIVE_SERVERS.append(self)
        end = time.time() + 20
        while time.time() < end:
            with open(out) as f:
                line = f.readline()
            if line.endswith("\n"):
                self.port = int(line)
                return
            time.sleep(0.05)
        raise RuntimeError("server did not start")

    def control(self, what, body=b""):
        urllib.request.urlopen("http://127.0.0.1:%d/control/%s" % (self.port, what),
                               data=body, timeout=30).read()

    def held(self):
        """Periodic checks the server holds now."""
        with urllib.request.urlopen("http://127.0.0.1:%d/control/state" % self.port,
                                    timeout=30) as r:
            return json.loads(r.read().decode()).get("held", 0)

    def wait_held(self, n, limit):
        """Waits up to `limit` seconds until the server holds a check of
        every host: the fleet is settled. The checks held at the end."""
        end = time.monotonic() + limit
        held = self.held()
        while time.monotonic() < end and held < n:
            time.sleep(1)
            held = self.held()
        return held

    def log_size(self):
        try:
            return os.path.getsize(self.log)
        except OSError:
            return 0

    def entries(self):
        out = []
        try:
            with open(self.log) as f:
                for line in f:
                    try:
                        out.append(json.loads(line))
                    except ValueError:
                        pass
        except OSError:
            pass
        return out

    def stop(self):
        if self in LIVE_SERVERS:
            LIVE_SERVERS.remove(self)
        if self.proc.poll() is not None:
            return
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Host:
    def __init__(self, binary, work, index, port, splay, snmp_port):
        self.name = "host%04d" % index
        self.root = os.path.join(work, self.name)
        for d in ("etc", "var/run", "sbin", "logs", "cache", "files", "snmp/persist"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        with open(os.path.join(self.root, "snmp/qzup2d-snmp.conf"), "w") as f:
            f.write("agentaddress udp:127.0.0.1:%d\nrocommunity public 127.0.0.1\n" % snmp_port)
        with open(os.path.join(self.root, "snmp/snmp.conf"), "w") as f:
            f.write("mibs :\n")
        conf = ["webdb_url http://127.0.0.1:%d/webadmin/webdb/download.php?api=" % port,
                "webdb_diskcache_directory " + self.root + "/cache",
                "webdb_download_username " + self.name,
                "webdb_retry_max_delay %d" % RETRY_MAX,
                "webdb_stall_timeout %d" % STALL_S,
                "webdb_apply_splay %d" % splay]
        conf += ["update_instance f%d files/f%d" % (i, i) for i in range(FILES)]
        with open(os.path.join(self.root, "etc/qzup2d.conf"), "w") as f:
            f.write("\n".join(conf) + "\n")
        env = dict(os.environ, QZ_PATH=self.root, SNMPCONFPATH=self.root + "/snmp",
                   SNMP_PERSISTENT_DIR=self.root + "/snmp/persist")
        self.proc = subprocess.Popen([binary], cwd=os.path.join(self.root, "sbin"), env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def has(self, i, content):
        try:
            with open(os.path.join(self.root, "files/f%d" % i), "rb") as f:
                return f.read() == content
        except OSError:
            return False

    def error_lines(self):
        try:
            with open(os.path.join(self.root, "logs/qzup2d_error.log"), "rb") as f:
                return f.read().count(b"\n")
        except OSError:
            return 0

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)

    def wait(self):
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def write_served(path, version):
    body = ("%s version %d\n" % (os.path.basename(path), version)).encode()
    body += b"x" * (FILE_SIZE - len(body) - version % 7)
    with open(path + ".new", "wb") as f:
        f.write(body)
    os.rename(path + ".new", path)
    return body


def converge(hosts, i, content, t0, limit):
    """Seconds from t0 until each host had `content` as file i (None for a
    host that did not within `limit` seconds)."""
    done = {}
    end = t0 + limit
    while len(done) < len(hosts) and time.monotonic() < end:
        for h in hosts:
            if h.name not in done and h.has(i, content):
                done[h.name] = time.monotonic() - t0
        time.sleep(0.1)
    return [done.get(h.name) for h in hosts]


def first_line(path):
    """The first line the server sends for the file at `path` now (its
    description between 0x01 bytes), as a client posts it back."""
    st = os.stat(path)
    return "\x01%d %d %d %d\x01" % (st.st_size, int(st.st_mtime), st.st_ino, st.st_mtime_ns)


def answer_size():
    """Bytes of one whole answer of a served file (rows, prefixes, MD5 row),
    roughly: what a request would cost without NOUPDATE."""
    return FILE_SIZE + 200


def counter_later(delay):
    """A list that holds TcpExt:ListenOverflows `delay` seconds from now
    once that time has come (a timer thread)."""
    box = []
    timer = threading.Timer(delay, lambda: box.append(netstat("TcpExt:ListenOverflows")))
    timer.daemon = True
    timer.start()
    return box


def scenario_figures(fig, name, srv, n, t0_wall, t1_wall, ovf_before):
    rate, busiest, most100 = window(srv.entries(), n, t0_wall, t1_wall)
    fig[name + ": requests/host/s"] = "%.4f" % rate
    fig[name + ": busiest second (hosts)"] = "%.1f %%" % busiest
    fig[name + ": most requests in 100 ms"] = str(most100)
    fig[name + ": listen overflows"] = str(netstat("TcpExt:ListenOverflows") - ovf_before)
    fig[name + ": connections/host at end"] = "%.2f" % (connections_to(srv.port) / n)
    return rate


def run_load_scenarios(hosts, n, srv, paths, content, work):
    """idle, 503, slow and restart; returns the server (restarted)."""
    fig = {}
    # idle: one check cycle after the last pass, then a quiet minute
    time.sleep(65)
    ovf = netstat("TcpExt:ListenOverflows")
    t0 = time.time()
    time.sleep(IDLE_S)
    idle_rate = scenario_figures(fig, "idle", srv, n, t0, time.time(), ovf)

    # 503 with Retry-After: 120, starting with an apply
    fig["503: checks held at the apply"] = str(srv.wait_held(n, 90))
    srv.control("fault", json.dumps({"kind": "http_error", "status": 503, "retry_after": "120",
                                     "for_ms": BUSY_S * 1000}).encode())
    content[3] = write_served(paths["f3"], 5)
    t0m, t0 = time.monotonic(), time.time()
    srv.control("apply")
    ovf = counter_later(10)  # from 10 s on: past the apply's own burst
    got = converge(hosts, 3, content[3], t0m, BUSY_S + 1.5 * RETRY_MAX + 60)
    time.sleep(5)
    _, busiest, _ = window(srv.entries(), n, t0 + 10, t0 + BUSY_S)
    fig["503: busiest second while 503 (hosts)"] = "%.1f %%" % busiest
    scenario_figures(fig, "503", srv, n, t0 + 10, time.time(),
                     ovf[0] if ovf else netstat("TcpExt:ListenOverflows"))
    ok = [x for x in got if x is not None]
    fig["503: all converged after s"] = "%.1f" % max(ok) if len(ok) == n else \
        "%d left behind" % (n - len(ok))

    # slow: every answer SLOW_MS late
    time.sleep(10)
    srv.control("fault", json.dumps({"kind": "delay", "ms": SLOW_MS,
                                     "for_ms": SLOW_S * 1000}).encode())
    ovf = netstat("TcpExt:ListenOverflows")
    t0 = time.time()
    time.sleep(SLOW_S)
    rate = scenario_figures(fig, "slow", srv, n, t0 + 60, time.time(), ovf)
    fig["slow: request rate / idle rate"] = "%.2f" % (rate / idle_rate if idle_rate else 0)
    time.sleep(SLOW_MS / 1000.0 + 10)  # the last delayed answers

    # restart mid-pass: the answers of the changed file are held back, so
    # that every host's download is under way when the server stops
    fig["restart: checks held at the apply"] = str(srv.wait_held(n, 150))
    content[4] = write_served(paths["f4"], 6)
    port = srv.port
    srv.control("fault", json.dumps({"kind": "delay", "api": "f4", "ms": 5000,
                                     "for_ms": 3000}).encode())
    srv.control("apply")
    time.sleep(1)
    srv.stop()
    time.sleep(RESTART_GAP_S)
    ovf = netstat("TcpExt:ListenOverflows")
    srv = Server(work, paths, port)
    t0m, t0 = time.monotonic(), time.time()
    got = converge(hosts, 4, content[4], t0m, min(RETRY_MAX, 60) + 90)
    time.sleep(5)
    scenario_figures(fig, "restart", srv, n, t0, time.time(), ovf)
    ok = [x for x in got if x is not None]
    fig["restart: all converged after s"] = "%.1f" % max(ok) if len(ok) == n else \
        "%d left behind" % (n - len(ok))
    return fig, srv


def run_fleet(binary, n, splay, outage, work, apply_only=False, scenarios="all"):
    served = os.path.join(work, "served")
    os.makedirs(served, exist_ok=True)
    paths = {"f%d" % i: os.path.join(served, "f%d" % i) for i in range(FILES)}
    content = {i: write_served(paths["f%d" % i], 1) for i in range(FILES)}
    srv = Server(work, paths)
    hosts = []
    fig = {}
    try:
        for k in range(n):
            hosts.append(Host(binary, work, k, srv.port, splay, 40000 + k))
        t0 = time.monotonic()
        got = converge(hosts, 0, content[0], t0, 120)
        fig["start: converged"] = "%d/%d" % (sum(x is not None for x in got), n)
        time.sleep(5)

        # apply
        content[0] = write_served(paths["f0"], 2)
        before_cpu, before_ovf = cpu_seconds(srv.proc.pid), netstat("TcpExt:ListenOverflows")
        before_entries = len(srv.entries())
        t0 = time.monotonic()
        srv.control("apply")
        got = converge(hosts, 0, content[0], t0, splay / 1000.0 + 45)
        time.sleep(2)
        ok = [x for x in got if x is not None]
        entries = srv.entries()[before_entries:]
        files = [e for e in entries if e.get("api", "").startswith("f")]
        current = {api: first_line(path) for api, path in paths.items()}
        noupdate = sum(e.get("configinfo") == current.get(e["api"]) for e in files)
        sent = noupdate * len(b"NOUPDATE") + (len(files) - noupdate) * answer_size()
        whole = len(files) * answer_size()
        fig["apply: converged p50/p95/max s"] = "%.1f/%.1f/%.1f" % (
            pct(ok, 50), pct(ok, 95), max(ok) if ok else float("nan"))
        fig["apply: not converged"] = str(n - len(ok))
        fig["apply: requests (files)"] = "%d (%d)" % (len(entries), len(files))
        fig["apply: bytes sent / NOUPDATE saved"] = "%d / %.1f %%" % (
            sent, 100.0 * (1 - sent / whole) if whole else 0)
        fig["apply: server CPU s"] = "%.2f" % (cpu_seconds(srv.proc.pid) - before_cpu)
        fig["apply: listen overflows"] = str(netstat("TcpExt:ListenOverflows") - before_ovf)
        if not apply_only and scenarios in ("all", "load"):
            more, srv = run_load_scenarios(hosts, n, srv, paths, content, work)
            fig.update(more)
        if apply_only or scenarios == "load":  # the splay changes nothing past the apply
            fig["daemons alive at the end"] = "%d/%d" % (
                sum(h.proc.poll() is None for h in hosts), n)
            return fig

        # outage
        port = srv.port
        srv.stop()
        t_down = time.monotonic()
        content[1] = write_served(paths["f1"], 3)
        time.sleep(min(60, outage))
        o0, e0, t60 = netstat("Tcp:ActiveOpens"), sum(h.error_lines() for h in hosts), time.monotonic()
        time.sleep(max(0, outage - (time.monotonic() - t_down)))
        span = time.monotonic() - t60
        opens = netstat("Tcp:ActiveOpens") - o0
        errors = sum(h.error_lines() for h in hosts) - e0
        fig["outage: connects/host/s from 60 s"] = "%.3f" % (opens / n / span if span else 0)
        fig["outage: error lines/host/s from 60 s"] = "%.3f" % (errors / n / span if span else 0)

        # recovery
        srv = Server(work, paths, port)
        t0 = time.monotonic()
        t0_wall = time.time()
        got = converge(hosts, 1, content[1], t0, RETRY_MAX + 60)
        ok = [x for x in got if x is not None]
        entries = [e for e in srv.entries() if e.get("received", 0) >= t0_wall]
        per100, persec = {}, {}
        for e in entries:
            per100[int(e["received"] * 10)] = per100.get(int(e["received"] * 10), 0) + 1
            persec.setdefault(int(e["received"]), set()).add(e.get("username"))
        fig["recovery: all converged after s"] = (
            "%.1f" % max(ok) if len(ok) == n else "%d left behind" % (n - len(ok)))
        fig["recovery: most requests in 100 ms"] = str(max(per100.values()) if per100 else 0)
        fig["recovery: most hosts in 1 s"] = "%.1f %%" % (
            100.0 * max(len(s) for s in persec.values()) / n if persec else 0)

        # one-time stall
        time.sleep(5)
        srv.control("fault", json.dumps({"kind": "stall_after", "api": "f2", "bytes": 20,
                                         "per_user": True}).encode())
        content[2] = write_served(paths["f2"], 4)
        t0 = time.monotonic()
        srv.control("apply")
        got = converge(hosts, 2, content[2], t0, 2 * RETRY_MAX + 30)
        ok = [x for x in got if x is not None]
        fig["stall: all converged after s"] = "%.1f" % max(ok) if len(ok) == n else "-"
        fig["stall: hosts left behind"] = str(n - len(ok))
        fig["daemons alive at the end"] = "%d/%d" % (sum(h.proc.poll() is None for h in hosts), n)
    finally:
        for h in hosts:
            h.stop()
        for h in hosts:
            h.wait()
        for live in list(LIVE_SERVERS):
            live.stop()
    return fig


def main():
    global RETRY_MAX
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("build")
    p.add_argument("--hosts", type=int, default=200)
    p.add_argument("--splay", type=int, default=10000, help="ms, the second column")
    p.add_argument("--outage", type=int, default=180, help="seconds the server is down")
    p.add_argument("--full", action="store_true",
                   help="outage, recovery and stall for the second column too")
    p.add_argument("--retry-max", type=int, default=RETRY_MAX,
                   help="webdb_retry_max_delay of the hosts, seconds (default %(default)s)")
    p.add_argument("--scenarios", choices=("all", "load"), default="all",
                   help="load: the apply, then idle, 503, slow and restart only")
    p.add_argument("--keep", action="store_true",
                   help="keep the work directory (server logs, hosts' logs) and print its path")
    p.add_argument("--no-netns", action="store_true", help="stay in this network namespace")
    p.add_argument("--in-netns", action="store_true", help=argparse.SUPPRESS)
    a = p.parse_args()
    RETRY_MAX = a.retry_max

    # SIGTERM and SIGINT end the run through the clean-ups below (the hosts
    # and the server stopped, the work directory removed).
    def stop(signum, _frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    if not a.no_netns and not a.in_netns and shutil.which("unshare") and os.geteuid() == 0:
        cmd = ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
               sys.executable] + sys.argv + ["--in-netns"]
        if subprocess.call(["unshare", "-n", "true"]) == 0:
            child = subprocess.Popen(cmd)
            try:
                sys.exit(child.wait())
            finally:
                if child.poll() is None:  # this run was stopped: so is the child
                    child.send_signal(signal.SIGTERM)
                    child.wait(timeout=120)
    work = tempfile.mkdtemp(prefix="fleet_bench.")
    try:
        binary = staging.stage(a.build, os.path.join(work, "stage"))
        load = os.getloadavg()
        print("fleet of %d hosts, outage %d s, webdb_retry_max_delay %d, %s, "
              "load average %.1f %.1f %.1f" % (
                  a.hosts, a.outage, RETRY_MAX,
                  "own network namespace" if a.in_netns else "shared network", *load),
              flush=True)
        columns = []
        for splay in (0, a.splay):
            d = os.path.join(work, "splay%d" % splay)
            os.makedirs(d)
            t = time.monotonic()
            columns.append(run_fleet(binary, a.hosts, splay, a.outage, d,
                                     apply_only=splay != 0 and not a.full,
                                     scenarios=a.scenarios))
            print("  splay %d ms done in %.0f s" % (splay, time.monotonic() - t), flush=True)
        names = list(columns[0])
        w = max(len(x) for x in names)
        print("%-*s  %18s  %18s" % (w, "", "splay 0", "splay %d ms" % a.splay))
        for k in names:
            print("%-*s  %18s  %18s" % (w, k, columns[0].get(k, ""), columns[1].get(k, "")))
        print("load average at the end %.1f %.1f %.1f" % os.getloadavg())
    finally:
        if a.keep:
            print("work directory kept:", work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
