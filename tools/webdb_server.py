#!/usr/bin/env python3
"""Reference web database server: the peer of qzup2d's web API client.

Serves files and directory trees through the web database download API
("/webadmin/webdb/download.php?api=NAME&..."), answers the apply-settings
check, and offers a loopback control interface for tests (apply settings,
inject faults). Python 3 standard library only.

Answer format (every answer of the file, directory and check APIs):
  first line   element whose content is 0x01 DESCRIPTION 0x01; for a file
               DESCRIPTION is "SIZE MTIME INODE MTIME_NS", for a directory
               list "SIZE MTIME INODE DIGEST" (size of the list text, the
               directory's mtime and inode, MD5 of the list text)
  data rows    one field each, at most 64 KiB of content; every row and
               every field carries a long-form length prefix (0x80|n, then
               n big-endian length bytes), so that no data row can look
               like a checksum row
  checksum row MD5 (32 lowercase hex digits) of the first line and every
               data row, each with its prefix; for file and directory APIs
               the row content is 0x22 0x04 0x04 DIGEST, for
               "applysettingscheck" it is 0x21 0x04 DIGEST
An element is a length prefix and that many content bytes: a first byte
below 0x80 is the length itself, a first byte 0x80|n is followed by n
big-endian length bytes.

When the posted "configinfo" equals the content of the first line the
answer would have, the answer is the 8 bytes "NOUPDATE".

Design: one ThreadingHTTPServer (a daemon thread per connection) on
127.0.0.1; connections are kept alive (HTTP/1.1, every answer with a
Content-Length or chunked) unless --close is given, and a fault that cuts or
drops an answer closes its connection ("drop" on a kept connection closes
it unlogged, as a server that closed it while idle: the client's new
connection then meets the fault). Each request is decided (answer
kind, faults consumed, log line written) before its body is sent. A file of
up to SMALL_FILE bytes is read whole and answered from memory in one send;
a larger one is streamed from the open file in batches of rows with a
precomputed Content-Length and a running MD5, so a file of any size is
never held in memory. Held checks wait on one condition variable
that an apply (control request or SIGUSR1) notifies. The main thread only
waits for SIGTERM/SIGINT and then shuts the server down.
"""

import argparse
import base64
import hashlib
import html
import http.server
import json
import os
import queue
import select
import signal
import socket
import ssl
import stat
import sys
import threading
import time
import urllib.parse
import zlib

API_PATH = "/webadmin/webdb/download.php"
ROW_CHUNK = 64 * 1024          # content bytes of one data row at most
BATCH_ROWS = 16                # rows read, hashed and sent at once
PIPELINE_BUFFERS = 4           # batches in flight while streaming a file
SMALL_FILE = ROW_CHUNK * BATCH_ROWS  # files up to this size are answered from memory
FAULT_KINDS = ("close_after", "corrupt_md5", "drop", "delay", "trickle",
               "http404", "empty200", "bad_firstline", "body", "stall_after", "list",
               "bad_gzip", "hang", "apply", "http_error", "firstline", "endless")
BAD_GZIP_MODES = ("header", "deflate", "truncated")
CHECK_API = "applysettingscheck"
GONE_POLL = 0.05               # seconds between looks at a held client
STALL_HOLD = 300               # seconds a stalled answer waits for its client at most
ENDLESS_PIECE = 64 * 1024      # zero bytes per send of an endless answer


# ----------------------------------------------------------------------------
# Row format

def length_prefix(n, long_form):
    """Prefix of an element of n content bytes; long_form forces 0x80|k."""
    if n < 0x80 and not long_form:
        return bytes([n])
    if n == 0:
        return b"\x80"
    k = (n.bit_length() + 7) // 8
    return bytes([0x80 | k]) + n.to_bytes(k, "big")


def data_row(content):
    """One data row holding one field with `content` (long-form prefixes)."""
    field = length_prefix(len(content), True) + content
    return length_prefix(len(field), True) + field


def data_row_prefix(n):
    """Row and field prefixes of a data row whose one field has n bytes."""
    fp = length_prefix(n, True)
    return length_prefix(len(fp) + n, True) + fp


def rows_size(total):
    """Encoded size of `total` content bytes cut into rows of ROW_CHUNK."""
    full, rest = divmod(total, ROW_CHUNK)
    size = full * (len(data_row_prefix(ROW_CHUNK)) + ROW_CHUNK)
    if rest:
        size += len(data_row_prefix(rest)) + rest
    return size


def first_line(description):
    content = b"\x01" + description + b"\x01"
    return content, length_prefix(len(content), False) + content


def checksum_row(hexdigest, plain):
    """Checksum row: plain form 0x22 0x21 0x04 DIGEST, field-length form
    0x23 0x22 0x04 0x04 DIGEST (both read as one field holding 0x04...)."""
    digest = hexdigest.encode("ascii")
    if plain:
        content = b"\x21\x04" + digest
    else:
        content = b"\x22\x04\x04" + digest
    return length_prefix(len(content), False) + content


def corrupt_hex(hexdigest):
    first = "1" if hexdigest[0] != "1" else "2"
    return first + hexdigest[1:]


CHECKSUM_ROW_SIZE = {True: 35, False: 36}


