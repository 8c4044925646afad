/*
 * The signal relay (see main_signals.h).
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
 * A shutdown signal the process sent itself (si_pid is our own pid: the
 * log module's stop after a fatal write error) also sets main_fatal_stop,
 * so the same orderly shutdown ends with exit status 1.
 */
#include "qzup2d/main_signals.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "lib/common.h"
#include "lib/qzlog.h"
#include "qzup2d/main_loop.h"
#include "qzup2d/main_startup.h"

std::atomic<int> main_fatal_stop{0};
std::atomic<unsigned long> main_signals_relayed{0};

namespace {

/* The self-pipe: read end for the relay thread, write end for the
 * handlers (-1 until created). Created once, never closed. */
int relay_pipe_r = -1;
std::atomic<int> relay_pipe_w{-1};
static_assert(std::atomic<int>::is_always_lock_free, "handlers need a lock-free descriptor");

/* The relay thread and whether it runs; main thread only. */
pthread_t relay_thread;
bool relay_running = false;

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

}  // namespace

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
