// Fuzzes the judging of an answer body that is not an accepted answer:
// the text the server sent instead ("NOUPDATE", an error message, or
// anything). The input is the request's URL up to the first newline, then
// the body. A body starting "NOUPDAT" reports nothing (0); an empty one
// reports "Nothing from " and the URL with its credentials masked (1); any
// other is reported once, byte for byte, with every byte outside
// 0x20..0x7E shown as a space (1). The body is left as received.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "libwebdb/libwebdb_cache.h"
#include "libwebdb/libwebdb_download_curl.h"
#include "libwebdb/urlencode.h"

namespace {

void record(void *owner, const char *message)
{
    static_cast<std::vector<std::string> *>(owner)->push_back(message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    const size_t nl = input.find('\n');
    const std::string url = nl == std::string::npos ? "" : input.substr(0, nl);
    const std::string body = nl == std::string::npos ? input : input.substr(nl + 1);

    libwebdb_cache cache;
    cache.temp_failed = true; /* no temporary file: the body stays in memory */
    if (!body.empty() &&
        libwebdb_cache_append(&cache, body.data(), static_cast<int>(body.size())) != 0)
        return 0;
    std::vector<std::string> reports;
    libwebdb_error_sink errors;
    errors.record = record;
    errors.owner = &reports;
    const int rc = libwebdb_report_body(url.c_str(), &cache, errors);

    if (static_cast<size_t>(cache.size) != body.size() ||
        (!body.empty() && memcmp(cache.memory.get(), body.data(), body.size()) != 0))
        abort();
    if (body.compare(0, 7, "NOUPDAT") == 0) {
        if (rc != 0 || !reports.empty())
            abort();
        return 0;
    }
    if (rc != 1 || reports.size() != 1)
        abort();
    const std::string url_text = url.substr(0, url.find('\0'));
    if (body.empty()) {
        if (reports[0] != "Nothing from " + libwebdb_mask_url_text(url_text))
            abort();
        return 0;
    }
    if (reports[0].size() != body.size())
        abort();
    for (size_t i = 0; i < body.size(); ++i) {
        const unsigned char u = static_cast<unsigned char>(body[i]);
        if (reports[0][i] != (u >= 0x20 && u <= 0x7e ? body[i] : ' '))
            abort();
    }
    return 0;
}