class Answer:
    """One encoded answer: a first line, data rows from a source, a checksum
    row. `source` yields the data rows' content as ROW_CHUNK pieces
    (except the last); `total` is the number of content bytes it yields."""

    def __init__(self, description, total, source, plain, kind, closer=None):
        self.closer = closer
        self.configinfo, self.first = first_line(description)
        self.first_prefix = len(self.first) - len(self.configinfo)
        self.total = total
        self.source = source
        self.plain = plain
        self.kind = kind
        self.corrupt_md5 = False

    def close(self):
        """Releases the source's file, sent or not (may be called twice)."""
        if self.closer is not None:
            self.closer()

    def corrupt_first_line(self):
        # The leading 0x01 becomes "X": the first line is no longer valid.
        k = self.first_prefix
        self.first = self.first[:k] + b"X" + self.first[k + 1:]

    def length(self):
        return len(self.first) + rows_size(self.total) + CHECKSUM_ROW_SIZE[self.plain]

    def pieces(self):
        """Yields the encoded answer in pieces (bytes or memoryview, valid
        until the next piece is asked for). Raises OSError when the source
        ends early (a file shrank while being sent)."""
        md5 = hashlib.md5()
        md5.update(self.first)
        yield self.first
        for piece in self.source(md5):
            yield piece
        digest = md5.hexdigest()
        if self.corrupt_md5:
            digest = corrupt_hex(digest)
        yield checksum_row(digest, self.plain)


def bytes_source(data):
    """Source of rows from bytes in memory."""
    def source(md5):
        for off in range(0, len(data), ROW_CHUNK):
            row = data_row(data[off:off + ROW_CHUNK])
            md5.update(row)
            yield row
    return source


def encoded(answer):
    """The whole encoded answer as one bytes object (small answers)."""
    return b"".join(bytes(piece) for piece in answer.pieces())


# Answers streamed so far (each starts a reader and a hasher thread), for
# the state control: an answer sent from memory starts none.
streams_begun = 0
streams_lock = threading.Lock()


def file_source(f, total):
    """Source of rows read from the open file f (total bytes).

    Three stages run at once, because MD5 alone is about as fast as the
    loopback: a reader thread fills batches of BATCH_ROWS rows (prefixes
    and content) into a few reused buffers, a hasher thread feeds them to
    the digest in order, and the caller's thread sends them. Buffers travel
    free -> read -> hashed -> (sent) -> free through three queues; a None
    item ends a stage, an OSError item reports a file that shrank. When the
    caller stops early (connection cut), the stages are told to stop and
    joined before the file is closed."""
    def source(md5):
        full_prefix = data_row_prefix(ROW_CHUNK)
        stride = len(full_prefix) + ROW_CHUNK
        free_q, read_q, hashed_q = queue.Queue(), queue.Queue(), queue.Queue()
        for _ in range(PIPELINE_BUFFERS):
            free_q.put(bytearray(stride * BATCH_ROWS))
        stop = threading.Event()

        def reader():
            remaining = total
            try:
                while remaining > 0:
                    buf = free_q.get()
                    if buf is None or stop.is_set():
                        return
                    view = memoryview(buf)
                    end = 0
                    for _ in range(BATCH_ROWS):
                        if remaining == 0:
                            break
                        n = min(ROW_CHUNK, remaining)
                        prefix = full_prefix if n == ROW_CHUNK else data_row_prefix(n)
                        view[end:end + len(prefix)] = prefix
                        start = end + len(prefix)
                        got = 0
                        while got < n:
                            r = f.readinto(view[start + got:start + n])
                            if not r:
                                raise OSError("file shrank while being sent")
                            got += r
                        end = start + n
                        remaining -= n
                    read_q.put((buf, end))
            except (OSError, ValueError) as e:
                read_q.put(OSError(str(e)))
            finally:
                read_q.put(None)

        def hasher():
            try:
                while True:
                    item = read_q.get()
                    if item is None or isinstance(item, OSError):
                        hashed_q.put(item)
                        return
                    buf, end = item
                    if not stop.is_set():
                        md5.update(memoryview(buf)[:end])
                    hashed_q.put(item)
            finally:
                hashed_q.put(None)

        global streams_begun
        with streams_lock:
            streams_begun += 1
        threads = [threading.Thread(target=reader, daemon=True),
                   threading.Thread(target=hasher, daemon=True)]
        for t in threads:
            t.start()
        try:
            while True:
                item = hashed_q.get()
                if item is None:
                    return
                if isinstance(item, OSError):
                    raise item
                buf, end = item
                yield memoryview(buf)[:end]
                free_q.put(buf)
        finally:
            stop.set()
            free_q.put(None)
            for t in threads:
                t.join()
            f.close()
    return source


# ----------------------------------------------------------------------------
# Served trees

def file_description(st):
    return ("%d %d %d %d" % (st.st_size, int(st.st_mtime), st.st_ino,
                             st.st_mtime_ns)).encode("ascii")


def file_answer(path, plain=False):
    """Answer for one regular file, or None when it is no regular file or
    cannot be opened. (Opened without blocking, so a FIFO cannot stall the
    request, and checked on the open descriptor.)"""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except (OSError, ValueError):
        return None
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            os.close(fd)
            return None
        os.set_blocking(fd, True)
        f = os.fdopen(fd, "rb", buffering=0)
    except OSError:
        os.close(fd)
        return None
    if st.st_size <= SMALL_FILE:
        # Read whole (no pipeline threads or buffers); a file that shrank
        # meanwhile has no answer.
        try:
            with f:
                data = f.read(st.st_size + 1)
        except OSError:
            return None
        if len(data) != st.st_size:
            return None
        return Answer(file_description(st), st.st_size, bytes_source(data), plain, "file")
    return Answer(file_description(st), st.st_size, file_source(f, st.st_size),
                  plain, "file", f.close)


