/*
 * The file updater: the configured update instances and the update pass.
 *
 * Every configured file ("update_instance API PATH") and directory
 * ("update_directory API PATH") is downloaded on every pass into one
 * holding file; a file is installed only when the server's size or
 * modification time differs from the destination's. A directory download
 * is a directory list naming subdirectories to create and files to fetch
 * one by one.
 *
 * Optional commands and a metrics file ("update_check", "update_notify",
 * "update_command_timeout", "stats_textfile"): a check line's program runs
 * before a downloaded file is installed at its PATH (or, PATH being a
 * synchronised directory, anywhere under it; the directory list itself is
 * never checked), and the file is installed only when the program exits
 * with status 0 and left the holding file as it was; a notify line's
 * program runs after a pass that installed a file at or under its PATH;
 * the metrics file is rewritten after every pass. Commands run on the
 * main thread, which holds no lock during a pass (see command.h).
 *
 * Everything here runs on the main thread: the lists are built at
 * start-up, walked by each pass and freed at shutdown. The counters of
 * qzup2d_stats are updated atomically for the SNMP agent thread.
 */
#ifndef QZ_UPDATE_H
#define QZ_UPDATE_H

#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/config.h"
#include "libwebdb/libwebdb.h"

#define VA2V_DIRECTORY 0
#define VA2V_FILE 1

/* One thing to keep in sync. */
struct update_instance {
    std::string api;                     /* API name of the request */
    int ftype = VA2V_FILE;               /* VA2V_FILE or VA2V_DIRECTORY */
    std::string filename;                /* destination file or directory */
    std::unique_ptr<struct stat> fstat;  /* files: last known status; null until first use */
    std::optional<std::string> dirlistfilename; /* directories: filename + "/filelist.dat" */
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

#define FILEOWNERNAME "nobody"
#define FILEGROUPNAME "apache"
#define UPDATEMODE 0777

/* Owner and group of installed files and created directories: the user
 * ids of the accounts FILEOWNERNAME and FILEGROUPNAME (the latter taken
 * from the user database, not the group database); 0 when an account is
 * missing. Set by update_init(). */
extern uid_t fileowneruid;
extern uid_t filegroupuid;

/* One "update_check" or "update_notify" line: PATH PROGRAM [ARG...]. In
 * the arguments, a whole argument "%f" stands for the holding file (checks
 * only) and "%d" for the destination (checks) or PATH (notifies); empty
 * tokens are dropped. */
struct update_command {
    std::string path;              /* PATH under the install root, without "//", "." or a final "/" */
    std::vector<std::string> argv; /* PROGRAM and its arguments */
    bool installed = false;        /* notifies: a file at or under path installed in this pass */
};

/* The command lines of `name` in configuration order; lines with fewer
 * than three tokens are skipped. */
std::vector<update_command> update_parse_commands(const configuration *config, const char *name);

/* Builds the instance lists from `config`, sets the holding file path and
 * looks up the owner ids; reads the command lines, their time-out and the
 * metrics file path. Always 0. Main thread, at start-up. */
int update_init(const configuration *config);
/* Releases the instance lists and the holding file path. Main thread. */
void update_terminate();
/* The instances of every line called `name`, as type `ftype`; lines with
 * fewer than three tokens are skipped. */
std::vector<update_instance_ptr> update_parse_instances(const configuration *config,
                                                        const char *name, int ftype);

/* One update pass over every configured file and directory. Always 0.
 * Main thread. */
int update_run();
/* Files installed by the last pass (0 before the first). Main thread. */
int update_installed_count();

/* The sink of one download: the rows' first fields go to the holding
 * file, `file`, opened for writing by update_webdb_download(). */
struct update_load_callback_data {
    const char *filename = nullptr; /* the instance's destination, for messages */
    FILE *file = nullptr;           /* written through its descriptor only */
    size_t total_bytes = 0;         /* bytes written by this delivery */
    size_t writeout_start = 0;      /* bytes already handed to write-out */
};

/* Downloads one item into the holding file with the argument `up2darg`.
 * 0 when the download succeeded and the item is to be installed (a
 * directory always, a file only when modified; the holding file is then
 * on disk); 1 otherwise. Counts the download in qzup2d_stats, except when
 * the holding file cannot be opened. */
int update_webdb_download(const char *up2darg, update_instance *instance);

/* Row callback (LIBWEBDB_OPTION_QZUP2D_CALLBACK_FUNCTION): writes the
 * first field of `row` to the holding file of `data` (an
 * update_load_callback_data). 0 to go on; after a short write the number
 * of bytes written, or -1 when none were, which fails the download. */
int update_run_callback(void *data, char **row, int *rowlength);
/* Reset callback (LIBWEBDB_OPTION_RESET_CALLBACK_FUNCTION): empties the
 * holding file before a cached answer is delivered in place of a failed
 * transfer's rows. 0, or 1 when the file cannot be emptied. */
int update_run_reset_callback(void *data);

/* 1 when the item is to be installed, 0 when not. Refreshes the file
 * instance's `fstat` from the destination and, when the server's status
 * (the configinfo of `webdb`) differs, sets its times to the server's. */
int update_file_modified(update_instance *instance, libwebdb_object *webdb);
/* Renames `srcfile` to the instance's file (or directory list) and, for a
 * file, sets owner, mode and times. 0 on success, -1 when the rename
 * failed (logged). Runs no check: see update_install_file(). */
int update_move_file(const char *srcfile, update_instance *instance);
/* Installs the downloaded file in the holding file at the file instance's
 * destination with update_move_file(), after the check lines that apply
 * (those whose path is the destination, or the synchronised directory
 * `directory` when the file comes from its list; null otherwise) have all
 * passed. A failed check is logged, counted for the metrics file, and the
 * holding file removed. 0 installed, -1 not. */
int update_install_file(update_instance *instance, const update_instance *directory);
/* Sets owner, group, mode and times of an installed file and syncs its
 * directory; nothing for a directory instance. Failures are logged.
 * Always 0. */
int update_modify_file(update_instance *instance);
/* Creates the one directory `dstdir` (mode UPDATEMODE less the umask) and
 * gives it the update owner and group. 0 on success, -1 on failure
 * (logged). */
int update_mkdir(const char *dstdir);

/* Processes the directory list at the instance's dirlistfilename: creates
 * the subdirectories it names and downloads and installs its files, then
 * deletes the list. Entry names that are empty, absolute, contain a ".."
 * component or a NUL byte, or that would resolve outside the destination
 * directory (also through a symbolic link inside it) are logged as
 * invalid and skipped. */
void update_directory_list(update_instance *instance);

#endif
