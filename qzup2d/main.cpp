/*
 * The daemon's entry, signals and main loop (see main.h).
 *
 * DESIGN: signal handlers do only async-signal-safe work: a shutdown
 * signal sets main_shutdown, and every handled signal writes one byte
 * ('S' shutdown, 'R' reload) to a self-pipe. The relay thread, a joinable
 * thread started before start-up, reads the pipe and calls
 * main_shutdown_signal(0) or main_reload_signal(0) on a normal thread,
 * where taking update_lock is safe; a 'Q' byte written by
 * main_signals_stop() ends it. The pipe is created once and never closed,
 * so a handler that runs after the relay stopped never writes to a
 * reused descriptor (its write end is non-blocking; a full pipe drops the
 * byte, and the pending bytes already wake the relay).
 *
 * The main loop counts requests, not wake-ups: every request operation
 * advances update_requests under update_lock and broadcasts, and the loop
 * notes the counter right before each pass begins. After the pass it
 * waits only while the counter still holds that value, so any number of
 * requests made during a pass (an apply answered to the check thread, a
 * burst of SIGHUPs) makes exactly one more pass, requests while it waits
 * make one, and spurious wake-ups make none. main_shutdown is tested under
 * update_lock right before waiting, so a shutdown request between a pass
 * and the wait is never lost; one made before the first pass (during
 * start-up) skips that pass too, since a start-up that a shutdown had to
 * cut short (the start-up checks abort, webdb_applysettingscheck_abort)
 * may be waiting for a server that does not answer. Each pass is framed by
 * webdb_pass_started()/webdb_pass_finished(), which keep webdb_failed and
 * the retry pause of the check thread.
 *
 * A shutdown signal the process sent itself (si_pid is our own pid: the
 * log module's stop after a fatal write error) also sets main_fatal_stop,
 * so the same orderly shutdown ends with exit status 1.
 *
 * Start-up, in this order: every inherited signal disposition and the
 * signal mask back to their defaults; the optional detach; the
 * single-instance lock (flock on ../var/run/qzup2d.lock under the install
 * root, held by the process that runs the loop until it exits; nothing is
 * touched before it); the pid file (detached only); the handlers; the
 * load and the updater, whose store is also judged by the configuration
 * rules (qzup2d/checkconfig.h): after a failed load the first fatal
 * finding names the reason, after a good one every finding is logged as
 * ignored. A failing step leaves one line, its reason, in startup_reason; main_fail()
 * writes it to the standard error the daemon was started with (a detached
 * child sends it to the waiting parent on the report pipe, which writes it
 * there) and to syslog, before "Initialization failed".
 */
#include "qzup2d/main.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/common.h"
#include "lib/config.h"
#include "lib/qzlog.h"
#include "lib/qzpath.h"
#include "lib/qzpolicy.h"
#include "lib/qztime.h"
#include "lib/sdnotify.h"
#include "lib/snmp_lib.h"
#include "qzup2d/checkconfig.h"
#include "qzup2d/confsecret.h"
#include "qzup2d/install.h"
#include "qzup2d/stats.h"
#include "qzup2d/update.h"
#include "qzup2d/webdb.h"
#include "qzup2d/webdb_applysettingscheck.h"

std::atomic<int> main_shutdown{0};
std::atomic<int> main_fatal_stop{0};
qz_mutex update_lock;
qz_pthread_cond update_cond;
std::atomic<unsigned long> main_waits{0};
std::atomic<unsigned long> main_signals_relayed{0};

/* The start-up load's policy; written and read by the main thread only. */
QuenzarPolicy *policy = nullptr;

