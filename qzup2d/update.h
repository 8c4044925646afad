/*
 * The file updater: the configured update instances and the update pass.
 *
 * Every configured file ("update_instance API PATH") and directory
 * ("update_directory API PATH") is downloaded on every pass into one
 * holding file; a file is installed only when the server's size or
 * modification time differs from the destination's. A directory download
 * is a directory list naming subdirectories to create and files to fetch
 * one by one (dirlist.h). Files are installed by the steps of install.h,
 * after the check commands of update_commands.h; the metrics file
 * ("stats_textfile") is rewritten after every pass.
 *
 * Everything here runs on the main thread: the lists are built at
 * start-up, walked by each pass and freed at shutdown. The counters of
 * qzup2d_stats are updated atomically for the SNMP agent thread.
 */
#ifndef QZ_UPDATE_H
#define QZ_UPDATE_H

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/owners.h"
#include "lib/config.h"
#include "lib/settings.h"
#include "libwebdb/libwebdb.h"
#include "qzup2d/install.h"
#include "qzup2d/webdb_object.h"

#define VA2V_DIRECTORY 0
#define VA2V_FILE 1

/* One thing to keep in sync. */
struct update_instance {
    std::string api;                     /* API name of the request */
    int ftype = VA2V_FILE;               /* VA2V_FILE or VA2V_DIRECTORY */
    std::string filename;                /* destination file or directory */
    std::unique_ptr<struct stat> fstat;  /* files: last known status; null until first use */
    std::optional<std::string> dirlistfilename; /* directories: filename + "/filelist.dat" */
    /* The open directory (borrowed) and the name below it through which
     * the destination is found: for files named in a directory list the
     * synchronised directory and the entry's name; for a configured file,
     * while a pass works on it, the directory that holds it (opened from
     * "/", install_open_trusted()) and its last component; else -1 and
     * "", and the destination cannot be reached. */
    int listdir = -1;
    std::string entry;
    /* Name of the request's cached answer; empty: the API name. Files of a
     * directory list need their own, since entries of one name in two
     * directories share their API name. */
    std::string cachename;
    /* The destination for messages when it holds a name the server chose
     * (string_escape_controls() of `filename`); empty: `filename`. */
    std::string shown;
};

/* Frees an instance; null is ignored. */
void update_free_instance(update_instance *instance);

struct update_instance_deleter {
    void operator()(update_instance *instance) const { update_free_instance(instance); }
};
using update_instance_ptr = std::unique_ptr<update_instance, update_instance_deleter>;

/* The instances of the "update_instance" and "update_directory" lines, in
 * configuration order. Built by update_init(), emptied by
 * update_terminate(); main thread only. */
extern std::vector<update_instance_ptr> update_files;
extern std::vector<update_instance_ptr> update_directories;
/* The holding file, "/var/run/qzup2d.updateholding" under the install
 * root; empty until update_init(). */
extern std::string update_temp_filename;

/* The defaults of update_file_owner, update_file_group, update_file_mode
 * and update_directory_mode. */
#define FILEOWNERNAME "nobody"
#define FILEGROUPNAME "apache"
#define UPDATEMODE 0777
#define UPDATEDIRMODE 0755

/* Owner and group of installed files and created directories: the user
 * ids of the accounts update_file_owner and update_file_group (the latter
 * taken from the user database, not the group database); 0 when an
 * account is missing. Set by update_init(). */
extern uid_t fileowneruid;
extern uid_t filegroupuid;
/* Modes of installed files and of created directories (update_file_mode,
 * update_directory_mode), set whatever the umask. Set by update_init(). */
extern int update_file_mode;
extern int update_directory_mode;

/* A dry run (the command line's --dry-run): every download and comparison
 * as in a pass, but nothing installed, no directory made, no list put in
 * place, so no check or notify command runs; instead one line on standard
 * output for each item that would change: "would install DEST: size OLD
 * -> NEW, mtime OLD -> NEW" (0 and "none" for a destination that is not
 * there) or "would create directory DEST". Set before the first pass;
 * main thread only. */
extern bool update_dry_run;

/* Why `token`, the destination of an "update_instance" (`ftype`
 * VA2V_FILE) or "update_directory" (VA2V_DIRECTORY) line of `config` as
 * written, may not be used, or "" when it may. Refused: an empty one, one
 * with an empty or ".." component (a leading "/" aside); placed under the
 * install root, the root itself; one of the daemon's own places or a
 * directory above one (the configuration file and its includes, the lock,
 * pid, holding and dump files in var/run, the log files, the cache
 * directories, bin/, sbin/ and lib/ of the root, and what lies in those
 * directories), compared as text and, where both exist, as the same
 * directory; one below another line's synchronised directory (whose
 * directories belong to the update owner), as text or found on the way;
 * and one whose way from "/" passes a directory that a user other than
 * root can change (install_open_trusted()), named in the reason. A
 * missing part of the way is no reason. `config` null: the places'
 * defaults, no other lines. Main thread (the walk's descriptors). */
