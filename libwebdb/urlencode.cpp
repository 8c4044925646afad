/*
 * URL encoding of argument values, and the password mask of URLs
 * (urlencode.h).
 *
 * The table `enc` gives, for every byte value, its encoded length (1 or 3)
 * and, for a byte that is escaped, its two lowercase hexadecimal digits
 * (null for a byte that stays). Letters and digits stay, the blank becomes
 * "+", every other byte becomes "%xx". The table is built at compile time;
 * the encoder measures the result first and allocates it once.
 */
#include <stdlib.h>
#include <string.h>

#include <cstddef>

#include "libwebdb/libwebdb_common.h"
#include "libwebdb/urlencode.h"

namespace {

struct urlencode_entry {
    int length;      /* encoded length: 1 or 3 */
    const char *hex; /* two lowercase hexadecimal digits, or null */
};

constexpr bool stays(int c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

/* "000102...feff": the digits of every byte value, two per byte. */
struct hex_pairs {
    char text[512 + 1];
    constexpr hex_pairs() : text{}
    {
        const char digits[] = "0123456789abcdef";
        for (int i = 0; i < 256; ++i) {
            text[2 * i] = digits[i >> 4];
            text[2 * i + 1] = digits[i & 0x0f];
        }
        text[512] = '\0';
    }
};

constexpr hex_pairs pairs;

struct urlencode_table {
    urlencode_entry entry[256];
    constexpr urlencode_table() : entry{}
    {
        for (int i = 0; i < 256; ++i) {
            if (stays(i) || i == ' ')
                entry[i] = {1, nullptr};
            else
                entry[i] = {3, &pairs.text[2 * i]};
        }
    }
};

constexpr urlencode_table enc;

}  // namespace

char *urlencode(const char *text)
{
    if (!text)
        return nullptr;
    size_t length = 1;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p)
        length += static_cast<size_t>(enc.entry[*p].length);
    char *out = static_cast<char *>(malloc(length));
    if (!out)
        return nullptr;
    char *w = out;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        const urlencode_entry &e = enc.entry[*p];
        if (*p == ' ') {
            *w++ = '+';
        } else if (e.hex) {
            *w++ = '%';
            *w++ = e.hex[0];
            *w++ = e.hex[1];
        } else {
            *w++ = static_cast<char>(*p);
        }
    }
    *w = '\0';
    return out;
}

std::string libwebdb_mask_url_text(const std::string &url)
{
    size_t scheme = url.find("://");
    size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos)
        end = url.size();
    /* The user information ends at the authority's last "@". */
    size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start)
        return url;
    size_t colon = url.find(':', start);
    if (colon == std::string::npos || colon > at)
        return url;
    return url.substr(0, colon + 1) + "****" + url.substr(at);
}

char *libwebdb_mask_url(const char *url)
{
    char *masked = nullptr;
    if (url != nullptr)
        (void)alloc_ok([&] { masked = strdup(libwebdb_mask_url_text(url).c_str()); });
    return masked;
}
