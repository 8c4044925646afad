/*
 * External commands (see command.h).
 *
 * DESIGN: the command is started with posix_spawnp. Its file actions open
 * /dev/null as standard input, put the write ends of two pipes on 1 and
 * 2, and close every descriptor from 3 up (closefrom), so whatever the
 * daemon's threads hold open, with or without close-on-exec, stays with
 * the daemon. Its attributes give it a process group of its own, an
 * empty signal mask and default actions for every signal (the daemon
 * ignores or handles some). The caller then polls the two read ends and a
 * pidfd of the command until the command has ended, reading output as it
 * comes, and sends the group SIGTERM at the time-out and SIGKILL
 * COMMAND_KILL_DELAY seconds later. The ended command is left a zombie
 * (waitid with WNOWAIT) until a timed-out group has been sent its final
 * SIGKILL, so its process group id cannot be reused before that signal.
 * Should the kernel reap the command itself (SIGCHLD ignored, which the
 * daemon undoes at start-up), waitid's ECHILD ends the wait all the same
 * and the status counts as lost.
 *
 * The command's environment is built anew for every command from the
 * daemon's, keeping only the variables of an allow list: PATH, LANG,
 * LC_*, TZ, QZ_PATH, and WEBDBHOST with its password masked by
 * libwebdb_mask_url, as the running-configuration dump shows it. Nothing
 * else passes: not the proxy variables (which may carry credentials),
 * not NOTIFY_SOCKET (the service manager's socket is the daemon's alone),
 * not whatever the daemon was started with.
 */
#include "qzup2d/command.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <new>

#include "base/alloc.h"
#include "lib/qzlog.h"
#include "libwebdb/libwebdb.h"

extern char **environ;

namespace {

using steady = std::chrono::steady_clock;

/* A descriptor closed on destruction. */
struct fd_owner {
    int fd = -1;
    fd_owner() = default;
    explicit fd_owner(int f) : fd(f) {}
    fd_owner(const fd_owner &) = delete;
    fd_owner &operator=(const fd_owner &) = delete;
    ~fd_owner() { reset(); }
    void reset(int f = -1)
    {
        if (fd >= 0)
            close(fd);
        fd = f;
    }
};

/* `fd` moved to a number of at least 3 (so that the child's dup2 onto 0,
 * 1 or 2 never meets it there), close-on-exec. -1 on failure. */
int above_stdio(int fd)
{
    if (fd < 0 || fd > 2)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

/* A pipe whose both ends are close-on-exec and at least 3, the read end
 * non-blocking. errno on failure, else 0. */
int make_pipe(fd_owner *read_end, fd_owner *write_end)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return errno;
    read_end->reset(above_stdio(fds[0]));
    write_end->reset(above_stdio(fds[1]));
    if (read_end->fd < 0 || write_end->fd < 0)
        return errno ? errno : EMFILE;
    if (fcntl(read_end->fd, F_SETFL, O_NONBLOCK) != 0)
        return errno;
    return 0;
}

/* Reads what is available on `fd` into `into` (up to COMMAND_OUTPUT_MAX
 * bytes kept); closes it at end of file or error. */
void drain(fd_owner *fd, std::string *into)
{
    char buf[4096];
    while (fd->fd >= 0) {
        ssize_t n = read(fd->fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            fd->reset();
            return;
        }
        size_t room = COMMAND_OUTPUT_MAX - into->size();
        into->append(buf, static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room);
    }
}

/* Whether the variable `entry` ("NAME=value") is one a command gets. */
bool allowed_variable(const char *entry)
{
    static const char *const names[] = {"PATH=", "LANG=", "TZ=", "QZ_PATH=", "LC_"};
    for (const char *name : names)
        if (strncmp(entry, name, strlen(name)) == 0)
            return true;
    return false;
}

/* The daemon's environment as a command gets it (see above), in *env.
 * false when the masked host cannot be made (out of memory); throws
 * std::bad_alloc for the other texts. */
bool command_environment(std::vector<std::string> *env)
{
    static const char host[] = "WEBDBHOST=";
    for (char **e = environ; *e; ++e) {
        if (strncmp(*e, host, sizeof host - 1) == 0) {
            malloc_text masked(libwebdb_mask_url(*e + sizeof host - 1));
            if (!masked)
                return false;
            env->push_back(std::string(host) + masked.get());
            continue;
        }
        if (allowed_variable(*e))
            env->emplace_back(*e);
    }
    return true;
}

/* Starts the command; its pid, or -errno. */
pid_t spawn(const std::vector<std::string> &argv, int out_fd, int err_fd)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_text;
    if (!command_environment(&env_text))
        return -ENOMEM;
    std::vector<char *> env;
    for (const std::string &e : env_text)
        env.push_back(const_cast<char *>(e.c_str()));
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (int rc = posix_spawn_file_actions_init(&actions))
        return -rc;
    if (int rc = posix_spawnattr_init(&attr)) {
        posix_spawn_file_actions_destroy(&actions);
        return -rc;
    }
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!rc)
        rc = posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    if (!rc)
        rc = posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    if (!rc)
        rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!rc)
        rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                 POSIX_SPAWN_SETSIGDEF);
    if (!rc)
        rc = posix_spawnattr_setpgroup(&attr, 0);
    if (!rc)
        rc = posix_spawnattr_setsigmask(&attr, &empty);
    if (!rc)
        rc = posix_spawnattr_setsigdefault(&attr, &all);
    pid_t pid = -1;
    if (!rc)
        rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc ? -rc : pid;
}

