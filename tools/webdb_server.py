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

Design: one thread runs an event loop (epoll) on 127.0.0.1: it accepts
connections and reads, parses and answers their requests with a small
HTTP/1.1 parser of its own, any number of kept connections at once.
Requests that arrive back to back on one connection (pipelined) are
answered in order, and the answers to all that arrived together go out in
one write. Connections are kept alive (HTTP/1.1, every answer with a
Content-Length or chunked) unless --close is given, and a fault that cuts
or drops an answer closes its connection ("drop" on a kept connection
closes it unlogged, as a server that closed it while idle: the client's
new connection then meets the fault). Each request is decided (answer
kind, faults consumed, log line written) before its body is sent.

A request that can wait or take long -- one with a fault armed for it,
the apply-settings check (held until an apply), a file that is streamed --
moves its connection to a thread of its own, which answers it (and any
request already read behind it) and gives the connection back to the
loop. An https connection is served by a thread of its own throughout.
Held checks wait on one condition variable that an apply (control request
or SIGUSR1) notifies. The main thread only waits for SIGTERM/SIGINT and
then stops the loop.

Answers come from memory while their source is unchanged: a regular file
of up to SMALL_FILE bytes is read once, and its whole encoded answer (first
line, rows, checksum row) kept while the file's signature (device, inode,
size, mtime and ctime to the nanosecond) stays the same; every request
stats the file again, so that a change is seen at once. A file changed
less than RECENT seconds before it was read is read again on every request
(two changes within one tick of the file system's clock can leave the same
signature). A directory list is kept in the same way while every directory
of its tree keeps its signature (all are stat'ed per request) and the tree
holds no symbolic link. A larger file is streamed from the open file in
batches of rows with a precomputed Content-Length and a running MD5, so a
file of any size is never held in memory.
"""

import argparse
import base64
import email.utils
import hashlib
import html
import http.server
import json
import os
import queue
import resource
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
RECENT = 1.0                   # seconds after a change before an answer is kept
CACHE_BYTES = 128 * 1024 * 1024  # encoded answers kept in memory at most
IDLE_TIMEOUT = 120             # seconds an idle kept connection stays open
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


def signature(st):
    """What changes whenever a file's content or a directory's entries may
    have changed: a write moves mtime and ctime, utime() moves ctime, a
    replacement changes the inode."""
    return (st.st_ino, st.st_dev, st.st_size, st.st_mtime_ns, st.st_ctime_ns)


def settled(st, since_ns):
    """True when the inode last changed at least RECENT seconds before
    `since_ns` (a time before it was read): any later change then moves its
    ctime, whatever the granularity of the file system's clock."""
    return st.st_ctime_ns < since_ns - int(RECENT * 1e9)


class Entry:
    """An answer held in memory: the source's signature, the first line's
    description and content, the data rows' content and the whole encoded
    answer (first line, rows, checksum row)."""

    __slots__ = ("sig", "kind", "description", "configinfo", "data", "whole", "extra")

    def __init__(self, sig, kind, description, data, extra=None):
        self.sig, self.kind, self.description, self.data = sig, kind, description, data
        self.extra = extra  # a directory list's directories and their signatures
        self.configinfo, first = first_line(description)
        rows = b"".join(data_row(data[off:off + ROW_CHUNK])
                        for off in range(0, len(data), ROW_CHUNK))
        body = first + rows
        self.whole = body + checksum_row(hashlib.md5(body).hexdigest(), False)

    def size(self):
        return len(self.data) + len(self.whole)

    def answer(self):
        """A fresh Answer of the same content (for faults and gzip)."""
        return Answer(self.description, len(self.data), bytes_source(self.data), False,
                      self.kind)


class AnswerCache:
    """Entries by key (a file's path, a tree's root), CACHE_BYTES of them at
    most (the oldest go first). Lookups take no lock: a dict's get is
    atomic; stores and evictions do."""

    def __init__(self, budget):
        self.budget, self.used = budget, 0
        self.entries = {}
        self.lock = threading.Lock()

    def get(self, key):
        return self.entries.get(key)

    def put(self, key, entry):
        size = entry.size()
        if size > self.budget // 4:
            return
        with self.lock:
            old = self.entries.pop(key, None)
            if old is not None:
                self.used -= old.size()
            while self.entries and self.used + size > self.budget:
                _, gone = self._oldest()
                self.used -= gone.size()
            self.entries[key] = entry
            self.used += size

    def _oldest(self):
        key = next(iter(self.entries))
        return key, self.entries.pop(key)


answers = AnswerCache(CACHE_BYTES)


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
    return Answer(file_description(st), st.st_size, file_source(f, st.st_size),
                  plain, "file", f.close)


def small_file(path, st):
    """The answer for the regular file `path` that stat()ed as `st`: an
    Entry (from memory while its signature holds) for a file of up to
    SMALL_FILE bytes, a streamed Answer for a larger one, None when it
    cannot be read."""
    if st.st_size > SMALL_FILE:
        return file_answer(path)
    entry = answers.get(path)
    sig = signature(st)
    if entry is not None and entry.sig == sig:
        return entry
    since = time.time_ns()
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except (OSError, ValueError):
        return None
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            return None
        if st.st_size > SMALL_FILE:  # it grew meanwhile
            return file_answer(path)
        # Read whole; a file that shrank or grew meanwhile has no answer.
        data = os.read(fd, st.st_size + 1)
    except OSError:
        return None
    finally:
        os.close(fd)
    if len(data) != st.st_size:
        return None
    entry = Entry(signature(st), "file", file_description(st), data)
    if settled(st, since):
        answers.put(path, entry)
    return entry


def inside(root, path):
    """True when the real path `path` lies strictly inside the real `root`
    (both bytes)."""
    return path != root and path.startswith(root.rstrip(b"/") + b"/")


def directory_list(root):
    """(the directory list text of the tree at `root`, the directories read
    with their signatures, whether the list may be kept). `root` is a real
    path (bytes). The text: the root with a trailing "/", then per
    directory, names sorted, "d NAME" per subdirectory and "f NAME" per
    regular file (names relative to the root), then the subdirectories'
    content in the same order (parents before their content). Symbolic
    links that leave the tree, links to directories and names that cannot
    stand on one line are left out; a directory that cannot be read lists
    nothing. Each directory is stat'ed before it is read, so a later change
    shows in its signature. A tree with a symbolic link is not kept (its
    target can change with no directory of the tree changing), nor one
    with a directory that could not be read."""
    lines = [root.rstrip(b"/") + b"/"]
    dirs = []
    keep = True
    pending = [(root, b"")]
    while pending:
        dirpath, rel = pending.pop()
        try:
            st = os.stat(dirpath)
            with os.scandir(dirpath) as it:
                entries = list(it)
        except OSError:
            keep = False
            continue
        dirs.append((dirpath, signature(st)))
        subdirs, files = [], []
        for entry in entries:
            try:
                is_dir = entry.is_dir()
            except OSError:
                is_dir = False
            (subdirs if is_dir else files).append(entry)
        subdirs.sort(key=lambda e: e.name)
        files.sort(key=lambda e: e.name)
        below = []
        for entry in subdirs:
            name = entry.name
            if entry.is_symlink():
                keep = False
                continue
            if b"\n" in name or b"\r" in name:
                continue
            lines.append(b"d " + rel + name)
            below.append((entry.path, rel + name + b"/"))
        for entry in files:
            name = entry.name
            if b"\n" in name or b"\r" in name:
                continue
            try:
                if entry.is_symlink():
                    keep = False
                    real = os.path.realpath(entry.path)
                    if not inside(root, real) or not os.path.isfile(real):
                        continue
                elif not entry.is_file(follow_symlinks=False):
                    continue
            except OSError:
                continue
            lines.append(b"f " + rel + name)
        pending.extend(reversed(below))
    return b"".join(line + b"\n" for line in lines), dirs, keep


def directory_answer(root):
    """The list of the tree at `root` as an Entry, from memory while no
    directory of the tree changed; None when the root cannot be stat'ed."""
    entry = answers.get(root)
    if entry is not None:
        try:
            if all(signature(os.stat(path)) == sig for path, sig in entry.extra):
                return entry
        except OSError:
            pass
    since = time.time_ns()
    try:
        st = os.stat(root)
    except OSError:
        return None
    text, dirs, keep = directory_list(root)
    description = ("%d %d %d %s" % (len(text), int(st.st_mtime), st.st_ino,
                                    hashlib.md5(text).hexdigest())).encode("ascii")
    entry = Entry(None, "directory", description, text, dirs)
    if keep and dirs and dirs[0][1] == signature(st) and all(
            sig[4] < since - int(RECENT * 1e9) for _, sig in dirs):
        answers.put(root, entry)
    return entry


def list_answer(text):
    """A well-formed directory list answer whose list text is `text`."""
    description = ("%d %d %d %s" % (len(text), int(time.time()), 0,
                                    hashlib.md5(text).hexdigest())).encode("ascii")
    return Answer(description, len(text), bytes_source(text), False, "directory")


def plain_path(roots, raw):
    """(the directories to pass, the file) when `raw` is a plain path
    below one of `roots` (no ".", ".." or empty component), else None."""
    for root in roots:
        prefix = root.rstrip(b"/") + b"/"
        if raw.startswith(prefix):
            parts = raw[len(prefix):].split(b"/")
            if b"" in parts or b"." in parts or b".." in parts or b"\0" in raw:
                return None
            dirs = [prefix + b"/".join(parts[:i]) for i in range(1, len(parts))]
            return dirs, raw
    return None


_plain_paths = {}


def tree_file(roots, raw):
    """The answer for the path `raw` (bytes) named in a directory list, or
    None and the refusal page; `roots` are the served trees' real paths. A
    plain path below a root is checked with one lstat per component: a
    regular file reached through real directories only is inside. Anything
    else (a symbolic link on the way) is resolved with realpath."""
    plain = _plain_paths.get(raw)
    if plain is None:
        plain = plain_path(roots, raw) or ()
        if len(_plain_paths) >= 32768:
            _plain_paths.clear()
        _plain_paths[raw] = plain
    if plain:
        dirs, path = plain
        try:
            for d in dirs:
                if not stat.S_ISDIR(os.lstat(d).st_mode):
                    break
            else:
                st = os.lstat(path)
                if not stat.S_ISLNK(st.st_mode):
                    answer = small_file(path, st) if stat.S_ISREG(st.st_mode) else None
                    if answer is None:
                        return None, (404, "Not Found", "No such file")
                    return answer, None
        except OSError:
            return None, (404, "Not Found", "No such file")
    try:
        real = os.path.realpath(raw)
    except (ValueError, OSError):
        real = b""
    if not any(inside(root, real) for root in roots):
        return None, (403, "Forbidden", "Path outside the served trees")
    try:
        st = os.stat(real)
    except (OSError, ValueError):
        return None, (404, "Not Found", "No such file")
    answer = small_file(real, st) if stat.S_ISREG(st.st_mode) else None
    if answer is None:
        return None, (404, "Not Found", "No such file")
    return answer, None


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
        self.roots = list(self.dirs.values())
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
        self.log = (os.open(args.log, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC,
                            0o644) if args.log else None)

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
        if not self.faults:
            return False
        with self.lock:
            return any(f["kind"] == kind and f.get("api") in (None, api) for f in self.faults)

    def take_faults(self, api, user=None):
        """Consumes one count of every armed fault that matches `api` (of
        `user`'s own count for a per_user fault, which stays armed)."""
        taken = {}
        if not self.faults:
            return taken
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

    def write_log(self, line):
        """Appends one line (text ending in a newline) to the request log."""
        if self.log is None:
            return
        line = line.encode("utf-8")
        with self.log_lock:
            while line:
                line = line[os.write(self.log, line):]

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


MAX_HEADER_LINE = 65536
MAX_HEADERS = 100
MAX_HEAD = MAX_HEADER_LINE * (MAX_HEADERS + 2)  # a request's line and header fields at most
MAX_BODY = 64 * 1024 * 1024    # a request's body at most
READ_SIZE = 256 * 1024         # bytes asked for per read of a connection
OUT_HIGH = 4 * 1024 * 1024     # unsent answer bytes at which a connection's next requests wait
LOOPBACK = ("127.0.0.1", "::1", "::ffff:127.0.0.1")
OCTET = "application/octet-stream"

_handler = http.server.BaseHTTPRequestHandler
RESPONSES = _handler.responses
SERVER_FIELD = "Server: webdb_server/1 %s\r\n" % _handler.sys_version
ERROR_FORMAT = _handler.error_message_format
_status_lines = {}
_date = [0, ""]


def status_line(status, reason=None):
    """The status line and Server field of an answer."""
    if reason is None:
        line = _status_lines.get(status)
        if line is None:
            line = "HTTP/1.1 %d %s\r\n%s" % (status, RESPONSES.get(status, ("",))[0],
                                             SERVER_FIELD)
            _status_lines[status] = line
        return line
    return "HTTP/1.1 %d %s\r\n%s" % (status, reason, SERVER_FIELD)


def date_field():
    """The Date field, formatted once a second."""
    now = int(time.time())
    if _date[0] != now:
        _date[1] = "Date: %s\r\n" % email.utils.formatdate(now, usegmt=True)
        _date[0] = now
    return _date[1]


def unquote(text):
    """A form or query value decoded as parse_qsl(encoding="latin-1") does:
    "+" is a space, %XX the byte XX, every other character itself."""
    if "+" in text:
        text = text.replace("+", " ")
    if "%" not in text:
        return text
    if text.isascii():
        return urllib.parse.unquote_to_bytes(text).decode("latin-1")
    return urllib.parse.unquote(text, encoding="latin-1")


def form_pairs(text):
    """The (name, value) pairs of a query or form body, as
    urllib.parse.parse_qsl(text, keep_blank_values=True, encoding="latin-1")
    gives them."""
    pairs = []
    for item in text.split("&"):
        if item:
            name, _, value = item.partition("=")
            pairs.append((unquote(name), unquote(value)))
    return pairs


# The request log's lines are json.dumps(entry, sort_keys=True) of an entry
# with these keys; written from a template whose values are encoded as
# json.dumps encodes them.
LOG_LINE = ('{"accept_encoding": %s, "answer": %s, "api": %s, "auth_user": %s, '
            '"body_masked": %s, "client_port": %d, "configinfo": %s, "faults": %s, '
            '"fields": %s, "method": %s, "password_present": %s, "query": %s, '
            '"query_names": %s, "received": %r, "username": %s, "webdelay": %s, '
            '"webtotaltime": %s}\n')
_json_text = json.encoder.encode_basestring_ascii
_json_sorted = json.JSONEncoder(sort_keys=True).encode


def json_text(value):
    """A string or None as JSON."""
    return "null" if value is None else _json_text(value)


class Memo:
    """Values computed from a key (a request's head, query or body), kept
    for the next request with the same key: a client sends the same ones
    pass after pass. At most `limit` are kept (then all are forgotten), of
    keys up to `longest` long."""

    def __init__(self, make, limit=32768, longest=8192):
        self.make, self.limit, self.longest, self.values = make, limit, longest, {}

    def get(self, key):
        if len(key) > self.longest:
            return self.make(key)
        value = self.values.get(key)
        if value is None:
            value = self.make(key)
            if len(self.values) >= self.limit:
                self.values = {}
            self.values[key] = value
        return value


class Query:
    """A query string: its values by name (the first of a repeated name
    wins; shared, never changed), and as the log writes them."""

    __slots__ = ("values", "api", "json", "names_json", "api_json")

    def __init__(self, query):
        pairs = form_pairs(query)
        self.values = {}
        for k, v in pairs:
            self.values.setdefault(k, v)
        self.api = self.values.get("api", "")
        self.json = _json_sorted(self.values)
        self.names_json = _json_sorted([k for k, _ in pairs])
        self.api_json = _json_text(self.api)


class Form:
    """A form body: the fields the server reads (the first of a repeated
    name wins) and the log's view of it (the names in order, the body with
    password values as "*")."""

    __slots__ = ("configinfo", "configinfo_bytes", "username", "password",
                 "webdelay", "webtotaltime", "password_present", "log_part", "log_tail")

    def __init__(self, body):
        text = body.decode("latin-1")
        pairs = form_pairs(text)
        f = {}
        for k, v in pairs:
            f.setdefault(k, v)
        self.configinfo = f.get("configinfo")
        self.configinfo_bytes = (None if self.configinfo is None
                                 else self.configinfo.encode("latin-1"))
        self.username, self.password = f.get("username"), f.get("password")
        self.webdelay, self.webtotaltime = f.get("webdelay"), f.get("webtotaltime")
        self.password_present = "password" in f
        masked = text if "password=" not in text else "&".join(
            p if not p.startswith("password=") else "password=*" for p in text.split("&"))
        # As LOG_LINE takes them: body_masked; configinfo, fields,
        # password_present, username, webdelay, webtotaltime.
        self.log_part = _json_text(masked)
        self.log_tail = (json_text(self.configinfo), _json_sorted([k for k, _ in pairs]),
                         "true" if self.password_present else "false",
                         json_text(self.username), json_text(self.webdelay),
                         json_text(self.webtotaltime))


class HttpError(Exception):
    """A request the server cannot read: answered with an error page, and
    the connection closed."""

    def __init__(self, status, message=None):
        super().__init__(status)
        self.status, self.message = status, message


class Head:
    """A request's line and header fields, parsed: method, target, version,
    body length, whether the client keeps the connection and expects "100
    Continue", and the fields the server reads (of header fields named
    alike the last wins)."""

    __slots__ = ("command", "target", "version", "length", "keep", "expect",
                 "authorization", "accept_encoding", "accept_json", "command_json")

    def __init__(self, raw):
        lines = raw.decode("latin-1").split("\n")
        line = lines[0].rstrip("\r")
        if len(line) > MAX_HEADER_LINE:
            raise HttpError(414)
        words = line.split()
        if len(words) != 3 or words[2] not in ("HTTP/1.0", "HTTP/1.1"):
            raise HttpError(400, "Bad request line %r" % line)
        if len(lines) > MAX_HEADERS + 1:
            raise HttpError(431, "Too many headers")
        fields = {}
        for field in lines[1:]:
            if len(field) > MAX_HEADER_LINE:
                raise HttpError(431, "Line too long")
            name, colon, value = field.partition(":")
            if colon:
                fields[name.strip().lower()] = value.strip()
        self.command, self.target, self.version = words
        if self.command not in ("GET", "POST"):
            raise HttpError(501, "Unsupported method (%r)" % self.command)
        self.length = 0
        if "content-length" in fields:
            try:
                self.length = max(int(fields["content-length"]), 0)
            except ValueError:
                pass
        if self.length > MAX_BODY:
            raise HttpError(413)
        connection = fields.get("connection", "").lower()
        self.keep = not (connection == "close" or (
            self.version == "HTTP/1.0" and connection != "keep-alive"))
        self.expect = (self.version == "HTTP/1.1"
                       and fields.get("expect", "").lower() == "100-continue")
        self.authorization = fields.get("authorization", "")
        self.accept_encoding = fields.get("accept-encoding")
        self.accept_json = json_text(self.accept_encoding)
        self.command_json = _json_text(self.command)


queries = Memo(Query)
forms = Memo(Form)
heads = Memo(Head)


class Request:
    """One request: its head, its body and the time its head was read."""

    __slots__ = ("head", "body", "received")

    def __init__(self, head, body, received):
        self.head, self.body, self.received = head, body, received


def readable(sock, timeout):
    """True when `sock` has something to read (or an error) within timeout
    seconds (poll: any descriptor number)."""
    p = select.poll()
    p.register(sock, select.POLLIN)
    try:
        return bool(p.poll(timeout * 1000))
    except (OSError, ValueError):
        return True


def peer_closed(sock, tls):
    """When `sock` is readable: True when the client closed its side (or
    the connection broke), False when it sent more (a request pipelined
    behind this one). On https anything readable counts as a close."""
    if tls:
        return True
    try:
        return not sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT)
    except (BlockingIOError, InterruptedError):
        return False
    except OSError:
        return True


