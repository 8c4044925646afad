#!/usr/bin/env python3
"""Tests of tools/webdb_server.py over real loopback HTTP(S).

Every answer is checked with a decoder of the row format written here from
the format's rules (length prefixes, first line, checksum row forms), not
taken from the server's code.
"""

import base64
import gzip
import hashlib
import http.client
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.environ.get("WEBDB_SERVER") or os.path.join(HERE, "..", "tools", "webdb_server.py")
API_PATH = "/webadmin/webdb/download.php"


# ---------------------------------------------------------------------------
# Independent decoder of the answer format

class Element:
    def __init__(self, prefix, content):
        self.prefix = prefix      # the prefix bytes
        self.content = content    # the content bytes

    @property
    def raw(self):
        return self.prefix + self.content


def read_element(buf, off):
    """The element at off and the offset after it; None when incomplete."""
    if off >= len(buf):
        return None
    b = buf[off]
    if b < 0x80:
        plen, length = 1, b
    else:
        n = b & 0x7F
        if off + 1 + n > len(buf):
            return None
        plen, length = 1 + n, int.from_bytes(buf[off + 1:off + 1 + n], "big")
    end = off + plen + length
    if end > len(buf):
        return None
    return Element(bytes(buf[off:off + plen]), bytes(buf[off + plen:end])), end


def is_checksum_row(content, field_length_callback):
    if field_length_callback:
        return len(content) >= 3 and content[0] < 0x80 and content[1] == 4 and content[2] == 4
    return len(content) >= 2 and content[0] < 0x80 and content[1] == 4


class Decoded:
    def __init__(self, body, field_length_callback=True):
        first = read_element(body, 0)
        assert first is not None, "first line incomplete"
        self.first, off = first
        self.rows = []           # list of (row Element, [field Elements])
        self.checksum = None     # checksum row Element
        self.digest_text = None
        md5 = hashlib.md5(self.first.raw)
        while off < len(body):
            got = read_element(body, off)
            assert got is not None, "incomplete row at %d" % off
            row, off = got
            if self.checksum is None and is_checksum_row(row.content, field_length_callback):
                self.checksum = row
                skip = 3 if field_length_callback else 2
                self.digest_text = row.content[skip:].decode("latin-1")
                self.computed = md5.hexdigest()
                continue
            assert self.checksum is None, "data row after the checksum row"
            md5.update(row.raw)
            fields, foff = [], 0
            while foff < len(row.content):
                f = read_element(row.content, foff)
                assert f is not None, "field runs past its row"
                field, foff = f
                fields.append(field)
            self.rows.append((row, fields))

    @property
    def configinfo(self):
        return self.first.content

    @property
    def checksum_ok(self):
        return self.checksum is not None and self.digest_text == self.computed

    def data(self):
        return b"".join(fields[0].content for _, fields in self.rows)


def urlencode(data):
    """The client's encoding: letters and digits kept, space as '+',
    every other byte as %xx in lowercase."""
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


# ---------------------------------------------------------------------------
# Server process

class Server:
    def __init__(self, tmp, *args, https=None):
        self.log = os.path.join(tmp, "requests-%d.log" % id(self))
        cmd = [sys.executable, SERVER, "--port", "0", "--log", self.log] + list(args)
        self.https = https
        if https:
            cmd += ["--cert", https[0], "--key", https[1]]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.proc.stdout.readline()
        if not line:
            err = self.proc.stderr.read().decode()
            self.proc.wait(5)
            raise RuntimeError("server did not start: " + err)
        self.port = int(line)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode

    def connection(self, timeout=10):
        if self.https:
            ctx = ssl.create_default_context(cafile=self.https[0])
            return http.client.HTTPSConnection("127.0.0.1", self.port, timeout=timeout,
                                               context=ctx)
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def post(self, api, args="", body="configinfo=&&", headers=None, timeout=10):
        """POSTs one API call; returns (status, headers dict, body bytes)."""
        conn = self.connection(timeout)
        try:
            url = API_PATH + "?api=" + api + ("&" + args if args else "")
            hdrs = {"Content-Type": "application/x-www-form-urlencoded"}
            hdrs.update(headers or {})
            conn.request("POST", url, body=body.encode("latin-1"), headers=hdrs)
            resp = conn.getresponse()
            data = resp.read()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, data
        finally:
            conn.close()

    def control(self, what, payload=None):
        conn = self.connection()
        try:
            body = json.dumps(payload).encode() if payload is not None else b""
            conn.request("POST", "/control/" + what, body=body)
            resp = conn.getresponse()
            resp.read()
            return resp.status
        finally:
            conn.close()

    def state(self):
        conn = self.connection()
        try:
            conn.request("GET", "/control/state")
            return json.loads(conn.getresponse().read())
        finally:
            conn.close()

    def wait_state(self, key, value, seconds=10):
        deadline = time.monotonic() + seconds
        while self.state()[key] != value:
            if time.monotonic() > deadline:
                raise AssertionError("state %s never became %r" % (key, value))
            time.sleep(0.01)

    def log_entries(self):
        with open(self.log, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]


def api_request(api, args="", body=b"configinfo=&&", version="HTTP/1.1", headers=()):
    """The bytes of one API POST."""
    head = "POST %s?api=%s%s %s\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n" % (
        API_PATH, api, "&" + args if args else "", version, len(body))
    return (head + "".join("%s: %s\r\n" % h for h in headers) + "\r\n").encode() + body


