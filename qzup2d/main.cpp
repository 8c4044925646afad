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
 */
#include "qzup2d/main.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <systemd/sd-daemon.h>

#include <string>
#include <vector>

#include "lib/common.h"
#include "lib/config.h"
#include "lib/qzlog.h"
#include "lib/qzpath.h"
#include "lib/qzpolicy.h"
#include "lib/qztime.h"
#include "lib/snmp_lib.h"
#include "qzup2d/checkconfig.h"
#include "qzup2d/stats.h"
#include "qzup2d/update.h"
#include "qzup2d/webdb.h"
#include "qzup2d/webdb_applysettingscheck.h"

std::atomic<int> main_shutdown{0};
pthread_mutex_t update_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t update_cond = PTHREAD_COND_INITIALIZER;
std::atomic<unsigned long> main_waits{0};
std::atomic<unsigned long> main_signals_relayed{0};

/* The start-up load's policy; written and read by the main thread only. */
QuenzarPolicy *policy = nullptr;

namespace {

/* Requests made so far; guarded by update_lock. */
unsigned long update_requests = 0;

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

void main_signal_handler(int sig)
{
    int saved_errno = errno;
    char byte = 'R';
    if (sig != SIGHUP) {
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
    pthread_mutex_lock(&update_lock);
    ++update_requests;
    pthread_cond_broadcast(&update_cond);
    pthread_mutex_unlock(&update_lock);
}

/* A failed start-up: reported, then the process ends at once with status
 * 1. Nothing is terminated; _exit() keeps static destructors from running
 * under threads that are still alive, so stdio is flushed first. */
[[noreturn]] void main_fail()
{
    qzlog_send(QZLOG_ERROR, "Initialization failed\n");
    printf("Initialization failed\n");
    fflush(nullptr);
    _exit(1);
}

/* The write end of the pipe on which a detached child reports its
 * start-up to the waiting parent; -1 in the foreground and once reported.
 * Main thread only. */
int startup_report_fd = -1;

const char *const USAGE =
    "Usage: qzup2d [-d | --check-config | --help | --version]\n"
    "Keeps the files and directories named in $QZ_PATH/etc/qzup2d.conf\n"
    "identical to the copies on the web administration server.\n"
    "\n"
    "  -d         detach: write the pid file $QZ_PATH/var/run/qzup2d.pid and run\n"
    "             in the background (any single argument beginning with -d)\n"
    "  --check-config  report unknown keys, rejected values and unread\n"
    "             includes of the configuration; exit 0 when there are none\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "Without arguments the daemon runs in the foreground. SIGHUP runs one more\n"
    "update pass; SIGTERM, SIGINT, SIGQUIT, SIGUSR1 and SIGUSR2 stop it.\n"
    "QZ_PATH is the install root (default /usr/local/quenzar).\n";

/*
 * Detaches: standard streams to /dev/null, then fork. The parent writes
 * the pid file and waits for the child's start-up result on a pipe: 0 once
 * the child reports success, 1 when it fails (the pipe closes without a
 * report); the failure goes to the standard error the daemon was started
 * with and to syslog, since the log files may already be closed. Returns
 * the parent's exit status, or -1 in the child, which goes on.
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
    main_write_pid(pid);
    if (fds[0] < 0)
        return 0;
    char result = 0;
    ssize_t n;
    do {
        n = read(fds[0], &result, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1 && result == '1')
        return 0;
    if (saved_stderr >= 0) {
        static const char text[] = "Initialization failed\n";
        ssize_t w = write(saved_stderr, text, sizeof text - 1);
        (void)w;
    }
    syslog(LOG_ERR, "Initialization failed");
    return 1;
}

/* Reports a finished pass to systemd (nothing outside systemd): its
 * time and counts, and readiness again after a reload pass. */
void main_notify_pass(time_t started)
{
    struct tm tm;
    char when[32] = "";
    if (localtime_r(&started, &tm))
        strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    sd_notifyf(0, "STATUS=Pass %lu at %s: %d downloaded, %d installed, %d failed", pass_number,
               when, qzup2d_stats.updateSuccessDownloadsNumber.load(std::memory_order_relaxed),
               update_installed_count(),
               qzup2d_stats.updateFailureDownloadsNumber.load(std::memory_order_relaxed));
    if (pass_number > 1)
        sd_notify(0, "READY=1");
}

/* Tells a waiting detach parent that start-up succeeded. */
void main_report_started()
{
    if (startup_report_fd < 0)
        return;
    ssize_t n;
    do {
        n = write(startup_report_fd, "1", 1);
    } while (n < 0 && errno == EINTR);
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
            qzlog_send(QZLOG_ERROR, "Could not start the signal relay thread: %s\n",
                       strerror(rc));
            return QZFAIL;
        }
        relay_running = true;
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = main_signal_handler;
    sa.sa_flags = SA_RESTART;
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
        return QZFAIL;
    }
    config_persistant_add_line("program_name qzup2d");
    config_persistant_add_line("log_remoteadmin_enabled 0");
    if (qzpolicy_module_init() != 0)
        return QZFAIL;
    for (const main_module_entry &m : main_modules) {
        if (qzpolicy_module_append(m.name, m.config_initialize, m.config_dump,
                                   m.config_terminate) != 0)
            return QZFAIL;
    }
    return QZSUCCESS;
}

