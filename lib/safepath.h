/*
 * Places and files that are the daemon's own: directories no other user
 * can change, and files the daemon creates for itself opened so that a
 * link planted at their name is refused instead of followed.
 *
 * "Owned by root" means owned by user 0 or by the user the process runs
 * as (the daemon runs as root; a test or an operator's trial run may run
 * as another user, whose own directories are then trusted as well).
 *
 * Every function is reentrant, takes no lock, reports nothing and may be
 * called from any thread; texts are returned by value. Nothing throws:
 * out of memory gives a problem text of its own or -1 with ENOMEM.
 */
#ifndef QZ_SAFEPATH_H
#define QZ_SAFEPATH_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

/*
 * Judges the directory `dir` (relative to the working directory when it
 * does not begin with "/") and every directory above it, following
 * symbolic links as the kernel would, the way sshd's StrictModes judges a
 * home directory: each must be owned by root and not writable by group or
 * others, except that a directory above may be writable by others when it
 * is sticky (as /tmp) and the next component in it is owned by root. The
 * first component that does not exist ends the walk: what is missing can
 * only be made in a directory already judged. Returns "" when all is well,
 * else one line without "\n" naming the directory and what to change, e.g.
 * "Directory /srv/x is writable by users other than root (mode 777, owner
 * 0); make it owned by root and not writable by group or others".
 */
std::string safepath_directory_problem(const char *dir);

/*
 * Why the file with status `st` (from fstat or lstat) is not one the
 * daemon may take as its own: "is a symbolic link", "is not a regular
 * file", "has 2 links", "is owned by user 65534, not root"; "" when it is
 * a regular file owned by root with one link.
 */
std::string safepath_own_file_problem(const struct stat &st);

/*
 * Why a configuration file with status `st` may not be read: "is owned by
 * user 65534, not root", "is writable by group or others (mode 664)"; ""
 * when neither.
 */
std::string safepath_config_file_problem(const struct stat &st);

/*
 * Opens `path` with `flags` | O_NOFOLLOW (O_CREAT with `mode` when given
 * in `flags`; O_TRUNC must not be: truncate after the open succeeded) and
 * checks the open file with safepath_own_file_problem(). Returns the
 * descriptor, which the caller owns; or -1 with errno set and, when `why`
 * is not null, the reason in *why: the system error text, or the check's
 * text for a file that was opened and refused (errno then EPERM; a
 * symbolic link gives ELOOP and "is a symbolic link"). A FIFO or device
 * planted at the name does not block the open.
 */
int safepath_open_own(const char *path, int flags, mode_t mode, std::string *why);

#endif
