/*
 * Tests of the answer parser (libwebdb_parser.cpp).
 *
 * The parser cases are a table of answers as byte strings, each with the
 * expected deliveries, configinfo, result and recorded error. Every answer
 * is parsed in one piece, split in two at every byte position, and fed one
 * byte at a time through libwebdb_cache_append (so the buffer moves under
 * the parser); all three must agree exactly.
 */
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libwebdb/libwebdb_parser.h"
#include "tests/testutil.h"
#include "tests/webdb_testutil.h"

namespace {

using Bytes = std::string;

using webdbtest::element;
using webdbtest::md5_hex;

/* The checksum row over `body` for the plain (2 marker bytes) or the
 * field-length (3 marker bytes) callback. */
Bytes checksum_row(const Bytes &body, bool qz, const Bytes &text_override = "")
{
    Bytes text = text_override.empty() ? md5_hex(body) : text_override;
    return element(Bytes(qz ? "\x21\x04\x04" : "\x21\x04", qz ? 3 : 2) + text);
}

Bytes with_checksum(const Bytes &body, bool qz) { return body + checksum_row(body, qz); }

const Bytes FL = element("\x01x\x01"); /* 03 01 78 01 */

enum class Kind { PLAIN, QZ, NONE };

/* Deliveries written out as text: one "[f1|f2|~]" per row, "~" a null
 * field, bytes outside 0x20..0x7e (and "|", "\") as \xNN. */
struct Recorder {
    const libwebdb_parser *parser = nullptr; /* to read the true field count */
    std::string seen;
    int rows = 0;
    int fail_at = -1; /* index of the row whose callback gives fail_value */
    int fail_value = 0;

    int next_result()
    {
        int value = rows == fail_at ? fail_value : 0;
        rows++;
        return value;
    }
};

void append_text(std::string *out, const char *p, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c < 0x20 || c > 0x7e || c == '|' || c == '\\') {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            *out += buf;
        } else {
            *out += static_cast<char>(c);
        }
    }
}

/* Field-length callback. A null field and the terminator look alike to a
 * callback, so the field count is taken from the parser's row_fields. */
int qz_cb(void *data, char **row, int *rowlength)
{
    auto *r = static_cast<Recorder *>(data);
    size_t fields = static_cast<size_t>(r->parser->row_fields);
    EXPECT_EQ(row[fields], nullptr);
    EXPECT_EQ(rowlength[fields], 0);
    r->seen += '[';
    for (size_t i = 0; i < fields; i++) {
        if (i > 0)
            r->seen += '|';
        if (row[i] == nullptr) {
            EXPECT_EQ(rowlength[i], 0);
            r->seen += '~';
            continue;
        }
        EXPECT_EQ(row[i][rowlength[i]], '\0') << "field text not NUL-terminated";
        append_text(&r->seen, row[i], static_cast<size_t>(rowlength[i]));
    }
    r->seen += ']';
    return r->next_result();
}

/* Plain callback: walks texts up to the first null entry, as its users do. */
int plain_cb(void *data, char **row)
{
    auto *r = static_cast<Recorder *>(data);
    r->seen += '[';
    for (int i = 0; row[i] != nullptr; i++) {
        if (i > 0)
            r->seen += '|';
        append_text(&r->seen, row[i], strlen(row[i]));
    }
    r->seen += ']';
    return r->next_result();
}

struct Outcome {
    std::string seen;
    int rc = 0;         /* last libwebdb_parser_callback result */
    int completed = -1; /* libwebdb_parser_callback_completed, -1 not run */
    std::string error;
    std::optional<std::string> configinfo;
    std::string md5_generated;
    int position = 0;

