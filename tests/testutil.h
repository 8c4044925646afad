/*
 * Small fixtures shared by the tests: temporary directories, whole-file
 * reads and writes, child processes with a deadline, free loopback ports,
 * the install root of a staged daemon, a stand-in for the service
 * manager's notify socket and a clock moved by hand.
 */
#ifndef QZ_TESTUTIL_H
#define QZ_TESTUTIL_H

#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testutil {

/* True in the sanitizer builds, which run shorter loops and skip what
 * cannot run under them. */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif

/* Whether `text` holds `part`. */
inline bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

/* Occurrences of `part` in `text`, overlapping ones included. */
inline int count_of(const std::string &text, const std::string &part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

/* The user id of the account `name`, or 0 when there is none. */
uid_t account_uid(const char *name);

/* A fresh directory under $TMPDIR (or /tmp), removed with its content. */
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

/* Sends standard error (fd 2) to a file of its own until finish() or
 * destruction; finish() returns what was written. */
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;
    std::string finish();

private:
    void restore();
    TempDir dir_;
    int saved_ = -1;
};

/* Whole-file helpers; read_file returns "" for a missing file. */
std::string read_file(const std::string &path);
bool file_exists(const std::string &path);
void write_file(const std::string &path, const std::string &content);
void make_dirs(const std::string &path);

/* The words of $QZ_DAEMON_WRAPPER (split at spaces; none when unset): a
 * command every Child puts in front of the staged daemon ($QZUP2D_BIN),
 * e.g. tools/syscall-filter.cpp confining it as its systemd unit does. */
std::vector<std::string> daemon_wrapper();

/* A child process started with posix_spawn; killed (SIGKILL) and reaped by
 * the destructor if still running. Output goes to the given files. An argv
 * that starts with $QZUP2D_BIN runs under daemon_wrapper(). */
class Child {
public:
    Child(const std::vector<std::string> &argv, const std::vector<std::string> &env_extra = {},
          const std::string &cwd = "", const std::string &stdout_path = "/dev/null",
          const std::string &stderr_path = "/dev/null");
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    pid_t pid() const { return pid_; }
    /* Sends a signal to the child (by its pid only). */
    void signal(int sig) const;
    /* Waits up to `timeout` for the child to end; returns its wait status,
     * or -1 on time-out (the child keeps running). */
    int wait(std::chrono::milliseconds timeout);
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

/* Polls `pred` every 10 ms until it holds or `timeout` passes. */
bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout);

/* A port on 127.0.0.1 that was free a moment ago: TCP, or UDP with
 * SOCK_DGRAM. */
int free_port(int type = SOCK_STREAM);

/* Makes the install root `root` of a staged daemon (ROOT/etc, ROOT/var/run,
 * ROOT/logs) and its working directory `cwd`, and removes QZ_PATH from this
 * process's environment (it would win over the one given to the daemon). */
void make_daemon_root(const std::string &root, const std::string &cwd);

/* A datagram socket bound at `path`, standing in for the service
 * manager's notify socket; closed by the destructor. */
class NotifySocket {
public:
    explicit NotifySocket(const std::string &path);
    ~NotifySocket();
    NotifySocket(const NotifySocket &) = delete;
    NotifySocket &operator=(const NotifySocket &) = delete;
    bool ok() const { return fd_ >= 0; }
    /* Every datagram received so far, oldest first; reads what has
     * arrived without waiting. */
    const std::vector<std::string> &received();
    /* The first datagram received so far that starts with `prefix`, or "". */
    std::string first_with(const std::string &prefix);

private:
    int fd_ = -1;
    std::vector<std::string> received_;
};

/* A clock the test moves by hand: fake_clock() returns fake_now. A test
 * stores it in qztime_clock (lib/qztime.h) and puts back the clock it
 * replaced. */
extern std::atomic<time_t> fake_now;
time_t fake_clock();

/* Value of an environment variable, or `fallback`. */
std::string env_or(const char *name, const std::string &fallback);

}  // namespace testutil

#endif
