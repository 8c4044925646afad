/*
 * The install steps: a downloaded file, a directory list or a new
 * directory put in place in a destination directory held open as a
 * descriptor, without following anyone's symbolic links.
 *
 * DESIGN: a configured destination is opened from "/", one component at
 * a time (install_open_trusted): a symbolic link is followed only where
 * no user but root can change it, and every directory on the way must be
 * root's and writable by no one else, unless it is sticky (as /tmp) and
 * the next component is root's. Every name below a destination is
 * resolved from its descriptor, one component at a time, never following
 * a symbolic link: with openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS)
 * where the kernel offers it, else (ENOSYS, or EPERM under a seccomp
 * filter, remembered for the rest of the process) by a walk of
 * openat(O_NOFOLLOW | O_DIRECTORY) per component, which keeps the
 * descriptors of the last name's directories for the next name (a
 * directory list names its directories parents first) and refuses what
 * openat2 refuses: a name of PATH_MAX bytes or more, a component longer
 * than NAME_MAX.
 *
 * The holding file of a download is a fresh inode no other user can open
 * at any moment: an unnamed file (O_TMPFILE, mode 0600, the daemon's) in
 * the holding file's directory, or, where the file system offers none, a
 * file created at the holding path (O_CREAT | O_EXCL | O_NOFOLLOW, mode
 * 0600) after whatever lay there was removed; it is never reopened. A file
 * reaches its final state before anyone but root could open it by a name
 * that is not the installed file's: an unnamed file gets owner, group,
 * mode and times on its descriptor (fchown, fchmod, futimens), is synced
 * and then linked into the destination's directory under a temporary name
 * (linkat AT_EMPTY_PATH, which needs CAP_DAC_READ_SEARCH; without it,
 * linkat of /proc/self/fd/N with AT_SYMLINK_FOLLOW); a named one is first
 * renamed from the holding path to the temporary name (still the daemon's,
 * 0600) and gets its attributes there. The temporary name is then renamed
 * over the destination (renameat), and the destination's directory synced
 * before the file is reported installed. A failed rename removes the temporary name:
 * nothing of the download stays reachable. From the rename on nothing names
 * the installed file, so whoever may write the destination directory
 * (nobody, for the directories the updater makes) can replace the file
 * there but never make the daemon act on what they put in its place. A new
 * directory is made with mkdirat, given its mode (whatever the umask) and
 * owner through a descriptor of it opened with O_NOFOLLOW, and its parent
 * is synced. The holding file's directory and the destination must lie on one file system: the
 * link or rename fails with EXDEV.
 *
 * Main thread only: the choice of route and the walk's descriptors are
 * plain variables.
 */
#ifndef QZ_INSTALL_H
#define QZ_INSTALL_H

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <memory>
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
/* Closes the directory the walk kept from its last name (the end of a
 * directory list). */
void install_walk_forget();

/* Whether `err`, a failure of install_open_below() or
 * install_open_parent(), means that the name cannot lie in the directory:
 * a component is a symbolic link or no directory (ELOOP, ENOTDIR), is
 * ".." or leads outside (EXDEV), or the name has no last component
 * (EINVAL), or it is too long (ENAMETOOLONG: PATH_MAX bytes or more, or a
 * component longer than NAME_MAX). Other failures (ENOENT for one) are the
 * file system's. */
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

/* Opens the directory `path` by its path, following links (the holding
 * file's directory, the install root's var/run). 0 and `*dir`, else the
 * error number. */
int install_open_path(const std::string &path, unique_fd *dir);

/* The directories of names below one top directory, each opened once for
 * a run of names in it: install_open_parent() unless the last name it
 * resolved lay in the same directory. The descriptor is shared by every
 * holder and closed with the last. Main thread. */
class install_place_cache {
public:
    /* As install_open_parent(`top`, `name`): the directory in `*dir`, its
     * device and inode in `*dir_st`, the last component in `*leaf`. */
    int open_parent(int top, const std::string &name, std::shared_ptr<unique_fd> *dir,
                    struct stat *dir_st, std::string *leaf);

private:
    int top_ = -1;
    std::string above_;
    std::shared_ptr<unique_fd> dir_;
    struct stat st_ = {};
};

/* Opens the directory that holds the absolute `path` (a configured
 * destination) from "/", one component at a time, and gives its last
 * component as `*leaf`; with `follow_last`, a last component that is a
 * symbolic link is followed too (a directory destination), so that
 * `*leaf` is no link. Every directory entered must be owned by root and
 * writable by neither group nor others, or be sticky with the next
 * component owned by root; a symbolic link is only followed there (at most
 * 40). 0 and the outputs; else the error number with the outputs untouched:
 * EPERM when a directory fails that rule (`*offender`, when not null,
 * then names it as walked), ENOENT for a missing directory, EINVAL for a
 * path that is not absolute or has no last component. `entered`, when not
 * null, receives the status of every directory entered, in order. */
int install_open_trusted(const std::string &path, bool follow_last, unique_fd *dir,
                         std::string *leaf, std::string *offender = nullptr,
                         std::vector<struct stat> *entered = nullptr);

/* The status of `name` in the open directory `dir`, a symbolic link
 * itself rather than what it names. 0 or the error number. */
int install_stat(int dir, const std::string &name, struct stat *st);

/* With `on`, holding files are created at the holding path, as where the
 * file system offers no unnamed files; without, unnamed where it does. For
 * tests, which run both routes. */
