#!/usr/bin/env python3
"""The reference server's CPU per answer and requests per second, of two
(or more) versions of it side by side in one run.

    python3 bench/webdb_server_bench.py [--server PATH ...] [--requests N]
                                        [--files F] [--connections K ...]
                                        [--depth D]

Each server script (default: tools/webdb_server.py of this tree, and the
version of the last commit of main as "git show main:..." when that
differs) serves a tree of F files of 1 KiB in F/100 directories, with its
request log on (as every test and benchmark runs it). Per server and per
workload, N kept-alive POSTs as the daemon sends them (the file's list
line and name as up2darg, a form body with configinfo, username and
password) go out over K connections at once (one client process each,
cycling through the files), D requests written before the first answer is
read (D = 1: one request at a time):

  small     no configinfo: every answer is the whole 1 KiB file
  noupdate  the configinfo of the file's last answer: every answer is
            NOUPDATE
  directory the directory list (N / 100 requests)

The server's CPU is its utime + stime from /proc/PID/stat over the
workload, divided by the answers. Printed: the CPU per answer (us) and
the requests per second of each server, and each server's ratios to the
first one (CPU and rate). The files are aged for a second before the
servers start (a server may trust what it learnt about a file only once
the file has been left alone that long). Bounded: every workload by
--limit seconds; the servers are ended by pid and the temporary directory
removed on any exit.
"""

import argparse
import multiprocessing
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
API_PATH = "/webadmin/webdb/download.php"


def urlencode(data):
    out = []
    for b in data:
        c = chr(b)
        if c.isascii() and c.isalnum():
            out.append(c)
        elif c == " ":
            out.append("+")
        else:
            out.append("%%%02x" % b)
    return "".join(out)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def make_tree(root, files):
    names = []
    dirs = max(1, files // 100)
    for i in range(files):
        name = "d%03d/f%05d" % (i % dirs, i)
        os.makedirs(os.path.join(root, os.path.dirname(name)), exist_ok=True)
        with open(os.path.join(root, name), "wb") as f:
            f.write(os.urandom(1024))
        names.append(name)
    return names


def request(api, up2darg, configinfo=b""):
    body = ("configinfo=%s&username=&password=&" % urlencode(configinfo)).encode()
    return (b"POST %s?api=%s&database=main&application=qzup2d&up2darg=%s HTTP/1.1\r\n"
            b"Host: 127.0.0.1\r\nAccept: */*\r\n"
            b"Content-Type: application/x-www-form-urlencoded\r\n"
            b"Content-Length: %d\r\n\r\n" % (API_PATH.encode(), api.encode(), up2darg.encode(),
                                            len(body))) + body


class Reader:
    """Answers read off one connection: Content-Length bodies only."""

    def __init__(self, sock):
        self.sock, self.buf = sock, b""

    def answer(self):
        while True:
            end = self.buf.find(b"\r\n\r\n")
            if end >= 0:
                head = self.buf[:end]
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                total = end + 4 + length
                if len(self.buf) >= total:
                    status = int(head.split(b" ", 2)[1])
                    body = self.buf[end + 4:total]
                    self.buf = self.buf[total:]
                    return status, body
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise RuntimeError("the server closed the connection")
            self.buf += chunk


def first_line(body):
    """The content of an answer's first element."""
    b = body[0]
    if b < 0x80:
        return body[1:1 + b]
    n = b & 0x7F
    length = int.from_bytes(body[1:1 + n], "big")
    return body[1 + n:1 + n + length]


def client(port, requests, count, depth, expect, limit, out):
    """Sends `count` of `requests` (cycling) on one connection, `depth` at
    a time; checks every answer's status (and that it is NOUPDATE or not,
    as `expect` says); reports the seconds taken through the pipe `out`."""
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=limit)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        reader = Reader(sock)
        deadline = time.monotonic() + limit
        t0 = time.perf_counter()
        sent = done = 0
        while done < count:
            if time.monotonic() > deadline:
                raise RuntimeError("out of time")
            batch = min(depth - (sent - done), count - sent)
            if batch > 0:
                sock.sendall(b"".join(requests[(sent + i) % len(requests)]
                                      for i in range(batch)))
                sent += batch
            status, body = reader.answer()
            done += 1
            if status != 200 or (body == b"NOUPDATE") != expect:
                raise RuntimeError("unexpected answer %d %r" % (status, body[:40]))
        took = time.perf_counter() - t0
        sock.close()
        out.send(("ok", took))
    except Exception as e:  # reported to the parent, which fails the run
        out.send(("error", str(e)))