class Conn:
    """One client connection. In the loop it is non-blocking: requests are
    parsed from `inbuf` and answers gathered in `out`, written at the end
    of the loop's round (after the round's log lines). A request that must
    block hands the connection to a thread (run_thread), which writes
    blocking and gives it back (https: keeps it)."""

    def __init__(self, loop, sock, addr, tls):
        self.loop, self.sock, self.addr, self.tls = loop, sock, addr, tls
        self.state = loop.state
        self.close_each = loop.close_each
        self.fd = sock.fileno()
        self.inbuf = b""
        self.out = []
        self.out_bytes = 0
        self.served = 0
        self.close_after = False   # close once the answers so far are out
        self.closing = False       # no more requests are read
        self.continued = False     # "100 Continue" sent for the request being read
        self.mask = 0              # events the loop waits for (0: not in the loop)
        self.last = time.monotonic()

    # -- output -------------------------------------------------------------

    def write(self, data):
        self.out.append(data)
        self.out_bytes += len(data)

    def flush_blocking(self):
        if self.out:
            data = self.out[0] if len(self.out) == 1 else b"".join(self.out)
            self.out, self.out_bytes = [], 0
            self.sock.sendall(data)

    def send_head(self, status, headers):
        """Status line and header fields; with --close the connection is
        closed after the answer ("Connection: close")."""
        head = status_line(status) + date_field() + "".join(
            "%s: %s\r\n" % (k, v) for k, v in headers)
        if self.close_each:
            head += "Connection: close\r\n"
            self.close_after = True
        self.write((head + "\r\n").encode("latin-1"))

    def send_simple(self, status, body, ctype="text/html", extra=()):
        self.send_head(status, (("Content-Type", ctype), ("Content-Length", str(len(body))))
                       + tuple(extra))
        self.write(body)

    def send_octets(self, body):
        """A 200 answer of `body` (application/octet-stream)."""
        head = "%s%sContent-Type: %s\r\nContent-Length: %d\r\n" % (
            status_line(200), date_field(), OCTET, len(body))
        if self.close_each:
            head += "Connection: close\r\n"
            self.close_after = True
        self.write((head + "\r\n").encode("ascii") + body)

    def html_page(self, status, title, text, extra=()):
        body = ("<html>\n<head><title>%d %s</title></head>\n<body>\n<h1>%s</h1>\n"
                "<p>%s</p>\n</body>\n</html>\n" %
                (status, html.escape(title), html.escape(title), html.escape(text)))
        self.send_simple(status, body.encode("utf-8"), extra=extra)

    def send_error(self, status, message=None):
        """An error page as the standard library's handler sends it; the
        connection closes after it."""
        short, explain = RESPONSES.get(status, ("???", "???"))
        if message is None:
            message = short
        body = (ERROR_FORMAT % {"code": status, "message": html.escape(message, quote=False),
                                "explain": html.escape(explain, quote=False)}).encode(
            "UTF-8", "replace")
        head = "%s%sConnection: close\r\nContent-Type: text/html;charset=utf-8\r\n" \
               "Content-Length: %d\r\n\r\n" % (status_line(status, message), date_field(),
                                               len(body))
        self.write(head.encode("latin-1", "replace") + body)
        self.close_after = True

    # -- input --------------------------------------------------------------

    def next_request(self):
        """The next complete request of `inbuf`, or None (incomplete, or a
        malformed one answered with an error page: then `close_after`).
        400 for a bad request line, 414 for one over 64 KiB, 431 for a
        header line over 64 KiB or more than 100 fields, 413 for a body
        over MAX_BODY, 501 for a method other than GET and POST. HTTP/1.1
        keeps the connection unless "Connection: close", 1.0 only with
        "keep-alive"; "Expect: 100-continue" is answered before the body."""
        buf = self.inbuf
        if not buf or self.close_after:
            return None
        end = buf.find(b"\r\n\r\n")
        if end >= 0:
            lf = buf.find(b"\n\n", 0, end)
            if lf >= 0:
                end, start = lf, lf + 2
            else:
                start = end + 4
        else:
            end = buf.find(b"\n\n")
            if end < 0:
                first = buf.find(b"\n")
                if first > MAX_HEADER_LINE or (first < 0 and len(buf) > MAX_HEADER_LINE):
                    self.send_error(414)
                elif len(buf) > MAX_HEAD:
                    self.send_error(431, "Line too long")
                return None
            start = end + 2
        try:
            head = heads.get(buf[:end])
        except HttpError as e:
            self.send_error(e.status, e.message)
            return None
        n = head.length
        if len(buf) < start + n:
            if head.expect and not self.continued:
                self.write(b"HTTP/1.1 100 Continue\r\n\r\n")
                self.continued = True
            return None
        self.continued = False
        self.inbuf = buf[start + n:]
        if not head.keep:
            self.close_after = True
        return Request(head, buf[start:start + n], time.time())

    def client_gone(self):
        """True when the client closed its side of the connection (a held
        check that nobody waits for any more)."""
        return readable(self.sock, 0) and peer_closed(self.sock, self.tls)

    # -- the loop's side ----------------------------------------------------

    def on_readable(self):
        try:
            n = self.sock.recv_into(self.loop.rbuf)
            data = self.loop.rbuf[:n].tobytes()
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            self.close()
            return
        if self.closing:
            if not data:
                self.close()
            return  # the connection ends after its pending answers
        self.last = time.monotonic()
        if data:
            self.inbuf += data
            self.process()
        else:
            self.process()  # what is complete is answered, then the connection closes
            if self.sock is not None and self.mask:
                self.closing = True

    def on_writable(self):
        self.try_send()
        if (self.sock is not None and self.mask and not self.closing and self.inbuf
                and self.out_bytes < OUT_HIGH):
            self.process()

    def process(self):
        """Answers the complete requests of `inbuf` in order; a request
        that must block hands the connection to a thread."""
        while not self.closing and self.out_bytes < OUT_HIGH:
            req = self.next_request()
            if req is None:
                break
            try:
                rest = self.handle(req)
            except Exception:  # Dropped, or anything unforeseen: no answer
                self.closing = True
                self.inbuf = b""
                break
            self.served += 1
            if rest is not None:
                self.loop.handoff(self, rest)
                return
            if self.close_after:
                break
        if self.close_after:
            self.closing = True
        self.loop.dirty.append(self)

    def try_send(self):
        if self.sock is None or not self.mask:
            return  # closed, or moved to a thread meanwhile
        if self.out:
            data = self.out[0] if len(self.out) == 1 else b"".join(self.out)
            try:
                n = self.sock.send(data)
            except (BlockingIOError, InterruptedError):
                n = 0
            except OSError:
                self.close()
                return
            if n < len(data):
                self.out = [memoryview(data)[n:]]
                self.out_bytes = len(data) - n
            else:
                self.out, self.out_bytes = [], 0
        want = 0 if self.closing or self.out_bytes >= OUT_HIGH else select.EPOLLIN
        if self.out:
            want |= select.EPOLLOUT
        if not want:
            self.close()
        elif want != self.mask:
            self.loop.epoll.modify(self.fd, want)
            self.mask = want

    def close(self):
        sock, self.sock = self.sock, None
        if sock is None:
            return
        if self.mask:
            self.loop.forget(self)
        # A dropped or cut connection must end without a TLS close alert
        # wait or a lingering half-open socket.
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        sock.close()

    # -- a thread's side ----------------------------------------------------

    def run_thread(self, rest=None):
        """Serves the connection blocking: first `rest` (the blocking part
        of a request the loop began), then every complete request read;
        then gives the connection back to the loop (https: reads on)."""
        try:
            self.sock.settimeout(IDLE_TIMEOUT)
            if self.tls and rest is None:
                self.sock.do_handshake()
            while True:
                if rest is not None:
                    self.flush_blocking()
                    rest()
                    rest = None
                self.flush_blocking()
                if self.close_after:
                    break
                req = self.next_request()
                if req is not None:
                    rest = self.handle(req)
                    self.served += 1
                    continue
                self.flush_blocking()  # an error page or "100 Continue"
                if self.close_after:
                    break
                if not self.tls:
                    self.loop.adopt(self)
                    return
                data = self.sock.recv(READ_SIZE)
                if not data:
                    break
                self.inbuf += data
        except Exception:  # Dropped, a broken connection, anything unforeseen
            pass
        self.out, self.out_bytes = [], 0
        self.close()

    def loopback(self):
        return self.addr[0] in LOOPBACK

    def log(self, line):
        """Writes a line of the request log: at once on a thread; in the
        loop with the other lines of the loop's round, before any answer
        of that round is sent."""
        if self.mask:
            self.loop.log_lines.append(line)
        else:
            self.state.write_log(line)

    # -- dispatch -----------------------------------------------------------

    def handle(self, req):
        """Answers one request; returns None when done, or the rest of its
        answer that must run blocking (on a thread)."""
        target = req.head.target
        if target.startswith("/") and "#" not in target:
            path, _, query = target.partition("?")
        else:
            url = urllib.parse.urlsplit(target)
            path, query = url.path, url.query
        body = req.body if req.head.command == "POST" else b""
        if path.startswith("/control/"):
            self.control(req, path, body)
        elif path == API_PATH:
            return self.api(req, query, body)
        else:
            self.html_page(404, "Not Found", "No such page: " + path)
        return None

    def control(self, req, path, body):
        st = self.state
        if (req.head.command != "POST" and path != "/control/state") or not self.loopback():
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

    def api(self, req, query, body):
        st = self.state
        qi = queries.get(query)
        form = forms.get(body)
        api = qi.api
        if self.served and st.armed("drop", api):
            # A request on a kept connection meets "drop" as a close of that
            # connection before the request (a client such as libcurl then
            # sends it again on a new one, untouched): only a request on a
            # new connection consumes the fault and is logged.
            raise Dropped()
        head = req.head
        auth_user = None
        auth_ok = True
        header = head.authorization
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

        def log(answer, faults=()):
            c, fields, present, user, delay, total = form.log_tail
            self.log(LOG_LINE % (
                head.accept_json, _json_text(answer), qi.api_json, json_text(auth_user),
                form.log_part, self.addr[1], c, _json_sorted(sorted(faults)) if faults else "[]", fields,
                head.command_json, present, qi.json, qi.names_json, req.received, user,
                delay, total))

        if not auth_ok:
            log("unauthorized")
            self.html_page(401, "Unauthorized", "Authentication required.",
                           extra=(("WWW-Authenticate", 'Basic realm="webdb"'),))
            return None
        if st.require_login is not None:
            user, _, password = st.require_login.partition(":")
            if form.username != user or form.password != password:
                log("login_failed")
                self.html_page(403, "Login failed", "Invalid username or password.")
                return None

        # Faults apply to requests that pass authentication.
        faults = st.take_faults(api, form.username)
        if "apply" in faults:
            st.apply()

        if api == CHECK_API:
            log("check", faults)
            return lambda: self.check_answer(req, form, faults)

        answer, refusal = self.resolve(api, qi.values.get("up2darg"))
        if answer is None:
            log("refused", faults)
            if not faults:
                self.html_page(*refusal)
                return None

            def refuse():
                self.pre_reply(faults)
                self.html_page(*refusal)
            return refuse

        configinfo = form.configinfo
        if not faults:
            # Answers from memory and NOUPDATE are written here, in the loop.
            if form.configinfo_bytes == answer.configinfo:
                log(answer.kind)
                if type(answer) is Answer:
                    answer.close()
                self.send_octets(b"NOUPDATE")
                return None
            if type(answer) is Entry and not self.use_gzip(req):
                log(answer.kind)
                self.send_octets(answer.whole)
                return None
        if type(answer) is Entry:
            answer = answer.answer()
        if "list" in faults and answer.kind == "directory":
            answer.close()
            answer = list_answer(faults["list"]["text"].encode("latin-1"))
        if "firstline" in faults and answer.kind == "file":
            # The same rows under another description: a server whose
            # first line disagrees with what it sends.
            answer = Answer(faults["firstline"]["text"].encode("latin-1"), answer.total,
                            answer.source, answer.plain, answer.kind, answer.closer)
        try:
            log(answer.kind, faults)
        except BaseException:
            answer.close()
            raise

        def send():
            try:
                self.pre_reply(faults)
                self.send_answer(req, answer, faults, configinfo)
            finally:
                answer.close()
        return send

    def check_answer(self, req, form, faults):
        """The apply-settings check, after its log line: held (periodic)
        until an apply or webtotaltime, then "1" or "0"."""
        st = self.state
        self.pre_reply(faults)
        delay, total = int_arg(form.webdelay), int_arg(form.webtotaltime)
        periodic = delay is not None and total is not None
        result, seq = st.check(periodic, total or 0, self.client_gone, form.username)
        if result is None:
            raise Dropped()
        description = ("%d %d" % (seq, time.time_ns())).encode("ascii")
        row = b"1" if result else b"0"
        answer = Answer(description, 1, bytes_source(row), True, "check")
        self.send_answer(req, answer, faults, form.configinfo)

    def resolve(self, api, up2darg):
        """The answer for (api, up2darg): an Entry (from memory) or an
        Answer (streamed), or None and the refusal page."""
        st = self.state
        if up2darg in (None, "instance", "directory"):
            if api in st.files and up2darg != "directory":
                path = st.files[api]
                try:
                    info = os.stat(path)
                except (OSError, ValueError):
                    info = None
                answer = (small_file(path, info) if info is not None
                          and stat.S_ISREG(info.st_mode) else None)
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
        return tree_file(st.roots, up2darg.encode("latin-1"))

    def use_gzip(self, req):
        return self.state.gzip and "gzip" in (req.head.accept_encoding or "")

    # -- blocking parts of answers (on a thread) ----------------------------

    def pre_reply(self, faults):
        if "hang" in faults:
            hold_until_closed(self.sock, self.tls)
            raise Dropped()
        if "drop" in faults:
            raise Dropped()
        if "delay" in faults:
            time.sleep(faults["delay"]["ms"] / 1000.0)

    def send_answer(self, req, answer, faults, configinfo):
        if "http_error" in faults:
            fault = faults["http_error"]
            status = fault["status"]
            extra = ()
            if fault.get("retry_after") is not None:
                extra = (("Retry-After", fault["retry_after"]),)
            if fault.get("text") is not None:
                self.send_simple(status, fault["text"].encode("latin-1"), extra=extra)
            else:
                reason = RESPONSES.get(status, ("Error", ""))[0]
                self.html_page(status, reason, "The server could not answer.", extra=extra)
            return
        if "http404" in faults:
            self.html_page(404, "Not Found", "The requested page was not found.")
            return
        if "empty200" in faults:
            self.send_simple(200, b"", OCTET)
            return
        if "body" in faults:
            self.send_simple(200, faults["body"]["text"].encode("latin-1"), OCTET)
            return
        if "endless" in faults:
            self.send_endless(req, answer, faults["endless"])
            return
        if "bad_gzip" in faults:
            self.send_simple(200, bad_gzip(answer, faults["bad_gzip"]), OCTET,
                             (("Content-Encoding", "gzip"),))
            return
        if "corrupt_md5" in faults:
            answer.corrupt_md5 = True
        if "bad_firstline" in faults:
            answer.corrupt_first_line()
        elif ("corrupt_md5" not in faults and configinfo is not None
              and configinfo.encode("latin-1") == answer.configinfo):
            self.send_simple(200, b"NOUPDATE", OCTET)
            return

        use_gzip = self.use_gzip(req)
        headers = [("Content-Type", OCTET)]
        if use_gzip:
            headers += [("Content-Encoding", "gzip"), ("Transfer-Encoding", "chunked")]
        else:
            headers.append(("Content-Length", str(answer.length())))
        self.send_head(200, headers)
        self.flush_blocking()

        sender = WireSender(self.sock, faults)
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

    def send_endless(self, req, answer, fault):
        """An answer that never ends: with {"row": true} the answer's first
        line, then an element whose prefix declares B content bytes (10^12
        when B is 0), then zero bytes until the client closes the
        connection or STALL_HOLD has passed; chunked, gzipped when gzip is
        on and asked for."""
        declared = fault["bytes"] or 10 ** 12
        head = answer.first if fault.get("row") else b""
        head += length_prefix(declared, True)
        use_gzip = self.use_gzip(req)
        headers = [("Content-Type", OCTET), ("Transfer-Encoding", "chunked")]
        if use_gzip:
            headers.append(("Content-Encoding", "gzip"))
        self.send_head(200, headers)
        self.flush_blocking()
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
                self.sock.sendall(piece)
        except OSError:
            pass
        raise Dropped()


