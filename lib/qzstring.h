/*
 * String helpers: split in place, count and replace substrings, shorten
 * with dots.
 *
 * Every function is reentrant, takes no lock and may be called from any
 * thread. None of them throws: an allocation failure gives the "null"
 * result (std::nullopt). New strings are returned by value and owned by
 * the caller; string_explode() returns pointers into the caller's buffer.
 */
#ifndef QZ_QZSTRING_H
#define QZ_QZSTRING_H

#include <stddef.h>

#include <optional>
#include <string>
#include <vector>

/*
 * Splits `str` in place at every `delim`: each delimiter is overwritten
 * with a NUL and starts a new element. The result holds one element more
 * than there are delimiters, in order (no terminating null element):
 * adjacent delimiters give empty elements, a delimiter at the start or the
 * end an empty first or last element, and "" gives one empty element.
 * The elements point into `str`, which must outlive them.
 * Returns std::nullopt for a null `str` or when out of memory.
 */
std::optional<std::vector<char *>> string_explode(char *str, char delim);

/*
 * Number of matches of `find` in `str`: after each match the search
 * resumes `fl` characters after its start (never past the end of `str`). Callers pass strlen(find), so
 * matches do not overlap. 0 for a null `str` or `find`, or `fl` 0.
 */
int string_count_string_occurences_l(const char *str, const char *find, size_t fl);

/*
 * A new string: `str` with its first match of `find` replaced by
 * `replace`; a copy of `str` when `find` is empty or absent.
 * std::nullopt if an argument is null or when out of memory.
 */
std::optional<std::string> string_replace_string(const char *str, const char *find,
                                                 const char *replace);

/*
 * A new string: `str` with every non-overlapping match of `find`, taken
 * from left to right, replaced by `replace` (the replacement text is never
 * searched again); a copy of `str` when `find` is empty or absent.
 * std::nullopt if an argument is null or when out of memory.
 */
std::optional<std::string> string_replace_string_global(const char *str, const char *find,
                                                        const char *replace);

/*
 * A new string that fits with its NUL into `shortsize` bytes: a copy of
 * `str` when strlen(str) < shortsize, else its first shortsize - 4
 * characters followed by "..." (length shortsize - 1). A `shortsize` below
 * 4 leaves no room for the dots: the result is then the first
 * shortsize - 1 characters (empty for 1 or less).
 * std::nullopt for a null `str` or when out of memory.
 */
std::optional<std::string> string_truncate_withdots(const char *str, int shortsize);

/*
 * A new string: `str` with every byte below 0x20 and the byte 0x7f
 * written as "\xHH" (two lowercase hexadecimal digits), so that a name
 * someone else chose cannot move the cursor or forge a line where it is
 * shown. std::nullopt for a null `str` or when out of memory.
 */
std::optional<std::string> string_escape_controls(const char *str);

#endif
