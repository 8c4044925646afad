// Fuzzes the reading of a directory list as the updater does it: lines read
// one by one from the downloaded list file with file_read_string, the first
// one URL-encoded. Every complete line comes back in order, without its
// newline and one carriage return before it, NUL bytes kept; an unfinished
// last line never comes back.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/file.h"
#include "libwebdb/libwebdb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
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
    return 0;
}
