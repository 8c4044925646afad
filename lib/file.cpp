/*
 * Reads files whole or line by line, cuts a text in memory into lines, and tests for directories.
 * Steps that allocate run inside the alloc_ok helpers, so running out of memory becomes an empty
 * result like other failures. No state is kept between calls: the position lives in the caller's
 * cursor or stream.
 */
#include "lib/file.h"

#include <limits.h>
#include <string.h>
#include <sys/stat.h>

#include <new>

#include "base/alloc.h"
#include "lib/common.h"
#include "lib/report.h"

std::optional<std::string> file_read_all_size(const char *fname, int *size)
{
    if (!fname)
        return std::nullopt;
    struct stat st;
    if (stat(fname, &st) != 0)
        return std::nullopt;
    /* The size is reported as an int; a larger file cannot be described. */
    if (st.st_size < 0 || st.st_size >= INT_MAX)
        return std::nullopt;
    size_t want = (size_t)st.st_size;

    // Sized before the file is opened, so a failed allocation leaves no stream to close.
    std::string buf;
    if (!alloc_ok([&] { buf.resize(want); }))
        return std::nullopt;
    FILE *f = fopen(fname, "r");
    if (!f)
        return std::nullopt;
    size_t got = want ? fread(buf.data(), 1, want, f) : 0;
    fclose(f);
    // The file may have shrunk since stat; the string is cut to what was read. Bytes added since
    // then are not read.
    buf.resize(got);
    if (size)
        *size = (int)got;
    return buf;
}

std::optional<std::string> file_read_all(const char *fname)
{
    return file_read_all_size(fname, nullptr);
}

char *file_read_all_string(char **buffer)
{
    if (!buffer || !*buffer)
        return nullptr;
    char *start = *buffer;
    char *nl = strchr(start, '\n');
    if (!nl)
        return nullptr;
    // With "a\r\nb\n" the cut falls on the carriage return, "a" is returned and the cursor lands
    // on "b". The nl > start test keeps an empty line from looking at the byte before the cursor.
    if (nl > start && nl[-1] == '\r')
        nl[-1] = '\0';
    else
        *nl = '\0';
    *buffer = nl + 1;
    return start;
}

FILE *file_open(const char *file, const char *mode)
{
    FILE *f = (file && mode) ? fopen(file, mode) : nullptr;
    if (!f)
        report_send(QZLOG_ERROR, "Could not open file %s mode %s\n", file ? file : "(null)",
                    mode ? mode : "(null)");
    return f;
}

std::optional<std::string> file_read_string(FILE *f)
{
    if (!f)
        return std::nullopt;
    std::string line;
    if (!alloc_ok_or_log([&] { line.reserve(500); }, "Failed on Malloc, file_read_string\n"))
        return std::nullopt;
    for (;;) {
        // Kept as an int so that a 0xFF byte stays distinct from EOF.
        int c = getc(f);
        if (c == EOF)
            return std::nullopt;
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return line;
        }
        if (!alloc_ok_or_log(
                [&] {
                    if (line.size() == line.capacity())
                        line.reserve(line.capacity() + 500);
                    line.push_back((char)c);
                },
                "Failed on realloc, file_read_string\n"))
            return std::nullopt;
    }
}

int dir_exists(const char *path)
{
    struct stat st;
    if (!path || stat(path, &st) != 0)
        return QZFALSE;
    return (st.st_mode & 0040000) ? QZTRUE : QZFALSE;
}
