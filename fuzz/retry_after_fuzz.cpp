// Fuzzes the reading of a Retry-After header value: a number of seconds,
// blanks (space, tab) allowed around it, anything else -1. The value read
// is checked against the digits themselves: without leading zeros it is
// their decimal text, and every value below 10^17 is read (larger ones may
// be refused as too large, never wrapped).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "libwebdb/libwebdb_download_curl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    const long seconds = libwebdb_retry_after_seconds(input.c_str());

    /* What libcurl hands over ends at the first NUL. */
    const std::string value = input.substr(0, input.find('\0'));
    const size_t first = value.find_first_not_of(" \t");
    const size_t last = value.find_last_not_of(" \t");
    const std::string digits =
        first == std::string::npos ? "" : value.substr(first, last - first + 1);
    const bool number =
        !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
    if (!number) {
        if (seconds != -1)
            abort();
        return 0;
    }
    size_t lead = digits.find_first_not_of('0');
    const std::string canonical = lead == std::string::npos ? "0" : digits.substr(lead);
    if (seconds == -1) {
        if (canonical.size() <= 17)
            abort();
        return 0;
    }
    if (seconds < 0 || std::to_string(seconds) != canonical)
        abort();
    return 0;
}
