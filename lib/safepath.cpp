/*
 * The daemon's own places and files (see safepath.h).
 *
 * DESIGN: a directory is judged by walking its path one component at a
 * time from "/", with lstat on each, the way systemd resolves a path
 * safely: a symbolic link is read and its target walked in its place (a
 * relative one from the directory holding it), so every directory the
 * kernel would pass through is judged, including those a link leaves
 * behind. Each directory entered must be owned by root; the one before
 * it may be writable by others only when it is sticky and the entry is
 * owned by root (no one else can remove or replace it); the last one
 * reached, where the daemon makes its files, must not be writable by
 * group or others at all.
 */
#include "lib/safepath.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "base/alloc.h"

namespace {

/* Symbolic links one walk follows at most, as the kernel's limit. */
constexpr int MAX_LINKS = 40;

bool owned_by_root(uid_t uid)
{
    return uid == 0 || uid == geteuid();
}

bool writable_by_others(const struct stat &st)
{
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...)
{
    char text[4096 + 256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    return text;
}

std::string writable_problem(const std::string &dir, const struct stat &st)
{
    return format("Directory %s is writable by users other than root (mode %o, owner %u); make "
                  "it owned by root and not writable by group or others",
                  dir.c_str(), (unsigned)(st.st_mode & 07777), (unsigned)st.st_uid);
}

std::string owner_problem(const std::string &dir, const struct stat &st)
{
    return format("Directory %s is owned by user %u, not root; make it owned by root and not "
                  "writable by group or others",
                  dir.c_str(), (unsigned)st.st_uid);
}

/* Pushes the components of `path` so that the first is popped first. */
void push_components(std::vector<std::string> *pending, const std::string &path)
{
    size_t end = path.size();
    while (end > 0) {
        size_t slash = path.rfind('/', end - 1);
        size_t begin = slash == std::string::npos ? 0 : slash + 1;
        if (end > begin)
            pending->push_back(path.substr(begin, end - begin));
        if (slash == std::string::npos)
            break;
        end = slash;
    }
}

std::string join(const std::string &dir, const std::string &name)
{
    return dir == "/" ? "/" + name : dir + "/" + name;
}

std::string parent_of(const std::string &dir)
{
    size_t slash = dir.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
}

std::string walk(const char *dir)
{
    std::vector<std::string> pending;
    push_components(&pending, *dir ? dir : ".");
    if (dir[0] != '/') {
        char *cwd = getcwd(nullptr, 0);
        if (!cwd)
            return format("The working directory cannot be examined: %s", strerror(errno));
        std::string here = cwd;
        free(cwd);
        push_components(&pending, here);
    }
    std::string cur = "/";
    struct stat cur_st;
    if (lstat("/", &cur_st) != 0)
        return format("Directory / cannot be examined: %s", strerror(errno));
    if (!owned_by_root(cur_st.st_uid))
        return owner_problem(cur, cur_st);
    int links = 0;
    for (;;) {
        while (!pending.empty() && (pending.back().empty() || pending.back() == "."))
            pending.pop_back();
        if (pending.empty())
            break;
        const std::string name = std::move(pending.back());
        pending.pop_back();
        if (name == "..") {
            /* `cur` holds no link: its parent is the one already judged. */
            cur = parent_of(cur);
            if (lstat(cur.c_str(), &cur_st) != 0)
                return format("Directory %s cannot be examined: %s", cur.c_str(), strerror(errno));
            continue;
        }
        const std::string next = join(cur, name);
        struct stat st;
        if (lstat(next.c_str(), &st) != 0) {
            if (errno == ENOENT)
                break;
            return format("Directory %s cannot be examined: %s", next.c_str(), strerror(errno));
        }
        if (writable_by_others(cur_st)) {
            if (!(cur_st.st_mode & S_ISVTX))
                return writable_problem(cur, cur_st);
            if (S_ISLNK(st.st_mode) && !owned_by_root(st.st_uid))
                return format("Symbolic link %s in the directory %s, which others can write, is "
                              "owned by user %u, not root; remove it or make it owned by root",
                              next.c_str(), cur.c_str(), (unsigned)st.st_uid);
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > MAX_LINKS)
                return format("Directory %s: too many levels of symbolic links", dir);
            std::vector<char> target((size_t)(st.st_size > 0 ? st.st_size : 4095) + 1);
            ssize_t n = readlink(next.c_str(), target.data(), target.size());
            if (n < 0 || (size_t)n >= target.size())
                return format("Symbolic link %s cannot be read: %s", next.c_str(),
                              n < 0 ? strerror(errno) : "changed while read");
            const std::string to(target.data(), (size_t)n);
            push_components(&pending, to);
            if (!to.empty() && to[0] == '/') {
                cur = "/";
                if (lstat("/", &cur_st) != 0)
                    return format("Directory / cannot be examined: %s", strerror(errno));
            }
            continue;
        }
        if (!S_ISDIR(st.st_mode))
            return format("%s is not a directory", next.c_str());
        if (!owned_by_root(st.st_uid))
            return owner_problem(next, st);
        cur = next;
        cur_st = st;
    }
    /* Where the daemon makes its files: no one else may add entries. */
    if (writable_by_others(cur_st))
        return writable_problem(cur, cur_st);
    return "";
}

}  // namespace

std::string safepath_directory_problem(const char *dir)
{
    std::string problem;
    if (!alloc_ok([&] { problem = walk(dir ? dir : "."); }))
        return "Out of memory judging a directory";
    return problem;
}

std::string safepath_own_file_problem(const struct stat &st)
{
    if (S_ISLNK(st.st_mode))
        return "is a symbolic link";
    if (!S_ISREG(st.st_mode))
        return "is not a regular file";
    if (st.st_nlink != 1)
        return format("has %lu links", (unsigned long)st.st_nlink);
    if (!owned_by_root(st.st_uid))
        return format("is owned by user %u, not root", (unsigned)st.st_uid);
    return "";
}

std::string safepath_config_file_problem(const struct stat &st)
{
    if (!owned_by_root(st.st_uid))
        return format("is owned by user %u, not root", (unsigned)st.st_uid);
    if (writable_by_others(st))
        return format("is writable by group or others (mode %o)", (unsigned)(st.st_mode & 07777));
    return "";
}

int safepath_open_own(const char *path, int flags, mode_t mode, std::string *why)
{
    int fd = open(path, flags | O_NOFOLLOW | O_NONBLOCK, mode);
    if (fd < 0) {
        int err = errno;
        if (why)
            (void)alloc_ok([&] { *why = err == ELOOP ? "is a symbolic link" : strerror(err); });
        errno = err;
        return -1;
    }
    struct stat st;
    std::string problem;
    if (fstat(fd, &st) != 0) {
        problem = strerror(errno);
    } else if (!alloc_ok([&] { problem = safepath_own_file_problem(st); })) {
        problem = "out of memory";
    }
    if (problem.empty() && !(flags & O_NONBLOCK))
        (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (!problem.empty()) {
        close(fd);
        if (why)
            *why = std::move(problem);
        errno = EPERM;
        return -1;
    }
    return fd;
}
