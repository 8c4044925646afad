// Fuzzes a directory list as the updater handles it.
//
// First its reading: lines read one by one from the downloaded list file
// with file_read_string, the first one URL-encoded. Every complete line
// comes back in order, without its newline and one carriage return before
// it, NUL bytes kept; an unfinished last line never comes back.
//
// Then its entries: the input is the list "filelist.dat" of a destination
// directory in a private temporary directory, processed by
// update_directory_list. The destination holds a subdirectory "sub" and
// three symbolic links: "out" to a directory beside the destination,
// "outfile" to a file there, and "insidelink" to "sub". No server is
// configured, so every file entry is requested and fails. Afterwards
// nothing has changed outside the destination, the list is gone, no file
// or link was made, and every new directory is one a "d" line names
// (lexically normalised), so that none was reached through a link.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/file.h"
#include "lib/qzlog.h"
#include "libwebdb/libwebdb.h"
#include "qzup2d/dirlist.h"
#include "qzup2d/update.h"

namespace fs = std::filesystem;

namespace {

std::string g_dir; /* the private temporary directory */

void remove_dir()
{
    std::error_code ec;
    fs::remove_all(g_dir, ec);
}

void setup()
{
    char tmpl[] = "/tmp/qzdirlistfuzz.XXXXXX";
    if (!mkdtemp(tmpl))
        abort();
    g_dir = tmpl;
    atexit(remove_dir);
    if (mkdir((g_dir + "/outside").c_str(), 0700) != 0)
        abort();
    update_temp_filename = g_dir + "/holding";
    fileowneruid = getuid();
    filegroupuid = getgid();
    /* The entries' reports would drown libFuzzer's own output. */
    qzlog_silent_mode = 1;
}

/* A fresh destination with its fixed entries and `list` as its list. */
std::string fresh_destination(const std::string &list)
{
    const std::string dest = g_dir + "/dest";
    std::error_code ec;
    fs::remove_all(dest, ec); /* links are removed, not followed */
    if (mkdir(dest.c_str(), 0700) != 0 || mkdir((dest + "/sub").c_str(), 0700) != 0 ||
        symlink((g_dir + "/outside").c_str(), (dest + "/out").c_str()) != 0 ||
        symlink((g_dir + "/outside/f").c_str(), (dest + "/outfile").c_str()) != 0 ||
        symlink("sub", (dest + "/insidelink").c_str()) != 0)
        abort();
    FILE *f = fopen((dest + "/filelist.dat").c_str(), "wb");
    if (!f || (!list.empty() && fwrite(list.data(), 1, list.size(), f) != list.size()))
        abort();
    fclose(f);
    return dest;
}

/* Runs the list `list` through update_directory_list and checks what it
 * left; `lines` are its complete lines. */
void check_entries(const std::string &list, const std::vector<std::string> &lines)
{
    const std::string dest = fresh_destination(list);
    update_instance instance;
    instance.ftype = VA2V_DIRECTORY;
    instance.filename = dest;
    instance.dirlistfilename = dest + "/filelist.dat";
    FILE *f = fopen(instance.dirlistfilename->c_str(), "r");
    int dir = open(dest.c_str(), O_RDONLY | O_DIRECTORY);
    if (!f || dir < 0)
        abort();
    update_directory_list(&instance, f, dir);
    fclose(f);
    close(dir);

    std::set<std::string> named; /* the directories "d" lines may make */
    for (size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].size() < 3 || lines[i][0] != 'd' || lines[i][1] != ' ')
            continue;
        std::string p = fs::path(lines[i].substr(2)).lexically_normal().string();
        while (p.size() > 1 && p.back() == '/')
            p.pop_back();
        named.insert(p);
    }
    if (!fs::is_empty(g_dir + "/outside"))
        abort();
    for (const fs::directory_entry &e : fs::directory_iterator(g_dir)) {
        const std::string name = e.path().filename().string();
        if (name != "dest" && name != "outside" && name != "holding")
            abort();
    }
    const std::set<std::string> fixed = {"sub", "out", "outfile", "insidelink"};
    for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string rel = it->path().lexically_relative(dest).string();
        if (fixed.count(rel))
            continue;
        if (it->is_symlink() || !it->is_directory() || !named.count(rel))
            abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (g_dir.empty())
        setup();
    const std::string input(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> expected;
    size_t start = 0;
    for (size_t nl = input.find('\n'); nl != std::string::npos; nl = input.find('\n', start)) {
        std::string line = input.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        expected.push_back(line);
        start = nl + 1;
    }

    /* fmemopen cannot open an empty buffer on every libc: a copy of one byte more. */
    std::string buffer = input + '\0';
    FILE *f = fmemopen(buffer.data(), size == 0 ? 1 : size, "r");
    if (!f)
        return 0;
    if (size == 0) {
        (void)fgetc(f); /* the extra byte is not input */
    }
    size_t n = 0;
    while (std::optional<std::string> line = file_read_string(f)) {
        if (n >= expected.size() || *line != expected[n])
            abort();
        if (n == 0) {
            char *encoded = urlencode(line->c_str());
            if (!encoded)
                abort();
            free(encoded);
        }
        ++n;
    }
    fclose(f);
    if (n != expected.size())
        abort();

    check_entries(input, expected);
    return 0;
}
