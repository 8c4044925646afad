/*
 * The install steps: a downloaded file, a directory list or a new
 * directory put in place in a destination directory held open as a
 * descriptor, without following anyone's symbolic links.
 *
 * DESIGN: the destination an operator configured may contain links: it
 * is opened by its path (install_open_path, install_open_path_parent).
 * Every name below it is resolved from that descriptor, one component at
 * a time, never following a symbolic link: with openat2(RESOLVE_BENEATH |
 * RESOLVE_NO_SYMLINKS) where the kernel offers it, else (ENOSYS, or EPERM
 * under a seccomp filter, remembered for the rest of the process) by a
 * walk of openat(O_NOFOLLOW | O_DIRECTORY) per component. A file reaches
 * its final state while it is still the open holding file: owner, group,
 * mode and times are set on its descriptor (fchown, fchmod, futimens), it
 * is synced, and only then renamed (renameat) into the destination's
 * descriptor, which is synced after (for the files of one directory list,
 * once per directory at the end of the list: install_dirsync). From the
 * rename on nothing names the installed file, so whoever may write the
 * destination directory (nobody, for the directories the updater makes)
 * can replace the file there but never make the daemon act on what they
 * put in its place. A new
 * directory is made with mkdirat and given its owner through a descriptor
 * of it opened with O_NOFOLLOW. The holding file stays where it is (the
 * install root's var/run): a destination on another file system makes the
 * rename fail with EXDEV.
 *
 * Main thread only: the choice of route is a plain variable.
 */
#ifndef QZ_INSTALL_H
#define QZ_INSTALL_H

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/owners.h"

/* With `on`, names are resolved by the walk even where openat2 works;
 * without, by openat2 again where the kernel has it. For tests, which run
 * both routes. */
void install_force_walk(bool on);
/* Whether names are resolved by the walk: forced, or openat2 found
 * missing or refused. */
bool install_walking();

/* Whether `err`, a failure of install_open_below() or
 * install_open_parent(), means that the name cannot lie in the directory:
 * a component is a symbolic link or no directory (ELOOP, ENOTDIR), is
 * ".." or leads outside (EXDEV), or the name has no last component
 * (EINVAL). Other failures (ENOENT for one) are the file system's. */
bool install_refused(int err);

/* Opens the directory `relative` below the open directory `top`, not
 * following any symbolic link; empty and "." components are skipped, so
 * "" is `top` itself. 0 with `*dir` owning the new descriptor (read-only,
 * close-on-exec), else the error number, `*dir` untouched: see
 * install_refused(). */
int install_open_below(int top, const std::string &relative, unique_fd *dir);

/* Splits `name` (components separated by "/", empty and "." ones
 * skipped) into its last component, `*leaf`, and the directory that holds
 * it, opened below `top` as install_open_below() does. 0, else the error
 * number (EINVAL when no last component is left); the outputs are set
 * only on success. */
int install_open_parent(int top, const std::string &name, unique_fd *dir, std::string *leaf);

/* Opens the directory `path` by its path, following links (a configured
 * destination). 0 and `*dir`, else the error number. */
int install_open_path(const std::string &path, unique_fd *dir);
/* Opens the directory that holds `path` (the text before its last "/",
 * "/" or "." when there is none) by its path, following links, and gives
 * the last component as `*leaf`. 0, else the error number (EINVAL for a
 * path ending in "/"); the outputs are set only on success. */
int install_open_path_parent(const std::string &path, unique_fd *dir, std::string *leaf);

/* The status of `name` in the open directory `dir`, a symbolic link
 * itself rather than what it names. 0 or the error number. */
int install_stat(int dir, const std::string &name, struct stat *st);

/* What an installed file receives. */
struct install_attributes {
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;
    bool set_times = false;
    struct timespec times[2] = {}; /* access, modification; with set_times */
};

/* Outcome of install_file(). */
enum class install_result {
    installed, /* renamed into place and the directory synced */
    deferred,  /* renamed into place; the directory's sync was taken by an install_dirsync */
    unsynced,  /* renamed into place; the directory could not be synced (logged) */
    failed,    /* not renamed (logged): the destination is as it was */
};

/*
 * The directories that received installed files, synced together: one
 * fsync per directory when sync() runs, however many files were renamed
 * into it, instead of one per file. A directory is known by its device and
 * inode and held by a descriptor of its own until then, at most
 * INSTALL_DIRSYNC_MAX of them (a file whose directory does not fit has it
 * synced at once by install_file()). A file renamed into place is not
 * durable until sync() has synced its directory. Main thread only; the
 * destructor closes what is held without syncing it.
 */
class install_dirsync {
public:
    static const size_t INSTALL_DIRSYNC_MAX = 128;

    /* Takes the sync of the open directory `dir`, into which the file
     * shown as `display` was just renamed. false when it cannot (the set is
     * full, no descriptor or memory is left): the caller syncs `dir`. */
    bool add(int dir, const char *display);
    /* Syncs each directory held once, in the order they were added, and
     * calls `synced` with the `display` of every file whose directory is
     * now on disk, in the order the files were added. A failed sync is
     * logged "Failed to sync the directory of updated file %s: %s.
" for
     * each file renamed into that directory, which `synced` does not see.
     * Empties the set. */
    void sync(const std::function<void(const std::string &display)> &synced);

private:
    struct directory {
        dev_t dev;
        ino_t ino;
        unique_fd fd;
        int error; /* of its fsync in sync() */
    };
    struct file {
        size_t directory; /* index into directories_ */
        std::string display;
    };
    std::vector<directory> directories_;
    std::vector<file> files_;
};

/* Installs the holding file, open as `holding` and lying at
 * `holding_path`, as `name` in the open directory `dir`: sets owner,
 * group and mode of `attributes` on the descriptor (failures logged
 * "Failed to modify directory/file ownership %s: %s.\n" and
 * "... permissions ...", the install goes on) and the times when asked
 * (result not examined), syncs it ("Failed to sync temporary holding file
 * %s to update %s: %s.\n" fails), renames it with renameat ("Failed to
 * move temporary holding file %s to update instance %s: %s.\n" fails),
 * then syncs `dir` ("Failed to sync the directory of updated file %s:
 * %s.\n"), or, with `later`, hands that sync to `later` when it takes it
 * (deferred). Messages name `display`, the destination's path. The caller
 * keeps `holding` and closes it. */
install_result install_file(int holding, const char *holding_path, int dir,
                            const std::string &name, const install_attributes &attributes,
                            const char *display, install_dirsync *later = nullptr);

/* Renames `holding_path` to `name` in the open directory `dir`, nothing
 * more (a directory list, read back through the holding file's own
 * descriptor). 0 or the error number; logs nothing. */
int install_rename(const char *holding_path, int dir, const std::string &name);

/* Creates the directory `name` in the open directory `dir` (mode `mode`
 * less the umask), logs "Created nested directory to update directory
 * %s.\n", then opens it without following links and gives it `owner` and
 * `group` through that descriptor ("Failed to modify directory ownership
 * %s: %s.\n" on failure), which goes to `*made` when `made` is not null
 * (left -1 when the open failed). 0 when it was created; -1 when not,
 * after "Failed to create directory to update %s: %s.\n". Messages name
 * `display`. */
int install_mkdir(int dir, const std::string &name, uid_t owner, gid_t group, mode_t mode,
                  const char *display, unique_fd *made);

#endif
