// Fuzzes urlencode: the output holds only letters, digits, "+" and "%"
// followed by two lowercase hexadecimal digits, it decodes back to the input
// (up to its first NUL), and it is canonical (nothing that could stay is
// escaped).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "libwebdb/libwebdb.h"

namespace {

bool is_alnum(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

int lower_hex_value(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    const std::string input(text, strnlen(text, size));
    char *encoded = urlencode(input.c_str());
    if (!encoded)
        abort();

    std::string decoded;
    for (size_t i = 0; encoded[i]; ++i) {
        const unsigned char c = static_cast<unsigned char>(encoded[i]);
        if (c == '+') {
            decoded += ' ';
        } else if (c == '%') {
            const int hi = lower_hex_value(static_cast<unsigned char>(encoded[i + 1]));
            const int lo = hi < 0 ? -1 : lower_hex_value(static_cast<unsigned char>(encoded[i + 2]));
            if (hi < 0 || lo < 0)
                abort();  // not "%" and two lowercase hexadecimal digits
            const unsigned char byte = static_cast<unsigned char>(hi * 16 + lo);
            if (byte == 0 || byte == ' ' || is_alnum(byte))
                abort();  // escaped although it stays
            decoded += static_cast<char>(byte);
            i += 2;
        } else if (is_alnum(c)) {
            decoded += static_cast<char>(c);
        } else {
            abort();  // a byte outside [A-Za-z0-9+%]
        }
    }
    if (decoded != input)
        abort();
    free(encoded);
    return 0;
}
