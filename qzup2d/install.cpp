/*
 * The install steps (see install.h for the design).
 */
#include "qzup2d/install.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>

#include <deque>
#include <vector>

#include "base/alloc.h"
#include "lib/qzlog.h"

namespace {

/* The walk is forced (tests), or openat2 was found missing or refused by a
 * seccomp filter. Main thread only. */
bool walk_forced = false;
bool openat2_missing = false;
/* Holding files are made at the holding path (tests). Main thread only. */
bool named_holding_forced = false;
/* An empty file of the daemon's lies at the holding path, left there by
 * install_holding_keep() in this pass, and nothing has moved or replaced
 * it since. */
bool holding_path_empty = false;

/* The directory the walk opened last, below the directory `top` (known by
 * device and inode) by the components `parts`; reused for a later name
 * that starts with the same components, while the kernel still finds it
 * at that place. Main thread only. */
struct walk_memory {
    unique_fd fd;
    dev_t top_dev = 0;
    ino_t top_ino = 0;
    std::vector<std::string> parts;
};
walk_memory last_walk;

// With these flags an open of a link or a non-directory fails with ELOOP or ENOTDIR, both of which
// install_refused() recognises.
const int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

/* The components of `relative` without empty and "." ones; false when
 * one is "..". */
bool components(const std::string &relative, std::vector<std::string> *out)
{
    size_t start = 0;
    // The bound is inclusive, so an empty string or a trailing slash gives one last empty part,
    // which is dropped. "a//./b/" yields "a" and "b"; a leading slash is dropped too, which makes
    // "/a" the same as "a" below the top.
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos)
            end = relative.size();
        std::string part = relative.substr(start, end - start);
        if (part == "..")
            return false;
        if (!part.empty() && part != ".")
            out->push_back(std::move(part));
        start = end + 1;
    }
    return true;
}

/* The components joined by "/", for openat2. */
std::string joined(const std::vector<std::string> &parts)
{
    std::string out;
    for (const std::string &part : parts) {
        if (!out.empty())
            out += '/';
        out += part;
    }
    return out;
}

/* openat2 from `top`: a descriptor, -errno, or -ENOSYS when the route is
 * not available here (also for EPERM, a seccomp filter's answer). */
int open_by_openat2(int top, const std::string &relative)
{
    struct open_how how = {};
    how.flags = static_cast<__u64>(DIR_FLAGS);
    // The kernel itself refuses a path that leaves `top` (EXDEV) or meets a link (ELOOP), the same
    // class of errors that the walk gives.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    /* EAGAIN: a rename elsewhere raced the lookup; tried a few times. */
    for (int attempt = 0;; ++attempt) {
        long fd = syscall(SYS_openat2, top, relative.c_str(), &how, sizeof how);
        if (fd >= 0)
            return static_cast<int>(fd);
        // Attempts 0 to 9 may repeat, so at most 11 calls are made before the error is returned.
        if ((errno == EINTR || errno == EAGAIN) && attempt < 10)
            continue;
        return errno == ENOSYS || errno == EPERM ? -ENOSYS : -errno;
    }
}

/* Where the kernel finds the open `fd` now ("" when it cannot say). */
std::string fd_path(int fd)
{
    char link[64], target[PATH_MAX + 1];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, PATH_MAX);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

/* How many leading components of `parts` the kept directory of the last
 * walk stands for below `top` (whose status is `top_st`): 0 when it is
 * for another directory, names more or other components, or no longer
 * lies where it was found. May throw bad_alloc. */
size_t remembered(int top, const struct stat &top_st, const std::vector<std::string> &parts)
{
    const walk_memory &m = last_walk;
    if (m.fd.get() < 0 || m.top_dev != top_st.st_dev || m.top_ino != top_st.st_ino ||
        m.parts.empty() || m.parts.size() > parts.size())
        return 0;
    for (size_t i = 0; i < m.parts.size(); ++i)
        if (m.parts[i] != parts[i])
            return 0;
    std::string expected = fd_path(top);
    if (expected.empty() || expected[0] != '/')
        return 0;
    for (const std::string &part : m.parts)
        expected += (expected == "/" ? "" : "/") + part;
    return fd_path(m.fd.get()) == expected ? m.parts.size() : 0;
}

/* One openat(O_NOFOLLOW | O_DIRECTORY) per component from `top` (or from
 * the directory kept from the last walk, when it stands for the first
 * components): a descriptor or -errno. The result is kept for the next
 * walk. */