def inside(root, path):
    """True when the real path `path` lies strictly inside the real `root`
    (both bytes)."""
    return path != root and path.startswith(root.rstrip(b"/") + b"/")


def directory_list(root):
    """The directory list text of the tree at `root` (a real path, bytes):
    the root with a trailing "/", then "d NAME" per subdirectory (parents
    before their content) and "f NAME" per regular file, names relative to
    the root. Symbolic links that leave the tree, links to directories and
    names that cannot stand on one line are left out."""
    lines = [root.rstrip(b"/") + b"/"]
    for dirpath, dirnames, filenames in os.walk(root, followlinks=False):
        dirnames.sort()
        rel_dir = os.path.relpath(dirpath, root)
        rel = b"" if rel_dir == b"." else rel_dir + b"/"
        keep = []
        for d in dirnames:
            full = os.path.join(dirpath, d)
            if os.path.islink(full) or b"\n" in d or b"\r" in d:
                continue
            keep.append(d)
            lines.append(b"d " + rel + d)
        dirnames[:] = keep
        for name in sorted(filenames):
            full = os.path.join(dirpath, name)
            if b"\n" in name or b"\r" in name:
                continue
            real = os.path.realpath(full)
            if not inside(root, real) or not os.path.isfile(real):
                continue
            lines.append(b"f " + rel + name)
    return b"".join(line + b"\n" for line in lines)


def directory_answer(root):
    try:
        st = os.stat(root)
        text = directory_list(root)
    except OSError:
        return None
    description = ("%d %d %d %s" % (len(text), int(st.st_mtime), st.st_ino,
                                    hashlib.md5(text).hexdigest())).encode("ascii")
    return Answer(description, len(text), bytes_source(text), False, "directory")


def list_answer(text):
    """A well-formed directory list answer whose list text is `text`."""
    description = ("%d %d %d %s" % (len(text), int(time.time()), 0,
                                    hashlib.md5(text).hexdigest())).encode("ascii")
    return Answer(description, len(text), bytes_source(text), False, "directory")


# ----------------------------------------------------------------------------
# Shared state

class State:
    """Settings, pending apply, armed faults, the request log.

    `lock` guards `apply_pending`, `faults`, `check_seq` and `held` (the
    number of periodic checks being held); `cond` (on
    `lock`) is notified when settings are applied. `log_lock` guards the
    log file; it is never taken while `lock` is held or the other way."""

    def __init__(self, args):
        self.files = dict(args.file)
        self.dirs = {api: os.path.realpath(os.fsencode(path)) for api, path in args.dir}
        self.require_auth = args.require_auth
        self.require_login = args.require_login
        self.gzip = args.gzip
        self.lock = threading.Lock()
        self.cond = threading.Condition(self.lock)
        self.apply_pending = False
        # --per-user: applies are counted, and each user name has seen up
        # to its own count (a user's first check sees none before it).
        self.per_user = args.per_user
        self.apply_count = 0
        self.user_seen = {}
        self.faults = []
        self.check_seq = 0
        self.held = 0
        self.log_lock = threading.Lock()
        self.log = open(args.log, "a", encoding="utf-8") if args.log else None

    def apply(self):
        with self.lock:
            self.apply_pending = True
            self.apply_count += 1
            self.cond.notify_all()

    def reset(self):
        with self.lock:
            self.apply_pending = False
            self.user_seen = {u: self.apply_count for u in self.user_seen}
            self.faults = []

    def snapshot(self):
        with self.lock:
            return {"apply_pending": self.apply_pending, "held": self.held,
                    "faults": [dict(f) for f in self.faults],
                    "threads": threading.active_count(), "streams": streams_begun}

    def arm(self, fault):
        with self.lock:
            if fault.get("for_ms") is not None:
                fault["until"] = time.monotonic() + fault["for_ms"] / 1000.0
            self.faults.append(fault)

    def armed(self, kind, api):
        """True when a fault of `kind` that matches `api` is armed."""
        with self.lock:
            return any(f["kind"] == kind and f.get("api") in (None, api) for f in self.faults)

    def take_faults(self, api, user=None):
        """Consumes one count of every armed fault that matches `api` (of
        `user`'s own count for a per_user fault, which stays armed)."""
        taken = {}
        now = time.monotonic()
        with self.lock:
            self.faults = [f for f in self.faults if f.get("until", now + 1) > now]
            for fault in self.faults:
                if fault.get("api") in (None, api) and fault["kind"] not in taken:
                    if "until" in fault:
                        pass  # every request until then; no count
                    elif fault.get("per_user"):
                        used = fault.setdefault("used", {})
                        key = user or ""
                        if used.get(key, 0) >= fault["count"]:
                            continue
                        used[key] = used.get(key, 0) + 1
                    else:
                        fault["count"] -= 1
                    taken[fault["kind"]] = fault
            self.faults = [f for f in self.faults
                           if f.get("per_user") or "until" in f or f["count"] > 0]
        return taken

    def write_log(self, entry):
        if self.log is None:
            return
        line = json.dumps(entry, sort_keys=True)
        with self.log_lock:
            self.log.write(line + "\n")
            self.log.flush()

    def pending(self, user):
        """Whether an apply waits for `user` (for everyone without
        --per-user). Called with `lock` held."""
        if not self.per_user:
            return self.apply_pending
        return self.apply_count > self.user_seen.setdefault(user or "", self.apply_count)

    def consume(self, user):
        if self.per_user:
            self.user_seen[user or ""] = self.apply_count
        else:
            self.apply_pending = False

    def check(self, periodic, total_ms, gone, user=None):
        """The apply-settings answer: (True for "1" or False for "0", the
        answer's sequence number), or (None, 0) when the client went away
        while its check was held. A periodic check waits up to total_ms for
        an apply and consumes it; a plain one only looks. `gone()` tells
        whether the client closed its connection: a held check that nobody
        waits for any more must not consume the apply."""
        with self.lock:
            if periodic:
                deadline = time.monotonic() + max(total_ms, 0) / 1000.0
                self.held += 1
                try:
                    while not self.pending(user):
                        left = deadline - time.monotonic()
                        if left <= 0:
                            break
                        self.cond.wait(min(left, GONE_POLL))
                        if not self.pending(user) and gone():
                            return None, 0
                finally:
                    self.held -= 1
                result = self.pending(user)
                self.consume(user)
            else:
                result = self.pending(user)
            self.check_seq += 1
            seq = self.check_seq
        return result, seq


