/*
 * The daemon's entry: the command line, detaching with its report pipe,
 * and the process's steps in order (see main.h).
 *
 * Start-up, in this order: core dumps off (main_startup.h); every
 * inherited signal disposition and the signal mask back to their
 * defaults; the optional detach; the daemon's fixed directories judged
 * (main_check_places); the single-instance lock (main_pidfile.h); the pid file (detached only); the
 * handlers (main_signals.h); the load and the updater (main_startup.h).
 * A failing step leaves one line, its reason (startup_failed), which
 * main_report_reason() writes at once to the standard error the daemon was
 * started with (a detached child sends it to the waiting parent on the
 * report pipe, which writes it there): before the lines of the modules
 * that a failed load stops. main_fail() then adds it to syslog and the
 * logs, and "Initialization failed".
 *
 * The command line: no argument, a single argument beginning with "-d"
 * (detach), a single option of the table below, anything else runs in
 * the foreground; a single unknown argument beginning with "--" is
 * reported first (on standard error, and in the error log once it is
 * open).
 */
#include "qzup2d/main.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include <curl/curl.h>
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/version.h>

#include "lib/common.h"
#include "lib/config.h"
#include "lib/qzlog.h"
#include "lib/qzpath.h"
#include "lib/sdnotify.h"
#include "lib/snmp_lib.h"
#include "qzup2d/checkconfig.h"
#include "qzup2d/stats.h"
#include "qzup2d/update.h"

