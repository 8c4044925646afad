/*
 * Result codes shared by the daemon's modules, and two process helpers.
 *
 * Many modules return QZSUCCESS/QZFAIL; others return 0 for success and 1
 * for failure. Each header says which convention its functions follow.
 */
#ifndef QZ_COMMON_H
#define QZ_COMMON_H

#include <time.h>

#define QZSUCCESS (-1)
#define QZFAIL 0
#define QZTRUE (-1)
#define QZFALSE 0

/*
 * Points standard input, output and error at "/dev/null". Does not fork,
 * change directory or the file-creation mask. If "/dev/null" cannot be
 * opened the descriptors stay as they were.
 */
void daemonize();

/*
 * Stores in *ts an absolute deadline on the realtime clock: now plus
 * `seconds` seconds plus `msecs` milliseconds (nanoseconds carried).
 */
void qztimespec(struct timespec *ts, int seconds, int msecs);

#endif