void install_force_named_holding(bool on);

/* The holding file of one download, open for reading and writing. Its
 * destructor removes the holding path's name when the file still lies
 * there (a download not installed that was not kept). Main thread. */
struct install_holding {
    unique_fd handle;      /* the file, until stream() makes a stream of it */
    unique_file file;      /* the stream, once made; it owns the descriptor then */
    int dir = -1;          /* the holding path's directory (install_holding_open's, borrowed) */
    std::string path;      /* the holding path, for messages */
    std::string leaf;      /* its name in `dir` */
    bool named = false;    /* the file lies at the holding path */
    bool unnamed = false;  /* the file has no name at all (O_TMPFILE, never linked) */

    install_holding() = default;
    install_holding(install_holding &&) = default;
    install_holding &operator=(install_holding &&other) noexcept;
    ~install_holding();
    int fd() const { return file ? fileno(file.get()) : handle.get(); }
    /* The file as a stream (made on the first call; null when it cannot
     * be made), for reading a directory list back. */
    FILE *stream();
    /* Closes the file and removes its name at the holding path, if any. */
    void reset();
};

/* A fresh holding file for `path` in `*out` (see DESIGN); mode 0600
 * whatever the umask. Where the file is unnamed, whatever lies at `path`
 * stays until the file is named there (install_holding_name), except the
 * name an earlier process left, removed by the first call; a file created
 * at `path` replaces what lay there. The directory of `path` is opened by
 * the first call and kept until install_holding_forget(). 0, else the
 * error number (`*out` empty). */
int install_holding_open(const std::string &path, install_holding *out);
/* The checks of install_holding_open() without making a file: the holding
 * path's directory opened, what lies at the path removed as the first
 * holding file of a pass removes it. 0 or the error number that
 * install_holding_open() would give. */
int install_holding_prepare(const std::string &path);
/* Begins a pass of holding files: the kept directory of the holding path
 * is closed, and the next install_holding_open() opens it again and
 * removes whatever lies at the holding path; when that removal fails,
 * every holding file until the next call fails with its error. */
void install_holding_forget();
/* Whether holding files are unnamed (the last one was, and named ones are
 * not forced): then several downloads may hold one each at once; a named
 * one occupies the holding path alone. */
bool install_holding_unnamed();
/* Leaves a download that is not installed at the holding path
 * (install_holding_name(holding, 0600, true)); for an `empty` one nothing
 * is done when an empty file left so in this pass still lies there. 0 or
 * the error number. */
int install_holding_keep(install_holding *holding, bool empty);
/* An empty file left by install_holding_keep() in this pass still lies at
 * the holding path. */
bool install_holding_kept_empty();

/* Gives `holding` the holding path and the mode `mode` (whatever lay at
 * the path removed first): an unnamed file is linked there (and is
 * installed from that name from then on), a named one only takes the
 * mode. For a download that is not installed (with `keep`: the destructor
 * leaves the name) and for a check that reads it by that path. 0 or the
 * error number. */
int install_holding_name(install_holding *holding, mode_t mode, bool keep);
/* Puts `holding` as `name` in the open directory `dir` (a directory list,
 * read back through its own descriptor): linked or renamed under a
 * temporary name, then renamed over `name`; the temporary name is removed
 * when that fails. 0 or the error number; logs nothing. */
int install_place(install_holding *holding, int dir, const std::string &name);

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
    unsynced,  /* renamed into place; the directory could not be synced (logged) */
    failed,    /* not renamed (logged): the destination is as it was */
};

/* Installs `holding` as `name` in the open directory `dir`: sets owner,
 * group and mode of `attributes` on the descriptor (failures logged
 * "Failed to modify directory/file ownership %s: %s.\n" and
 * "... permissions ...", and noted in `*attributes_failed` when given;
 * the install goes on) and the times when asked (a failure, or a
 * modification time the file system does not keep to the second, fails:
 * "Failed to set the modification time %lld of %s: %s.\n"), syncs it ("Failed to sync temporary holding file
 * %s to update %s: %s.\n" fails), puts it in place (install_place(): a
 * named file is moved to its temporary name first, so the attributes are
 * set where only those who reach the destination can see it; "Failed to
 * move temporary holding file %s to update instance %s: %s.\n" fails),
 * then syncs `dir` ("Failed to sync the directory of updated file %s:
 * %s.\n"). Messages name `display`, the destination's path, and the
 * holding path. The caller keeps `holding` and closes it. */
install_result install_file(install_holding *holding, int dir, const std::string &name,
                            const install_attributes &attributes, const char *display,
                            bool *attributes_failed = nullptr);

/* Creates the directory `name` in the open directory `dir` with the mode
 * `mode` (set on it whatever the umask), logs "Created nested directory to update directory
 * %s.\n", then opens it without following links and gives it `owner` and
 * `group` through that descriptor ("Failed to modify directory ownership
 * %s: %s.\n" on failure), which goes to `*made` when `made` is not null
 * (left -1 when the open failed), and syncs `dir`, so that the new name is
 * on disk before anything inside it is reported. 0 when it was created and
 * `dir` synced; -1 when not, after "Failed to create directory to update
 * %s: %s.\n" or "Failed to sync the directory holding %s: %s.\n".
 * Messages name `display`. */
int install_mkdir(int dir, const std::string &name, uid_t owner, gid_t group, mode_t mode,
                  const char *display, unique_fd *made);

#endif
