/*
 * The metrics file: the statistics record and the last update pass in
 * the Prometheus text exposition format, for a textfile collector.
 *
 * Main thread (the end of each update pass); the counters of qzup2d_stats
 * are read atomically.
 */
#ifndef QZ_METRICS_H
#define QZ_METRICS_H

#include <time.h>

#include <string>

/* What the updater knows of its last pass. */
struct metrics_pass {
    time_t started = 0;               /* wall-clock start of the pass */
    double duration = 0;              /* seconds it took */
    int installed = 0;                /* files installed by it */
    unsigned long check_failures = 0; /* checks failed since start-up */
};

/* The text of the metrics: # HELP and # TYPE lines and one sample for
 * each field of qzup2d_stats (the ten counters, the downloads answered
 * from a cache, the last contact with the server) and of `pass`. */
std::string metrics_text(const metrics_pass &pass);

/* Writes metrics_text(`pass`) to `path`, mode 0644, through a temporary
 * file in the same directory renamed over it, so that a reader sees the
 * old or the new file whole. 0 on success; 1 on failure, logged, with no
 * temporary file left behind. */
int metrics_write(const std::string &path, const metrics_pass &pass);

#endif
