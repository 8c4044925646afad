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
 * (created 0644 when missing), then this process's pid written into it.
 * QZSUCCESS, or QZFAIL with the reason recorded (startup_failed), also
 * "Another qzup2d is already running on %s (pid %d)." when another process
 * holds it; then nothing else has been touched. The descriptor stays open
 * until exit (close-on-exec, and closed in every command's child).
 */
int main_lock();

/* Writes `pid` in decimal, no newline, to the pid file under the install
 * root, and remembers that this process wrote it (a failed start-up
 * removes it). Nothing is written or reported if the file cannot be
 * opened. */
void main_write_pid(pid_t pid);
/* Removes the pid file this process wrote, if it wrote one. */
void main_remove_pid();

#endif