class RawConn:
    """A client connection driven byte by byte: requests are written as
    given (several at once, or cut in pieces), answers read one at a time
    (Content-Length bodies)."""

    def __init__(self, port, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""

    def close(self):
        self.sock.close()

    def send(self, data, piece=None, pause=0.0):
        if piece is None:
            self.sock.sendall(data)
            return
        for off in range(0, len(data), piece):
            self.sock.sendall(data[off:off + piece])
            time.sleep(pause)

    def _fill(self):
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise ConnectionError("closed by the server")
        self.buf += chunk

    def interim(self):
        """The next answer's status line and fields alone (a 1xx answer)."""
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        return head

    def answer(self):
        """(status, header fields by lower-case name, body)."""
        head = self.interim()
        lines = head.decode("latin-1").split("\r\n")
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        n = int(fields.get("content-length", "0"))
        while len(self.buf) < n:
            self._fill()
        body, self.buf = self.buf[:n], self.buf[n:]
        return int(lines[0].split()[1]), fields, body

    def closed(self, wait=5):
        """True when the server closes the connection within `wait` seconds
        (with nothing more sent)."""
        self.sock.settimeout(wait)
        try:
            return self.sock.recv(1) == b""
        except socket.timeout:
            return False
        except ConnectionError:
            return True


class ServerTest(unittest.TestCase):
    """One server with a file, an empty file, a larger file and a tree."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="webdb_server_test.")
        t = cls.tmp
        cls.small = os.path.join(t, "small.conf")
        with open(cls.small, "wb") as f:
            f.write(b"line one\nline two\n")
        cls.empty = os.path.join(t, "empty.conf")
        open(cls.empty, "wb").close()
        # More batches of rows than the streaming buffers hold, and an odd tail.
        cls.large_data = os.urandom(6 * 1024 * 1024 + 200 * 1024 + 7)
        cls.large = os.path.join(t, "large.bin")
        with open(cls.large, "wb") as f:
            f.write(cls.large_data)
        cls.tree = os.path.join(t, "tree")
        os.makedirs(os.path.join(cls.tree, "sub", "deeper"))
        with open(os.path.join(cls.tree, "a.txt"), "wb") as f:
            f.write(b"alpha\n")
        with open(os.path.join(cls.tree, "sub", "b file.txt"), "wb") as f:
            f.write(b"beta\n")
        with open(os.path.join(cls.tree, "sub", "\u00e9t\u00e9.txt"), "wb") as f:
            f.write(b"summer\n")
        with open(os.path.join(cls.tree, "sub", "deeper", "c"), "wb") as f:
            f.write(b"")
        with open(os.path.join(t, "secret.txt"), "wb") as f:
            f.write(b"secret-content\n")
        os.symlink(os.path.join(t, "secret.txt"), os.path.join(cls.tree, "escape"))
        os.symlink("a.txt", os.path.join(cls.tree, "inner-link"))
        os.symlink(t, os.path.join(cls.tree, "uplink"))      # a directory outside
        cls.srv = Server(t, "--file", "small=" + cls.small, "--file", "empty=" + cls.empty,
                         "--file", "large=" + cls.large, "--dir", "tree=" + cls.tree)

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.assertEqual(self.srv.control("reset"), 200)

    # -- file answers ---------------------------------------------------------

    def test_file_answer_encoding(self):
        for api, path, data in (("small", self.small, b"line one\nline two\n"),
                                ("empty", self.empty, b""),
                                ("large", self.large, self.large_data)):
            with self.subTest(api=api):
                status, hdrs, body = self.srv.post(
                    api, "database=main&application=qzup2d&up2darg=instance")
                self.assertEqual(status, 200)
                self.assertEqual(int(hdrs["content-length"]), len(body))
                d = Decoded(body)
                st = os.stat(path)
                ci = d.configinfo
                self.assertEqual(ci[:1], b"\x01")
                self.assertEqual(ci[-1:], b"\x01")
                fields = ci[1:-1].decode().split(" ")
                self.assertGreaterEqual(len(fields), 3)
                self.assertEqual(fields[:3], [str(st.st_size), str(int(st.st_mtime)),
                                              str(st.st_ino)])
                self.assertEqual(d.data(), data)
                self.assertEqual(len(d.rows), -(-len(data) // 65536))
                for row, fields in d.rows:
                    self.assertEqual(len(fields), 1)
                    self.assertLessEqual(len(fields[0].content), 65536)
                    # Long-form prefixes on rows and fields.
                    self.assertGreaterEqual(row.prefix[0], 0x80)
                    self.assertGreaterEqual(fields[0].prefix[0], 0x80)
                # Field-length checksum form: 0x23 0x22 0x04 0x04 DIGEST, last row.
                self.assertEqual(d.checksum.raw[:4], b"\x23\x22\x04\x04")
                self.assertTrue(body.endswith(d.checksum.raw))
                self.assertTrue(d.checksum_ok, (d.digest_text, d.computed))
                self.assertRegex(d.digest_text, "^[0-9a-f]{32}$")

    def test_noupdate_when_configinfo_matches(self):
        _, _, body = self.srv.post("small", "up2darg=instance")
        ci = Decoded(body).configinfo
        status, _, again = self.srv.post(
            "small", "up2darg=instance", "configinfo=" + urlencode(ci) + "&&")
        self.assertEqual((status, again), (200, b"NOUPDATE"))
        # An older or foreign configinfo gets the whole answer.
        stale = ci.replace(b" ", b"9 ", 1)
        _, _, full = self.srv.post("small", "up2darg=instance",
                                   "configinfo=" + urlencode(stale) + "&&")
        self.assertEqual(full, body)

    def test_noupdate_ends_when_the_file_changes(self):
        path = os.path.join(self.tmp, "changing.conf")
        with open(path, "wb") as f:
            f.write(b"one")
        srv = Server(self.tmp, "--file", "chg=" + path)
        try:
            _, _, body = srv.post("chg", "up2darg=instance")
            ci = Decoded(body).configinfo
            with open(path, "wb") as f:     # same size, same second possibly
                f.write(b"two")
            _, _, after = srv.post("chg", "up2darg=instance",
                                   "configinfo=" + urlencode(ci) + "&&")
            self.assertNotEqual(after, b"NOUPDATE")
            self.assertEqual(Decoded(after).data(), b"two")
        finally:
            srv.stop()

    # -- directories ----------------------------------------------------------

    def test_directory_list_and_listed_files(self):
        status, _, body = self.srv.post("tree", "up2darg=directory")
        self.assertEqual(status, 200)
        d = Decoded(body)
        self.assertTrue(d.checksum_ok)
        text = d.data()
        real = os.path.realpath(self.tree)
        st = os.stat(real)
        fields = d.configinfo[1:-1].decode().split(" ")
        self.assertEqual(fields[:3], [str(len(text)), str(int(st.st_mtime)), str(st.st_ino)])
        self.assertTrue(text.endswith(b"\n"))
        lines = text.decode().split("\n")[:-1]
        self.assertEqual(lines[0], real + "/")
        self.assertEqual(sorted(lines[1:]), sorted([
            "f a.txt", "f inner-link", "d sub", "f sub/b file.txt", "d sub/deeper",
            "f sub/deeper/c", "f sub/\u00e9t\u00e9.txt"]))
        # Parents before their content.
        self.assertLess(lines.index("d sub"), lines.index("d sub/deeper"))
        self.assertLess(lines.index("d sub/deeper"), lines.index("f sub/deeper/c"))

        first = lines[0].encode()
        for name, content in (("a.txt", b"alpha\n"), ("sub/b file.txt", b"beta\n"),
                              ("sub/deeper/c", b""), ("inner-link", b"alpha\n"),
                              ("sub/\u00e9t\u00e9.txt", b"summer\n")):
            with self.subTest(name=name):
                enc = urlencode(name.encode())
                status, _, body = self.srv.post(
                    enc, "up2darg=" + urlencode(first) + enc)
                self.assertEqual(status, 200)
                fd = Decoded(body)
                self.assertTrue(fd.checksum_ok)
                self.assertEqual(fd.data(), content)

    def test_paths_outside_the_trees_are_refused(self):
        real = os.path.realpath(self.tree) + "/"
        for path in ("/etc/passwd", real + "../secret.txt", real + "escape",
                     real + "uplink/secret.txt",
                     real + "sub/../../small.conf", real, self.small):
            with self.subTest(path=path):
                status, hdrs, body = self.srv.post(
                    "x", "up2darg=" + urlencode(path.encode()))
                self.assertNotEqual(status, 200)
                self.assertIn(b"<html>", body)
                self.assertNotIn(b"secret-content", body)
        status, _, body = self.srv.post("nosuchapi", "up2darg=instance")
        self.assertEqual(status, 404)
        self.assertIn(b"<html>", body)
        # A file API is no directory API, and the other way round.
        self.assertEqual(self.srv.post("small", "up2darg=directory")[0], 404)
        self.assertEqual(self.srv.post("tree", "up2darg=instance")[0], 404)

    # -- apply-settings check -------------------------------------------------

    def check(self, periodic, total_ms=5000, timeout=10):
        body = "configinfo=&&"
        if periodic:
            body += "webdelay=100&webtotaltime=%d" % total_ms
        status, _, data = self.srv.post("applysettingscheck",
                                        "database=main&application=qzup2d", body,
                                        timeout=timeout)
        self.assertEqual(status, 200)
        d = Decoded(data, field_length_callback=False)
        self.assertTrue(d.checksum_ok)
        self.assertEqual(d.checksum.raw[:3], b"\x22\x21\x04")
        self.assertEqual(len(d.rows), 1)
        return d

    def test_check_held_until_apply(self):
        result = {}

        def held():
            t0 = time.monotonic()
            result["d"] = self.check(True, total_ms=20000, timeout=30)
            result["t"] = time.monotonic() - t0

        t = threading.Thread(target=held)
        t.start()
        # Wait until the server has the request, then apply.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not any(
                e["api"] == "applysettingscheck" and e["webtotaltime"] == "20000"
                for e in self.srv.log_entries()):
            time.sleep(0.01)
        self.assertEqual(self.srv.control("apply"), 200)
        t.join(30)
        self.assertFalse(t.is_alive())
        self.assertEqual(result["d"].rows[0][1][0].content, b"1")
        self.assertLess(result["t"], 15)
        # The periodic "1" consumed the apply.
        self.assertEqual(self.check(False).rows[0][1][0].content, b"0")

    def test_abandoned_held_check_keeps_the_apply(self):
        sock = socket.create_connection(("127.0.0.1", self.srv.port), timeout=10)
        body = b"configinfo=&&webdelay=100&webtotaltime=20000"
        sock.sendall(b"POST " + API_PATH.encode() + b"?api=applysettingscheck HTTP/1.1\r\n"
                     b"Host: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        self.srv.wait_state("held", 1)
        sock.close()
        self.srv.wait_state("held", 0)
        self.srv.control("apply")
        self.assertEqual(self.check(True).rows[0][1][0].content, b"1")

    def test_check_times_out_and_pending_apply(self):
        t0 = time.monotonic()
        d = self.check(True, total_ms=300)
        self.assertGreaterEqual(time.monotonic() - t0, 0.29)
        self.assertEqual(d.rows[0][1][0].content, b"0")
        # SIGUSR1 applies; a plain check sees it without consuming it.
        self.srv.proc.send_signal(signal.SIGUSR1)
        deadline = time.monotonic() + 10
        while self.check(False).rows[0][1][0].content != b"1":
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.02)
        first = self.check(False)
        self.assertEqual(first.rows[0][1][0].content, b"1")
        # A pending apply answers a periodic check at once, and is consumed.
        self.assertEqual(self.check(True, total_ms=20000).rows[0][1][0].content, b"1")
        again = self.check(False)
        self.assertEqual(again.rows[0][1][0].content, b"0")
        self.assertNotEqual(first.configinfo, again.configinfo)
        # Its first line changes with every answer: never NOUPDATE.
        _, _, data = self.srv.post("applysettingscheck", "",
                                   "configinfo=" + urlencode(again.configinfo) + "&&")
        self.assertNotEqual(data, b"NOUPDATE")

    # -- faults ---------------------------------------------------------------

    def test_fault_kinds(self):
        _, _, good = self.srv.post("small", "up2darg=instance")
        cases = [
            ({"kind": "http404"}, lambda s, b: s == 404 and b"<html>" in b),
            ({"kind": "empty200"}, lambda s, b: s == 200 and b == b""),
            ({"kind": "body", "text": "NOUPDATxyz"}, lambda s, b: s == 200 and b == b"NOUPDATxyz"),
            ({"kind": "corrupt_md5"},
             lambda s, b: Decoded(b).data() == Decoded(good).data()
             and not Decoded(b).checksum_ok and len(b) == len(good)),
            ({"kind": "bad_firstline"},
             lambda s, b: s == 200 and read_element(b, 0)[0].content[:1] != b"\x01"),
            ({"kind": "trickle", "bytes": 7, "ms": 2}, lambda s, b: b == good),
            ({"kind": "http_error"}, lambda s, b: s == 502 and b"Bad Gateway" in b),
            ({"kind": "http_error", "status": 503, "text": "x" * 40000},
             lambda s, b: s == 503 and b == b"x" * 40000),
        ]
        for fault, ok in cases:
            with self.subTest(kind=fault["kind"]):
                self.assertEqual(self.srv.control("fault", fault), 200)
                status, _, body = self.srv.post("small", "up2darg=instance")
                self.assertTrue(ok(status, body), (status, body))
                # Count 1 by default: the next request is normal again.
                self.assertEqual(self.srv.post("small", "up2darg=instance")[2], good)

    def test_list_fault(self):
        # A directory API answers the given list text, well formed; a file
        # API is not affected.
        text = "/nowhere/\nf ../up\nf " + "\xe9" * 70000 + "\n"
        self.assertEqual(self.srv.control("fault", {"kind": "list", "text": text, "count": 2}), 200)
        _, _, small = self.srv.post("small", "up2darg=instance")
        self.assertTrue(Decoded(small).checksum_ok)
        _, _, body = self.srv.post("tree", "up2darg=directory")
        d = Decoded(body)
        self.assertTrue(d.checksum_ok)
        self.assertEqual(d.data(), text.encode("latin-1"))
        self.assertNotEqual(Decoded(self.srv.post("tree", "up2darg=directory")[2]).data(),
                            text.encode("latin-1"))

    def test_bad_gzip_fault(self):
        # Marked as gzip whatever the client accepts; the stream is the
        # answer's, damaged so that it does not decode to the whole answer.
        _, _, good = self.srv.post("small", "up2darg=instance")
        bodies = {}
        for mode, cut in (("header", 0), ("deflate", 0), ("truncated", 0), ("truncated", 15)):
            with self.subTest(mode=mode, cut=cut):
                self.assertEqual(self.srv.control(
                    "fault", {"kind": "bad_gzip", "mode": mode, "bytes": cut}), 200)
                status, h, body = self.srv.post("small", "up2darg=instance")
                self.assertEqual((status, h.get("content-encoding")), (200, "gzip"))
                self.assertEqual(int(h["content-length"]), len(body))
                bodies[mode, cut] = body
                d = zlib.decompressobj(31)
                if mode == "truncated":
                    self.assertEqual(body[:2], b"\x1f\x8b")
                    out = d.decompress(body)
                    self.assertFalse(d.eof)
                    self.assertLess(len(out), len(good))
                    self.assertEqual(good[:len(out)], out)
                else:
                    with self.assertRaises(zlib.error):
                        d.decompress(body)
                self.assertEqual(self.srv.post("small", "up2darg=instance")[2], good)
        self.assertEqual(bodies["deflate", 0][:10], bodies["truncated", 0][:10])
        self.assertEqual(len(bodies["truncated", 15]), 15)
        self.assertEqual(self.srv.control("fault", {"kind": "bad_gzip", "mode": "nonsense"}), 400)

    def test_connection_faults(self):
        self.srv.control("fault", {"kind": "drop"})
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            self.srv.post("small", "up2darg=instance")
        self.srv.control("fault", {"kind": "close_after", "bytes": 10})
        with self.assertRaises(http.client.IncompleteRead) as cm:
            self.srv.post("small", "up2darg=instance")
        self.assertEqual(len(cm.exception.partial), 10)
        # Cut in the middle of a streamed file: the server's streaming threads
        # end, and the next answer is whole.
        threads = self.srv.state()["threads"]
        self.srv.control("fault", {"kind": "close_after", "bytes": 1500000, "api": "large"})
        with self.assertRaises(http.client.IncompleteRead):
            self.srv.post("large", "up2darg=instance")
        self.assertEqual(Decoded(self.srv.post("large", "up2darg=instance")[2]).data(),
                         self.large_data)
        deadline = time.monotonic() + 10
        while self.srv.state()["threads"] > threads:
            self.assertLess(time.monotonic(), deadline, "streaming threads left behind")
            time.sleep(0.01)
        # A stalled answer: its first bytes, then silence on an open
        # connection until the client gives up; then the server's thread ends.
        threads = self.srv.state()["threads"]
        self.srv.control("fault", {"kind": "stall_after", "bytes": 10})
        conn = socket.create_connection(("127.0.0.1", self.srv.port), timeout=10)
        try:
            body = b"configinfo=&&"
            conn.sendall(b"POST " + API_PATH.encode() + b"?api=small&up2darg=instance HTTP/1.1\r\n"
                         b"Host: x\r\nContent-Length: " + str(len(body)).encode() +
                         b"\r\n\r\n" + body)
            got = b""
            while b"\r\n\r\n" not in got or len(got.split(b"\r\n\r\n", 1)[1]) < 10:
                chunk = conn.recv(4096)
                self.assertTrue(chunk, "connection closed before the stall")
                got += chunk
            self.assertEqual(len(got.split(b"\r\n\r\n", 1)[1]), 10)
            conn.settimeout(0.5)
            with self.assertRaises(socket.timeout):
                conn.recv(4096)
        finally:
            conn.close()
        deadline = time.monotonic() + 10
        while self.srv.state()["threads"] > threads:
            self.assertLess(time.monotonic(), deadline, "stalled answer's thread left behind")
            time.sleep(0.01)
        self.srv.control("fault", {"kind": "delay", "ms": 300})
        t0 = time.monotonic()
        status, _, body = self.srv.post("small", "up2darg=instance")
        self.assertGreaterEqual(time.monotonic() - t0, 0.29)
        self.assertTrue(Decoded(body).checksum_ok)

    def test_hang_and_apply_faults(self):
        # "hang": the request is read and never answered; the server's
        # thread ends once the client closes the connection.
        threads = self.srv.state()["threads"]
        self.srv.control("fault", {"kind": "hang", "api": "small"})
        with self.assertRaises(socket.timeout):
            self.srv.post("small", "up2darg=instance", timeout=0.5)
        deadline = time.monotonic() + 10
        while self.srv.state()["threads"] > threads:
            self.assertLess(time.monotonic(), deadline, "hung request's thread left behind")
            time.sleep(0.01)
        self.assertEqual(self.srv.post("small", "up2darg=instance")[0], 200)
        # "apply": the request applies settings on arrival and is answered
        # as usual (after its delay); a held check answers "1" meanwhile.
        result = {}
        held = threading.Thread(target=lambda: result.update(d=self.check(True, 20000, 30)))
        held.start()
        self.srv.wait_state("held", 1)
        self.srv.control("fault", {"kind": "apply", "api": "small"})
        self.srv.control("fault", {"kind": "delay", "api": "small", "ms": 300})
        status, _, body = self.srv.post("small", "up2darg=instance")
        held.join(30)
        self.assertEqual(status, 200)
        self.assertTrue(Decoded(body).checksum_ok)
        self.assertEqual(result["d"].rows[0][1][0].content, b"1")
        for bad in ({"kind": "http_error", "status": 302}, {"kind": "http_error", "text": 5}):
            self.assertEqual(self.srv.control("fault", bad), 400)

    def test_fault_count_api_and_reset(self):
        self.srv.control("fault", {"kind": "http404", "count": 2, "api": "empty"})
        self.assertEqual(self.srv.post("small", "up2darg=instance")[0], 200)
        self.assertEqual(self.srv.post("empty", "up2darg=instance")[0], 404)
        self.assertEqual(self.srv.post("empty", "up2darg=instance")[0], 404)
        self.assertEqual(self.srv.post("empty", "up2darg=instance")[0], 200)
        self.srv.control("fault", {"kind": "http404", "count": 5})
        self.srv.control("reset")
        self.assertEqual(self.srv.post("small", "up2darg=instance")[0], 200)
        for bad in ({"kind": "nonsense"}, {"kind": "delay", "ms": -1},
                    {"kind": "drop", "count": 0}):
            with self.subTest(bad=bad):
                self.assertEqual(self.srv.control("fault", bad), 400)

    # -- kept connections ---------------------------------------------------------

    def test_connections_are_kept_and_cuts_close_them(self):
        """Answers of every kind keep the connection (a small file from
        memory, without streaming threads; a streamed one; NOUPDATE; an
        error page); a cut answer closes it; "drop" on a kept connection
        closes it without consuming the fault, so that a new connection
        meets it."""
        url = API_PATH + "?api=%s&up2darg=instance"
        conn = self.srv.connection()
        try:
            def post(api, body=b"configinfo=&&"):
                conn.request("POST", url % api, body=body)
                resp = conn.getresponse()
                return resp, resp.read()
            streams = self.srv.state()["streams"]
            resp, small = post("small")
            self.assertEqual(resp.status, 200)
            self.assertIsNone(resp.getheader("Connection"))
            self.assertEqual(self.srv.state()["streams"], streams)
            configinfo = Decoded(small).configinfo
            self.assertEqual(Decoded(post("large")[1]).data(), self.large_data)
            self.assertEqual(self.srv.state()["streams"], streams + 1)
            self.assertEqual(post("small", b"configinfo=" + urlencode(configinfo).encode())[1],
                             b"NOUPDATE")
            self.assertEqual(post("missing")[0].status, 404)
            ports = {e["client_port"] for e in self.srv.log_entries()[-4:]}
            self.assertEqual(len(ports), 1, "the four answers did not share one connection")
            before = len(self.srv.log_entries())
            self.srv.control("fault", {"kind": "drop", "api": "small"})
            with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
                post("small")
            self.assertEqual(len(self.srv.log_entries()), before)
            self.assertEqual(self.srv.state()["faults"][0]["kind"], "drop")
        finally:
            conn.close()
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            self.srv.post("small", "up2darg=instance")   # a new connection: dropped
        self.assertEqual(self.srv.state()["faults"], [])
        self.srv.control("fault", {"kind": "close_after", "bytes": 10})
        conn = self.srv.connection()
        try:
            conn.request("POST", url % "small", body=b"configinfo=&&")
            with self.assertRaises(http.client.IncompleteRead):
                conn.getresponse().read()
        finally:
            conn.close()

    def test_pipelined_requests_are_answered_in_order(self):
        """Requests written back to back on one connection, whole or cut in
        pieces anywhere, are answered in their order, also when one of
        them waits (a delay fault) or is streamed from its file between
        answers from memory."""
        real = os.path.realpath(self.tree) + "/"
        noupdate_ci = Decoded(self.srv.post("small", "up2darg=instance")[2]).configinfo
        batch = [
            (api_request("small", "up2darg=instance"), 200, None),
            (api_request("large", "up2darg=instance"), 200, None),
            (api_request("small", "up2darg=instance",
                         b"configinfo=" + urlencode(noupdate_ci).encode()), 200, b"NOUPDATE"),
            (api_request("empty", "up2darg=instance"), 200, None),
            (api_request("missing", "up2darg=instance"), 404, None),
            (api_request("a", "up2darg=" + urlencode((real + "a.txt").encode())), 200, None),
            (api_request("tree", "up2darg=directory"), 200, None),
        ]
        expected = []
        for raw, status, body in batch:
            conn = RawConn(self.srv.port)
            try:
                conn.send(raw)
                expected.append(conn.answer()[2] if body is None else body)
            finally:
                conn.close()
        for piece in (None, 1, 13, 200):
            with self.subTest(piece=piece):
                # The request for "empty" waits 200 ms: the answers behind it wait too.
                self.srv.control("fault", {"kind": "delay", "ms": 200, "api": "empty"})
                before = len(self.srv.log_entries())
                conn = RawConn(self.srv.port)
                try:
                    conn.send(b"".join(raw for raw, _, _ in batch), piece)
                    for (raw, status, _), want in zip(batch, expected):
                        got_status, _, got = conn.answer()
                        self.assertEqual((got_status, got), (status, want), raw[:60])
                    self.assertFalse(conn.closed(0.2))
                finally:
                    conn.close()
                entries = self.srv.log_entries()[before:]
                self.assertEqual([e["api"] for e in entries],
                                 ["small", "large", "small", "empty", "missing", "a", "tree"])
                self.assertEqual(len({e["client_port"] for e in entries}), 1)

    def test_kept_connections_at_once(self):
        """Several clients, each on its own kept connection, at the same
        time: every answer is the right one."""
        real = os.path.realpath(self.tree) + "/"
        files = {"small": (None, b"line one\nline two\n"), "empty": (None, b""),
                 "a": (real + "a.txt", b"alpha\n"), "b": (real + "sub/b file.txt", b"beta\n")}
        errors = []

        def client(k):
            try:
                conn = RawConn(self.srv.port)
                try:
                    for i in range(60):
                        name = sorted(files)[(i + k) % len(files)]
                        path, data = files[name]
                        args = ("up2darg=instance" if path is None
                                else "up2darg=" + urlencode(path.encode()))
                        conn.send(api_request(name, args))
                        status, _, body = conn.answer()
                        d = Decoded(body)
                        if status != 200 or d.data() != data or not d.checksum_ok:
                            errors.append((k, i, name, status, body[:40]))
                finally:
                    conn.close()
            except Exception as e:  # reported below
                errors.append((k, repr(e)))

        threads = [threading.Thread(target=client, args=(k,)) for k in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertFalse(any(t.is_alive() for t in threads))
        self.assertEqual(errors, [])

    def test_waits_see_a_pipelined_request_as_no_close(self):
        """A held check and a hung request end when their client closes the
        connection, not when it writes its next request behind them."""
        check = api_request("applysettingscheck", "",
                            b"configinfo=&&webdelay=100&webtotaltime=20000")
        conn = RawConn(self.srv.port)
        try:
            conn.send(check + api_request("small", "up2darg=instance"))
            self.srv.wait_state("held", 1)
            time.sleep(0.3)   # several looks at the client meanwhile
            self.assertEqual(self.srv.state()["held"], 1)
            self.srv.control("apply")
            status, _, body = conn.answer()
            self.assertEqual(Decoded(body, field_length_callback=False).rows[0][1][0].content,
                             b"1")
            self.assertEqual(Decoded(conn.answer()[2]).data(), b"line one\nline two\n")
        finally:
            conn.close()
        threads = self.srv.state()["threads"]
        self.srv.control("fault", {"kind": "hang", "api": "small"})
        conn = RawConn(self.srv.port)
        try:
            conn.send(api_request("small", "up2darg=instance"))
            time.sleep(0.2)
            conn.send(api_request("empty", "up2darg=instance"))
            self.assertFalse(conn.closed(0.5))
        finally:
            conn.close()
        deadline = time.monotonic() + 10
        while self.srv.state()["threads"] > threads:
            self.assertLess(time.monotonic(), deadline, "hung request's thread left behind")
            time.sleep(0.01)

    def test_request_heads(self):
        """What the server reads of a request's head: the line ends, the
        version and Connection field (kept or closed after the answer),
        and the heads it refuses (then closing)."""
        ok = api_request("small", "up2darg=instance")
        cases = [
            ("crlf", ok, 200, False),
            ("bare lf", ok.replace(b"\r\n", b"\n"), 200, False),
            ("1.0", api_request("small", "up2darg=instance", version="HTTP/1.0"), 200, True),
            ("1.0 keep-alive", api_request("small", "up2darg=instance", version="HTTP/1.0",
                                           headers=(("Connection", "keep-alive"),)), 200, False),
            ("close", api_request("small", "up2darg=instance",
                                  headers=(("Connection", "close"),)), 200, True),
            ("bad line", b"NONSENSE\r\n\r\n", 400, True),
            ("version", ok.replace(b"HTTP/1.1", b"HTTP/2.0", 1), 400, True),
            ("method", ok.replace(b"POST", b"PUT", 1), 501, True),
            ("long line", b"GET /" + b"x" * 70000 + b" HTTP/1.1\r\n\r\n", 414, True),
            ("fields", ok.replace(b"\r\n\r\n", b"\r\n" + b"X-A: b\r\n" * 101 + b"\r\n"),
             431, True),
            ("long field", ok.replace(b"\r\n\r\n", b"\r\nX-A: " + b"b" * 70000 + b"\r\n\r\n"),
             431, True),
        ]
        for name, raw, status, closes in cases:
            with self.subTest(name=name):
                conn = RawConn(self.srv.port)
                try:
                    conn.send(raw)
                    got, _, body = conn.answer()
                    self.assertEqual(got, status)
                    if status == 200:
                        self.assertEqual(Decoded(body).data(), b"line one\nline two\n")
                    self.assertEqual(conn.closed(0.3), closes)
                finally:
                    conn.close()
        # "Expect: 100-continue": the interim answer comes before the body is sent.
        body = b"configinfo=&&"
        raw = api_request("small", "up2darg=instance", body,
                          headers=(("Expect", "100-continue"),))
        conn = RawConn(self.srv.port)
        try:
            conn.send(raw[:-len(body)])
            self.assertEqual(conn.interim(), b"HTTP/1.1 100 Continue")
            conn.send(body)
            self.assertEqual(conn.answer()[0], 200)
        finally:
            conn.close()

    def test_close_option_closes_every_connection(self):
        srv = Server(self.tmp, "--close", "--file", "small=" + self.small)
        try:
            status, headers, body = srv.post("small", "up2darg=instance")
            self.assertEqual(status, 200)
            self.assertEqual(headers.get("connection"), "close")
            self.assertTrue(Decoded(body).checksum_ok)
        finally:
            srv.stop()

    # -- log --------------------------------------------------------------------

    def test_log_records_requests_without_password(self):
        before = len(self.srv.log_entries())
        self.srv.post("small", "database=main&application=qzup2d&up2darg=instance",
                      "configinfo=%01x%01&username=adm%2ein&password=Zq7%2dsecret%2dpw")
        self.srv.control("apply")
        self.srv.control("reset")
        entries = self.srv.log_entries()[before:]
        self.assertEqual(len(entries), 1)     # control requests are not logged
        e = entries[0]
        # Readers match the line's text ("api": "NAME"): json.dumps(sort_keys=True).
        with open(self.srv.log, encoding="utf-8") as f:
            line = f.read().splitlines()[-1]
        self.assertEqual(line, json.dumps(e, sort_keys=True))
        self.assertEqual(e["api"], "small")
        self.assertEqual(e["query"]["up2darg"], "instance")
        self.assertEqual(e["query"]["database"], "main")
        self.assertEqual(e["fields"], ["configinfo", "username", "password"])
        self.assertTrue(e["password_present"])
        self.assertEqual(e["configinfo"], "\x01x\x01")
        self.assertEqual(e["username"], "adm.in")
        with open(self.srv.log, "rb") as f:
            raw = f.read()
        self.assertNotIn(b"Zq7", raw)
        self.assertNotIn(b"secret", raw)


def write_file(path, data, mode="wb"):
    with open(path, mode) as f:
        f.write(data)


class ChangesTest(unittest.TestCase):
    """Answers of files and directory lists that were left alone for more
    than a second (which the server may answer from memory) follow every
    change at once. Each change is made to a file of its own, left alone
    until then."""

    SETTLE = 1.3   # seconds

    TREES = ("tree", "l1", "l2", "l3")

    def setUp(self):
        self.tmp = os.path.realpath(tempfile.mkdtemp(prefix="webdb_server_test."))
        self.tree = os.path.join(self.tmp, "tree")
        self.outside = os.path.join(self.tmp, "outside")
        os.makedirs(self.outside)
        write_file(os.path.join(self.outside, "secret"), b"secret-content")
        self.names = ["a.txt"] + ["sub/f%d" % i for i in range(5)] + ["link"]
        args = ["--file", "conf=" + self.path("sub/f0")]
        for tree in self.TREES:
            os.makedirs(self.path("sub", tree))
            for name in self.names[:-1]:
                write_file(self.path(name, tree), b"first " + name.encode())
            # A link inside the tree to a file of the tree, through a link
            # outside it (whose target can change with no directory of the
            # tree changing).
            os.symlink(self.path("a.txt", tree), self.hop(tree))
            os.symlink(self.hop(tree), self.path("link", tree))
            args += ["--dir", "%s=%s" % (tree, self.path("", tree))]
        self.srv = Server(self.tmp, *args)

    def tearDown(self):
        self.srv.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def path(self, name, tree="tree"):
        return os.path.join(self.tmp, tree, name)

    def hop(self, tree):
        return os.path.join(self.outside, "hop-" + tree)

    def fetch(self, name, tree="tree"):
        """(status, data) of the file `name` of "tree"; "conf" is the
        --file API, "" the list of `tree`."""
        if name == "":
            status, _, body = self.srv.post(tree, "up2darg=directory")
        elif name == "conf":
            status, _, body = self.srv.post("conf", "up2darg=instance")
        else:
            status, _, body = self.srv.post(urlencode(name.encode()),
                                            "up2darg=" + urlencode(self.path(name).encode()))
        return status, (Decoded(body).data() if status == 200 else None)

    def listed(self, tree):
        status, text = self.fetch("", tree)
        self.assertEqual(status, 200)
        return set(text.decode().split("\n")[1:-1])

    def rewrite_keeping_times(self, name, data):
        st = os.stat(self.path(name))
        write_file(self.path(name), data, "r+b")
        os.utime(self.path(name), ns=(st.st_atime_ns, st.st_mtime_ns))

    def retarget_hop(self, tree="tree"):
        os.unlink(self.hop(tree))
        os.symlink(os.path.join(self.outside, "secret"), self.hop(tree))

    def test_changes_are_seen_at_once(self):
        cases = [
            # (what, change, {name asked for: (status, data) expected})
            ("same size, times put back",
             lambda: self.rewrite_keeping_times("sub/f0", b"other sub/f0"),
             {"sub/f0": (200, b"other sub/f0"), "conf": (200, b"other sub/f0")}),
            ("grown", lambda: write_file(self.path("sub/f1"), b" and more", "ab"),
             {"sub/f1": (200, b"first sub/f1 and more")}),
            ("replaced by rename", lambda: (write_file(self.path("new"), b"renamed"),
                                            os.rename(self.path("new"), self.path("sub/f2"))),
             {"sub/f2": (200, b"renamed")}),
            ("made a link outside", lambda: (os.unlink(self.path("sub/f3")), os.symlink(
                os.path.join(self.outside, "secret"), self.path("sub/f3"))),
             {"sub/f3": (403, None)}),
            ("a link's hop retargeted outside the tree", self.retarget_hop,
             {"link": (403, None)}),
            ("removed", lambda: os.unlink(self.path("sub/f4")), {"sub/f4": (404, None)}),
        ]
        time.sleep(self.SETTLE)
        for name in self.names + ["conf"]:
            self.assertEqual(self.fetch(name)[0], 200)
        for what, change, expected in cases:
            with self.subTest(what=what):
                for name in expected:
                    self.fetch(name)
                change()
                self.assertEqual({name: self.fetch(name) for name in expected}, expected)

    def test_lists_follow_changes_at_once(self):
        cases = [
            # (tree, what, change, lines added, lines removed)
            ("l1", "a file added below", lambda: write_file(self.path("sub/new", "l1"), b""),
             {"f sub/new"}, set()),
            ("l2", "a directory added", lambda: os.makedirs(self.path("sub/d", "l2")),
             {"d sub/d"}, set()),
            ("l3", "a file removed", lambda: os.unlink(self.path("sub/f1", "l3")),
             set(), {"f sub/f1"}),
            ("tree", "a link's hop retargeted outside the tree", self.retarget_hop,
             set(), {"f link"}),
        ]
        time.sleep(self.SETTLE)
        before = {tree: self.listed(tree) for tree in self.TREES}
        for tree, what, change, added, removed in cases:
            with self.subTest(what=what):
                self.assertIn("f link", before[tree])
                self.assertEqual(self.listed(tree), before[tree])
                change()
                self.assertEqual(self.listed(tree), (before[tree] | added) - removed)


class OptionsTest(unittest.TestCase):
    """Servers started with authentication, gzip, https; clean exit."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="webdb_server_test.")
        self.conf = os.path.join(self.tmp, "a.conf")
        with open(self.conf, "wb") as f:
            f.write(b"abc " * 5000)
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            s.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, *args, https=None):
        s = Server(self.tmp, "--file", "a=" + self.conf, *args, https=https)
        self.servers.append(s)
        return s

    def test_basic_auth_and_login(self):
        s = self.start("--require-auth", "web:pw1", "--require-login", "adm:pw2")
        good = "Basic " + base64.b64encode(b"web:pw1").decode()
        bad = "Basic " + base64.b64encode(b"web:nope").decode()
        login = "configinfo=&username=adm&password=pw2&"
        for hdrs, body, status, html in (
                ({}, login, 401, True),
                ({"Authorization": bad}, login, 401, True),
                ({"Authorization": good}, "configinfo=&username=adm&password=x&", 403, True),
                ({"Authorization": good}, "configinfo=&&", 403, True),
                ({"Authorization": good}, login, 200, False)):
            with self.subTest(hdrs=hdrs, body=body):
                st, h, data = s.post("a", "up2darg=instance", body, headers=hdrs)
                self.assertEqual(st, status)
                self.assertEqual(b"<html>" in data, html)
                if status == 401:
                    self.assertIn("basic", h.get("www-authenticate", "").lower())
        self.assertTrue(Decoded(data).checksum_ok)
        with open(s.log, "rb") as f:
            self.assertNotIn(b"pw2", f.read())

    def test_per_user_applies_and_faults(self):
        s = self.start("--per-user")

        def check(user, total_ms=None):
            body = "configinfo=&username=%s&" % user
            if total_ms is not None:
                body += "webdelay=1&webtotaltime=%d" % total_ms
            _, _, data = s.post("applysettingscheck", "", body)
            return Decoded(data).rows[0][1][0].content

        self.assertEqual(check("h1", 50), b"0")  # first sight: nothing applied yet
        self.assertEqual(check("h2", 50), b"0")
        self.assertEqual(s.control("apply"), 200)
        # Every user's periodic check sees the apply once; a plain one only looks.
        self.assertEqual(check("h1"), b"1")
        self.assertEqual(check("h1", 50), b"1")
        self.assertEqual(check("h1", 50), b"0")
        self.assertEqual(check("h2", 50), b"1")
        self.assertEqual(check("h2", 50), b"0")
        # A per_user fault hits each user the given number of times.
        self.assertEqual(s.control("fault", {"kind": "http_error", "status": 503,
                                             "retry_after": "7", "per_user": True}), 200)
        for user, status in (("h1", 503), ("h1", 200), ("h2", 503), ("h2", 200)):
            with self.subTest(user=user, status=status):
                st, h, _ = s.post("a", "up2darg=instance", "configinfo=&username=%s&" % user)
                self.assertEqual(st, status)
                self.assertEqual(h.get("retry-after"), "7" if status == 503 else None)

    def test_gzip(self):
        s = self.start("--gzip")
        _, h1, plain = s.post("a", "up2darg=instance")
        self.assertNotIn("content-encoding", h1)
        _, h2, packed = s.post("a", "up2darg=instance", headers={"Accept-Encoding": "gzip"})
        self.assertEqual(h2.get("content-encoding"), "gzip")
        self.assertLess(len(packed), len(plain))
        self.assertEqual(gzip.decompress(packed), plain)
        self.assertTrue(Decoded(plain).checksum_ok)

    def test_https(self):
        cert = os.path.join(self.tmp, "cert.pem")
        key = os.path.join(self.tmp, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                        "1", "-subj", "/CN=127.0.0.1", "-addext",
                        "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        s = self.start(https=(cert, key))
        status, _, body = s.post("a", "up2darg=instance")
        self.assertEqual(status, 200)
        d = Decoded(body)
        self.assertTrue(d.checksum_ok)
        self.assertEqual(d.data(), b"abc " * 5000)
        self.assertEqual(s.control("apply"), 200)
        # A plain-HTTP client gets no answer from the https port.
        plain = http.client.HTTPConnection("127.0.0.1", s.port, timeout=5)
        with self.assertRaises((http.client.HTTPException, ConnectionError, socket.timeout)):
            plain.request("POST", API_PATH + "?api=a&up2darg=instance", body=b"")
            plain.getresponse().read()
        plain.close()

    def test_sigterm_exits_cleanly_during_held_check(self):
        s = self.start()
        t = threading.Thread(target=lambda: self.assertRaises(
            Exception, s.post, "applysettingscheck", "",
            "configinfo=&&webdelay=1&webtotaltime=60000", None, 30))
        t.start()
        deadline = time.monotonic() + 10
        while not os.path.exists(s.log) or not s.log_entries():
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.01)
        t0 = time.monotonic()
        self.assertEqual(s.stop(), 0)
        self.assertLess(time.monotonic() - t0, 5)
        t.join(30)

    def test_help(self):
        out = subprocess.run([sys.executable, SERVER, "--help"], capture_output=True,
                             text=True, timeout=10)
        self.assertEqual(out.returncode, 0)
        self.assertIn("--dir", out.stdout)


if __name__ == "__main__":
    unittest.main()