/* Milliseconds from now to `when`, at least 0, at most `cap`. */
int millis_until(steady::time_point when, int cap)
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when - steady::now()).count();
    if (ms < 0)
        return 0;
    return ms > cap ? cap : static_cast<int>(ms) + 1;
}

/* command_run(); allocates nothing once the command has started (the
 * output strings are reserved first). */
command_result run(const std::vector<std::string> &argv, int timeout)
{
    command_result result;
    result.timeout = timeout < 1 ? 1 : timeout;
    if (argv.empty() || argv[0].empty()) {
        result.value = ENOENT;
        return result;
    }
    result.out.reserve(COMMAND_OUTPUT_MAX);
    result.err.reserve(COMMAND_OUTPUT_MAX);
    fd_owner out_r, out_w, err_r, err_w;
    if (int rc = make_pipe(&out_r, &out_w)) {
        result.value = rc;
        return result;
    }
    if (int rc = make_pipe(&err_r, &err_w)) {
        result.value = rc;
        return result;
    }
    pid_t pid = spawn(argv, out_w.fd, err_w.fd);
    if (pid < 0) {
        result.value = -pid;
        return result;
    }
    out_w.reset();
    err_w.reset();
    /* Without a pidfd (an old kernel), the end is noticed on a short tick. */
    fd_owner pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    const int tick = pidfd.fd >= 0 ? 1000 : 20;

    steady::time_point next = steady::now() + std::chrono::seconds(result.timeout);
    int signals_sent = 0; /* 1 after SIGTERM, 2 after SIGKILL */
    siginfo_t info;
    bool lost = false; /* reaped by the kernel: no status to read */
    for (;;) {
        memset(&info, 0, sizeof info);
        int rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (rc == 0 && info.si_pid == pid)
            break;
        if (rc != 0 && errno == ECHILD) {
            lost = true;
            break;
        }
        if (steady::now() >= next) {
            if (signals_sent == 0) {
                (void)kill(-pid, SIGTERM);
                next = steady::now() + std::chrono::seconds(COMMAND_KILL_DELAY);
            } else {
                (void)kill(-pid, SIGKILL);
                next = steady::now() + std::chrono::hours(1);
            }
            ++signals_sent;
            continue;
        }
        struct pollfd fds[3];
        nfds_t n = 0;
        for (int fd : {out_r.fd, err_r.fd, pidfd.fd})
            if (fd >= 0)
                fds[n++] = {fd, POLLIN, 0};
        (void)poll(fds, n, millis_until(next, tick));
        drain(&out_r, &result.out);
        drain(&err_r, &result.err);
    }
    drain(&out_r, &result.out);
    drain(&err_r, &result.err);
    /* What a timed-out command started goes with it, even if it left the
     * SIGTERM unanswered. */
    if (signals_sent > 0)
        (void)kill(-pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    /* The status as waitid saw it, the zombie still in place. */
    if (signals_sent > 0) {
        result.outcome = command_outcome::timed_out;
    } else if (lost) {
        result.outcome = command_outcome::status_lost;
    } else if (info.si_code == CLD_EXITED) {
        result.value = info.si_status;
        result.outcome = result.value == 0 ? command_outcome::success : command_outcome::exit_status;
    } else {
        result.value = info.si_status;
        result.outcome = command_outcome::signalled;
    }
    return result;
}

}  // namespace

command_result command_run(const std::vector<std::string> &argv, int timeout)
{
    command_result result;
    if (!alloc_ok([&] { result = run(argv, timeout); }))
        result.value = ENOMEM;
    return result;
}

std::string command_reason(const command_result &result)
{
    char text[64];
    switch (result.outcome) {
    case command_outcome::success:
        return "";
    case command_outcome::exit_status:
        snprintf(text, sizeof text, "exit status %d", result.value);
        return text;
    case command_outcome::signalled:
        snprintf(text, sizeof text, "killed by signal %d", result.value);
        return text;
    case command_outcome::timed_out:
        snprintf(text, sizeof text, "killed after %d s", result.timeout);
        return text;
    case command_outcome::status_lost:
        return "exit status lost";
    case command_outcome::not_started:
        break;
    }
    return strerror(result.value);
}

void command_log_output(const char *what, const command_result &result)
{
    const bool failed = result.outcome != command_outcome::success;
    const struct {
        const char *name;
        const std::string *text;
    } streams[] = {{"output", &result.out}, {"error output", &result.err}};
    for (const auto &s : streams) {
        if (s.text->empty())
            continue;
        /* A NUL byte would end the message early. */
        std::string text = *s.text;
        for (char &c : text)
            if (c == '\0')
                c = '?';
        const char *nl = text.back() == '\n' ? "" : "\n";
        qzlog_send(QZLOG_DEBUG, "Standard %s of %s:\n%s%s", s.name, what, text.c_str(), nl);
        if (failed)
            qzlog_send(QZLOG_ERROR, "Standard %s of %s:\n%s%s", s.name, what, text.c_str(), nl);
    }
}
