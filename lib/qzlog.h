/*
 * The reporting call of every module, and the four log files behind it.
 *
 * qzlog_send() formats a printf-style message and routes it by level.
 * Until the log files are open a message goes to standard error unchanged
 * (debug messages are dropped), unless silent mode is on. Every format
 * ends with its own "\n": nothing adds a line end. The modules the log
 * module builds on report through report_send() (lib/report.h, with the
 * levels and silent mode), which reaches qzlog_send_va() from the log
 * module's start on.
 *
 * DESIGN: the "qzlog" module keeps one log file per level (message,
 * remoteadmin, debug, error). A line is the time service's 19-character
 * current_time_str, one blank and the message as formatted, built straight
 * into the log's 32 KB buffer under the log's lock; the buffer is written
 * with one write() when the next line does not fit and by the maintenance
 * cron task once a second. When the bytes written plus the bytes pending
 * reach the log's limit the file is rotated (name.0 newest ... name.N-1
 * oldest); after the clock went back (qztime_reset_time) or on request
 * (qzlog_force_rotate) the maintenance rotates all four. A write that
 * fails, or a rotation that cannot reopen its file, stops the daemon
 * through one SIGTERM to its own process. Optionally each line is also
 * copied to syslog (LOG_USER; LOG_NOTICE, LOG_WARNING, LOG_DEBUG, LOG_ERR
 * by level).
 *
 * Rotation by other programs: the maintenance compares the open file with
 * what its path names (device and inode). A file that was renamed or
 * removed (logrotate's "create") is closed and its path opened anew, the
 * pending text going to the new file; a file shorter than the bytes
 * written to it (logrotate's "copytruncate") gets its count set back to
 * its length, so that the size limit counts from there.
 *
 * Repeated lines, folded only with log_fold_repeats on (off by default:
 * every line is written as sent): a line (a message ending in "\n")
 * identical to the last one written to its log, within 10 minutes
 * (QZLOG_FOLD_SECONDS, by the time service's cached clock) of that one,
 * is not written but counted. The count is written as one line of its own, stamped like any
 * line, "Last message repeated %d times.\n" (also for a single repeat:
 * a repeat is never written in full, as its time would be lost), when
 * the run of repeats ends: before the next different line, at the first
 * maintenance tick 10 minutes after the run's first line, before every
 * rotation (own or outside) and when the log is closed. The next line
 * after a run is written in full and may start a new run. The line
 * sessions and the syslog copy see exactly the lines the file gets. The
 * run (last text, its time, the count) is the log's, guarded by the log's
 * lock like its buffer: a repeat costs the formatting and one compare
 * under that lock, and the count line is placed under it too.
 *
 * Termination against concurrent senders: the four records live in
 * storage that is allocated once and never freed, so a record's lock is
 * valid for the life of the process. The module publishes a record
 * through an atomic pointer per level. A sender loads the pointer, takes
 * that record's lock and checks that the pointer still names the record;
 * termination first clears the pointer and then destroys the record under
 * its lock. A sender therefore either finishes its line before the record
 * is flushed and closed, or finds it detached and takes the no-record path
 * (standard error unless silent); it never touches a destroyed record.
 *
 * Thread safety: qzlog_send() and qzlog_memory_error__() may be called from
 * any thread at any time, before the log module starts and after it stops.
 * The module callbacks run on the main thread.
 *
 * Locks: one log's lock guards its record; no message is sent while a
 * log lock is held, and never two log locks are held at once. The
 * daemon's whole lock order, with the log locks in it: doc/locking.md.
 */
#ifndef QZ_QZLOG_H
#define QZ_QZLOG_H

#include <stdarg.h>

#include <atomic>
#include <optional>
#include <string>

#include "lib/report.h"

struct configuration;
struct QuenzarPolicy;
struct setting_table;

/* How long after a run's first line its repeats are still counted. */
#define QZLOG_FOLD_SECONDS 600

/* Non-zero: every line written to a log file is copied to syslog. Written
 * only by qzlog_config_initialize(); atomic (relaxed is enough) because
 * other threads may log while the module initialises. */
extern std::atomic<int> qzlog_syslog_enabled;
/* Non-zero: repeated lines are folded (log_fold_repeats). Written only by
 * qzlog_config_initialize(), before the logs are created; atomic (relaxed)
 * for the same reason as qzlog_syslog_enabled. */
extern std::atomic<int> qzlog_fold_repeats;
/* Any thread may set it to have the next maintenance tick rotate all four
 * log files; the tick clears it. */
extern std::atomic<int> qzlog_force_rotate;

void qzlog_send(int log_type, const char *msg, ...) __attribute__((format(printf, 2, 3)));
void qzlog_send_va(int log_type, const char *msg, va_list ap) __attribute__((format(printf, 2, 0)));

/*
 * Reports an allocation failure at `file`:`lineno`, at most once a minute
 * by the time service's cached clock; failures in between are counted and
 * named in the next report.
 */
void qzlog_memory_error__(const char *file, int lineno);
#define sendMemoryMessage() qzlog_memory_error__(__FILE__, __LINE__)

/*
 * The log module's callbacks, registered as "qzlog" (main thread).
 *
 * qzlog_config_initialize: with `onStartup` 0 does nothing. Otherwise
 * first makes qzlog_send_va() the sink of report_send() (it stays that
 * after the module stops), then reads "program_name" and the keys of
 * qzlog_settings_table, creates the four logs (in the order error,
 * message, remoteadmin,
 * debug), opens syslog when enabled and adds the maintenance task.
 * Returns 0, or 1 without a program name, when a log record cannot be
 * created, or, in silent mode only, when an enabled log's file cannot be
 * opened or the task cannot be added.
 *
 * qzlog_config_dump: the effective settings, one "name value" line each;
 * never null.
 *
 * qzlog_config_terminate: with `onShutdown` 0 does nothing. Otherwise
 * logs "Shutdown Completed\n", removes the maintenance task (waiting for a
 * running tick), closes syslog and flushes, closes and detaches the four
 * logs; later messages take the standard-error path.
 */
/* The log module's keys: stderr_allowed, log_syslog_enabled, log_fold_repeats and
 * log_{error,message,remoteadmin,debug}_{enabled,filename,max_size,history}. */
extern const setting_table qzlog_settings_table;

int qzlog_config_initialize(int onStartup, configuration *config, QuenzarPolicy *policy, void *db);
std::optional<std::string> qzlog_config_dump(configuration *config, QuenzarPolicy *policy);
void qzlog_config_terminate(int onShutdown, QuenzarPolicy *policy);

#endif