def parse_fault(body):
    """A fault record from a control body, or an error text."""
    try:
        fault = json.loads(body.decode("utf-8") or "{}")
    except (UnicodeDecodeError, ValueError) as e:
        return None, "bad JSON: %s" % e
    if not isinstance(fault, dict) or fault.get("kind") not in FAULT_KINDS:
        return None, "unknown fault kind; kinds: " + ", ".join(FAULT_KINDS)
    fault.setdefault("count", 1)
    for_ms = fault.get("for_ms")
    if for_ms is not None and (not isinstance(for_ms, int) or isinstance(for_ms, bool)
                               or for_ms < 0):
        return None, "for_ms must be a non-negative integer"
    for key, default in (("bytes", 0), ("ms", 0)):
        value = fault.setdefault(key, default)
        if not isinstance(value, int) or isinstance(value, bool) or value < 0:
            return None, "%s must be a non-negative integer" % key
    if fault["kind"] in ("body", "list", "firstline"):
        text = fault.get("text")
        if not isinstance(text, str):
            return None, "%s needs a text" % fault["kind"]
        try:
            text.encode("latin-1")
        except UnicodeEncodeError:
            return None, "text must be latin-1"
    if fault["kind"] == "bad_gzip":
        fault.setdefault("mode", "header")
        if fault["mode"] not in BAD_GZIP_MODES:
            return None, "bad_gzip mode must be one of " + ", ".join(BAD_GZIP_MODES)
    if fault["kind"] == "http_error":
        status = fault.setdefault("status", 502)
        if not isinstance(status, int) or isinstance(status, bool) or not 400 <= status <= 599:
            return None, "status must be an integer from 400 to 599"
        retry_after = fault.get("retry_after")
        if retry_after is not None and not isinstance(retry_after, str):
            return None, "retry_after must be a string (the header's value)"
        text = fault.get("text")
        if text is not None:
            if not isinstance(text, str):
                return None, "text must be a string"
            try:
                text.encode("latin-1")
            except UnicodeEncodeError:
                return None, "text must be latin-1"
    if fault["kind"] == "trickle" and fault["bytes"] == 0:
        fault["bytes"] = 1
    if not isinstance(fault["count"], int) or fault["count"] < 1:
        return None, "count must be a positive integer"
    api = fault.get("api")
    if api is not None and not isinstance(api, str):
        return None, "api must be a string"
    return fault, None


def int_arg(text):
    try:
        return int(text)
    except (TypeError, ValueError):
        return None


# ----------------------------------------------------------------------------
# HTTP

class Dropped(Exception):
    """The connection is to be closed without (further) reply."""


class RequestHeaders:
    """A request's header fields by name, any case (the last of a repeated
    field wins)."""

    def __init__(self, fields):
        self.fields = fields

    def get(self, name, default=None):
        return self.fields.get(name.lower(), default)


