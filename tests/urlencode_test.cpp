// URL encoding of argument values.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "libwebdb/libwebdb.h"

namespace {

// Copies the result into a std::string and frees the C buffer, which the caller owns. A null
// result becomes "<null>", which no expected value here equals, so it shows as a mismatch.
std::string encode(const std::string &text)
{
    char *out = urlencode(text.c_str());
    if (!out)
        return "<null>";
    std::string s(out);
    free(out);
    return s;
}

TEST(Urlencode, Examples)
{
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"a b", "a+b"},
        {"a-b_c.d~", "a%2db%5fc%2ed%7e"},
        {"\xc3\xa9", "%c3%a9"},
        {"A/Z", "A%2fZ"},
        {"  ", "++"},
        {"*+%", "%2a%2b%25"},
        {"\x01x y\x01", "%01x+y%01"},
        {"Az09", "Az09"},
        {"\xff\x7f\x80", "%ff%7f%80"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(encode(c.in), c.out) << "input of " << c.in.size() << " bytes";
}

// Every byte value 1..255, alone and all together, against an expectation
// built from a literal list of the bytes that stay.
TEST(Urlencode, EveryByteValue)
{
    const char *keep = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string all_in, all_out;
    // Starts at 1 because a zero byte would end the C string, and strchr would match it to the
    // terminator of keep.
    for (int b = 1; b < 256; ++b) {
        std::string expected;
        if (strchr(keep, b)) {
            expected = std::string(1, static_cast<char>(b));
        } else if (b == ' ') {
            expected = "+";
        } else {
            // Exactly fits a percent sign, two digits and the terminator: byte 1 gives "%01", byte
            // 255 "%ff".
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02x", b);
            expected = hex;
        }
        const std::string in(1, static_cast<char>(b));
        EXPECT_EQ(encode(in), expected) << "byte " << b;
        all_in += in;
        all_out += expected;
    }
    // 255 bytes in, 639 out: 63 stay single, 192 become three each.
    EXPECT_EQ(encode(all_in), all_out);
    EXPECT_EQ(urlencode(nullptr), nullptr);
}

}  // namespace
