/* The typed value parsers and their unit names. */
#include <gtest/gtest.h>
#include <limits.h>
#include <stdint.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "lib/config.h"

namespace {

// Runs the typed configuration parsers over tables of input lines and expected results. The unit
// name lookups are called directly with text, while the value parsers read from a store that is
// built anew for each row. Parsers with a common signature go through run_cases, which checks the
// return code and also that a failed parse leaves the output variable as it was. Thread stack size
// and failure mode have loops of their own, because they take a module name and store a value even
// when no line matches.
struct StoreFree {
    void operator()(configuration *c) const { config_configuration_free(c); }
};
using Store = std::unique_ptr<configuration, StoreFree>;

/* A store holding the given lines, added as written. */
Store store_of(const std::vector<std::string> &lines)
{
    Store s(config_configuration_create());
    EXPECT_NE(s, nullptr);
    // Each line is passed as an argument to "%s", so a per cent sign in a row, as in "100%s",
    // reaches the store as plain text instead of being taken as a conversion.
    for (const std::string &l : lines)
        EXPECT_EQ(config_configuration_add_line(s.get(), "%s", l.c_str()), 0) << l;
    return s;
}

std::string upper(std::string s)
{
    // toupper is defined only for EOF and unsigned char values, so a char that may be negative is
    // converted first.
    for (char &c : s)
        c = (char)toupper((unsigned char)c);
    return s;
}

// The result is the unit's length in milliseconds, whatever the case of the letters; 0 means the
// name is unknown.
TEST(ConfigUnits, EveryDurationName)
{
    struct Row {
        long long ms;
        std::vector<const char *> names;
    } rows[] = {
        {1, {"ms", "msec", "msecs", "msecond", "mseconds", "millis", "millisec", "millisecond",
             "milliseconds"}},
        {1000, {"s", "sec", "secs", "second", "seconds"}},
        {60000, {"m", "min", "mins", "minute", "minutes"}},
        {3600000, {"h", "hour", "hours"}},
        {86400000, {"d", "day", "days"}},
    };
    for (const Row &r : rows)
        for (const char *n : r.names) {
            EXPECT_EQ(config_parse_msec_name(n), r.ms) << n;
            EXPECT_EQ(config_parse_msec_name(upper(n).c_str()), r.ms) << upper(n);
            // Of these names only "m" is a size unit as well: 60000 ms as a duration, 1000000
            // bytes as a size. The parser that is called decides the meaning, so adding a name to
            // one table must not leak into the other.
            EXPECT_EQ(config_parse_size_name(n) == 0, std::string(n) != "m" && std::string(n) != "k")
                << n << " is not a size unit";
        }
    // The whole text has to be a unit name. A prefix ("mi"), an extra letter ("msecss") or a
    // number still attached ("5s") gives 0, so the caller must strip the number first.
    for (const char *n : {"", "fortnight", "w", "msecss", "kb", ".5s", "5s", "mi", "hr"})
        EXPECT_EQ(config_parse_msec_name(n), 0) << n;
    EXPECT_EQ(config_parse_msec_name(nullptr), 0);
}

// Decimal names are powers of 1000 and binary names powers of 1024. Names in bits are worth an
// eighth of the byte unit, for example 1000 / 8 = 125 for "kbit" and 1024 / 8 = 128 for "kibit".
TEST(ConfigUnits, EverySizeName)
{
    struct Row {
        long long bytes;
        std::vector<const char *> names;
    } rows[] = {
        {1000LL, {"k", "kb", "kbs", "kilo", "kilos", "kbyte", "kbytes", "kilobyte", "kilobytes"}},
        {125LL, {"kbit", "kbits", "kilobit", "kilobits"}},
        {1024LL, {"kib", "kibs", "kibyte", "kibytes", "kibibyte", "kibibytes"}},
        {128LL, {"kibit", "kibits", "kibibit", "kibibits"}},
        {1000000LL,
         {"m", "mb", "mbs", "meg", "megs", "mbyte", "mbytes", "megabyte", "megabytes"}},
        {125000LL, {"mbit", "mbits", "megabit", "megabits"}},
        {1048576LL, {"mib", "mibs", "mibyte", "mibytes", "mebibyte", "mebibytes"}},
        {131072LL, {"mibit", "mibits", "mebibit", "mebibits"}},
        {1000000000LL,
         {"g", "gb", "gbs", "gig", "gigs", "gbyte", "gbytes", "gigabyte", "gigabytes"}},
        {125000000LL, {"gbit", "gbits", "gigabit", "gigabits"}},
        {1073741824LL, {"gib", "gibs", "gibyte", "gibytes", "gibibyte", "gibibytes"}},
        {134217728LL, {"gibit", "gibits", "gibibit", "gibibits"}},
        {1000000000000LL,
         {"t", "tb", "tbs", "tera", "teras", "tbyte", "tbytes", "terabyte", "terabytes"}},
        {125000000000LL, {"tbit", "tbits", "terabit", "terabits"}},
        {1099511627776LL, {"teb", "tebs", "tebyte", "tebytes", "tebibyte", "tebibytes"}},
        {137438953472LL, {"tebit", "tebits", "tebibit", "tebibits"}},
    };
    for (const Row &r : rows)
        for (const char *n : r.names) {
            EXPECT_EQ(config_parse_size_name(n), r.bytes) << n;
            EXPECT_EQ(config_parse_size_name(upper(n).c_str()), r.bytes) << upper(n);
        }
    // The binary tera unit is known as "teb", not "tib", and there is no name for single bytes. A
    // trailing space also makes a name unknown.
    for (const char *n : {"", "tib", "tibs", "b", "byte", "bytes", "pb", "s", "kbitss", "kibibit "})
        EXPECT_EQ(config_parse_size_name(n), 0) << n;
    EXPECT_EQ(config_parse_size_name(nullptr), 0);
}

// A name starts at the first character that is not part of the leading number. After a minus sign
// a digit must follow, so "-5s" gives offset 2 but "-x" gives null; a number with nothing behind
// it gives null too.
TEST(ConfigUnits, FindNameAfterNumber)
{
    struct Case {
        const char *in;
        int offset; /* -1: null */
    } cases[] = {
        {"10ms", 2}, {"-5s", 2}, {"1.5h", 1}, {"abc", 0}, {"min", 0}, {"10", -1},
        {"-", -1},   {"-x", -1}, {"", -1},    {"-10", -1}, {"007k", 3}, {"--5", -1},
        {"5-", 1},   {" 5", 0},
    };
    for (const Case &c : cases) {
        // The result points into the input itself, so the addresses are compared and not the text.
        const char *got = config_parse_find_name(c.in);
        if (c.offset < 0) {
            EXPECT_EQ(got, nullptr) << c.in;
        } else {
            EXPECT_EQ(got, c.in + c.offset) << c.in;
        }
    }
    EXPECT_EQ(config_parse_find_name(nullptr), nullptr);
}

/* One case of a parser: the line after "v" (nullopt: no line at all),
 * the expected result, and the value stored when the result is 0. */
template <typename T>
struct Case {
    // The text includes the separating space: " 42" makes the line "v 42" and "" makes a bare "v".
    // A second space makes the first value an empty word, which is why rows such as "  42" fail.
    std::optional<std::string> rest;
    int rc;
    T want;
};

// The parser is called with the store, the key "v" and the address of the output. The sentinel is
// the output's value before the call, and must still be there when the return code is not 0.
template <typename T, typename F>
void run_cases(const std::vector<Case<T>> &cases, F parse, T sentinel)
{
    for (const Case<T> &c : cases) {
        SCOPED_TRACE("line 'v" + c.rest.value_or("(absent)") + "'");
        Store s = c.rest ? store_of({"v" + *c.rest}) : store_of({});
        T value = sentinel;
        EXPECT_EQ(parse(s.get(), "v", &value), c.rc);
        EXPECT_EQ(value, c.rc == 0 ? c.want : sentinel);
    }
}

// Known words are matched without regard to case, and anything else counts as a number that is
// true unless zero. An unknown word is therefore false with return code 0, not an error.
// 4294967296 is true although its low 32 bits are zero, so the number must be tested before it is
// narrowed to int.
TEST(ConfigParse, Boolean)
{
    run_cases<int>(
        {
            {" YES", 0, 1},   {" y", 0, 1},    {" On", 0, 1},    {" TRUE", 0, 1},
            {" N", 0, 0},     {" off", 0, 0},  {" no", 0, 0},    {" False", 0, 0},
            {" 2", 0, 1},     {" -1", 0, 1},   {" 0", 0, 0},     {" abc", 0, 0},
            {" 7x", 0, 1},    {" 4294967296", 0, 1}, {" yes please", 0, 1},
            {"", 1, 0},       {"  yes", 1, 0}, {std::nullopt, 1, 0},
            /* A number starts at once: white space before it is no number. */
            {" \t5", 0, 0},   {" \n1", 0, 0},   {" \v7", 0, 0},
        },
        config_parse_boolean, -5);
}

// The number has to fill the whole first word, so "42x" and "0x10" fail while later words are
// ignored. Out of range, the low 32 bits remain: 4294967297 is 2^32 + 1 and gives 1, and LLONG_MAX
// has its low bits all set and gives -1.
TEST(ConfigParse, Int)
{
    run_cases<int>(
        {
            {" 42", 0, 42},
            {" -7", 0, -7},
            {" +5", 0, 5},
            {" 42 trailing words", 0, 42},
            {" 42x", 1, 0},
            {" 0x10", 1, 0},
            {" x", 1, 0},
            {" -", 1, 0},
            {"", 1, 0},
            {"  42", 1, 0},
            {" \t5", 1, 0},
            {" \r5", 1, 0},
            {" \f-5", 1, 0},
            {" +\t5", 1, 0},
            {std::nullopt, 1, 0},
            /* Outside the int range: truncated to 32 bits, defined. */
            {" 2147483648", 0, INT_MIN},
            {" 4294967297", 0, 1},
            {" -2147483649", 0, INT_MAX},
            {" 99999999999999999999", 0, -1}, /* saturates to LLONG_MAX first */
        },
        config_parse_int, -5);
}

// Only the first word is stored, and an empty first word counts as a missing value.
TEST(ConfigParse, StringIsFirstValueWord)
{
    run_cases<std::string>(
        {
            {" a b", 0, "a"},
            {" 100%s", 0, "100%s"},
            {"", 1, ""},
            {"  a", 1, ""},
            {std::nullopt, 1, ""},
        },
        config_parse_string, std::string("unchanged"));
}

// A bare number is in seconds, and a unit may be attached or follow as a separate word.
// Millisecond units are refused even for 1500 ms, and a plus sign is refused although the int
// parser takes it. A unit without a number counts as zero. For the wrapped rows, 100000 days is
// 8640000000 s, and taking off 2 * 2^32 leaves 50065408.
TEST(ConfigParse, Seconds)
{
    run_cases<int>(
        {
            {" 45", 0, 45},
            {" 30", 0, 30},
            {" 30 min", 0, 1800},
            {" 30min", 0, 1800},
            {" 1 day", 0, 86400},
            {" 2 hours", 0, 7200},
            {" 2hours", 0, 7200},
            {" 2HOURS", 0, 7200},
            {" -5s", 0, -5},
            {" 5  s", 0, 5},
            {" 5 s ignored words", 0, 5},
            {" 3 ", 0, 3},
            {" 3  ", 0, 3},
            {" min", 0, 0},
            /* The number ends where an attached unit begins. */
            {" 007min", 0, 420},
            {" -5min", 0, -300},
            {" 5min 3 h", 0, 300},
            {" +5", 1, 0},
            {" +5min", 1, 0},
            {" 1 fortnight", 1, 0},
            {" 500ms", 1, 0},
            {" 1500 ms", 1, 0},
            {" 1.5h", 1, 0},
            {" abc", 1, 0},
            {"  5", 1, 0},
            {" \t5", 1, 0},
            {" \t5 min", 1, 0},
            {"", 1, 0},
            {std::nullopt, 1, 0},
            /* 32-bit products wrap around (two's complement). */
            {" 2147483648", 0, INT_MIN},
            {" 3000000000 s", 0, -1294967296},
            {" 100000 days", 0, 50065408},
            {" 2147483647 min", 0, -60},
            {" 99999999999999999999 h", 0, -3600},
        },
        config_parse_sec, -5);
}

// A bare number is in milliseconds here, and size units are refused. LLONG_MAX * 1000 is 500 *
// 2^64 - 1000, which wraps to -1000; the lowest value, -2^63, times 1000 is an exact multiple of
// 2^64 and wraps to 0.
TEST(ConfigParse, Milliseconds)
{
    run_cases<long long>(
        {
            {" 2s", 0, 2000},
            {" 250", 0, 250},
            {" 3 ", 0, 3},
            {" 1 d", 0, 86400000},
            {" 10 ms", 0, 10},
            {" 5m", 0, 300000},
            {" 1.5s", 1, 0},
            {" 1 kb", 1, 0},
            {" \t250", 1, 0},
            {"", 1, 0},
            /* 64-bit products wrap around (two's complement). */
            {" 9223372036854775807 s", 0, -1000},
            {" 99999999999999999999 s", 0, -1000},
            {" -99999999999999999999 s", 0, 0},
            {" 99999999999999999999", 0, LLONG_MAX},
        },
        config_parse_msec, -5LL);
}

// The number is multiplied by the unit's bytes, so "8kbit" is 8 * 125 = 1000. For 20000000 teb the
// product 21990232555520000000 exceeds 2^64, and taking that off leaves 3543488481810448384.
TEST(ConfigParse, Size)
{
    run_cases<long long>(
        {
            {" 10 MB", 0, 10000000},
            {" 64kib", 0, 65536},
            {" 8kbit", 0, 1000},
            {" 1 gbit", 0, 125000000},
            {" 1K", 0, 1000},
            {" 1KiB", 0, 1024},
            {" 1 tebibyte", 0, 1099511627776LL},
            {" 4096", 0, 4096},
            {" 2m", 0, 2000000},
            {" 1 tib", 1, 0},
            {" 1 s", 1, 0},
            {" \t4096", 1, 0},
            {"", 1, 0},
            {" 20000000 teb", 0, 3543488481810448384LL},
            {" 9223372036854775807 kb", 0, -1000},
        },
        config_parse_size, -5LL);
}

// The module's own line wins, then the global line, then 2097152 with return code 1. An empty
// value falls through like a missing line, but "abc" does not: it stores 0 with success. Units are
// not applied, so "2M" is 2. A null module gets the default even when a global line exists. The
// number passes through a 32-bit int, so 4294967296 becomes 0 and 2147483648 is sign-extended into
// a huge size.
TEST(ConfigParse, ThreadStacksizeFallsBackToGlobalThenDefault)
{
    struct TCase {
        std::vector<std::string> lines;
        const char *module;
        int rc;
        size_t want;
    } cases[] = {
        {{"webdb_thread_stacksize 1048576", "thread_stacksize 4194304"}, "webdb", 0, 1048576},
        {{"webdb_thread_stacksize 1048576", "thread_stacksize 4194304"}, "qzlog", 0, 4194304},
        {{}, "webdb", 1, 2097152},
        {{"thread_stacksize 4194304"}, nullptr, 1, 2097152},
        {{"webdb_thread_stacksize  5", "thread_stacksize 7"}, "webdb", 0, 7},
        {{"thread_stacksize 2M"}, "webdb", 0, 2},
        {{"thread_stacksize abc"}, "webdb", 0, 0},
        {{"thread_stacksize \t65536"}, "webdb", 0, 0},
        {{"thread_stacksize -1"}, "webdb", 0, SIZE_MAX},
        {{"thread_stacksize 4294967296"}, "webdb", 0, 0},
        {{"thread_stacksize 2147483648"}, "webdb", 0, (size_t)(long long)INT_MIN},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(std::string(c.module ? c.module : "(null)") + " with " +
                     std::to_string(c.lines.size()) + " lines");
        Store s = store_of(c.lines);
        // No row expects 12345, so a call that stored nothing would be noticed.
        size_t value = 12345;
        EXPECT_EQ(config_parse_thread_stacksize(s.get(), c.module, &value), c.rc);
        EXPECT_EQ(value, c.want);
    }
}

// The lookup order is the module's line, then the global one, and an empty value again falls
// through. Words other than shutdown and denypage mean allow, as does having no line at all. A
// null module gives denypage without regard to the global line, and the return code is 0 in each
// case.
TEST(ConfigParse, FailureModeAlwaysStoresAMode)
{
    struct FCase {
        std::vector<std::string> lines;
        const char *module;
        int want;
    } cases[] = {
        {{"webdb_failure Shutdown"}, "webdb", CONFIG_FAIL_SHUTDOWN},
        {{"failure denypage"}, "webdb", CONFIG_FAIL_DENYPAGE},
        {{"failure DENYPAGE"}, "webdb", CONFIG_FAIL_DENYPAGE},
        {{"failure allow"}, "webdb", CONFIG_FAIL_ALLOW},
        {{"failure anything"}, "webdb", CONFIG_FAIL_ALLOW},
        {{}, "webdb", CONFIG_FAIL_ALLOW},
        {{"webdb_failure shutdown", "failure denypage"}, "webdb", CONFIG_FAIL_SHUTDOWN},
        {{"webdb_failure shutdown", "failure denypage"}, "snmp_lib", CONFIG_FAIL_DENYPAGE},
        {{"webdb_failure  shutdown", "failure denypage"}, "webdb", CONFIG_FAIL_DENYPAGE},
        {{"failure shutdown"}, nullptr, CONFIG_FAIL_DENYPAGE},
    };
    for (const FCase &c : cases) {
        SCOPED_TRACE(std::string(c.module ? c.module : "(null)") + " with " +
                     (c.lines.empty() ? std::string("no lines") : c.lines[0]));
        Store s = store_of(c.lines);
        int value = -5;
        EXPECT_EQ(config_parse_failure(s.get(), c.module, &value), 0);
        EXPECT_EQ(value, c.want);
    }
}

TEST(ConfigParse, DumpThreadStacksize)
{
    // The text is a complete configuration line, newline included, under the same key the parser
    // above looks up first.
    EXPECT_EQ(config_dump_thread_stacksize("webdb", 1048576), "webdb_thread_stacksize 1048576\n");
    EXPECT_EQ(config_dump_thread_stacksize("webdb", 0), "webdb_thread_stacksize 0\n");
    /* Printed as an unsigned 32-bit number. */
    EXPECT_EQ(config_dump_thread_stacksize("x", ((size_t)1 << 32) + 5), "x_thread_stacksize 5\n");
    // With all bits set, the low 32 bits give 4294967295, so a size beyond 32 bits cannot be
    // recovered from the dump.
    EXPECT_EQ(config_dump_thread_stacksize("x", SIZE_MAX), "x_thread_stacksize 4294967295\n");
    // Without a module there is no key to print, so the result is empty.
    EXPECT_EQ(config_dump_thread_stacksize(nullptr, 1), "");
}

}  // namespace