namespace {

/* Requests made so far. */
unsigned long update_requests QZ_GUARDED_BY(update_lock) = 0;

/* The self-pipe: read end for the relay thread, write end for the
 * handlers (-1 until created). Created once, never closed. */
int relay_pipe_r = -1;
std::atomic<int> relay_pipe_w{-1};
static_assert(std::atomic<int>::is_always_lock_free, "handlers need a lock-free descriptor");

/* The relay thread and whether it runs; main thread only. */
pthread_t relay_thread;
bool relay_running = false;

/* Passes run by main_update_pass(); main thread only. */
unsigned long pass_number = 0;

const char *const PID_FILE = "/var/run/qzup2d.pid";
const char *const LOCK_FILE = "/var/run/qzup2d.lock";
const char *const CONFIG_FILE = "/etc/qzup2d.conf";

/* The configuration modules, registered in this order; initialised and
 * dumped in this order and terminated in reverse. */
struct main_module_entry {
    const char *name;
    qzpolicy_config_initialize config_initialize;
    qzpolicy_config_dump config_dump;
    qzpolicy_config_terminate config_terminate;
};
const std::vector<main_module_entry> main_modules = {
    {"qzlog", qzlog_config_initialize, qzlog_config_dump, qzlog_config_terminate},
    {"webdb", webdb_config_initialize, webdb_config_dump, webdb_config_terminate},
    {"snmp_lib", snmp_lib_config_initialize, snmp_lib_config_dump, snmp_lib_config_terminate},
};

const int SHUTDOWN_SIGNALS[] = {SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2};

void main_signal_handler(int sig, siginfo_t *info, void *)
{
    int saved_errno = errno;
    char byte = 'R';
    if (sig != SIGHUP) {
        if (info && (info->si_code == SI_USER || info->si_code == SI_TKILL) &&
            info->si_pid == getpid())
            main_fatal_stop.store(1, std::memory_order_relaxed);
        main_shutdown.store(1, std::memory_order_relaxed);
        byte = 'S';
    }
    int fd = relay_pipe_w.load(std::memory_order_relaxed);
    if (fd >= 0) {
        ssize_t n = write(fd, &byte, 1);
        (void)n; /* a full pipe already holds bytes that wake the relay */
    }
    errno = saved_errno;
}

void *relay_main(void *)
{
    char buf[64];
    for (;;) {
        ssize_t n = read(relay_pipe_r, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            qzlog_send(QZLOG_ERROR, "Signal relay could not read its pipe: %s\n",
                       strerror(errno));
            return nullptr;
        }
        for (ssize_t i = 0; i < n; ++i) {
            switch (buf[i]) {
            case 'S':
                main_shutdown_signal(0);
                break;
            case 'R':
                main_reload_signal(0);
                break;
            case 'Q':
                return nullptr;
            default:
                continue;
            }
            main_signals_relayed.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

/* Wakes the main loop: one more request, broadcast. */
void wake_main_loop()
{
    qz_lock held(update_lock);
    ++update_requests;
    update_cond.broadcast();
}

/* The write end of the pipe on which a detached child reports its
 * start-up to the waiting parent; -1 in the foreground and once reported.
 * Records: 'E' and one reason line ending in "\n", or 'R' (ready); the
 * pipe closing without an 'R' is a failure. Main thread only. */
int startup_report_fd = -1;

/* The reason of the first failed start-up step, one line without its
 * "\n"; empty while none failed. Main thread only. */
std::string startup_reason;

/* The single-instance lock's descriptor, held until exit (close-on-exec,
 * and closed in every command's child); -1 until taken. Main thread only. */
int lock_fd = -1;

/* The pid file this process wrote, removed again by a failed start-up;
 * empty when it wrote none. Main thread only. */
std::string pid_file_written;

/* Records the reason of a failed step (printf-style, no "\n"), unless
 * an earlier step already gave one. */
void __attribute__((format(printf, 1, 2))) startup_failed(const char *format, ...)
{
    if (!startup_reason.empty())
        return;
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    startup_reason = text;
}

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
    if (startup_reason.empty())
        startup_reason = "Start-up failed for a reason not known";
    syslog(LOG_ERR, "%s", startup_reason.c_str());
    if (startup_report_fd >= 0) {
        std::string record = "E" + startup_reason + "\n";
        write_all(startup_report_fd, record.data(), record.size());
    } else {
        std::string text = startup_reason + "\nInitialization failed\n";
        write_all(STDERR_FILENO, text.data(), text.size());
    }
    if (!pid_file_written.empty())
        unlink(pid_file_written.c_str());
    /* Standard error has both lines already: the log module adds them to
     * the logs that are open, and nothing to standard error. */
    qzlog_silent_mode.store(1, std::memory_order_relaxed);
    qzlog_send(QZLOG_ERROR, "%s\n", startup_reason.c_str());
    qzlog_send(QZLOG_ERROR, "Initialization failed\n");
    printf("Initialization failed\n");
    fflush(nullptr);
    _exit(1);
}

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

/*
 * Takes the single-instance lock: an exclusive flock on the lock file
 * (created 0644 when missing), then this process's pid written into it.
 * QZSUCCESS, or QZFAIL with the reason recorded, also "Another qzup2d is
 * already running on %s (pid %d)." when another process holds it; then
 * nothing else has been touched.
 */
int main_lock()
{
    std::optional<std::string> path = qzpath_append(LOCK_FILE);
    if (!path) {
        startup_failed("Out of memory building the lock file name");
        return QZFAIL;
    }
    install_fd lock(open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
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

/* Reports a finished pass to systemd (nothing outside systemd): its
 * time and counts, and readiness again after a reload pass. Downloads
 * answered from a cache in the pass (the growth of their counter since the
 * last report: only passes download through webdb_download()) are named
 * when there are any. */
void main_notify_pass(time_t started)
{
    struct tm tm;
    char when[32] = "";
    if (localtime_r(&started, &tm))
        strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    static unsigned long from_cache_reported = 0; /* main thread */
    const unsigned long from_cache_total =
        qzup2d_stats.updateFromCacheDownloadsCounter.load(std::memory_order_relaxed);
    const int from_cache = (int)(from_cache_total - from_cache_reported);
    from_cache_reported = from_cache_total;
    char cached[32] = "";
    if (from_cache > 0)
        snprintf(cached, sizeof cached, ", %d from cache", from_cache);
    sdnotify_sendf("STATUS=Pass %lu at %s: %d downloaded%s, %d installed, %d failed", pass_number,
                   when, qzup2d_stats.updateSuccessDownloadsNumber.load(std::memory_order_relaxed),
                   cached, update_installed_count(),
                   qzup2d_stats.updateFailureDownloadsNumber.load(std::memory_order_relaxed));
    if (pass_number > 1)
        sdnotify_send("READY=1");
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

void main_reload_signal(int)
{
    wake_main_loop();
}

void main_shutdown_signal(int)
{
    main_shutdown.store(1, std::memory_order_relaxed);
    webdb_applysettingscheck_abort();
    wake_main_loop();
}

int main_signals_start()
{
    if (relay_pipe_w.load() < 0) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            startup_failed("Could not create the signal pipe: %s", strerror(errno));
            qzlog_send(QZLOG_ERROR, "Could not create the signal pipe: %s\n", strerror(errno));
            return QZFAIL;
        }
        fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
        relay_pipe_r = fds[0];
        relay_pipe_w.store(fds[1]);
    }
    if (!relay_running) {
        int rc = pthread_create(&relay_thread, nullptr, relay_main, nullptr);
        if (rc != 0) {
            startup_failed("Could not start the signal relay thread: %s", strerror(rc));
            qzlog_send(QZLOG_ERROR, "Could not start the signal relay thread: %s\n",
                       strerror(rc));
            return QZFAIL;
        }
        relay_running = true;
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = main_signal_handler;
    sa.sa_flags = SA_RESTART | SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    for (int sig : SHUTDOWN_SIGNALS)
        sigaction(sig, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    return QZSUCCESS;
}

void main_signals_stop()
{
    if (!relay_running)
        return;
    const char byte = 'Q';
    for (;;) {
        ssize_t n = write(relay_pipe_w.load(), &byte, 1);
        if (n == 1)
            break;
        if (n < 0 && errno != EINTR && errno != EAGAIN)
            break; /* cannot happen on our own pipe; do not hang */
        usleep(1000);
    }
    pthread_join(relay_thread, nullptr);
    relay_running = false;
}

int main_init_common()
{
    if (qztime_initialize() != 0) {
        printf("Could not initialize the time\n");
        startup_failed("Could not initialize the time service");
        return QZFAIL;
    }
    config_persistant_add_line("program_name qzup2d");
    config_persistant_add_line("log_remoteadmin_enabled 0");
    if (qzpolicy_module_init() != 0) {
        startup_failed("Could not create the module registry");
        return QZFAIL;
    }
    for (const main_module_entry &m : main_modules) {
        if (qzpolicy_module_append(m.name, m.config_initialize, m.config_dump,
                                   m.config_terminate) != 0) {
            startup_failed("Could not register the module %s", m.name);
            return QZFAIL;
        }
    }
    return QZSUCCESS;
}

/* Records why the start-up load of `path` failed: the file cannot be read
 * (`store` null), or the first fatal finding of the configuration rules
 * in `store`, which name the line the failing module refused. */
void explain_failed_load(const char *path, const configuration *store)
{
    if (!store) {
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        int err = errno;
        if (fd >= 0)
            close(fd);
        startup_failed("Could not read the configuration file %s: %s", path,
                       fd >= 0 ? "read error" : strerror(err));
        return;
    }
    for (const checkconfig_finding &f : checkconfig_findings(*store, path)) {
        if (f.effect == checkconfig_effect::fatal) {
            startup_failed("%s", checkconfig_where(f).c_str());
            return;
        }
    }
    startup_failed("Loading the configuration file %s failed: a module failed to initialize "
                   "(see the error log)",
                   path);
}

/* The rest of main_init_qzupdate(), after the load, on the updater's
 * store (created, not yet read). */
int init_qzupdate(const char *path, configuration *store)
{
    const bool read = config_configuration_readfile(store, path) == 0;
    if (!policy) {
        explain_failed_load(path, read ? store : nullptr);
        return QZFAIL;
    }
    if (!read) {
        qzlog_send(QZLOG_ERROR, "Could not load configuration data for file '%s'\n", path);
        explain_failed_load(path, nullptr);
        return QZFAIL;
    }
    confsecret_report(store);
    /* What start-up ignores is logged, now that the logs are open. */
    for (const checkconfig_finding &f : checkconfig_findings(*store, path)) {
        if (f.effect == checkconfig_effect::daemon_line)
            qzlog_send(QZLOG_ERROR, "Configuration line %s is set by the daemon itself; ignored.\n",
                       f.name.c_str());
        else
            qzlog_send(QZLOG_ERROR, "%s; ignored.\n", checkconfig_where(f).c_str());
    }
    if (update_init(store) != 0) {
        startup_failed("Could not set up the updater from %s", path);
        return QZFAIL;
    }
    if (stats_init() != 0) {
        startup_failed("Could not set up the statistics");
        return QZFAIL;
    }
    return QZSUCCESS;
}

int main_init_qzupdate()
{
    std::optional<std::string> path = qzpath_append(CONFIG_FILE);
    if (!path) {
        sendMemoryMessage();
        startup_failed("Out of memory building the configuration file name");
        return QZFAIL;
    }
    policy = qzpolicy_load(path->c_str(), nullptr, 1);
    configuration *store = config_configuration_create();
    if (!store) {
        qzlog_send(QZLOG_ERROR, "Could not allocate new configuration for file '%s'\n",
                   path->c_str());
        startup_failed("Out of memory reading the configuration file %s", path->c_str());
        return QZFAIL;
    }
    int result = init_qzupdate(path->c_str(), store);
    config_configuration_free(store);
    return result;
}

int main_init()
{
    if (main_init_common() != QZSUCCESS)
        return QZFAIL;
    if (main_init_qzupdate() != QZSUCCESS)
        return QZFAIL;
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

void main_reset_signals()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    /* SIGKILL, SIGSTOP and the C library's own signals refuse the change. */
    for (int sig = 1; sig < NSIG; ++sig)
        (void)sigaction(sig, &sa, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    /* The daemon's own choice, not an inheritance: a write to a closed
     * pipe or socket is an error result, never the end of the process. */
    sa.sa_handler = SIG_IGN;
    (void)sigaction(SIGPIPE, &sa, nullptr);
}

void main_terminate()
{
    qzpolicy_free(policy, 1);
    policy = nullptr;
    qztime_terminate();
    update_terminate();
}

void main_loop(void (*pass)())
{
    qz_lock held(update_lock);
    unsigned long seen = update_requests;
    held.unlock();
    if (main_shutdown.load(std::memory_order_relaxed))
        return;
    pass();
    for (;;) {
        held.lock();
        if (main_shutdown.load(std::memory_order_relaxed)) {
            held.unlock();
            break;
        }
        if (update_requests == seen) {
            main_waits.fetch_add(1, std::memory_order_relaxed);
            while (update_requests == seen)
                update_cond.wait(update_lock);
        }
        /* Whatever arrives from here on asks for a pass after this one. */
        seen = update_requests;
        held.unlock();
        if (main_shutdown.load(std::memory_order_relaxed))
            break;
        pass();
    }
}

void main_update_pass()
{
    /* Every pass after the first is a reload as systemd sees it. */
    if (pass_number > 0)
        sdnotify_send("RELOADING=1");
    ++pass_number;
    qzlog_send(QZLOG_MESSAGE, "Update pass %lu started.\n", pass_number);
    time_t started = time(nullptr);
    webdb_pass_started();
    update_run();
    webdb_pass_finished();
    main_notify_pass(started);
}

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
    if (main_lock() != QZSUCCESS)
        main_fail();
    if (detach)
        main_write_pid(getpid());
    if (main_signals_start() != QZSUCCESS)
        main_fail();
    if (main_init() != QZSUCCESS)
        main_fail();
    main_report_started();
    sdnotify_send("READY=1");
    main_loop(main_update_pass);
    sdnotify_send("STOPPING=1");
    main_terminate();
    main_signals_stop();
    return main_fatal_stop.load() ? 1 : 0;
}
