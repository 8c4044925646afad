/*
 * The install steps (see install.h for the design).
 */
#include "qzup2d/install.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>

#include <vector>

#include "base/alloc.h"
#include "lib/qzlog.h"

namespace {

/* The walk is forced (tests), or openat2 was found missing or refused by a
 * seccomp filter. Main thread only. */
bool walk_forced = false;
bool openat2_missing = false;

const int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

/* The components of `relative` without empty and "." ones; false when
 * one is "..". */
bool components(const std::string &relative, std::vector<std::string> *out)
{
    size_t start = 0;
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
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    /* EAGAIN: a rename elsewhere raced the lookup; tried a few times. */
    for (int attempt = 0;; ++attempt) {
        long fd = syscall(SYS_openat2, top, relative.c_str(), &how, sizeof how);
        if (fd >= 0)
            return static_cast<int>(fd);
        if ((errno == EINTR || errno == EAGAIN) && attempt < 10)
            continue;
        return errno == ENOSYS || errno == EPERM ? -ENOSYS : -errno;
    }
}

/* One openat(O_NOFOLLOW | O_DIRECTORY) per component from `top`: a
 * descriptor or -errno. */
int open_by_walk(int top, const std::vector<std::string> &parts)
{
    unique_fd current;
    int at = top;
    for (const std::string &part : parts) {
        int fd = openat(at, part.c_str(), DIR_FLAGS);
        if (fd < 0)
            return -errno;
        current.reset(fd);
        at = fd;
    }
    return current.release();
}

}  // namespace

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
    return err == ELOOP || err == ENOTDIR || err == EXDEV || err == EINVAL;
}

int install_open_below(int top, const std::string &relative, unique_fd *dir)
{
    std::vector<std::string> parts;
    bool inside = false;
    if (!alloc_ok([&] { inside = components(relative, &parts); }))
        return ENOMEM;
    if (!inside)
        return EXDEV;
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

int install_open_path(const std::string &path, unique_fd *dir)
{
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    dir->reset(fd);
    return 0;
}

int install_open_path_parent(const std::string &path, unique_fd *dir, std::string *leaf)
{
    size_t slash = path.rfind('/');
    std::string parent, last;
    if (!alloc_ok([&] {
            parent = slash == std::string::npos ? "."
                     : slash == 0                ? "/"
                                                 : path.substr(0, slash);
            last = slash == std::string::npos ? path : path.substr(slash + 1);
        }))
        return ENOMEM;
    if (last.empty())
        return EINVAL;
    unique_fd opened;
    if (int err = install_open_path(parent, &opened))
        return err;
    *leaf = std::move(last);
    *dir = std::move(opened);
    return 0;
}

int install_stat(int dir, const std::string &name, struct stat *st)
{
    return fstatat(dir, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

install_result install_file(int holding, const char *holding_path, int dir,
                            const std::string &name, const install_attributes &attributes,
                            const char *display, install_dirsync *later)
{
    if (fchown(holding, attributes.owner, attributes.group) != 0)
        qzlog_send(QZLOG_ERROR, "Failed to modify directory/file ownership %s: %s.\n", display,
                   strerror(errno));
    if (fchmod(holding, attributes.mode) != 0)
        qzlog_send(QZLOG_ERROR, "Failed to modify directory/file permissions %s: %s.\n", display,
                   strerror(errno));
    if (attributes.set_times)
        (void)futimens(holding, attributes.times);
    /* The content and the attributes above reach the disk before the
     * name does. */
    if (fsync(holding) != 0) {
        qzlog_send(QZLOG_ERROR, "Failed to sync temporary holding file %s to update %s: %s.\n",
                   holding_path, display, strerror(errno));
        return install_result::failed;
    }
    if (int err = install_rename(holding_path, dir, name)) {
        qzlog_send(QZLOG_ERROR,
                   "Failed to move temporary holding file %s to update instance %s: %s.\n",
                   holding_path, display, strerror(err));
        return install_result::failed;
    }
    if (later && later->add(dir, display))
        return install_result::deferred;
    if (fsync(dir) != 0) {
        qzlog_send(QZLOG_ERROR, "Failed to sync the directory of updated file %s: %s.\n", display,
                   strerror(errno));
        return install_result::unsynced;
    }
    return install_result::installed;
}

bool install_dirsync::add(int dir, const char *display)
{
    struct stat st;
    if (fstat(dir, &st) != 0)
        return false;
    size_t index = 0;
    while (index < directories_.size() &&
           (directories_[index].dev != st.st_dev || directories_[index].ino != st.st_ino))
        ++index;
    const bool new_directory = index == directories_.size();
    if (new_directory && directories_.size() == INSTALL_DIRSYNC_MAX)
        return false;
    /* Room first: once reserved, the pushes below allocate nothing. */
    file entry;
    if (!alloc_ok([&] {
            entry = file{index, display};
            files_.reserve(files_.size() + 1);
            directories_.reserve(directories_.size() + 1);
        }))
        return false;
    if (new_directory) {
        unique_fd held(fcntl(dir, F_DUPFD_CLOEXEC, 0));
        if (held.get() < 0)
            return false;
        directories_.push_back(directory{st.st_dev, st.st_ino, std::move(held), 0});
    }
    files_.push_back(std::move(entry));
    return true;
}

void install_dirsync::sync(const std::function<void(const std::string &display)> &synced)
{
    for (directory &d : directories_)
        d.error = fsync(d.fd.get()) == 0 ? 0 : errno;
    for (const file &f : files_) {
        if (int err = directories_[f.directory].error)
            qzlog_send(QZLOG_ERROR, "Failed to sync the directory of updated file %s: %s.\n",
                       f.display.c_str(), strerror(err));
        else
            synced(f.display);
    }
    files_.clear();
    directories_.clear();
}

int install_rename(const char *holding_path, int dir, const std::string &name)
{
    return renameat(AT_FDCWD, holding_path, dir, name.c_str()) == 0 ? 0 : errno;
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
    if (created.get() < 0 || fchown(created.get(), owner, group) != 0) {
        qzlog_send(QZLOG_ERROR, "Failed to modify directory ownership %s: %s.\n", display,
                   strerror(errno));
        if (created.get() < 0)
            return 0;
    }
    if (made)
        *made = std::move(created);
    return 0;
}
