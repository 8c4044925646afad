/*
 * The daemon's entry: the command line, detaching with its report pipe,
 * and the process's steps in order (see main.h).
 *
 * Start-up, in this order: core dumps off (main_startup.h); every
 * inherited signal disposition and the signal mask back to their
 * defaults; the optional detach; the daemon's fixed directories judged
 * (main_check_places); the single-instance lock (main_pidfile.h); the pid file (detached only); the
 * handlers (main_signals.h); the load and the updater (main_startup.h).
 * A failing step leaves one line, its reason (startup_failed); main_fail()
 * writes it to the standard error the daemon was started with (a detached
 * child sends it to the waiting parent on the report pipe, which writes it
 * there) and to syslog, before "Initialization failed".
 */
#include "qzup2d/main.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "lib/common.h"
#include "lib/qzlog.h"
#include "lib/qzpath.h"
#include "lib/sdnotify.h"
#include "qzup2d/checkconfig.h"

namespace {

const char *const CONFIG_FILE = "/etc/qzup2d.conf";

/* The write end of the pipe on which a detached child reports its
 * start-up to the waiting parent; -1 in the foreground and once reported.
 * Records: 'E' and one reason line ending in "\n", or 'R' (ready); the
 * pipe closing without an 'R' is a failure. Main thread only. */
int startup_report_fd = -1;

/* Writes all of `text` to `fd`, retrying on EINTR; errors are ignored. */
void write_all(int fd, const char *text, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, text, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        len -= (size_t)n;
    }
}

/*
 * A failed start-up: the reason goes to syslog and, followed by
 * "Initialization failed", to the standard error the daemon was started
 * with (through the report pipe when detached); the pid file this process
 * wrote is removed; both lines go to the logs that are open, and
 * "Initialization failed" to standard output as before; the process ends
 * at once with status 1. Nothing
 * is terminated; _exit() keeps static destructors from running under
 * threads that are still alive, so stdio is flushed first.
 */
[[noreturn]] void main_fail()
{
    const std::string startup_reason = main_startup_reason();
    syslog(LOG_ERR, "%s", startup_reason.c_str());
    if (startup_report_fd >= 0) {
        std::string record = "E" + startup_reason + "\n";
        write_all(startup_report_fd, record.data(), record.size());
    } else {
        std::string text = startup_reason + "\nInitialization failed\n";
        write_all(STDERR_FILENO, text.data(), text.size());
    }
    main_remove_pid();
    /* Standard error has both lines already: the log module adds them to
     * the logs that are open, and nothing to standard error. */
    qzlog_silent_mode.store(1, std::memory_order_relaxed);
    qzlog_send(QZLOG_ERROR, "%s\n", startup_reason.c_str());
    qzlog_send(QZLOG_ERROR, "Initialization failed\n");
    printf("Initialization failed\n");
    fflush(nullptr);
    _exit(1);
}

const char *const USAGE =
    "Usage: qzup2d [-d | --check-config | --help | --version]\n"
    "Keeps the files and directories named in $QZ_PATH/etc/qzup2d.conf\n"
    "identical to the copies on the web administration server.\n"
    "\n"
    "  -d         detach: write the pid file $QZ_PATH/var/run/qzup2d.pid and run\n"
    "             in the background (any single argument beginning with -d)\n"
    "  --check-config  report what start-up would reject or ignore in the\n"
    "             configuration (run it from where the daemon starts);\n"
    "             exit 0 when there is nothing\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "Without arguments the daemon runs in the foreground. SIGHUP runs one more\n"
    "update pass; SIGTERM, SIGINT, SIGQUIT, SIGUSR1 and SIGUSR2 stop it.\n"
    "QZ_PATH is the install root (default /usr/local/quenzar).\n";

/*
 * Detaches: standard streams to /dev/null, then fork. The child takes the
 * lock and writes the pid file itself; the parent waits for the child's
 * start-up result on a pipe: 0 once the child reports success, 1 when it
 * fails (the pipe closes without the ready record); the reason lines the
 * child sent and "Initialization failed" go to the standard error the
 * daemon was started with, "Initialization failed" also to syslog (the
 * child logged its reason there). Returns the parent's exit status, or -1
 * in the child, which goes on.
 */
int main_detach()
{
    int saved_stderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    int fds[2] = {-1, -1};
    if (pipe2(fds, O_CLOEXEC) != 0)
        fds[0] = fds[1] = -1; /* detach all the same, without the report */
    daemonize();
    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        printf("Error %s\n", strerror(err));
        fflush(stdout);
        if (saved_stderr >= 0) {
            std::string line = std::string("Could not detach: fork failed: ") + strerror(err) + "\n";
            write_all(saved_stderr, line.data(), line.size());
        }
        syslog(LOG_ERR, "Could not detach: fork failed: %s", strerror(err));
        return 1;
    }
    if (pid == 0) {
        if (saved_stderr >= 0)
            close(saved_stderr);
        if (fds[0] >= 0)
            close(fds[0]);
        startup_report_fd = fds[1];
        return -1;
    }
    if (fds[1] >= 0)
        close(fds[1]);
    if (fds[0] < 0)
        return 0;
    std::string report;
    char buf[512];
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        report.append(buf, (size_t)n);
        if (report.back() == 'R' && (report.size() == 1 || report[report.size() - 2] == '\n'))
            return 0;
    }
    /* "E" records: one reason line each. */
    std::string text;
    for (size_t at = 0; at < report.size();) {
        size_t end = report.find('\n', at);
        end = end == std::string::npos ? report.size() : end + 1;
        if (report[at] == 'E')
            text.append(report, at + 1, end - at - 1);
        at = end;
    }
    if (!text.empty() && text.back() != '\n')
        text += '\n';
    text += "Initialization failed\n";
    if (saved_stderr >= 0)
        write_all(saved_stderr, text.data(), text.size());
    syslog(LOG_ERR, "Initialization failed");
    return 1;
}

/* Tells a waiting detach parent that start-up succeeded. */
void main_report_started()
{
    if (startup_report_fd < 0)
        return;
    write_all(startup_report_fd, "R", 1);
    close(startup_report_fd);
    startup_report_fd = -1;
}

}  // namespace

int main_run(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        printf("%s", USAGE);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("qzup2d %s\n", QZ_VERSION);
        return 0;
    }
    main_core_dumps_off();
    qzpath_init();
    if (argc == 2 && strcmp(argv[1], "--check-config") == 0) {
        std::optional<std::string> path = qzpath_append(CONFIG_FILE);
        return path ? checkconfig_run(path->c_str(), stdout) : 1;
    }
    main_reset_signals();
    const bool detach = argc == 2 && strncmp(argv[1], "-d", 2) == 0;
    if (detach) {
        int status = main_detach();
        if (status >= 0)
            return status;
    }
    if (main_check_places() != QZSUCCESS || main_lock() != QZSUCCESS)
        main_fail();
    if (detach)
        main_write_pid(getpid());
    if (main_signals_start() != QZSUCCESS)
        main_fail();
    if (main_init() != QZSUCCESS)
        main_fail();
    main_report_pid_warning();
    main_report_started();
    sdnotify_send("READY=1");
    main_loop(main_update_pass);
    sdnotify_send("STOPPING=1");
    main_terminate();
    main_signals_stop();
    return main_fatal_stop.load() ? 1 : 0;
}
