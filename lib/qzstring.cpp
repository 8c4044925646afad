#include "lib/qzstring.h"

#include <string.h>

#include <new>

std::optional<std::vector<char *>> string_explode(char *str, char delim)
{
    if (!str)
        return std::nullopt;
    try {
        size_t n = 0;
        for (const char *p = str; *p; ++p)
            if (*p == delim)
                ++n;
        std::vector<char *> parts;
        parts.reserve(n + 1);
        parts.push_back(str);
        for (char *p = str; *p; ++p) {
            if (*p == delim) {
                *p = '\0';
                parts.push_back(p + 1);
            }
        }
        return parts;
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    }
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
    try {
        const char *m = *find ? strstr(str, find) : nullptr;
        if (!m)
            return std::string(str);
        std::string out(str, (size_t)(m - str));
        out += replace;
        out += m + strlen(find);
        return out;
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    }
}

std::optional<std::string> string_replace_string_global(const char *str, const char *find,
                                                        const char *replace)
{
    if (!str || !find || !replace)
        return std::nullopt;
    try {
        size_t fl = strlen(find);
        int n = string_count_string_occurences_l(str, find, fl);
        if (n == 0)
            return std::string(str);
        size_t rl = strlen(replace);
        std::string out;
        out.reserve(strlen(str) - (size_t)n * fl + (size_t)n * rl);
        const char *p = str;
        for (const char *m; (m = strstr(p, find)) != nullptr; p = m + fl) {
            out.append(p, (size_t)(m - p));
            out.append(replace, rl);
        }
        out.append(p);
        return out;
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    }
}

std::optional<std::string> string_truncate_withdots(const char *str, int shortsize)
{
    if (!str)
        return std::nullopt;
    try {
        size_t len = strlen(str);
        if (shortsize > 0 && len < (size_t)shortsize)
            return std::string(str);
        if (shortsize < 4)
            return std::string(str, shortsize > 1 ? (size_t)shortsize - 1 : 0);
        std::string out(str, (size_t)shortsize - 4);
        out += "...";
        return out;
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    }
}
