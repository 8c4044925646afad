/*
 * The lock and pid files (see main_pidfile.h).
 */
#include "qzup2d/main_pidfile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "base/alloc.h"
#include "base/owners.h"
#include "lib/common.h"
#include "lib/qzlog.h"
#include "lib/qzpath.h"
#include "lib/safepath.h"
#include "qzup2d/main_startup.h"

namespace {

const char *const PID_FILE = "/var/run/qzup2d.pid";
const char *const LOCK_FILE = "/var/run/qzup2d.lock";

/* The single-instance lock's descriptor, held until exit (close-on-exec,
 * and closed in every command's child); -1 until taken. Main thread only. */
int lock_fd = -1;

/* The pid file this process wrote, removed again by a failed start-up;
 * empty when it wrote none. Main thread only. */
std::string pid_file_written;

/* Why the pid file was not written, one line without "\n", until it is
 * logged; empty when it was written. Main thread only. */
std::string pid_file_warning;

/* The pid in the lock file of a running daemon (written right after it
 * took the lock: wait up to 1 s for it); 0 when there is none. */
long lock_holder(int fd)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        char text[32] = "";
        ssize_t n = pread(fd, text, sizeof text - 1, 0);
        if (n > 0) {
            text[n] = '\0';
            long pid = strtol(text, nullptr, 10);
            if (pid > 0)
                return pid;
        }
        usleep(10000);
    }
    return 0;
}

/* Keeps why the pid file `path` was not written. */
void note_pid_warning(const std::string &path, const char *why)
{
    (void)alloc_ok([&] {
        pid_file_warning = "WARNING: Could not write the pid file " + path + ": " + why;
    });
}

}  // namespace

int main_lock()
{
    std::optional<std::string> path = qzpath_append(LOCK_FILE);
    if (!path) {
        startup_failed("Out of memory building the lock file name");
        return QZFAIL;
    }
    std::string why;
    unique_fd lock(safepath_open_own(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644, &why));
    const int fd = lock.get();
    if (fd < 0) {
        startup_failed("Could not open the lock file %s: %s", path->c_str(), why.c_str());
        return QZFAIL;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        if (err == EWOULDBLOCK) {
            const char *root = qzpath_path.load();
            startup_failed("Another qzup2d is already running on %s (pid %d).", root ? root : "",
                           (int)lock_holder(fd));
        } else {
            startup_failed("Could not lock %s: %s", path->c_str(), strerror(err));
        }
        return QZFAIL;
    }
    char text[32];
    int len = snprintf(text, sizeof text, "%ld\n", (long)getpid());
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text, (size_t)len, 0) != len) {
        startup_failed("Could not write the lock file %s: %s", path->c_str(), strerror(errno));
        return QZFAIL;
    }
    lock_fd = lock.release();
    return QZSUCCESS;
}

void main_write_pid(pid_t pid)
{
    std::optional<std::string> path = qzpath_append(PID_FILE);
    if (!path)
        return;
    std::string why;
    unique_fd fd(safepath_open_own(path->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644, &why));
    if (fd.get() < 0) {
        note_pid_warning(*path, why.c_str());
        return;
    }
    char text[32];
    int len = snprintf(text, sizeof text, "%ld", (long)pid);
    if (ftruncate(fd.get(), 0) != 0 || write(fd.get(), text, (size_t)len) != len) {
        note_pid_warning(*path, strerror(errno));
        return;
    }
    pid_file_written = *path;
}

void main_report_pid_warning()
{
    if (pid_file_warning.empty())
        return;
    qzlog_send(QZLOG_ERROR, "%s; start-up goes on.\n", pid_file_warning.c_str());
    pid_file_warning.clear();
}

void main_remove_pid()
{
    if (!pid_file_written.empty())
        unlink(pid_file_written.c_str());
}
