/*
 * The lock and pid files under the install root: the single-instance lock
 * (flock on ../var/run/qzup2d.lock, held by the process that runs the loop
 * until it exits; nothing is touched before it) and the pid file of a
 * detached daemon. Main thread only.
 */
#ifndef QZ_MAIN_PIDFILE_H
#define QZ_MAIN_PIDFILE_H

#include <sys/types.h>

/*
 * Takes the single-instance lock: an exclusive flock on the lock file
 * (created 0644 when missing; a link, or anything but a regular file of
 * root's with one link, at its name is refused: lib/safepath.h), then
 * this process's pid written into it.
 * QZSUCCESS, or QZFAIL with the reason recorded (startup_failed), also
 * "Another qzup2d is already running on %s (pid %d)." when another process
 * holds it; then nothing else has been touched. The descriptor stays open
 * until exit (close-on-exec, and closed in every command's child).
 */
int main_lock();

/* Writes `pid` in decimal, no newline, to the pid file under the install
 * root (mode 0644 when created; a link, or anything but a regular file of
 * root's with one link, at its name is refused and left as it is), and
 * remembers that this process wrote it (a failed start-up removes it).
 * When it cannot be written, nothing is written and the reason is kept
 * for main_report_pid_warning(). */
void main_write_pid(pid_t pid);
/* Logs why the pid file was not written, once the logs are open:
 * "WARNING: Could not write the pid file %s: %s; start-up goes on.\n" at
 * QZLOG_ERROR; nothing when it was written or none was due. */
void main_report_pid_warning();
/* Removes the pid file this process wrote, if it wrote one. */
void main_remove_pid();

#endif