MAX_HEADER_LINE = 65536
MAX_HEADERS = 100


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    timeout = 120
    server_version = "webdb_server/1"
    state = None  # set by main()

    def log_message(self, fmt, *args):  # quiet; the JSON log says enough
        pass

    def setup(self):
        super().setup()
        if isinstance(self.connection, ssl.SSLSocket):
            self.connection.do_handshake()

    def handle(self):
        self.served = 0
        try:
            super().handle()
        except (OSError, ssl.SSLError, Dropped):
            self.close_connection = True

    def handle_one_request(self):
        super().handle_one_request()
        self.served += 1

    def parse_request(self):
        """The request line and header fields, as the standard handler reads
        them (400 for a bad request line, 431 for a line over 64 KiB or more
        than 100 fields; HTTP/1.1 keeps the connection unless "Connection:
        close", 1.0 only with "keep-alive"; "Expect: 100-continue" answered),
        without the email parser the standard one runs each header through:
        that was a quarter of the server's time per small answer."""
        self.command = None
        self.request_version = self.default_request_version
        self.close_connection = True
        self.requestline = str(self.raw_requestline, "iso-8859-1").rstrip("\r\n")
        words = self.requestline.split()
        if len(words) != 3 or words[2] not in ("HTTP/1.0", "HTTP/1.1"):
            self.send_error(400, "Bad request line %r" % self.requestline)
            return False
        self.command, self.path, self.request_version = words
        fields = {}
        for _ in range(MAX_HEADERS + 1):
            line = self.rfile.readline(MAX_HEADER_LINE + 1)
            if len(line) > MAX_HEADER_LINE:
                self.send_error(431, "Line too long")
                return False
            if line in (b"\r\n", b"\n", b""):
                break
            name, colon, value = str(line, "iso-8859-1").partition(":")
            if colon:
                fields[name.strip().lower()] = value.strip()
        else:
            self.send_error(431, "Too many headers")
            return False
        self.headers = RequestHeaders(fields)
        connection = fields.get("connection", "").lower()
        self.close_connection = connection == "close" or (
            self.request_version == "HTTP/1.0" and connection != "keep-alive")
        if (fields.get("expect", "").lower() == "100-continue"
                and self.request_version == "HTTP/1.1"):
            return self.handle_expect_100()
        return True

    # -- helpers ------------------------------------------------------------

    def read_body(self):
        try:
            n = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            n = 0
        return self.rfile.read(n) if n > 0 else b""

    def send_head(self, status, headers):
        """Status line and headers; with --close the connection is closed
        after the answer ("Connection: close")."""
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        if self.server.close_each:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()

    def send_simple(self, status, body, ctype="text/html", extra=()):
        self.send_head(status, (("Content-Type", ctype), ("Content-Length", str(len(body))))
                       + tuple(extra))
        self.wfile.write(body)

    def html_page(self, status, title, text, extra=()):
        body = ("<html>\n<head><title>%d %s</title></head>\n<body>\n<h1>%s</h1>\n"
                "<p>%s</p>\n</body>\n</html>\n" %
                (status, html.escape(title), html.escape(title), html.escape(text)))
        self.send_simple(status, body.encode("utf-8"), extra=extra)

    def client_gone(self):
        """True when the client's side of the connection is readable: after
        a complete request that can only be its close (or a TLS alert)."""
        try:
            readable, _, _ = select.select([self.connection], [], [], 0)
        except (OSError, ValueError):
            return True
        return bool(readable)

    def loopback(self):
        return self.client_address[0] in ("127.0.0.1", "::1", "::ffff:127.0.0.1")

    # -- dispatch -----------------------------------------------------------

    def do_GET(self):
        self.dispatch(b"")

    def do_POST(self):
        self.received = time.time()
        self.dispatch(self.read_body())

    def dispatch(self, body):
        url = urllib.parse.urlsplit(self.path)
        if url.path.startswith("/control/"):
            self.control(url.path, body)
        elif url.path == API_PATH:
            self.api(url.query, body)
        else:
            self.html_page(404, "Not Found", "No such page: " + url.path)

    def control(self, path, body):
        st = self.state
        if (self.command != "POST" and path != "/control/state") or not self.loopback():
            self.html_page(403, "Forbidden", "control requests: POST from loopback only")
            return
        if path == "/control/state":
            self.send_simple(200, (json.dumps(st.snapshot(), sort_keys=True) + "\n").encode(),
                             "application/json")
            return
        if path == "/control/apply":
            st.apply()
        elif path == "/control/reset":
            st.reset()
        elif path == "/control/fault":
            fault, err = parse_fault(body)
            if err:
                self.send_simple(400, (err + "\n").encode(), "text/plain")
                return
            st.arm(fault)
        else:
            self.send_simple(404, b"unknown control request\n", "text/plain")
            return
        self.send_simple(200, b"OK\n", "text/plain")

    # -- API ----------------------------------------------------------------

    def api(self, query, body):
        st = self.state
        qs = urllib.parse.parse_qsl(query, keep_blank_values=True, encoding="latin-1")
        form = urllib.parse.parse_qsl(body.decode("latin-1"), keep_blank_values=True,
                                      encoding="latin-1")
        q = {}
        for k, v in qs:
            q.setdefault(k, v)
        f = {}
        for k, v in form:
            f.setdefault(k, v)
        api = q.get("api", "")
        if self.served and st.armed("drop", api):
            # A request on a kept connection meets "drop" as a close of that
            # connection before the request (a client such as libcurl then
            # sends it again on a new one, untouched): only a request on a
            # new connection consumes the fault and is logged.
            raise Dropped()
        auth_user = None
        auth_ok = True
        header = self.headers.get("Authorization", "")
        if header.startswith("Basic "):
            try:
                creds = base64.b64decode(header[6:].strip(), validate=True).decode("latin-1")
            except ValueError:
                creds = None
            if creds is not None:
                auth_user = creds.split(":", 1)[0]
            auth_ok = creds == st.require_auth
        elif st.require_auth is not None:
            auth_ok = False
        if st.require_auth is None:
            auth_ok = True

        entry = {
            "method": self.command,
            "api": api,
            "query": q,
            "query_names": [k for k, _ in qs],
            "fields": [k for k, _ in form],
            "body_masked": "&".join(
                p if not p.startswith("password=") else "password=*"
                for p in body.decode("latin-1").split("&")),
            "password_present": "password" in f,
            "configinfo": f.get("configinfo"),
            "webdelay": f.get("webdelay"),
            "webtotaltime": f.get("webtotaltime"),
            "username": f.get("username"),
            "auth_user": auth_user,
            "accept_encoding": self.headers.get("Accept-Encoding"),
            "received": getattr(self, "received", time.time()),  # epoch seconds
            "client_port": self.client_address[1],  # tells the client's connections apart
        }
        entry["faults"] = []

        if not auth_ok:
            entry["answer"] = "unauthorized"
            st.write_log(entry)
            self.html_page(401, "Unauthorized", "Authentication required.",
                           extra=(("WWW-Authenticate", 'Basic realm="webdb"'),))
            return
        if st.require_login is not None:
            user, _, password = st.require_login.partition(":")
            if f.get("username") != user or f.get("password") != password:
                entry["answer"] = "login_failed"
                st.write_log(entry)
                self.html_page(403, "Login failed", "Invalid username or password.")
                return

        # Faults apply to requests that pass authentication.
        faults = st.take_faults(api, f.get("username"))
        entry["faults"] = sorted(faults)
        if "apply" in faults:
            st.apply()

        if api == CHECK_API:
            entry["answer"] = "check"
            st.write_log(entry)
            self.pre_reply(faults)
            delay, total = int_arg(f.get("webdelay")), int_arg(f.get("webtotaltime"))
            periodic = delay is not None and total is not None
            result, seq = st.check(periodic, total or 0, self.client_gone, f.get("username"))
            if result is None:
                raise Dropped()
            description = ("%d %d" % (seq, time.time_ns())).encode("ascii")
            row = b"1" if result else b"0"
            answer = Answer(description, 1, bytes_source(row), True, "check")
            self.send_answer(answer, faults, f.get("configinfo"))
            return

        answer, refusal = self.resolve(api, q.get("up2darg"))
        if answer is None:
            entry["answer"] = "refused"
            st.write_log(entry)
            self.pre_reply(faults)
            self.html_page(*refusal)
            return
        if "list" in faults and answer.kind == "directory":
            answer.close()
            answer = list_answer(faults["list"]["text"].encode("latin-1"))
        if "firstline" in faults and answer.kind == "file":
            # The same rows under another description: a server whose
            # first line disagrees with what it sends.
            answer = Answer(faults["firstline"]["text"].encode("latin-1"), answer.total,
                            answer.source, answer.plain, answer.kind, answer.closer)
        try:
            entry["answer"] = answer.kind
            st.write_log(entry)
            self.pre_reply(faults)
            self.send_answer(answer, faults, f.get("configinfo"))
        finally:
            answer.close()

    def resolve(self, api, up2darg):
        """The answer for (api, up2darg), or None and the refusal page."""
        st = self.state
        if up2darg in (None, "instance", "directory"):
            if api in st.files and up2darg != "directory":
                answer = file_answer(st.files[api])
                if answer is None:
                    return None, (404, "Not Found", "File of API %s is missing" % api)
                return answer, None
            if api in st.dirs and up2darg != "instance":
                answer = directory_answer(st.dirs[api])
                if answer is None:
                    return None, (404, "Not Found", "Directory of API %s is missing" % api)
                return answer, None
            return None, (404, "Not Found", "Unknown API: %s" % api)
        # A file named in a directory list: up2darg is its path on the server
        # (bytes: the query was decoded byte for byte as latin-1).
        try:
            real = os.path.realpath(up2darg.encode("latin-1"))
        except (ValueError, OSError):
            real = b""
        if not any(inside(root, real) for root in st.dirs.values()):
            return None, (403, "Forbidden", "Path outside the served trees")
        answer = file_answer(real)
        if answer is None:
            return None, (404, "Not Found", "No such file")
        return answer, None

    def pre_reply(self, faults):
        if "hang" in faults:
            hold_until_closed(self.connection)
            raise Dropped()
        if "drop" in faults:
            raise Dropped()
        if "delay" in faults:
            time.sleep(faults["delay"]["ms"] / 1000.0)

    def send_answer(self, answer, faults, configinfo):
        if "http_error" in faults:
            fault = faults["http_error"]
            status = fault["status"]
            extra = ()
            if fault.get("retry_after") is not None:
                extra = (("Retry-After", fault["retry_after"]),)
            if fault.get("text") is not None:
                self.send_simple(status, fault["text"].encode("latin-1"), extra=extra)
            else:
                reason = http.server.BaseHTTPRequestHandler.responses.get(
                    status, ("Error", ""))[0]
                self.html_page(status, reason, "The server could not answer.", extra=extra)
            return
        if "http404" in faults:
            self.html_page(404, "Not Found", "The requested page was not found.")
            return
        if "empty200" in faults:
            self.send_simple(200, b"", "application/octet-stream")
            return
        if "body" in faults:
            self.send_simple(200, faults["body"]["text"].encode("latin-1"),
                             "application/octet-stream")
            return
        if "endless" in faults:
            self.send_endless(answer, faults["endless"])
            return
        if "bad_gzip" in faults:
            self.send_simple(200, bad_gzip(answer, faults["bad_gzip"]),
                             "application/octet-stream", (("Content-Encoding", "gzip"),))
            return
        if "corrupt_md5" in faults:
            answer.corrupt_md5 = True
        if "bad_firstline" in faults:
            answer.corrupt_first_line()
        elif ("corrupt_md5" not in faults and configinfo is not None
              and configinfo.encode("latin-1") == answer.configinfo):
            self.send_simple(200, b"NOUPDATE", "application/octet-stream")
            return

        use_gzip = self.state.gzip and "gzip" in self.headers.get("Accept-Encoding", "")
        headers = [("Content-Type", "application/octet-stream")]
        if use_gzip:
            headers += [("Content-Encoding", "gzip"), ("Transfer-Encoding", "chunked")]
        else:
            headers.append(("Content-Length", str(answer.length())))
        self.send_head(200, headers)

        sender = WireSender(self.connection, faults)
        raw = answer.pieces()
        if answer.closer is None and not use_gzip:
            raw = iter((encoded(answer),))  # in memory: one send
        pieces = gzip_chunked(raw) if use_gzip else raw
        try:
            for piece in pieces:
                sender.send(piece)
        finally:
            # Ends the file pipeline's threads at once when the send was cut.
            for gen in (pieces, raw):
                if hasattr(gen, "close"):
                    gen.close()

    def send_endless(self, answer, fault):
        """An answer that never ends: with {"row": true} the answer's first
        line, then an element whose prefix declares B content bytes (10^12
        when B is 0), then zero bytes until the client closes the
        connection or STALL_HOLD has passed; chunked, gzipped when gzip is
        on and asked for."""
        declared = fault["bytes"] or 10 ** 12
        head = answer.first if fault.get("row") else b""
        head += length_prefix(declared, True)
        use_gzip = self.state.gzip and "gzip" in self.headers.get("Accept-Encoding", "")
        headers = [("Content-Type", "application/octet-stream"),
                   ("Transfer-Encoding", "chunked")]
        if use_gzip:
            headers.append(("Content-Encoding", "gzip"))
        self.send_head(200, headers)
        deadline = time.monotonic() + STALL_HOLD

        def raw():
            yield head
            zeros = bytes(ENDLESS_PIECE)
            while time.monotonic() < deadline:
                yield zeros

        pieces = gzip_chunked(raw()) if use_gzip else (
            b"%x\r\n" % len(p) + p + b"\r\n" for p in raw())
        try:
            for piece in pieces:
                self.connection.sendall(piece)
        except OSError:
            pass
        raise Dropped()