int open_by_walk(int top, const std::vector<std::string> &parts)
{
    struct stat top_st;
    if (fstat(top, &top_st) != 0)
        return -errno;
    size_t done = 0;
    if (!alloc_ok([&] { done = remembered(top, top_st, parts); }))
        done = 0;
    unique_fd current;
    int at = top;
    if (done > 0) {
        current.reset(fcntl(last_walk.fd.get(), F_DUPFD_CLOEXEC, 0));
        if (current.get() < 0)
            return -errno;
        at = current.get();
    }
    for (size_t i = done; i < parts.size(); ++i) {
        int fd = openat(at, parts[i].c_str(), DIR_FLAGS);
        if (fd < 0)
            return -errno;
        current.reset(fd);
        at = fd;
    }
    unique_fd kept(fcntl(current.get(), F_DUPFD_CLOEXEC, 0));
    if (kept.get() >= 0 && alloc_ok([&] { last_walk.parts = parts; })) {
        last_walk.fd = std::move(kept);
        last_walk.top_dev = top_st.st_dev;
        last_walk.top_ino = top_st.st_ino;
    } else {
        install_walk_forget();
    }
    return current.release();
}

/* Whether the names `parts`, joined, are too long for openat2: PATH_MAX
 * bytes or more, or a component longer than NAME_MAX. */
bool too_long(const std::vector<std::string> &parts)
{
    size_t length = 0;
    for (const std::string &part : parts) {
        if (part.size() > NAME_MAX)
            return true;
        length += part.size() + 1;
    }
    return length > PATH_MAX; /* the joined text and its NUL */
}

/* Whether the directory `st` may be changed by a user other than root
 * by adding names: writable by group or others. */