class Server:
    def __init__(self, script, work, tree):
        self.log = os.path.join(work, "requests.log")
        self.out = os.path.join(work, "server.out")
        self.proc = subprocess.Popen(
            [sys.executable, script, "--port", "0", "--dir", "tree=" + tree, "--log", self.log],
            stdout=open(self.out, "w"), stderr=subprocess.DEVNULL, cwd=work)
        end = time.monotonic() + 20
        while time.monotonic() < end:
            with open(self.out) as f:
                line = f.readline()
            if line.endswith("\n"):
                self.port = int(line)
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        self.stop()
        raise RuntimeError("%s did not start" % script)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def one(srv, reqs, count, conns, depth, expect, limit):
    """(server CPU per answer, requests per second) of one workload."""
    ctx = multiprocessing.get_context("fork")
    pipes, procs = [], []
    per = [count // conns + (1 if i < count % conns else 0) for i in range(conns)]
    cpu0 = cpu_seconds(srv.proc.pid)
    t0 = time.perf_counter()
    for i in range(conns):
        parent, child = ctx.Pipe(duplex=False)
        share = reqs[i::conns] or reqs
        p = ctx.Process(target=client, args=(srv.port, share, per[i], depth, expect, limit, child))
        p.start()
        procs.append(p)
        pipes.append(parent)
    errors = []
    for p, pipe in zip(procs, pipes):
        if pipe.poll(limit + 5):
            kind, value = pipe.recv()
            if kind != "ok":
                errors.append(value)
        else:
            errors.append("a client did not finish")
        p.join(5)
        if p.is_alive():
            p.kill()
            p.join()
    took = time.perf_counter() - t0
    cpu = cpu_seconds(srv.proc.pid) - cpu0
    if errors:
        raise RuntimeError("; ".join(errors))
    return cpu / count, count / took


def configinfos(srv, names, prefix, limit):
    """Each file's configinfo, from one answer each."""
    sock = socket.create_connection(("127.0.0.1", srv.port), timeout=limit)
    reader = Reader(sock)
    out = []
    for n in names:
        sock.sendall(request(urlencode(n.encode()), urlencode(prefix + n.encode())))
        status, body = reader.answer()
        if status != 200:
            raise RuntimeError("%s: status %d" % (n, status))
        out.append(first_line(body))
    sock.close()
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--server", action="append", default=[],
                    help="a server script (repeatable; the first is the reference of the "
                         "ratios)")
    ap.add_argument("--requests", type=int, default=10000)
    ap.add_argument("--files", type=int, default=1000)
    ap.add_argument("--connections", type=int, action="append", default=[])
    ap.add_argument("--depth", type=int, default=1)
    ap.add_argument("--limit", type=float, default=120, help="seconds for one workload")
    a = ap.parse_args()
    conns = a.connections or [1, 4]
    base = tempfile.mkdtemp(prefix="webdb-server-bench-")
    servers = []
    try:
        scripts = a.server
        if not scripts:
            here = os.path.join(TOP, "tools", "webdb_server.py")
            old = subprocess.run(["git", "-C", TOP, "show", "main:tools/webdb_server.py"],
                                 capture_output=True)
            with open(here, "rb") as f:
                mine = f.read()
            scripts = [here]
            if old.returncode == 0 and old.stdout != mine:
                path = os.path.join(base, "webdb_server_main.py")
                with open(path, "wb") as f:
                    f.write(old.stdout)
                scripts = [path, here]
        tree = os.path.join(base, "tree")
        names = make_tree(tree, a.files)
        prefix = os.path.realpath(tree).encode() + b"/"
        time.sleep(1.1)  # the files left alone for a second
        table = []
        for i, script in enumerate(scripts):
            work = os.path.join(base, "s%d" % i)
            os.makedirs(work)
            srv = Server(script, work, tree)
            servers.append(srv)
            cis = configinfos(srv, names, prefix, a.limit)
            small = [request(urlencode(n.encode()), urlencode(prefix + n.encode()))
                     for n in names]
            noupd = [request(urlencode(n.encode()), urlencode(prefix + n.encode()), ci)
                     for n, ci in zip(names, cis)]
            listing = [request("tree", "directory")]
            row = {}
            for k in conns:
                row["small", k] = one(srv, small, a.requests, k, a.depth, False, a.limit)
                row["noupdate", k] = one(srv, noupd, a.requests, k, a.depth, True, a.limit)
            row["directory", 1] = one(srv, listing, max(10, a.requests // 100), 1, 1, False,
                                      a.limit)
            srv.stop()
            table.append((script, row))
        print("%d requests per workload over %s connection(s), depth %d; %d files of 1 KiB"
              % (a.requests, "/".join(map(str, conns)), a.depth, a.files))
        for i, (script, row) in enumerate(table):
            print("server %d: %s" % (i, script))
        keys = list(table[0][1])
        print("  %-14s" % "workload" + "".join(
            "  %9s %9s" % ("s%d us" % i, "s%d req/s" % i) for i in range(len(table))) + (
            "".join("  %16s" % ("s%d/s0 cpu, rate" % i) for i in range(1, len(table)))))
        for key in keys:
            cells = ["  %9.1f %9.0f" % (row[key][0] * 1e6, row[key][1]) for _, row in table]
            ratios = ["  %7.2fx %7.2fx" % (row[key][0] / table[0][1][key][0],
                                          row[key][1] / table[0][1][key][1])
                      for _, row in table[1:]]
            print("  %-14s" % ("%s x%d" % key) + "".join(cells) + "".join(ratios))
    finally:
        for s in servers:
            s.stop()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
