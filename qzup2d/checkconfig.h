/*
 * The rules a configuration is held to, shared by start-up and the
 * configuration check of the command line (--check-config): start-up
 * fails on a fatal finding and logs every other one as ignored; the check
 * reports them all, without starting anything.
 */
#ifndef QZ_CHECKCONFIG_H
#define QZ_CHECKCONFIG_H

#include <stdio.h>

#include <string>
#include <vector>

struct configuration;

/* What start-up does with a finding. */
enum class checkconfig_effect {
    ignored,     /* logs "%s; ignored.\n" (checkconfig_where) and goes on */
    daemon_line, /* a line the daemon sets itself: logs "Configuration line %s
                  * is set by the daemon itself; ignored.\n" with `name` */
    fatal,       /* fails, naming the finding as the reason */
};

/* One line (or the file as a whole) that a rule finds fault with. */
struct checkconfig_finding {
    std::string file; /* the file the line is in */
    int lineno = 0;   /* its line, 0 for the file as a whole */
    std::string name; /* the line's name, "" for the file as a whole */
    std::string text; /* what is wrong, e.g. "unknown key 'x'" */
    checkconfig_effect effect = checkconfig_effect::ignored;
};

/* "FILE:LINE: text", or "FILE: text" for the file as a whole. */
std::string checkconfig_where(const checkconfig_finding &finding);

/*
 * Every finding of `store`, read from `filename` with its includes (lines
 * that came from no file, the daemon's persistent ones, are not judged):
 * keys no module reads, values their readers reject, includes not read,
 * the lines the daemon sets itself, placeholders of webdb_url and
 * webdb_database whose environment variables are unset, thread stack
 * sizes no thread can have, log files that cannot be opened (names
 * relative to the working directory, as the log module opens them), and
 * the daemon's directories that others can change
 * (checkconfig_place_findings()); and, ignored by start-up: destinations
 * whose directory does not exist or that lie on another file system than
 * the holding directory (var/run under the root, by the nearest existing
 * ancestor), a configured cache directory that does not exist while the
 * disk cache is on, an encrypted client key without
 * webdb_tls_client_key_password, and update_check or update_notify
 * programs that are missing or not executable (a name without "/" looked
 * up in PATH).
 * Sorted by file and line. Reads the environment and the file system,
 * writes nothing. Any thread; never throws (out of memory gives one fatal
 * finding).
 */
std::vector<checkconfig_finding> checkconfig_findings(const configuration &store,
                                                      const char *filename);

/*
 * The daemon's places that a user other than root could change (judged
 * by safepath_directory_problem(), lib/safepath.h), one fatal finding
 * each, its text that function's: the working directory, ../logs,
 * ../var/run, ../var/lib/qzd/config, the install root's var/run and the
 * directory of `filename` (findings of the file as a whole); with `store`
 * also the configured or default webdb_diskcache_directory and the
 * directories of the log files the log module opens (findings of the
 * line that names them, or of the file for a default). A directory
 * problem already found (a shared parent) is given once. Reads the file
 * system, writes nothing; any thread; never throws.
 */
std::vector<checkconfig_finding> checkconfig_place_findings(const configuration *store,
                                                            const char *filename);

/*
 * Reads `filename` with its includes and writes one line to `out` for
 * every finding of checkconfig_findings(), as checkconfig_where() gives
 * it, or "FILENAME: configuration is valid" when there is none. Returns 0
 * when there is nothing to report, 1 otherwise (also when the file itself
 * cannot be read). Starts no thread, writes no file and
 * contacts no server; the reader's own messages go to standard error.
 */
int checkconfig_run(const char *filename, FILE *out);

#endif