bool others_may_write(const struct stat &st)
{
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

/* Whether the directory `st` is root's and no one else may change it,
 * except by adding names to a sticky directory. */
bool trusted_directory(const struct stat &st)
{
    return st.st_uid == 0 && (!others_may_write(st) || (st.st_mode & S_ISVTX));
}

/* The components of `path`, ".." kept. May throw bad_alloc. */
std::deque<std::string> all_components(const std::string &path)
{
    std::deque<std::string> out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start && path.compare(start, end - start, ".") != 0)
            out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

/* One directory of install_open_trusted()'s walk. */
struct trusted_step {
    unique_fd fd;
    struct stat st;
    std::string path; /* as walked */
};

/* install_open_trusted() without its allocation guard. */
int open_trusted(const std::string &path, bool follow_last, unique_fd *dir, std::string *leaf,
                 std::string *offender, std::vector<struct stat> *entered)
{
    if (path.empty() || path[0] != '/')
        return EINVAL;
    std::deque<std::string> todo = all_components(path);
    std::vector<trusted_step> walked;
    auto refuse = [&](const std::string &where) {
        if (offender)
            *offender = where;
        return EPERM;
    };
    auto enter_root = [&]() -> int {
        walked.clear();
        trusted_step top;
        top.fd.reset(open("/", DIR_FLAGS));
        if (top.fd.get() < 0 || fstat(top.fd.get(), &top.st) != 0)
            return errno;
        top.path = "/";
        if (!trusted_directory(top.st))
            return refuse(top.path);
        if (entered)
            entered->push_back(top.st);
        walked.push_back(std::move(top));
        return 0;
    };
    if (int err = enter_root())
        return err;
    if (todo.empty())
        return EINVAL;
    int links = 0;
    while (!todo.empty()) {
        std::string name = std::move(todo.front());
        todo.pop_front();
        if (name == "..") {
            if (walked.size() > 1)
                walked.pop_back();
            if (todo.empty())
                return EINVAL;
            continue;
        }
        const trusted_step &at = walked.back();
        const bool last = todo.empty();
        const std::string here = at.path == "/" ? "/" + name : at.path + "/" + name;
        struct stat st;
        if (fstatat(at.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT || !last)
                return errno;
            if (others_may_write(at.st))
                return refuse(at.path); /* anyone may make it */
            *leaf = std::move(name);
            *dir = std::move(walked.back().fd);
            return 0;
        }
        /* In a sticky directory others may write, only root's names stay. */
        if (others_may_write(at.st) && st.st_uid != 0)
            return refuse(at.path);
        if (S_ISLNK(st.st_mode) && (!last || follow_last)) {
            if (++links > 40)
                return ELOOP;
            std::string target(PATH_MAX, '\0');
            ssize_t n = readlinkat(at.fd.get(), name.c_str(), target.data(), target.size());
            if (n <= 0 || static_cast<size_t>(n) >= target.size())
                return n < 0 ? errno : ENAMETOOLONG;
            target.resize(static_cast<size_t>(n));
            std::deque<std::string> more = all_components(target);
            todo.insert(todo.begin(), more.begin(), more.end());
            if (target[0] == '/') {
                if (int err = enter_root())
                    return err;
            }
            if (todo.empty())
                return EINVAL; /* a link to "/" */
            continue;
        }
        if (last) {
            *leaf = std::move(name);
            *dir = std::move(walked.back().fd);
            return 0;
        }
        trusted_step next;
        next.fd.reset(openat(at.fd.get(), name.c_str(), DIR_FLAGS));
        if (next.fd.get() < 0 || fstat(next.fd.get(), &next.st) != 0)
            return errno;
        next.path = here;
        if (!trusted_directory(next.st))
            return refuse(next.path);
        if (entered)
            entered->push_back(next.st);
        walked.push_back(std::move(next));
    }
    return EINVAL;
}

/* A name for a file on its way into `dir`, not taken there yet. */
std::string temporary_name(int attempt)
{
    static unsigned long counter = 0;
    return ".qzup2d.tmp." + std::to_string(getpid()) + "." + std::to_string(++counter) + "." +
           std::to_string(attempt);
}

/* Links the unnamed file `fd` as `name` in `dir`: by its descriptor
 * (CAP_DAC_READ_SEARCH), else through /proc/self/fd. 0 or the error. */
int link_unnamed(int fd, int dir, const std::string &name)
{
    if (linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0)
        return 0;
    if (errno != ENOENT && errno != EPERM)
        return errno;
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, proc, dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

/* Gives `holding` a temporary name in `dir` (`*temporary`): linked, or
 * renamed from the holding path. 0 or the error number. */
int to_temporary(install_holding *holding, int dir, std::string *temporary)
{
    for (int attempt = 0;; ++attempt) {
        if (!alloc_ok([&] { *temporary = temporary_name(attempt); }))
            return ENOMEM;
        int err;
        if (holding->named) {
            holding_path_empty = false;
            /* No overwriting: a name that is taken is tried again. */
            err = syscall(SYS_renameat2, holding->dir, holding->leaf.c_str(), dir,
                          temporary->c_str(), RENAME_NOREPLACE) == 0
                      ? 0
                      : errno;
            if (err == EINVAL || err == ENOSYS) /* a file system without the flag */
                err = renameat(holding->dir, holding->leaf.c_str(), dir,
                               temporary->c_str()) == 0
                          ? 0
                          : errno;
            if (err == 0)
                holding->named = false;
        } else if (holding->unnamed) {
            err = link_unnamed(holding->fd(), dir, *temporary);
        } else {
            return ENOENT; /* installed already */
        }
        if (err != EEXIST || attempt >= 10)
            return err;
    }
}

}  // namespace

void install_walk_forget()
{
    last_walk.fd.reset();
    last_walk.parts.clear();
}

void install_force_named_holding(bool on)
{
    named_holding_forced = on;
}

install_holding &install_holding::operator=(install_holding &&other) noexcept
{
    if (this != &other) {
        reset();
        handle = std::move(other.handle);
        file = std::move(other.file);
        dir = other.dir;
        path = std::move(other.path);
        leaf = std::move(other.leaf);
        named = other.named;
        unnamed = other.unnamed;
        other.named = false;
        other.unnamed = false;
    }
    return *this;
}

install_holding::~install_holding()
{
    reset();
}

void install_holding::reset()
{
    if (named && dir >= 0) {
        /* Only this file's name: whatever else lies there stays. */
        struct stat mine, there;
        if (fd() >= 0 && fstat(fd(), &mine) == 0 &&
            fstatat(dir, leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
            mine.st_dev == there.st_dev && mine.st_ino == there.st_ino)
            (void)unlinkat(dir, leaf.c_str(), 0);
    }
    named = false;
    unnamed = false;
    file.reset();
    handle.reset();
    dir = -1;
}

FILE *install_holding::stream()
{
    if (!file && handle.get() >= 0) {
        FILE *f = fdopen(handle.get(), "w+");
        if (f) {
            (void)handle.release();
            file.reset(f);
        }
    }
    return file.get();
}

namespace {

/* The holding path's directory, opened by the first holding file and kept
 * until install_holding_forget(); and the path it was opened for. */
unique_fd holding_dir;
std::string holding_dir_path;
/* The name at the holding path may be anyone's until this pass removed
 * it: removed before the pass's first holding file; `holding_path_error`
 * is why that failed (0: it did not), which fails every holding file of
 * the pass, as a file created there would fail. */
bool holding_name_unknown = true;
int holding_path_error = 0;
/* The last holding file was unnamed (O_TMPFILE). */
bool last_holding_unnamed = false;

}  // namespace

void install_holding_forget()
{
    holding_dir.reset();
    holding_dir_path.clear();
    holding_name_unknown = true;
    holding_path_error = 0;
    holding_path_empty = false;
}

bool install_holding_unnamed()
{
    return last_holding_unnamed && !named_holding_forced;
}

bool install_holding_kept_empty()
{
    return holding_path_empty;
}

int install_holding_keep(install_holding *holding, bool empty)
{
    if (empty && holding_path_empty && holding->unnamed)
        return 0;
    const int err = install_holding_name(holding, 0600, true);
    holding_path_empty = err == 0 && empty;
    return err;
}

namespace {

/* install_holding_open(), or with `make` false only its checks of the
 * holding path's directory and of what lies at the path. */
int open_holding(const std::string &path, install_holding *out, bool make)
{
    out->reset();
    install_holding made;
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size())
        return EINVAL;
    std::string parent;
    if (!alloc_ok([&] {
            made.path = path;
            made.leaf = path.substr(slash + 1);
            parent = slash == 0 ? "/" : path.substr(0, slash);
        }))
        return ENOMEM;
    if (holding_path_error != 0 && holding_dir_path == parent)
        return holding_path_error;
    if (holding_dir.get() < 0 || holding_dir_path != parent) {
        install_holding_forget();
        if (int err = install_open_path(parent, &holding_dir))
            return err;
        if (!alloc_ok([&] { holding_dir_path = parent; })) {
            holding_dir.reset();
            return ENOMEM;
        }
    }
    made.dir = holding_dir.get();
    int fd = -1;
    if (!make) {
        /* What the first holding file of the pass removes. */
        if (!holding_name_unknown || named_holding_forced)
            return 0;
        holding_path_empty = false;
        holding_name_unknown = false;
        if (unlinkat(made.dir, made.leaf.c_str(), 0) != 0 && errno != ENOENT)
            holding_path_error = errno;
        return holding_path_error;
    }
    if (!named_holding_forced) {
        fd = openat(made.dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR)
            return errno;
        made.unnamed = fd >= 0;
    }
    if (fd < 0 || holding_name_unknown) {
        /* The name of an earlier download, or whatever anyone put there. */
        holding_path_empty = false;
        holding_name_unknown = false;
        if (unlinkat(made.dir, made.leaf.c_str(), 0) != 0 && errno != ENOENT) {
            const int err = errno; /* a directory, for one: no holding file can be there */
            if (fd >= 0)
                close(fd);
            holding_path_error = err;
            return err;
        }
    }
    last_holding_unnamed = made.unnamed;
    if (fd < 0) {
        fd = openat(made.dir, made.leaf.c_str(),
                    O_CREAT | O_EXCL | O_NOFOLLOW | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0)
            return errno;
        made.named = true;
    }
    made.handle.reset(fd);
    if (fchmod(fd, 0600) != 0) /* whatever the umask left */
        return errno;
    *out = std::move(made);
    return 0;
}

}  // namespace

int install_holding_prepare(const std::string &path)
{
    install_holding unused;
    return open_holding(path, &unused, false);
}

int install_holding_open(const std::string &path, install_holding *out)
{
    return open_holding(path, out, true);
}


int install_holding_name(install_holding *holding, mode_t mode, bool keep)
{
    holding_path_empty = false;
    if (fchmod(holding->fd(), mode) != 0)
        return errno;
    if (holding->unnamed) {
        /* Once linked, it cannot be linked again: from now on it is
         * installed by renaming this name. */
        if (unlinkat(holding->dir, holding->leaf.c_str(), 0) != 0 && errno != ENOENT)
            return errno;
        if (int err = link_unnamed(holding->fd(), holding->dir, holding->leaf))
            return err;
        holding->unnamed = false;
        holding->named = true;
    }
    if (keep)
        holding->named = false; /* the destructor leaves the name */
    return 0;
}

int install_place(install_holding *holding, int dir, const std::string &name)
{
    std::string temporary;
    if (int err = to_temporary(holding, dir, &temporary))
        return err;
    if (renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) {
        int err = errno;
        (void)unlinkat(dir, temporary.c_str(), 0);
        return err;
    }
    holding->unnamed = false;
    return 0;
}

// Turning this off does not bring openat2 back once it was found missing, because
// install_walking() tests both flags.
void install_force_walk(bool on)
{
    walk_forced = on;
}

bool install_walking()
{
    return walk_forced || openat2_missing;
}

bool install_refused(int err)
{
    return err == ELOOP || err == ENOTDIR || err == EXDEV || err == EINVAL || err == ENAMETOOLONG;
}

int install_open_below(int top, const std::string &relative, unique_fd *dir)
{
    std::vector<std::string> parts;
    bool inside = false;
    if (!alloc_ok([&] { inside = components(relative, &parts); }))
        return ENOMEM;
    if (!inside)
        return EXDEV;
    if (too_long(parts))
        return ENAMETOOLONG;
    int fd;
    if (parts.empty()) {
        fd = fcntl(top, F_DUPFD_CLOEXEC, 0);
        fd = fd < 0 ? -errno : fd;
    } else {
        fd = -ENOSYS;
        if (!install_walking()) {
            std::string path;
            if (!alloc_ok([&] { path = joined(parts); }))
                return ENOMEM;
            fd = open_by_openat2(top, path);
            if (fd == -ENOSYS)
                openat2_missing = true;
        }
        if (fd == -ENOSYS)
            fd = open_by_walk(top, parts);
    }
    if (fd < 0)
        return -fd;
    dir->reset(fd);
    return 0;
}

int install_open_parent(int top, const std::string &name, unique_fd *dir, std::string *leaf)
{
    std::vector<std::string> parts;
    std::string last, above;
    bool inside = false;
    if (!alloc_ok([&] {
            inside = components(name, &parts);
            if (inside && !parts.empty()) {
                last = std::move(parts.back());
                parts.pop_back();
                above = joined(parts);
            }
        }))
        return ENOMEM;
    if (!inside)
        return EXDEV;
    if (last.empty())
        return EINVAL; /* no component at all */
    unique_fd opened;
    if (int err = install_open_below(top, above, &opened))
        return err;
    *leaf = std::move(last);
    *dir = std::move(opened);
    return 0;
}

int install_place_cache::open_parent(int top, const std::string &name,
                                     std::shared_ptr<unique_fd> *dir, struct stat *dir_st,
                                     std::string *leaf)
{
    const size_t slash = name.rfind('/');
    std::string above;
    if (!alloc_ok([&] { above = slash == std::string::npos ? "" : name.substr(0, slash); }))
        return ENOMEM;
    if (dir_ && top == top_ && above == above_ && slash + 1 < name.size() &&
        name.compare(slash + 1, std::string::npos, ".") != 0 &&
        name.compare(slash + 1, std::string::npos, "..") != 0) {
        std::string last;
        if (!alloc_ok([&] { last = name.substr(slash + 1); }))
            return ENOMEM;
        *leaf = std::move(last);
        *dir = dir_;
        *dir_st = st_;
        return 0;
    }
    std::shared_ptr<unique_fd> opened;
    if (!alloc_ok([&] { opened = std::make_shared<unique_fd>(); }))
        return ENOMEM;
    struct stat st;
    if (int err = install_open_parent(top, name, opened.get(), leaf))
        return err;
    if (fstat(opened->get(), &st) != 0)
        return errno;
    /* Kept only for names whose text ends in the leaf after the last
     * slash: then another name with the same text before it has the same
     * directory. */
    top_ = -1;
    dir_.reset();
    if (slash == std::string::npos ? *leaf == name : name.compare(slash + 1, std::string::npos, *leaf) == 0) {
        top_ = top;
        above_ = std::move(above);
        dir_ = opened;
        st_ = st;
    }
    *dir = std::move(opened);
    *dir_st = st;
    return 0;
}

int install_open_path(const std::string &path, unique_fd *dir)
{
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    dir->reset(fd);
    return 0;
}

int install_open_trusted(const std::string &path, bool follow_last, unique_fd *dir,
                         std::string *leaf, std::string *offender,
                         std::vector<struct stat> *entered)
{
    int err = ENOMEM;
    (void)alloc_ok([&] { err = open_trusted(path, follow_last, dir, leaf, offender, entered); });
    return err;
}

int install_stat(int dir, const std::string &name, struct stat *st)
{
    return fstatat(dir, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

install_result install_file(install_holding *holding, int dir, const std::string &name,
                            const install_attributes &attributes, const char *display,
                            bool *attributes_failed)
{
    const int fd = holding->fd();
    const char *holding_path = holding->path.c_str();
    std::string temporary;
    /* A file at the holding path first goes where only those who reach the
     * destination can see it, as the daemon's 0600 file it still is. */
    if (holding->named) {
        if (int err = to_temporary(holding, dir, &temporary)) {
            qzlog_send(QZLOG_ERROR,
                       "Failed to move temporary holding file %s to update instance %s: %s.\n",
                       holding_path, display, strerror(err));
            return install_result::failed;
        }
    }
    auto drop_temporary = [&] {
        if (!temporary.empty())
            (void)unlinkat(dir, temporary.c_str(), 0);
    };
    if (fchown(fd, attributes.owner, attributes.group) != 0) {
        qzlog_send(QZLOG_ERROR, "Failed to modify directory/file ownership %s: %s.\n", display,
                   strerror(errno));
        if (attributes_failed)
            *attributes_failed = true;
    }
    if (fchmod(fd, attributes.mode) != 0) {
        qzlog_send(QZLOG_ERROR, "Failed to modify directory/file permissions %s: %s.\n", display,
                   strerror(errno));
        if (attributes_failed)
            *attributes_failed = true;
    }
    /* A time the file system cannot hold would be clamped, and the file
     * found changed and installed again on every pass. */
    if (attributes.set_times) {
        struct stat st;
        const char *why = nullptr;
        if (futimens(fd, attributes.times) != 0)
            why = strerror(errno);
        else if (fstat(fd, &st) != 0)
            why = strerror(errno);
        else if (st.st_mtim.tv_sec != attributes.times[1].tv_sec)
            why = "the file system cannot store it";
        if (why) {
            qzlog_send(QZLOG_ERROR, "Failed to set the modification time %lld of %s: %s.\n",
                       static_cast<long long>(attributes.times[1].tv_sec), display, why);
            drop_temporary();
            return install_result::failed;
        }
    }
    /* The content and the attributes above reach the disk before the
     * name does. */
    if (fsync(fd) != 0) {
        qzlog_send(QZLOG_ERROR, "Failed to sync temporary holding file %s to update %s: %s.\n",
                   holding_path, display, strerror(errno));
        drop_temporary();
        return install_result::failed;
    }
    int err = temporary.empty() ? to_temporary(holding, dir, &temporary) : 0;
    if (err == 0 && renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) {
        err = errno;
        drop_temporary();
    }
    if (err) {
        qzlog_send(QZLOG_ERROR,
                   "Failed to move temporary holding file %s to update instance %s: %s.\n",
                   holding_path, display, strerror(err));
        return install_result::failed;
    }
    holding->unnamed = false; /* it is the destination's now */
    if (fsync(dir) != 0) {
        qzlog_send(QZLOG_ERROR, "Failed to sync the directory of updated file %s: %s.\n", display,
                   strerror(errno));
        return install_result::unsynced;
    }
    return install_result::installed;
}

int install_mkdir(int dir, const std::string &name, uid_t owner, gid_t group, mode_t mode,
                  const char *display, unique_fd *made)
{
    if (mkdirat(dir, name.c_str(), mode) != 0) {
        qzlog_send(QZLOG_ERROR, "Failed to create directory to update %s: %s.\n", display,
                   strerror(errno));
        return -1;
    }
    qzlog_send(QZLOG_MESSAGE, "Created nested directory to update directory %s.\n", display);
    /* Whatever the name holds by now is given an owner only when it is
     * still a directory and no link. */
    unique_fd created(openat(dir, name.c_str(), DIR_FLAGS));
    if (created.get() >= 0 && fchmod(created.get(), mode) != 0) /* whatever the umask took */
        qzlog_send(QZLOG_ERROR, "Failed to modify directory/file permissions %s: %s.\n", display,
                   strerror(errno));
    if (created.get() < 0 || fchown(created.get(), owner, group) != 0) {
        qzlog_send(QZLOG_ERROR, "Failed to modify directory ownership %s: %s.\n", display,
                   strerror(errno));
    }
    /* The new name reaches the disk before anything inside it is reported
     * as updated. */
    if (fsync(dir) != 0) {
        qzlog_send(QZLOG_ERROR, "Failed to sync the directory holding %s: %s.\n", display,
                   strerror(errno));
        return -1;
    }
    if (made)
        *made = std::move(created);
    return 0;
}