int main_init_qzupdate()
{
    std::optional<std::string> path = qzpath_append(CONFIG_FILE);
    if (!path) {
        sendMemoryMessage();
        return QZFAIL;
    }
    policy = qzpolicy_load(path->c_str(), nullptr, 1);
    if (!policy)
        return QZFAIL;

    configuration *store = config_configuration_create();
    if (!store) {
        qzlog_send(QZLOG_ERROR, "Could not allocate new configuration for file '%s'\n",
                   path->c_str());
        return QZFAIL;
    }
    if (config_configuration_readfile(store, path->c_str()) != 0) {
        qzlog_send(QZLOG_ERROR, "Could not load configuration data for file '%s'\n",
                   path->c_str());
        config_configuration_free(store);
        return QZFAIL;
    }
    int failed = update_init(store) != 0 || stats_init() != 0;
    config_configuration_free(store);
    return failed ? QZFAIL : QZSUCCESS;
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
    FILE *fp = fopen(path->c_str(), "w");
    if (!fp)
        return;
    fprintf(fp, "%ld", (long)pid);
    fflush(fp);
    fclose(fp);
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
    pthread_mutex_lock(&update_lock);
    unsigned long seen = update_requests;
    pthread_mutex_unlock(&update_lock);
    if (main_shutdown.load(std::memory_order_relaxed))
        return;
    pass();
    for (;;) {
        pthread_mutex_lock(&update_lock);
        if (main_shutdown.load(std::memory_order_relaxed)) {
            pthread_mutex_unlock(&update_lock);
            break;
        }
        if (update_requests == seen) {
            main_waits.fetch_add(1, std::memory_order_relaxed);
            while (update_requests == seen)
                pthread_cond_wait(&update_cond, &update_lock);
        }
        /* Whatever arrives from here on asks for a pass after this one. */
        seen = update_requests;
        pthread_mutex_unlock(&update_lock);
        if (main_shutdown.load(std::memory_order_relaxed))
            break;
        pass();
    }
}

void main_update_pass()
{
    /* Every pass after the first is a reload as systemd sees it. */
    if (pass_number > 0)
        sd_notify(0, "RELOADING=1");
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
    if (argc == 2 && strncmp(argv[1], "-d", 2) == 0) {
        int status = main_detach();
        if (status >= 0)
            return status;
    }
    if (main_signals_start() != QZSUCCESS)
        main_fail();
    if (main_init() != QZSUCCESS)
        main_fail();
    main_report_started();
    sd_notify(0, "READY=1");
    main_loop(main_update_pass);
    sd_notify(0, "STOPPING=1");
    main_terminate();
    main_signals_stop();
    return 0;
}
