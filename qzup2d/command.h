/*
 * External commands of the updater: check and notify programs.
 *
 * A command is a program and its arguments, run without a shell: standard
 * input from /dev/null, standard output and error each collected (the
 * first COMMAND_OUTPUT_MAX bytes; the rest is read and dropped), in a
 * process group of its own, with no descriptor of the daemon open but 0,
 * 1 and 2, the signal mask empty and every signal at its default action,
 * and only PATH, LANG, LC_*, TZ, QZ_PATH and WEBDBHOST (its password
 * masked) of the daemon's environment.
 * A command still running at its time-out is sent SIGTERM with its whole
 * group, and SIGKILL COMMAND_KILL_DELAY seconds later.
 *
 * command_run() blocks its caller until the command has ended; call it
 * with no lock held that another thread may need. Any thread may call it;
 * it keeps no state between calls.
 */
#ifndef QZ_COMMAND_H
#define QZ_COMMAND_H

#include <string>
#include <vector>

#define COMMAND_OUTPUT_MAX 4096
#define COMMAND_KILL_DELAY 2

/* How a command ended. */
enum class command_outcome {
    success,      /* exit status 0 */
    exit_status,  /* any other exit status (in `value`) */
    signalled,    /* ended by a signal not sent for a time-out (in `value`) */
    timed_out,    /* still running at the time-out, then killed */
    not_started,  /* could not be started (errno in `value`) */
    status_lost,  /* ended, but reaped by the kernel (SIGCHLD ignored): status unknown */
};

struct command_result {
    command_outcome outcome = command_outcome::not_started;
    int value = 0;        /* exit status, signal number or errno, by outcome */
    int timeout = 0;      /* the time-out in seconds the command had */
    std::string out;      /* the first COMMAND_OUTPUT_MAX bytes of standard output */
    std::string err;      /* the same of standard error */
};

/* Runs argv[0] (looked up in PATH when it holds no '/') with the arguments
 * argv[1...], for at most `timeout` seconds (at least 1). The outcome is
 * always filled in; nothing is thrown. */
command_result command_run(const std::vector<std::string> &argv, int timeout);

/* The reason of a result that is not a success, for messages: "exit
 * status 3", "killed by signal 9", "killed after 30 s", "exit status lost", or the system
 * error text; "" for a success. */
std::string command_reason(const command_result &result);

/* Logs the collected output of `result`, labelled with `what` (e.g. "check
 * of /etc/a.conf"): at QZLOG_DEBUG always, and also at QZLOG_ERROR when
 * the command did not succeed. Nothing for empty output. */
void command_log_output(const char *what, const command_result &result);

#endif
