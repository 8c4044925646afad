/*
 * The daemon's entry: the command line and detaching, and the order of the
 * process's steps. The steps have their own headers, included here so that
 * this one header names the whole entry: the lock and pid files
 * (main_pidfile.h), the signal relay (main_signals.h), the start-up and
 * shutdown sequence (main_startup.h) and the main loop (main_loop.h).
 */
#ifndef QZ_MAIN_H
#define QZ_MAIN_H

#include "qzup2d/main_loop.h"
#include "qzup2d/main_pidfile.h"
#include "qzup2d/main_signals.h"
#include "qzup2d/main_startup.h"

/*
 * The whole process: command line, signal reset, detaching, the
 * single-instance lock, pid file, handlers, start-up, loop and shutdown.
 * Returns the exit status: 0 after an orderly shutdown asked for from
 * outside, 1 after one the daemon started itself (main_fatal_stop); in
 * the detaching parent 0 once the child is ready, 1 when its start-up
 * failed or the fork did. A failed start-up does not return: it prints its
 * reason and exits with status 1 at once, terminating nothing.
 */
int main_run(int argc, char **argv);

#endif
