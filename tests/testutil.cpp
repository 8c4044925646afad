/*
 * Gives tests throwaway directories, file helpers, child processes with deadlines, loopback ports,
 * a bound datagram socket and a hand-set clock. Resources belong to objects whose destructors
 * clean up: a capture owns the directory its file lives in, and a Child still unreaped is killed
 * and collected. Child copies the current environment when it is constructed, so changes such as
 * the one in make_daemon_root() must come before it. Waiting is done by polling against a steady
 * clock, which wall-clock changes do not affect.
 */
#include "tests/testutil.h"

#include <fcntl.h>
#include <pwd.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace testutil {

uid_t account_uid(const char *name)
{
    struct passwd *pw = getpwnam(name);
    return pw ? pw->pw_uid : 0;
}

TempDir::TempDir()
{
    std::string base = env_or("TMPDIR", "/tmp");
    std::string tmpl = base + "/qztest.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    // mkdtemp() rewrites the X's in place and needs a terminated, writable buffer; the copied
    // range has no terminator of its own.
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir()
{
    // With an error code, a failed removal is not thrown out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

StderrCapture::StderrCapture()
{
    // Text buffered before the switch must go to the old fd 2, not into the capture.
    fflush(stderr);
    saved_ = dup(2);
    int fd = open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
}

StderrCapture::~StderrCapture()
{
    restore();
}

std::string StderrCapture::finish()
{
    restore();
    return read_file(dir_ / "stderr");
}

void StderrCapture::restore()
{
    // After the first restore saved_ is -1, so the destructor does nothing when finish() has
    // already run.
    if (saved_ < 0)
        return;
    // Flushed while fd 2 is still the capture file, so that finish() reads the last buffered text
    // too.
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool file_exists(const std::string &path)
{
    // lstat() does not follow links: a dangling symlink counts as existing.
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void write_file(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

void make_dirs(const std::string &path)
{
    std::filesystem::create_directories(path);
}

std::vector<std::string> daemon_wrapper()
{
    std::vector<std::string> out;
    const char *w = getenv("QZ_DAEMON_WRAPPER");
    std::istringstream in(w ? w : "");
    for (std::string word; in >> word;)
        out.push_back(word);
    return out;
}

Child::Child(const std::vector<std::string> &argv_given,
             const std::vector<std::string> &env_extra, const std::string &cwd,
             const std::string &stdout_path, const std::string &stderr_path)
{
    std::vector<std::string> argv = argv_given;
    const char *daemon = getenv("QZUP2D_BIN");
    // Only an exact match with the variable's text is wrapped; the wrapper's first word then
    // becomes the program that is spawned.
    if (daemon && !argv.empty() && argv[0] == daemon) {
        std::vector<std::string> wrapper = daemon_wrapper();
        argv.insert(argv.begin(), wrapper.begin(), wrapper.end());
    }
    // These pointers refer into the strings of argv, which must not change from here until the
    // spawn.
    std::vector<char *> args;
    for (auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    std::vector<std::string> envs;
    for (char **e = environ; *e; ++e)
        envs.push_back(*e);
    // Extras do not replace inherited entries: a name in both appears twice, the inherited one
    // first.
    for (auto &e : env_extra)
        envs.push_back(e);
    std::vector<char *> envp;
    for (auto &e : envs)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&fa, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // File actions run in the order added, so relative output paths are opened before the
    // directory changes.
    if (!cwd.empty())
        posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    // posix_spawn() returns the error number itself and does not search PATH.
    int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error(std::string("posix_spawn ") + argv[0] + ": " + strerror(rc));
    }
}

Child::~Child()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void Child::signal(int sig) const
{
    // The guard matters: kill() with -1 would signal every process it may reach.
    if (pid_ > 0)
        kill(pid_, sig);
}

int Child::wait(std::chrono::milliseconds timeout)
{
    if (pid_ <= 0)
        return -1;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // Once reaped, the pid may be reused; -1 keeps signal() and the destructor off it, and
            // a second wait() returns -1.
            pid_ = -1;
            return status;
        }
        // Tested after the poll, so a zero timeout still checks once.
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int free_port(int type)
{
    int fd = socket(AF_INET, type, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname() then reads the choice back.
    sa.sin_port = 0;
    socklen_t len = sizeof sa;
    int port = -1;
    if (bind(fd, (sockaddr *)&sa, sizeof sa) == 0 && getsockname(fd, (sockaddr *)&sa, &len) == 0)
        port = ntohs(sa.sin_port);
    close(fd);
    return port;
}

void make_daemon_root(const std::string &root, const std::string &cwd)
{
    unsetenv("QZ_PATH");
    for (const std::string &d : {root + "/etc", root + "/var/run", root + "/logs", cwd})
        make_dirs(d);
}

NotifySocket::NotifySocket(const std::string &path)
{
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

NotifySocket::~NotifySocket()
{
    if (fd_ >= 0)
        close(fd_);
}

const std::vector<std::string> &NotifySocket::received()
{
    char buf[4096];
    ssize_t n;
    // Each recv() takes one datagram, empty ones included; on the non-blocking socket an empty
    // queue gives -1 and ends the loop.
    while (fd_ >= 0 && (n = recv(fd_, buf, sizeof buf, 0)) >= 0)
        received_.emplace_back(buf, static_cast<size_t>(n));
    return received_;
}

std::string NotifySocket::first_with(const std::string &prefix)
{
    for (const std::string &m : received())
        if (m.rfind(prefix, 0) == 0)
            return m;
    return "";
}

std::atomic<time_t> fake_now{0};

time_t fake_clock()
{
    return fake_now.load();
}

std::string env_or(const char *name, const std::string &fallback)
{
    // A variable set to the empty string counts as set and yields "", not the fallback.
    const char *v = getenv(name);
    return v ? std::string(v) : fallback;
}

}  // namespace testutil