class Loop:
    """The event loop: the listening socket, the connections it serves
    (by descriptor) and a pipe that wakes it to stop."""

    def __init__(self, listener, state, ssl_context, close_each):
        self.listener, self.state = listener, state
        self.ssl_context, self.close_each = ssl_context, close_each
        self.epoll = select.epoll()
        self.conns = {}
        self.wake_r, self.wake_w = os.pipe()
        os.set_blocking(self.wake_r, False)
        listener.setblocking(False)
        self.epoll.register(listener.fileno(), select.EPOLLIN)
        self.epoll.register(self.wake_r, select.EPOLLIN)
        self.stopping = False
        # Reads go into one buffer (a fresh one per read would be mapped and
        # unmapped each time).
        self.rbuf = memoryview(bytearray(READ_SIZE))
        self.log_lines = []   # request log lines of this round, not yet written
        self.dirty = []       # connections with answers of this round to send

    def flush_log(self):
        if self.log_lines:
            lines, self.log_lines = self.log_lines, []
            self.state.write_log("".join(lines))

    def run(self):
        lfd = self.listener.fileno()
        conns = self.conns
        sweep = time.monotonic() + 1.0
        while not self.stopping:
            for fd, events in self.epoll.poll(1.0):
                if fd == lfd:
                    self.accept()
                    continue
                conn = conns.get(fd)
                if conn is None:
                    continue
                try:
                    if events & select.EPOLLOUT:
                        conn.on_writable()
                    if events & (select.EPOLLIN | select.EPOLLHUP | select.EPOLLERR) and (
                            conn.sock is not None and conn.mask):
                        conn.on_readable()
                except Exception:  # anything unforeseen ends this connection only
                    conn.close()
            # The round's log lines are written before its answers are sent.
            try:
                self.flush_log()
            except OSError:
                pass  # a log that cannot be written loses the round's lines
            if self.dirty:
                dirty, self.dirty = self.dirty, []
                for conn in dirty:
                    try:
                        conn.try_send()
                    except Exception:
                        conn.close()
            now = time.monotonic()
            if now >= sweep:
                sweep = now + 1.0
                for conn in list(conns.values()):
                    if not conn.out and now - conn.last > IDLE_TIMEOUT:
                        conn.close()
        self.epoll.close()

    def accept(self):
        for _ in range(64):
            try:
                sock, addr = self.listener.accept()
            except (BlockingIOError, InterruptedError, ConnectionAbortedError):
                return
            except OSError:
                time.sleep(0.01)  # out of descriptors: not at once again
                return
            try:
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                if self.ssl_context is not None:
                    sock = self.ssl_context.wrap_socket(sock, server_side=True,
                                                        do_handshake_on_connect=False)
                    conn = Conn(self, sock, addr, True)
                    threading.Thread(target=conn.run_thread, daemon=True).start()
                    continue
                sock.setblocking(False)
            except (OSError, ssl.SSLError, RuntimeError):
                sock.close()
                continue
            conn = Conn(self, sock, addr, False)
            conn.mask = select.EPOLLIN
            self.conns[conn.fd] = conn
            self.epoll.register(conn.fd, select.EPOLLIN)

    def forget(self, conn):
        """Takes a connection out of the loop (before it is closed or handed
        to a thread)."""
        if self.conns.get(conn.fd) is conn:
            del self.conns[conn.fd]
            try:
                self.epoll.unregister(conn.fd)
            except (OSError, ValueError):
                pass
        conn.mask = 0

    def handoff(self, conn, rest):
        """Moves `conn` to a thread of its own, which runs `rest` first."""
        self.flush_log()
        self.forget(conn)
        try:
            threading.Thread(target=conn.run_thread, args=(rest,), daemon=True).start()
        except RuntimeError:
            conn.close()

    def adopt(self, conn):
        """Takes `conn` back from its thread (epoll may be changed from any
        thread)."""
        conn.sock.setblocking(False)
        conn.last = time.monotonic()
        conn.mask = select.EPOLLIN
        self.conns[conn.fd] = conn
        try:
            self.epoll.register(conn.fd, select.EPOLLIN)
        except (OSError, ValueError):
            conn.mask = 0
            del self.conns[conn.fd]
            conn.close()

    def stop(self):
        self.stopping = True
        try:
            os.write(self.wake_w, b"x")
        except OSError:
            pass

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


