/*
 * Builds results inside alloc_ok, so that running out of memory yields an empty optional.
 * Splitting writes into the caller's buffer and returns pointers into it; the other functions only
 * read their input. Global replacement first counts the matches, then uses the count to choose a
 * plain copy or to size the result, so both scans must step over matches alike.
 */
#include "lib/qzstring.h"

#include <string.h>

#include <new>

#include "base/alloc.h"

std::optional<std::vector<char *>> string_explode(char *str, char delim)
{
    if (!str)
        return std::nullopt;
    size_t n = 0;
    for (const char *p = str; *p; ++p)
        if (*p == delim)
            ++n;
    /* Room for every part first, so that the split below cannot fail. */
    std::vector<char *> parts;
    if (!alloc_ok([&] { parts.reserve(n + 1); }))
        return std::nullopt;
    parts.push_back(str);
    for (char *p = str; *p; ++p) {
        if (*p == delim) {
            *p = '\0';
            // For "a,,b" split at ',', n is 2, three slots are reserved, and the parts are "a", ""
            // and "b".
            parts.push_back(p + 1);
        }
    }
    return parts;
}

int string_count_string_occurences_l(const char *str, const char *find, size_t fl)
{
    if (!str || !find || fl == 0)
        return 0;
    size_t len = strlen(str);
    size_t pos = 0;
    int count = 0;
    while (pos <= len) {
        const char *m = strstr(str + pos, find);
        if (!m)
            break;
        ++count;
        size_t at = (size_t)(m - str);
        /* Resume fl characters after the match start, but never past the
         * terminating NUL (a caller's fl may exceed what is left). */
        if (len - at < fl)
            break;
        pos = at + fl;
    }
    return count;
}

std::optional<std::string> string_replace_string(const char *str, const char *find,
                                                 const char *replace)
{
    if (!str || !find || !replace)
        return std::nullopt;
    // strstr() finds an empty string at the very start, which would put the replacement in front
    // of the text; the test prevents that.
    const char *m = *find ? strstr(str, find) : nullptr;
    std::optional<std::string> out;
    (void)alloc_ok([&] {
        out = m ? std::string(str, (size_t)(m - str)) + replace + (m + strlen(find))
                : std::string(str);
    });
    return out;
}

std::optional<std::string> string_replace_string_global(const char *str, const char *find,
                                                        const char *replace)
{
    if (!str || !find || !replace)
        return std::nullopt;
    const size_t fl = strlen(find);
    const int n = string_count_string_occurences_l(str, find, fl);
    std::optional<std::string> out;
    (void)alloc_ok([&] {
        // Also catches an empty find, for which the count is 0; the loop below would never advance
        // with fl 0.
        if (n == 0) {
            out = std::string(str);
            return;
        }
        size_t rl = strlen(replace);
        std::string joined;
        // Replacing "-" by "::" in "a-b-c" reserves 5 - 2 + 4 = 7 characters.
        joined.reserve(strlen(str) - (size_t)n * fl + (size_t)n * rl);
        const char *p = str;
        for (const char *m; (m = strstr(p, find)) != nullptr; p = m + fl) {
            joined.append(p, (size_t)(m - p));
            joined.append(replace, rl);
        }
        joined.append(p);
        out = std::move(joined);
    });
    return out;
}

std::optional<std::string> string_truncate_withdots(const char *str, int shortsize)
{
    if (!str)
        return std::nullopt;
    const size_t len = strlen(str);
    std::optional<std::string> out;
    (void)alloc_ok([&] {
        // The sign test comes first because a negative shortsize cast to size_t would be huge and
        // let the whole text through. With shortsize 8, "abcdefgh" does not fit with its NUL and
        // becomes "abcd...".
        if (shortsize > 0 && len < (size_t)shortsize)
            out = std::string(str);
        else if (shortsize < 4)
            out = std::string(str, shortsize > 1 ? (size_t)shortsize - 1 : 0);
        else
            out = std::string(str, (size_t)shortsize - 4) + "...";
    });
    return out;
}

std::optional<std::string> string_escape_controls(const char *str)
{
    if (!str)
        return std::nullopt;
    std::optional<std::string> out;
    (void)alloc_ok([&] {
        static const char hex[] = "0123456789abcdef";
        std::string shown;
        for (const char *p = str; *p; ++p) {
            // Unsigned, because where char is signed, bytes from 0x80 up would be negative, pass
            // the test below 0x20 and index hex out of range.
            const unsigned char c = static_cast<unsigned char>(*p);
            if (c < 0x20 || c == 0x7f) {
                shown += "\\x";
                shown += hex[c >> 4];
                shown += hex[c & 15];
            } else {
                shown += *p;
            }
        }
        out = std::move(shown);
    });
    return out;
}
