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

#include "base/owners.h"
#include "lib/common.h"
#include "lib/qzpath.h"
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

}  // namespace

int main_lock()
{
    std::optional<std::string> path = qzpath_append(LOCK_FILE);
    if (!path) {
        startup_failed("Out of memory building the lock file name");
        return QZFAIL;
    }
    unique_fd lock(open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    const int fd = lock.get();
    if (fd < 0) {
        startup_failed("Could not open the lock file %s: %s", path->c_str(), strerror(errno));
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
    FILE *fp = fopen(path->c_str(), "we");
    if (!fp)
        return;
    fprintf(fp, "%ld", (long)pid);
    fflush(fp);
    fclose(fp);
    pid_file_written = *path;
}

void main_remove_pid()
{
    if (!pid_file_written.empty())
        unlink(pid_file_written.c_str());
}