std::string update_destination_problem(const configuration *config, const std::string &token,
                                       int ftype);
/* update_destination_problem(null, token, VA2V_FILE) is "". */
bool update_destination_valid(const std::string &token);

/* The instance's destination as messages show it: `shown` when set (a
 * name the server chose, its control bytes escaped), else `filename`. */
const char *update_shown(const update_instance *instance);

/* The updater's keys: update_instance, update_directory, stats_textfile,
 * update_file_owner, update_file_group, update_file_mode,
 * update_directory_mode, update_compare_content and the commands' keys
 * (update_commands.h). */
extern const setting_table update_settings_table;

/* Builds the instance lists from `config` (a line whose destination is
 * not valid is logged "Invalid destination %s for %s; line ignored.\n"
 * and skipped; a file line and a directory line of one API name would
 * share the cached answer: the later one is logged "FILE:LINE: Duplicate
 * API name %s for %s; line ignored.\n" and skipped), sets the holding file path and looks up the owner ids;
 * reads the command lines, their time-out and the metrics file path.
 * Always 0. Main thread, at start-up. */
int update_init(const configuration *config);
/* Releases the instance lists and the holding file path. Main thread. */
void update_terminate();
/* The instances of every line called `name`, as type `ftype`; lines with
 * fewer than three tokens are skipped, lines with an invalid destination
 * logged and skipped. */
std::vector<update_instance_ptr> update_parse_instances(const configuration *config,
                                                        const char *name, int ftype);

/* One update pass over every configured file and directory. Always 0.
 * Main thread. */
int update_run();
/* Files installed by the last pass (0 before the first). Main thread. */
int update_installed_count();
/* Counts a file or directory whose install failed after its download (a
 * sync, the rename, owner, mode or times, a directory to make) in
 * qzup2d_stats and asks for the retry pass (webdb_failed). Main thread. */
void update_count_install_failure();

/* The holding file of one download (install.h). */
using update_holding = install_holding;

/* A file destination compared with the server's status (an answer's
 * configinfo): what update_file_modified() decides, taken apart from the
 * messages it logs, so that the comparison can be made while the answer
 * is delivered and the messages logged after the download. */
struct update_status {
    struct stat st = {};  /* the destination's status, zero when it has none;
                           * with `install` and a full status, the server's times */
    bool no_stat = false; /* the destination could not be read: "No stat for file %s\n" */
    /* The status text: split, none, not split (no memory), or with a
     * modification time that is no whole number of seconds (`bad_time`). */
    enum class text_state { ok, missing, unsplit, bad_time };
    text_state text = text_state::ok;
    std::string original; /* the text, for the message of `unsplit` */
    std::string bad_time; /* the time field of `bad_time`, for its message */
    long long declared = -1;   /* the size the text declares; -1: none (fewer than three
                                * fields, or no digit in the first) */
    long long server_time = 0; /* the time it declares, with a full status */
    bool install = false; /* the file is to be installed */
};

/* Writes the dry run's line for the file `instance` and the server's
 * status `status` (its declared size and time). */
void update_dry_run_report(const update_instance *instance, const update_status &status);

/* The sink of one download: the rows' first fields go to the holding
 * file, `file`, opened for writing by update_webdb_download(). When the
 * delivered answer's first line shows that the destination already
 * matches it, the rows of that delivery are counted but not written. */
struct update_load_callback_data {
    const char *filename = nullptr; /* the instance's destination, for messages */
    int fd = -1;                    /* the holding file; -1 until made in `holding` */
    update_holding *holding = nullptr; /* where the file is made by its first write */
    size_t total_bytes = 0;         /* bytes of this delivery's rows, written or not */
    size_t written = 0;             /* bytes in the file */
    size_t writeout_start = 0;      /* bytes already handed to write-out */
    /* A file instance whose unchanged rows are not written; null for a
     * directory (its list is always written). */
    update_instance *instance = nullptr;
    /* The comparison made with the delivery's first line, before its first
     * row; its rows are only counted when it found nothing to install. */
    std::optional<update_status> status;
    /* No reset came: the delivery is the server's new answer, not a cached
     * one. */
    bool fresh = true;
    /* update_compare_content: the new answer's size and time equal the
     * destination's, so its rows are written and compared with the
     * destination's bytes, read in step through `compare`; `differs` once
     * they disagree (the reading then stops and `compare` is closed). */
    bool comparing = false;
    bool differs = false;
    unique_fd compare;
    /* Error lines of the callbacks, logged when the download is judged
     * (update_download_judge), so that a download that ran beside others
     * logs in its turn. */
    std::vector<std::string> errors;
};

/* One download of an item, started ahead of its turn or not: the holding
 * file, the sink, the request and, once waited for, its result. Main
 * thread. */
