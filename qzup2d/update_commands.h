/*
 * The updater's check and notify commands ("update_check",
 * "update_notify", "update_command_timeout").
 *
 * DESIGN: a check line's program runs on the holding file before a
 * downloaded file is installed at its PATH (or, PATH being a synchronised
 * directory, anywhere under it; a directory list itself is never
 * checked); the file is installed only when every check that applies
 * exits with status 0 and leaves the holding file as it was (same file at
 * the holding path, same size and modification time). While a check runs
 * the holding file lies at the holding path, root's and read-only (0400),
 * which "%f" names. A notify line's program runs once after
 * a pass that installed a file at or under its PATH: installs mark the
 * lines, the end of the pass runs the marked ones. Paths are compared as
 * text, after removing repeated "/", "." components and a final "/".
 * Commands run through command_run() (see command.h), on the main thread,
 * which holds no lock during a pass.
 *
 * Everything here runs on the main thread: the lines are read at
 * start-up and used by each pass.
 */
#ifndef QZ_UPDATE_COMMANDS_H
#define QZ_UPDATE_COMMANDS_H

#include <string>
#include <vector>

#include "lib/config.h"
#include "lib/settings.h"

/* One "update_check" or "update_notify" line: PATH PROGRAM [ARG...]. In
 * the arguments, a whole argument "%f" stands for the holding file (checks
 * only) and "%d" for the destination (checks) or PATH (notifies); empty
 * tokens are dropped. */
struct update_command {
    std::string path;              /* PATH under the install root, without "//", "." or a final "/" */
    std::vector<std::string> argv; /* PROGRAM and its arguments */
    bool installed = false;        /* notifies: a file at or under path installed in this pass */
};

/* `path` without repeated "/", "." components or a final "/" ("/" or "."
 * when nothing is left), so that paths compare as text. May throw
 * bad_alloc. */
std::string update_normal_path(const std::string &path);

/* The commands' keys: update_check, update_notify, update_command_timeout. */
extern const setting_table update_commands_settings_table;

/* The command lines of `name` in configuration order; lines with fewer
 * than three tokens, an empty PATH or no PROGRAM are skipped, and a line
 * that runs out of memory is logged ("Failed to allocate memory to %s
 * line %d.\n") and skipped. */
std::vector<update_command> update_parse_commands(const configuration *config, const char *name);

/* Reads the check and notify lines and the commands' time-out from
 * `config`. Main thread, at start-up. */
void update_commands_init(const configuration *config);
/* Forgets the lines. Main thread. */
void update_commands_terminate();

/* Whether a check applies to the file to be installed at `dest`, from the
 * synchronised directory `directory` ("" for a configured file). */
bool update_commands_apply(const std::string &dest, const std::string &directory);
/* Runs the checks that apply to the file to be installed at `dest`, from
 * the synchronised directory `directory` ("" for a configured file), on
 * the holding file open as `holding` at `holding_path`. true when every
 * one passed; else the first failure is logged as "Check of %s failed
 * (%s); not installed.\n" (with `dest`) and counted, and false. */
bool update_commands_check(const std::string &dest, const std::string &directory, int holding,
                           const char *holding_path);
/* Failed checks since start-up. */
unsigned long update_commands_check_failures();

/* A pass begins: no notify line is marked. */
void update_commands_pass_started();
/* A file was installed at `dest`: marks the notify lines at or above it. */
void update_commands_installed(const std::string &dest);
/* Runs the notify commands of the marked lines; logs "Notify command for
 * %s succeeded.\n" or "Notify command for %s failed (%s).\n". */
void update_commands_notify();

#endif