def hold_until_closed(sock, tls=False):
    """Waits until the client closes its side of `sock` or STALL_HOLD has
    passed; whatever else it sends meanwhile is read and dropped (the
    connection ends after this)."""
    deadline = time.monotonic() + STALL_HOLD
    while time.monotonic() < deadline:
        if not readable(sock, GONE_POLL):
            continue
        if peer_closed(sock, tls):
            return
        try:
            sock.recv(READ_SIZE, socket.MSG_DONTWAIT)
        except (BlockingIOError, InterruptedError):
            pass
        except OSError:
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
        state = State(args)
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", args.port))
        listener.listen(1024)
        ssl_context = None
        if args.cert:
            ssl_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ssl_context.load_cert_chain(args.cert, args.key)
    except (OSError, ssl.SSLError) as e:
        print("webdb_server: %s" % e, file=sys.stderr)
        return 1
    # Many clients at once (a fleet of daemons) need many descriptors.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        except (ValueError, OSError):
            pass

    loop = Loop(listener, state, ssl_context, args.close)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    signal.signal(signal.SIGUSR1, lambda *_: state.apply())

    print(listener.getsockname()[1], flush=True)
    thread = threading.Thread(target=loop.run, daemon=True)
    thread.start()
    while not stop.wait(0.5):
        pass
    loop.stop()
    thread.join(5)
    listener.close()
    return 0

if __name__ == "__main__":
    sys.exit(main())