struct update_download {
    update_instance *instance = nullptr;
    update_holding file;
    update_load_callback_data sink;
    webdb_object_ptr webdb;
    int result = 1; /* webdb_download_wait()'s, once waited for */
    bool waited = false;
};
/* Why update_download_start() made no request. */
enum class update_start { started, no_holding, no_request };
/* Opens a fresh holding file for `instance` and sends its request with
 * the argument `up2darg` (libwebdb_download_start); logs nothing and
 * counts nothing. */
update_start update_download_start(const char *up2darg, update_instance *instance,
                                   update_download *d);
/* Waits for the answer of a started download (webdb_download_wait): its
 * rows reach the holding file; logs nothing. */
void update_download_wait(update_download *d);
/* The rest of update_webdb_download() for a download waited for: its
 * messages, its counts and its result (0: to be installed from `*held`). */
int update_download_judge(update_download *d, update_holding *held);

/* Downloads one item into a fresh holding file (install_holding_open())
 * with the argument `up2darg`. 0 when the download succeeded and the item
 * is to be installed (a directory always, a file only when modified, or,
 * with update_compare_content, when a new answer of the destination's
 * size and time differs from it in content); a file answer whose first
 * line gives a time that is no whole number of seconds, or another size
 * than it carries, is refused (logged, counted as a failed download and
 * retried like one);
 * `*held` then owns the holding file, open for reading and writing, from
 * which it is installed or read. 1 otherwise (`*held` empty): a download
 * that succeeded is left at the holding path (mode 0600), a failed one
 * nowhere. Counts the download in qzup2d_stats, except when the holding
 * file cannot be opened. */
int update_webdb_download(const char *up2darg, update_instance *instance, update_holding *held);

/* Row callback (LIBWEBDB_OPTION_QZUP2D_CALLBACK_FUNCTION): counts the
 * first field of `row` and writes it to the holding file of `data` (an
 * update_load_callback_data), unless the delivery's first line found the
 * destination unchanged (and no content comparison runs). 0 to go on;
 * -1 when the rows pass the size the first line declares ("The answer for
 * %s is longer than the %lld bytes its first line declares (%zu bytes
 * received); abandoned.\n"); after a short write ("Could not write
 * temporary holding file %s to update %s: %s.\n", then "Failed to update
 * the file: %s\n") the number of bytes written, or -1 when none were. A non-zero result fails the download. */
int update_run_callback(void *data, char **row, int *rowlength);
/* Reset callback (LIBWEBDB_OPTION_RESET_CALLBACK_FUNCTION): empties the
 * holding file before a cached answer is delivered in place of a failed
 * transfer's rows and forgets that delivery's comparison. 0, or 1 when
 * the file cannot be emptied. */
int update_run_reset_callback(void *data);
/* First-line callback (LIBWEBDB_OPTION_FIRSTLINE_CALLBACK_FUNCTION): for a
 * file instance, compares the destination with the delivered answer's
 * first line (update_compare_status) and keeps the result in the sink. */
void update_run_firstline_callback(void *data, const char *firstline);

/* Compares the file instance's destination (a list entry's through its
 * `listdir`, not following links) with the server's status text
 * `configinfo` (null: none). Logs nothing and changes nothing; throws
 * nothing (no memory for a copy of the text: `unsplit`). */
update_status update_compare_status(const update_instance *instance, const char *configinfo);
/* 1 when the file instance is to be installed after `status`, 0 when not:
 * logs the messages of the comparison ("No stat for file %s\n", "Fail to
 * query lib webdb files stats: %s\n", "Fail to explode files stats %s:
 * %s\n") and keeps the destination's status in the instance's `fstat`
 * (allocated on first use: "Failed to allocate meomry for file stat in a
 * syncing instance\n" and 0 when that fails). */
int update_apply_status(update_instance *instance, const update_status &status);
/* 1 when the item is to be installed, 0 when not: a directory always;
 * a file after update_compare_status() with the configinfo of `webdb` and
 * update_apply_status(), which refresh its `fstat` and, when the server's
 * status differs, set its times to the server's. */
int update_file_modified(update_instance *instance, libwebdb_object *webdb);

/* Installs the downloaded file `holding` as `name` in the open directory
 * `dir` for the file instance `instance` (install_file() of install.h
 * with the owner ids, update_file_mode and the instance's times), after
 * the check lines that apply (those whose path is the destination, or the
 * synchronised directory `directory` when the file comes from its list;
 * null otherwise) have all passed; while they run the file lies at the
 * holding path, the daemon's and read-only. A failed check is logged,
 * counted for the metrics file, and the holding file removed. Logs "Successfully updated file %s\n" once the file and its
 * directory are on disk. 0 installed, -1 not. */
int update_install_file(update_instance *instance, const update_instance *directory,
                        update_holding *holding, int dir, const std::string &name);
/* Creates the one directory `dstdir` (mode update_directory_mode) in its
 * parent, opened from "/" as a destination is (install_open_trusted()),
 * and gives it the update owner and group through a descriptor of it;
 * `*made` (when not null) receives that descriptor. 0 on success, -1 on
 * failure (logged). */
int update_mkdir(const char *dstdir, unique_fd *made = nullptr);

#endif