    bool operator==(const Outcome &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Outcome &o)
{
    std::string ci;
    if (o.configinfo)
        append_text(&ci, o.configinfo->data(), o.configinfo->size());
    return os << "{seen=" << o.seen << " rc=" << o.rc << " completed=" << o.completed
              << " error=\"" << o.error << "\" configinfo=" << (o.configinfo ? ci : "<none>")
              << " md5=" << o.md5_generated << " position=" << o.position << "}";
}

/* A parser and its cache record as the download makes them, with a cache
 * directory that does not exist (no temporary files), and a sink that keeps
 * the first error text as a request does, with the URL "U". */
class ParserHarness {
public:
    ParserHarness()
    {
        env_.memcache_enabled = 0;
        env_.diskcache_enabled = 0;
        env_.memcache_directory = dir_ / "missing";
        cache_ = libwebdb_cache_init(&env_, "parsertest", 0, 0);
    }
    ~ParserHarness() { libwebdb_cache_free(cache_); }
    ParserHarness(const ParserHarness &) = delete;
    ParserHarness &operator=(const ParserHarness &) = delete;

    libwebdb_cache *cache() { return cache_; }
    libwebdb_parser *parser() { return &parser_; }
    const std::optional<std::string> &error() const { return error_; }

    void init(Kind kind, Recorder *rec)
    {
        rec->parser = &parser_;
        libwebdb_parser_callbacks callbacks;
        callbacks.load = kind == Kind::PLAIN ? plain_cb : nullptr;
        callbacks.load_qzup2d = kind == Kind::QZ ? qz_cb : nullptr;
        callbacks.data = rec;
        libwebdb_error_sink errors;
        errors.record = record_error;
        errors.owner = this;
        libwebdb_parser_init(&parser_, callbacks, cache_, errors, &configinfo_);
    }

    /* Feeds `answer` cut at the ascending offsets `cuts`, parsing after
     * each piece; stops at the first non-zero parse and otherwise runs the
     * completion check. */
    Outcome run(const Bytes &answer, Kind kind, const std::vector<size_t> &cuts,
                int fail_at = -1, int fail_value = 0)
    {
        Recorder rec;
        rec.fail_at = fail_at;
        rec.fail_value = fail_value;
        libwebdb_cache_empty(cache_);
        error_.reset();
        configinfo_.reset();
        init(kind, &rec);
        Outcome out;
        size_t from = 0;
        std::vector<size_t> ends = cuts;
        ends.push_back(answer.size());
        for (size_t end : ends) {
            EXPECT_EQ(libwebdb_cache_append(cache_, answer.data() + from,
                                            static_cast<int>(end - from)),
                      0);
            from = end;
            out.rc = libwebdb_parser_callback(&parser_);
            if (out.rc != 0)
                break;
        }
        if (out.rc == 0)
            out.completed = libwebdb_parser_callback_completed(&parser_);
        out.seen = rec.seen;
        out.error = error_.value_or("");
        out.configinfo = configinfo_;
        out.md5_generated = parser_.md5_generated;
        out.position = parser_.last_load_position;
        return out;
    }

private:
    static void record_error(void *owner, const char *message)
    {
        auto *h = static_cast<ParserHarness *>(owner);
        if (!h->error_)
            h->error_ = std::string(message) + " (U)";
    }

