/*
 * The configuration check of the command line (--check-config): reads a
 * configuration file as start-up does, without starting anything, and
 * reports what the daemon would ignore or reject.
 */
#ifndef QZ_CHECKCONFIG_H
#define QZ_CHECKCONFIG_H

#include <stdio.h>

/*
 * Reads `filename` with its includes and writes one line to `out` for
 * every key that no part of the daemon reads, every value its parser
 * rejects and every include that was not read, each as "FILE:LINE: text".
 * Returns 0 when there is nothing to report, 1 otherwise (also when the
 * file itself cannot be read). Starts no thread, writes no file and
 * contacts no server; the reader's own messages go to standard error.
 */
int checkconfig_run(const char *filename, FILE *out);

#endif
