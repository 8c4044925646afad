/*
 * File helpers: whole-file reads, line-by-line reading of a text in memory
 * or of a stream, opening with a reported failure, and a directory test.
 *
 * Every function is reentrant, takes no lock and may be called from any
 * thread. None of them throws. New texts are returned by value and owned
 * by the caller.
 */
#ifndef QZ_FILE_H
#define QZ_FILE_H

#include <stdio.h>

#include <optional>
#include <string>

/*
 * The whole file `fname` (status taken following symbolic links, read up
 * to the size that status reports). The returned string holds the bytes
 * read, NUL bytes of the file included; its c_str() is the same bytes
 * followed by a NUL, so a caller treating it as text sees it end at the
 * first NUL. `*size` (when `size` is not null) receives the number of
 * bytes read. Returns std::nullopt, with `*size` untouched, when the
 * status query fails, the file cannot be opened, memory runs out, or the
 * file is too large for an int size. Logs nothing.
 */
std::optional<std::string> file_read_all_size(const char *fname, int *size);

/* file_read_all_size(fname, nullptr). */
std::optional<std::string> file_read_all(const char *fname);

/*
 * Takes the next line of a NUL-terminated text in place. `*buffer` is the
 * cursor: the line from it up to the next newline is cut there (on a
 * carriage return just before the newline, if the line has one) and the
 * cursor moves past the newline. Returns the start of the line, a pointer
 * into the text; or null when `buffer` or `*buffer` is null or no newline
 * is left (text after the last newline is never returned).
 */
char *file_read_all_string(char **buffer);

/*
 * fopen(file, mode). On failure reports (report.h) at QZLOG_ERROR
 * "Could not open file %s mode %s\n" and returns null. The caller owns the
 * stream and closes it with fclose().
 */
FILE *file_open(const char *file, const char *mode);

/*
 * The next line of `f`, without its newline and without a carriage return
 * just before it; NUL bytes are kept. Returns std::nullopt at end of file
 * or on a read error, also when an unfinished last line (no newline) was
 * read: such a line is never returned. Out of memory: std::nullopt after
 * "Failed on Malloc, file_read_string\n" (at start) or
 * "Failed on realloc, file_read_string\n" (while growing), reported at
 * QZLOG_ERROR.
 */
std::optional<std::string> file_read_string(FILE *f);

/*
 * QZTRUE when stat(path) succeeds (following symbolic links) and the
 * directory bit 0040000 is set in the file type; else QZFALSE. Block
 * devices and sockets carry that bit in their type code as well and count
 * as directories.
 */
int dir_exists(const char *path);

#endif