namespace {

const char *const CONFIG_FILE = "/etc/qzup2d.conf";

/* The write end of the pipe on which a detached child reports its
 * start-up to the waiting parent; -1 in the foreground and once reported.
 * Records: 'E' and one reason line ending in "\n", or 'R' (ready); the
 * pipe closing without an 'R' is a failure. Main thread only. */
int startup_report_fd = -1;

/* Whether main_report_reason() has written the start-up failure's
 * reason. Main thread only. */
bool startup_reason_reported = false;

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

/* Writes a failed start-up's `reason` where the daemon was started: to
 * the waiting parent's report pipe when detached, else to standard error.
 * The start-up's reporter (startup_report_reasons_to), so the reason
 * comes out as soon as a step records it. */
void main_report_reason(const char *reason)
{
    if (startup_report_fd >= 0) {
        std::string record = std::string("E") + reason + "\n";
        write_all(startup_report_fd, record.data(), record.size());
    } else {
        std::string text = std::string(reason) + "\n";
        write_all(STDERR_FILENO, text.data(), text.size());
    }
    startup_reason_reported = true;
}

/*
 * A failed start-up: the reason, unless already reported, goes to the
 * standard error the daemon was started with (through the report pipe
 * when detached), followed there by "Initialization failed"; the reason
 * also goes to syslog; the pid file this process wrote is removed; both
 * lines go to the logs that are open, and "Initialization failed" to
 * standard output as before; the process ends at once with status 1.
 * Nothing is terminated; _exit() keeps static destructors from running
 * under threads that are still alive, so stdio is flushed first.
 */
[[noreturn]] void main_fail()
{
    const std::string startup_reason = main_startup_reason();
    if (!startup_reason_reported)
        main_report_reason(startup_reason.c_str());
    syslog(LOG_ERR, "%s", startup_reason.c_str());
    if (startup_report_fd < 0)
        write_all(STDERR_FILENO, "Initialization failed\n", 22);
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

/* What a single argument asks for. */
enum class main_option { run, help, version, check_config, once, dry_run };

/* The options, each a whole single argument. */
struct main_option_row {
    const char *name;
    main_option option;
};
const main_option_row MAIN_OPTIONS[] = {
    {"--help", main_option::help},
    {"--version", main_option::version},
    {"--check-config", main_option::check_config},
    {"--once", main_option::once},
    {"--dry-run", main_option::dry_run},
};

/* The option of the command line; main_option::run for none, for an
 * argument not in the table and for several arguments. */
main_option main_option_of(int argc, char **argv)
{
    if (argc != 2)
        return main_option::run;
    for (const main_option_row &row : MAIN_OPTIONS)
        if (strcmp(argv[1], row.name) == 0)
            return row.option;
    return main_option::run;
}

const char *const USAGE =
    "Usage: qzup2d [-d | --once | --dry-run | --check-config | --help | --version]\n"
    "Keeps the files and directories named in $QZ_PATH/etc/qzup2d.conf\n"
    "identical to the copies on the web administration server.\n"
    "\n"
    "  -d         detach: write the pid file $QZ_PATH/var/run/qzup2d.pid and run\n"
    "             in the background (any single argument beginning with -d)\n"
    "  --check-config  report what start-up would reject or ignore in the\n"
    "             configuration (run it from where the daemon starts);\n"
    "             exit 0 when there is nothing\n"
    "  --once     run the start-up and one update pass in the foreground,\n"
    "             without the apply-settings check and the SNMP agent; print\n"
    "             the pass's summary and exit 0 when every item succeeded,\n"
    "             1 otherwise\n"
    "  --dry-run  as --once, but install nothing and run no check or notify\n"
    "             command: print a line for each file that would be\n"
    "             installed and each directory that would be made\n"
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

/* The message and error logs' first lines of a run, once they are open:
 * the versions, and an unknown option (`unknown`, null for none). */
void main_log_starting(const char *unknown)
{
    const curl_version_info_data *curl = curl_version_info(CURLVERSION_NOW);
    qzlog_send(QZLOG_MESSAGE, "qzup2d %s starting (libcurl %s, net-snmp %s)\n", QZ_VERSION,
               curl && curl->version ? curl->version : "unknown", netsnmp_get_version());
    if (unknown) {
        /* Standard error has it already. */
        const int silent = qzlog_silent_mode.exchange(1, std::memory_order_relaxed);
        qzlog_send(QZLOG_ERROR, "qzup2d: unknown option '%s'; running in the foreground (see --help)\n",
                   unknown);
        qzlog_silent_mode.store(silent, std::memory_order_relaxed);
    }
}

/* The pass of a one-shot run: one pass, then the loop stops. */
void main_once_pass()
{
    main_update_pass();
    main_shutdown_signal(0);
}

}  // namespace

int main_run(int argc, char **argv)
{
    const main_option option = main_option_of(argc, argv);
    if (option == main_option::help) {
        printf("%s", USAGE);
        return 0;
    }
    if (option == main_option::version) {
        printf("qzup2d %s\n", QZ_VERSION);
        return 0;
    }
    main_core_dumps_off();
    qzpath_init();
    if (option == main_option::check_config) {
        std::optional<std::string> path = qzpath_append(CONFIG_FILE);
        return path ? checkconfig_run(path->c_str(), stdout) : 1;
    }
    const char *unknown = nullptr;
    if (argc == 2 && strncmp(argv[1], "--", 2) == 0 && option == main_option::run) {
        unknown = argv[1];
        fprintf(stderr, "qzup2d: unknown option '%s'; running in the foreground (see --help)\n",
                unknown);
    }
    const bool once = option == main_option::once || option == main_option::dry_run;
    update_dry_run = option == main_option::dry_run;
    if (once) {
        /* Ahead of the file's lines, so the first value is this one. */
        config_persistant_add_line("webdb_applysettingscheck_enabled 0");
        snmp_lib_agent_enabled = false;
    }
    startup_report_reasons_to(main_report_reason);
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
    main_log_starting(unknown);
    main_report_started();
    sdnotify_send("READY=1");
    main_loop(once ? main_once_pass : main_update_pass);
    sdnotify_send("STOPPING=1");
    main_terminate();
    main_signals_stop();
    if (once) {
        const stats_pass_summary &s = stats_last_pass();
        const bool passed = stats_passes_summarised() > 0;
        if (passed)
            printf("Update pass 1 finished in %.3f seconds: %d downloaded, %d installed, %d "
                   "unchanged, %d failed.\n",
                   s.seconds, s.downloaded, s.installed, s.unchanged, s.failed);
        fflush(stdout);
        return passed && s.failed == 0 && !main_fatal_stop.load() ? 0 : 1;
    }
    return main_fatal_stop.load() ? 1 : 0;
}