    testutil::TempDir dir_;
    libwebdb_env env_;
    libwebdb_cache *cache_ = nullptr;
    libwebdb_parser parser_;
    std::optional<std::string> error_;
    std::optional<std::string> configinfo_;
};

struct ParseCase {
    const char *name;
    Bytes answer;
    Kind kind;
    std::string seen;
    int rc;
    int completed;
    const char *error; /* "" none */
    std::optional<std::string> configinfo;
    int fail_at = -1;
    int fail_value = 0;
};

Bytes row(const std::vector<Bytes> &fields)
{
    Bytes content;
    for (const Bytes &f : fields)
        content += element(f);
    return element(content);
}

std::string upper(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

const std::string CI = "\x01x\x01";
const char E_FIRST[] = "API call did not return valid response.  First line was corrupted: "
                       "first character invalid. (U)";
const char E_LAST[] = "API call did not return valid response.  First line was corrupted: "
                      "last character invalid. (U)";
const char E_MD5[] = "Parser: MD5 checksum did not match (U)";
const char E_INCOMPLETE[] = "Parser: unable to parse the complete buffer (U)";

std::vector<ParseCase> parse_cases()
{
    const Bytes one = FL + row({"1"});
    /* A row the field-length callback reads as data (21 04 then 'A'), the
     * plain callback as a checksum row. */
    const Bytes marker_row = element(Bytes("\x21\x04", 2) + Bytes(32, 'A'));
    /* Rows with each prefix form, exactly as the server may send them. */
    const Bytes row_81c8 = Bytes("\x81\xc8", 2) + element(Bytes(198, 'a'));
    const Bytes row_820100 = Bytes("\x82\x01\x00", 3) + element(Bytes(251, 'b')) + element("cc");
    const Bytes row_80 = Bytes("\x80", 1);
    const Bytes row_field80 = element(Bytes("\x80", 1) + element("z"));
    const Bytes valid = with_checksum(one, false);

    return {
        {"valid_plain", valid, Kind::PLAIN, "[1]", 0, 0, "", CI},
        {"valid_field_length", with_checksum(one, true), Kind::QZ, "[1]", 0, 0, "", CI},
        {"noupdate_is_incomplete", "NOUPDATE", Kind::PLAIN, "", 0, 1,
         "Parser: nothing was available to parse (U)", std::nullopt},
        {"empty_answer", "", Kind::PLAIN, "", 0, 1, "Parser: nothing was available to parse (U)",
         std::nullopt},
        {"firstline_single_01", with_checksum(element("\x01"), false), Kind::PLAIN, "", 0, 0, "",
         std::string("\x01")},
        {"firstline_length_0", Bytes("\x00", 1) + row({"1"}), Kind::PLAIN, "", 1, -1, E_FIRST,
         std::nullopt},
        {"firstline_bad_first", element("\x02x\x01") + row({"1"}), Kind::PLAIN, "", 1, -1, E_FIRST,
         std::nullopt},
        {"firstline_bad_last", element("\x01x\x02") + row({"1"}), Kind::PLAIN, "", 1, -1, E_LAST,
         std::nullopt},
        {"empty_row", with_checksum(FL + element(""), true), Kind::QZ, "[]", 0, 0, "", CI},
        {"null_field_vs_17_17", with_checksum(FL + row({"\x17", "\x17\x17", Bytes("a\0b", 3)}), true),
         Kind::QZ, "[~|\\x17\\x17|a\\x00b]", 0, 0, "", CI},
        {"null_field_ends_plain_row", with_checksum(FL + row({"p", "\x17", "q"}), false),
         Kind::PLAIN, "[p]", 0, 0, "", CI},
        {"prefix_81_c8", with_checksum(FL + row_81c8, true), Kind::QZ,
         "[" + Bytes(198, 'a') + "]", 0, 0, "", CI},
        {"prefix_82_01_00", with_checksum(FL + row_820100, true), Kind::QZ,
         "[" + Bytes(251, 'b') + "|cc]", 0, 0, "", CI},
        {"prefix_80", with_checksum(FL + row_80 + row_field80, true), Kind::QZ, "[][|z]", 0, 0, "",
         CI},
        {"row_over_4_kib", with_checksum(FL + row({Bytes(3000, 'L'), Bytes(2000, 'M')}) + row({"z"}), true),
         Kind::QZ, "[" + Bytes(3000, 'L') + "|" + Bytes(2000, 'M') + "][z]", 0, 0, "", CI},
        {"field_past_row_end", FL + element(Bytes("\x02" "ab" "\x05" "cd", 6)) + row({"zzzzzz"}),
         Kind::QZ, "", 1, -1, "Corrupted string (U)", CI},
        {"no_checksum_row", FL + row({"1"}) + row({"2"}), Kind::QZ, "[1][2]", 0, 1, E_MD5, CI},
        {"uppercase_checksum", one + checksum_row(one, false, upper(md5_hex(one))), Kind::PLAIN,
         "[1]", 0, 1, E_MD5, CI},
        {"marker_row_field_length", with_checksum(FL + marker_row, true), Kind::QZ,
         "[\\x04" + Bytes(32, 'A') + "]", 0, 0, "", CI},
        {"marker_row_plain", with_checksum(FL + marker_row, true), Kind::PLAIN, "", 0, 1, E_MD5, CI},
        {"checksum_text_over_255", one + checksum_row(one, false, md5_hex(one) + Bytes(300, 'x')),
         Kind::PLAIN, "[1]", 0, 1, E_MD5, CI},
        {"callback_returns_7", with_checksum(FL + row({"1"}) + row({"2"}) + row({"3"}), true),
         Kind::QZ, "[1][2]", 1, -1, "Callback returned non-zero return value of 7 (U)", CI, 1, 7},
        /* The checksum row must end the answer: a row or a second checksum
         * row after it fails like a wrong checksum (the first checksum row
         * of 32 "0" would otherwise be vouched for by the correct last). */
        {"row_after_checksum", valid + row({"2"}), Kind::PLAIN, "[1][2]", 0, 1, E_MD5, CI},
        {"two_checksum_rows", one + checksum_row(one, false, Bytes(32, '0')) +
                                  checksum_row(one, false), Kind::PLAIN, "[1]", 0, 1, E_MD5, CI},
        {"two_checksum_rows_field_length", with_checksum(one, true) + checksum_row(one, true),
         Kind::QZ, "[1]", 0, 1, E_MD5, CI},
        {"empty_row_after_checksum", with_checksum(one, true) + element(""), Kind::QZ, "[1][]", 0,
         1, E_MD5, CI},
        {"trailing_incomplete_element", valid + "\x05" "ab", Kind::PLAIN, "[1]", 0, 1,
         E_INCOMPLETE, CI},
        /* Lengths that cannot fit an int-sized buffer are incomplete, never
         * decoded into a wrapped or truncated length. */
        {"prefix_five_length_bytes", valid + Bytes("\x85\x00\x00\x00\x00\x01x", 7), Kind::PLAIN,
         "[1]", 0, 1, E_INCOMPLETE, CI},
        {"prefix_above_int_max", valid + Bytes("\x84\x80\x00\x00\x00" "abc", 8), Kind::PLAIN,
         "[1]", 0, 1, E_INCOMPLETE, CI},
        {"no_callback_reads_first_line_only", valid, Kind::NONE, "", 0, 1, E_INCOMPLETE, CI},
    };
}

TEST(Parser, TableOfAnswersInOnePieceAndSplitEverywhere)
{
    ParserHarness h;
    for (const ParseCase &c : parse_cases()) {
        SCOPED_TRACE(c.name);
        Outcome whole = h.run(c.answer, c.kind, {}, c.fail_at, c.fail_value);
        EXPECT_EQ(whole.seen, c.seen);
        EXPECT_EQ(whole.rc, c.rc);
        EXPECT_EQ(whole.completed, c.completed);
        EXPECT_EQ(whole.error, c.error);
        EXPECT_EQ(whole.configinfo, c.configinfo);
        if (c.answer.empty())
            continue;

        for (size_t cut = 1; cut < c.answer.size(); cut++) {
            Outcome split = h.run(c.answer, c.kind, {cut}, c.fail_at, c.fail_value);
            ASSERT_EQ(split, whole) << "split at " << cut;
        }
        std::vector<size_t> every;
        for (size_t i = 1; i < c.answer.size(); i++)
            every.push_back(i);
        Outcome bytewise = h.run(c.answer, c.kind, every, c.fail_at, c.fail_value);
        EXPECT_EQ(bytewise, whole) << "one byte at a time";
    }
}

TEST(Parser, DigestAndChecksumTextAsStored)
{
    ParserHarness h;
    const Bytes body = FL + row({"1"}) + row({"", "two"});
    Outcome ok = h.run(with_checksum(body, false), Kind::PLAIN, {5});
    EXPECT_EQ(ok.completed, 0);
    EXPECT_EQ(ok.md5_generated, md5_hex(body));
    EXPECT_STREQ(h.parser()->md5_received, md5_hex(body).c_str());

    /* A text longer than 255 bytes is kept to 255 bytes. */
    h.run(body + checksum_row(body, false, md5_hex(body) + Bytes(300, 'x')), Kind::PLAIN, {});
    EXPECT_EQ(strlen(h.parser()->md5_received), 255u);
    EXPECT_EQ(std::string(h.parser()->md5_received, 32), md5_hex(body));
}

TEST(Parser, FreshParserStateAndMissingBuffer)
{
    ParserHarness h;
    Recorder rec;
    h.init(Kind::PLAIN, &rec);
    const libwebdb_parser &p = *h.parser();
    EXPECT_EQ(p.last_load_position, 0);
    EXPECT_EQ(p.md5_generated[0], '\0');
    for (unsigned char c : p.md5_received)
        ASSERT_EQ(c, 0x01);
    /* No buffer: -1 and nothing recorded; the completion check then says
     * why. */
    EXPECT_EQ(libwebdb_parser_callback(h.parser()), -1);
    EXPECT_FALSE(h.error().has_value());
    EXPECT_EQ(libwebdb_parser_callback_completed(h.parser()), 1);
    EXPECT_EQ(h.error().value_or(""), "Parser: nothing was available to parse (U)");
}

TEST(Parser, GetLength)
{
    struct Case {
        Bytes bytes;
        int size; /* bytes said to be available */
        int prefix;
        int length;
    };
    const Bytes b200 = Bytes("\x81\xc8", 2) + Bytes(200, 'x');
    const Bytes b256 = Bytes("\x82\x01\x00", 3) + Bytes(256, 'x');
    const Case cases[] = {
        {"", 0, 0, 0},
        {Bytes("\x00", 1), 1, 1, 0},
        {"\x05" "abcd", 5, 0, 0},
        {"\x05" "abcde", 6, 1, 5},
        {"\x7f", 128, 1, 127},
        {"\x80", 1, 1, 0},
        {"\x81", 1, 0, 0},
        {b200, 202, 2, 200},
        {b200, 201, 0, 0},
        {b256, 259, 3, 256},
        {b256, 258, 0, 0},
        /* Only the prefix is read, so a claimed size larger than the bytes
         * checks the int limits without a 2 GiB buffer. */
        {Bytes("\x84\x7f\xff\xff\xfa", 5), INT_MAX, 5, INT_MAX - 5},
        {Bytes("\x84\x7f\xff\xff\xfb", 5), INT_MAX, 0, 0},
        {Bytes("\x84\x80\x00\x00\x00", 5), INT_MAX, 0, 0},
        {Bytes("\x84\xff\xff\xff\xff", 5), INT_MAX, 0, 0},
        {Bytes("\x85\x00\x00\x00\x00\x00", 6), INT_MAX, 0, 0},
        {Bytes("\xff", 1), INT_MAX, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes) + " size " + std::to_string(c.size));
        int length = -12345;
        int prefix = get_length(reinterpret_cast<const unsigned char *>(c.bytes.data()), c.size,
                                &length);
        EXPECT_EQ(prefix, c.prefix);
        EXPECT_EQ(length, c.prefix != 0 ? c.length : -12345);
    }
}

TEST(Parser, ValidateFirstline)
{
    const struct {
        Bytes bytes;
        int result;
    } cases[] = {
        {"NOUPDATE", 1},
        {Bytes("\x01\x01", 2), 0},
        {FL, 0},
        {FL + "\x7f", 0},
        {Bytes("\x00", 1), 1},
        {"\x03\x01x", 1},
        {"\x03\x01x\x02", 1},
        {"\x03\x02x\x01", 1},
    };
    ParserHarness h;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        Recorder rec;
        libwebdb_cache_empty(h.cache());
        ASSERT_EQ(libwebdb_cache_append(h.cache(), c.bytes.data(), static_cast<int>(c.bytes.size())),
                  0);
        h.init(Kind::PLAIN, &rec);
        EXPECT_EQ(libwebdb_parser_validate_firstline(h.parser()), c.result);
    }
}

}  // namespace
