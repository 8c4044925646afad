/*
 * The signal relay: the daemon's signal handlers and the thread that turns
 * what they caught into request operations (qzup2d/main_loop.h).
 */
#ifndef QZ_MAIN_SIGNALS_H
#define QZ_MAIN_SIGNALS_H

#include <atomic>

/*
 * Set to 1, with main_shutdown, when the shutdown signal came from this
 * process itself (a module's stop after a fatal condition, e.g. a log
 * that can no longer be written); never cleared. main_run() then returns
 * 1 after the orderly shutdown. Written by the signal handler.
 */
extern std::atomic<int> main_fatal_stop;

/* Signals the relay thread has passed on to the request operations. */
extern std::atomic<unsigned long> main_signals_relayed;

/*
 * Installs the handlers (SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2 shut
 * down; SIGHUP reloads) with SA_RESTART, and starts the relay thread that
 * turns the handlers' self-pipe bytes into main_shutdown_signal(0) /
 * main_reload_signal(0). QZSUCCESS, or QZFAIL (logged, reason recorded)
 * when the pipe or the thread cannot be created. Main thread only.
 */
int main_signals_start();
/* Stops and joins the relay thread. The handlers stay installed (they
 * still set main_shutdown). Main thread only. */
void main_signals_stop();

/* Every signal back to its default action (SIGKILL, SIGSTOP and the C
 * library's internal signals excepted) and an empty signal mask, whatever
 * the starting process left; then SIGPIPE ignored. Before any thread. */
void main_reset_signals();

#endif