def gzip_chunked(pieces):
    """gzip-compresses `pieces` and frames the result as HTTP chunks."""
    comp = zlib.compressobj(6, zlib.DEFLATED, 31)
    for piece in pieces:
        out = comp.compress(piece)
        if out:
            yield b"%x\r\n" % len(out) + out + b"\r\n"
    out = comp.flush()
    if out:
        yield b"%x\r\n" % len(out) + out + b"\r\n"
    yield b"0\r\n\r\n"


def bad_gzip(answer, fault):
    """The gzip stream of the whole `answer` (held in memory), damaged as
    the fault's mode says: "header" changes the second magic byte;
    "deflate" keeps the 10-byte header and gives the first deflate block
    the reserved block type 3; "truncated" keeps the first B bytes (half
    the stream when B is 0 or not shorter than it)."""
    comp = zlib.compressobj(6, zlib.DEFLATED, 31)
    packed = bytearray()
    for piece in answer.pieces():
        packed += comp.compress(piece)
    packed += comp.flush()
    mode = fault["mode"]
    if mode == "header":
        packed[1] ^= 0xff
    elif mode == "deflate":
        packed[10] |= 0x06
    else:
        cut = fault["bytes"]
        packed = packed[:cut if 0 < cut < len(packed) else len(packed) // 2]
    return bytes(packed)


def hold_until_closed(sock):
    """Waits until the client's side of `sock` is readable (its close) or
    STALL_HOLD has passed."""
    deadline = time.monotonic() + STALL_HOLD
    while time.monotonic() < deadline:
        try:
            readable, _, _ = select.select([sock], [], [], GONE_POLL)
        except (OSError, ValueError):
            return
        if readable:
            return


class WireSender:
    """Writes body bytes to the socket, applying close_after, stall_after
    and trickle. A stalled answer sends its first bytes, then nothing, and
    keeps the connection open until the client closes it (STALL_HOLD at
    most)."""

    def __init__(self, sock, faults):
        self.sock = sock
        self.sent = 0
        close = faults.get("close_after")
        stall = faults.get("stall_after")
        self.stall = stall is not None and close is None
        cut = close or stall
        self.limit = cut["bytes"] if cut else None
        trickle = faults.get("trickle")
        self.step = trickle["bytes"] if trickle else None
        self.pause = trickle["ms"] / 1000.0 if trickle else 0.0

    def send(self, piece):
        view = memoryview(piece)
        if self.limit is not None:
            left = self.limit - self.sent
            if left < len(view):
                self._write(view[:max(left, 0)])
                if self.stall:
                    self._hold()
                raise Dropped()
        self._write(view)

    def _hold(self):
        hold_until_closed(self.sock)

    def _write(self, view):
        if self.step is None:
            self.sock.sendall(view)
            self.sent += len(view)
            return
        for off in range(0, len(view), self.step):
            part = view[off:off + self.step]
            if self.sent:
                time.sleep(self.pause)
            self.sock.sendall(part)
            self.sent += len(part)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    ssl_context = None
    close_each = False  # --close: one answer per connection

    def get_request(self):
        sock, addr = super().get_request()
        if self.ssl_context is not None:
            sock = self.ssl_context.wrap_socket(sock, server_side=True,
                                                do_handshake_on_connect=False)
        return sock, addr

    def shutdown_request(self, request):
        # A dropped or cut connection must end without a TLS close alert
        # wait or a lingering half-open socket.
        try:
            request.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.close_request(request)

    def handle_error(self, request, client_address):
        pass


def api_path(text):
    api, sep, path = text.partition("=")
    if not sep or not api or not path:
        raise argparse.ArgumentTypeError("expected API=PATH, got %r" % text)
    return api, path


def user_pass(text):
    if ":" not in text:
        raise argparse.ArgumentTypeError("expected USER:PASS")
    return text


def main(argv=None):
    p = argparse.ArgumentParser(
        description=__doc__.split("\nDesign:")[0],
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="API: POST " + API_PATH + "?api=NAME&database=..&application=..&up2darg=..\n"
               "  form body: configinfo=..&username=..&password=..&webdelay=..&webtotaltime=..\n"
               "  up2darg=instance: the file of a --file API\n"
               "  up2darg=directory: the directory list of a --dir API (first line the\n"
               "    directory's path with a trailing \"/\", then \"d NAME\" and \"f NAME\" lines)\n"
               "  any other up2darg: the path of a file inside a --dir tree (list line + name)\n"
               "  api=" + CHECK_API + ": one row \"1\" or \"0\"; with webdelay and webtotaltime\n"
               "    it is held up to webtotaltime ms until settings are applied\n"
               "Control (loopback): POST /control/apply, POST /control/reset,\n"
               "  POST /control/fault {\"kind\": K, \"count\": N, \"api\": NAME, \"bytes\": B, \"ms\": MS}\n"
               "    kinds: " + ", ".join(FAULT_KINDS) + "\n"
               "    (\"body\" answers 200 with {\"text\": T} as the whole body;\n"
               "    \"stall_after\" sends B bytes of the answer, then nothing until the\n"
               "    client closes the connection; \"list\" answers a directory API with\n"
               "    {\"text\": T} as its list text, well formed; \"firstline\" answers a\n"
               "    file API with {\"text\": T} as the first line's description and the\n"
               "    file's own rows; \"bad_gzip\" answers\n"
               "    with Content-Encoding: gzip and the gzipped answer damaged by\n"
               "    {\"mode\": M}: \"header\" (bad magic, the default), \"deflate\"\n"
               "    (a good header, then an invalid deflate block) or \"truncated\"\n"
               "    (the first B bytes, half the stream when B is 0); \"hang\" reads the\n"
               "    request and answers nothing until the client closes the connection;\n"
               "    \"apply\" applies settings when the request arrives (a held check then\n"
               "    answers \"1\"; with \"delay\" the request itself is still answered\n"
               "    later); \"http_error\" answers with {\"status\": S} (400-599, default\n"
               "    502) and an error page, or {\"text\": T} as the page; {\"retry_after\": V}\n"
               "    adds the header Retry-After: V; \"endless\" answers a body that\n"
               "    never ends: an element declaring B bytes (10^12 when 0), preceded by\n"
               "    the first line with {\"row\": true}, then zero bytes)\n"
               "    {\"per_user\": true} arms a fault once for every posted user name: the\n"
               "    count then counts per user (a fleet where each host sees it once)\n"
               "    {\"for_ms\": D} arms it for every matching request in the next D ms\n"
               "    instead of a count (a server that is slow or refuses for a while)\n"
               "  GET or POST /control/state: apply_pending, held checks, armed faults, threads\n"
               "Signals: SIGUSR1 applies settings; SIGTERM and SIGINT stop the server.")
    p.add_argument("--port", type=int, default=0,
                   help="TCP port on 127.0.0.1; 0 picks one (default); the port is "
                        "printed on the first line of output")
    p.add_argument("--file", type=api_path, action="append", default=[],
                   metavar="API=PATH", help="serve the file PATH as API (up2darg=instance)")
    p.add_argument("--dir", type=api_path, action="append", default=[],
                   metavar="API=PATH",
                   help="serve the directory tree PATH as API (up2darg=directory)")
    p.add_argument("--log", metavar="FILE",
                   help="append one JSON line per API request (never a password)")
    p.add_argument("--require-auth", type=user_pass, metavar="USER:PASS",
                   help="require HTTP basic authentication (401 otherwise)")
    p.add_argument("--require-login", type=user_pass, metavar="USER:PASS",
                   help="require the posted username and password")
    p.add_argument("--per-user", action="store_true",
                   help="tell clients apart by their posted user name: every apply "
                        "reaches each user's periodic check once (a fleet of hosts)")
    p.add_argument("--gzip", action="store_true",
                   help="gzip answers for clients that accept it")
    p.add_argument("--close", action="store_true",
                   help="close every connection after its answer (default: keep it "
                        "open for the client's next request)")
    p.add_argument("--cert", metavar="FILE", help="serve https with this certificate")
    p.add_argument("--key", metavar="FILE", help="private key of --cert")
    args = p.parse_args(argv)
    if bool(args.cert) != bool(args.key):
        p.error("--cert and --key go together")

    try:
        Handler.state = State(args)
        server = Server(("127.0.0.1", args.port), Handler)
        server.close_each = args.close
        if args.cert:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(args.cert, args.key)
            server.ssl_context = ctx
    except (OSError, ssl.SSLError) as e:
        print("webdb_server: %s" % e, file=sys.stderr)
        return 1

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    signal.signal(signal.SIGUSR1, lambda *_: Handler.state.apply())

    print(server.server_address[1], flush=True)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05},
                              daemon=True)
    thread.start()
    while not stop.wait(0.5):
        pass
    server.shutdown()
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
