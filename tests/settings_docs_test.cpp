/*
 * Every key of every settings table is documented with its default in the
 * example configuration (dist/qzup2d.conf), the man page's list of keys
 * and the README's table; a key documented there that no table has is an
 * error too. QZ_PRINT_DOCS=FILE writes the expected man page and README
 * entries there, to paste when a row changes.
 */
#include <stdlib.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/settings.h"
#include "qzup2d/modules.h"
#include "tests/testutil.h"

namespace {

// Paths are taken below QZ_SOURCE_DIR, or below the working directory when it is unset, so without
// the variable the tests must run from the top of the source tree.
std::string source(const std::string &relative)
{
    const char *dir = getenv("QZ_SOURCE_DIR");
    return std::string(dir ? dir : ".") + "/" + relative;
}

// The result holds pointers into the tables themselves, so the tables must outlive it. Its order,
// table by table, is also the order of the entries that QZ_PRINT_DOCS writes.
std::vector<const setting_row *> all_rows()
{
    std::vector<const setting_row *> rows;
    for (const setting_table *table : daemon_settings_tables())
        settings_for_each_row(*table, [&](const setting_row &row) { rows.push_back(&row); });
    return rows;
}

// These words are matched literally against the man page and the README, so rewording one means
// changing both documents for each row of that kind.
const char *kind_name(setting_kind kind)
{
    switch (kind) {
    case setting_kind::flag: return "yes/no";
    case setting_kind::integer: return "number";
    case setting_kind::seconds: return "seconds";
    case setting_kind::milliseconds: return "milliseconds";
    case setting_kind::size: return "bytes";
    case setting_kind::mode: return "octal mode";
    case setting_kind::string: return "text";
    case setting_kind::url: return "URL";
    case setting_kind::file: return "file";
    case setting_kind::directory: return "directory";
    case setting_kind::pin: return "pin or file";
    case setting_kind::stacksize: return "bytes";
    case setting_kind::failure: return "mode";
    case setting_kind::lines: return "lines";
    case setting_kind::nested: break;
    }
    return "";
}

/* "0 to 86400", or "" for the widest range of its kind. */
std::string range_of(const setting_row &row)
{
    // Other kinds get no range even when the row has limits: a mode row bounded by 0 and 07777
    // still yields "".
    const bool numeric = row.kind == setting_kind::integer || row.kind == setting_kind::seconds ||
                         row.kind == setting_kind::milliseconds || row.kind == setting_kind::size ||
                         row.kind == setting_kind::stacksize;
    // Both ends must be open for the range to vanish. A row with min 0 and max LLONG_MAX prints "0
    // to 9223372036854775807".
    if (!numeric || (row.min == LLONG_MIN && row.max == LLONG_MAX))
        return "";
    return std::to_string(row.min) + " to " + std::to_string(row.max);
}

// The default appears as the table spells it, so "1s" stays "1s" and is not turned into 1000. Only
// a null default becomes "none"; an empty one stays empty.
std::string default_of(const setting_row &row)
{
    return row.default_text ? row.default_text : "none";
}

std::string notes_of(const setting_row &row)
{
    std::string notes;
    if (row.flags & SETTING_SECRET)
        notes += ", secret";
    if (row.flags & SETTING_MAY_HOLD_SECRET)
        notes += ", a password in it is masked";
    if (row.flags & SETTING_DAEMON)
        notes += ", set by the daemon";
    if (row.flags & SETTING_DERIVED)
        notes += ", derived";
    if (row.flags & SETTING_FATAL)
        notes += ", an unusable value fails start-up";
    // Each note was added with a leading ", ", so the first two characters go: ", secret, derived"
    // becomes "secret, derived". The empty case is split off because substr(2) throws on an empty
    // string.
    return notes.empty() ? "" : notes.substr(2);
}

/* The README's table row of `row`. */
std::string readme_line(const setting_row &row)
{
    const std::string range = range_of(row);
    // An empty range or note leaves two spaces between its bars, and the README must have them
    // too, as the comparison is exact.
    return std::string("| `") + row.name + "` | " + kind_name(row.kind) + " | `" + default_of(row) +
           "` | " + (range.empty() ? "" : range) + " | " + notes_of(row) + " |";
}

/* The man page's entry of `row`, two lines. */
std::string man_entry(const setting_row &row)
{
    // A seconds row with default "60" and limits 0 and 86400 gives "seconds, default 60, 0 to
    // 86400", with any notes after a semicolon.
    std::string text = kind_name(row.kind);
    text += ", default " + default_of(row);
    const std::string range = range_of(row);
    if (!range.empty())
        text += ", " + range;
    const std::string notes = notes_of(row);
    if (!notes.empty())
        text += "; " + notes;
    return ".TP\n.B " + std::string(row.name) + "\n" + text + "\n";
}

TEST(SettingsDocs, EveryKeyInTheExampleConfiguration)
{
    const std::string conf = testutil::read_file(source("dist/qzup2d.conf"));
    ASSERT_FALSE(conf.empty());
    for (const setting_row *row : all_rows()) {
        SCOPED_TRACE(row->name);
        // For a key set by the daemon, a mention anywhere in the file is enough, since there is no
        // value to compare.
        if (row->flags & SETTING_DAEMON) {
            EXPECT_NE(conf.find(row->name), std::string::npos);
            continue;
        }
        /* A line "#NAME DEFAULT" (or "NAME DEFAULT" where it is set),
         * "#NAME EXAMPLE" for a key without a default. */
        const std::string head = std::string(row->name) + " ";
        const std::string want = head + (row->default_text ? row->default_text : "");
        bool found = false;
        size_t at = 0;
        // A last line without a newline ends at conf.size(); the step then puts `at` past the end
        // and the loop stops.
        for (size_t nl; !found && at < conf.size(); at = nl + 1) {
            nl = conf.find('\n', at);
            if (nl == std::string::npos)
                nl = conf.size();
            std::string line = conf.substr(at, nl - at);
            // Only one '#' is dropped, so "# t_sec 60" keeps its leading space and does not match.
            if (!line.empty() && line[0] == '#')
                line.erase(0, 1);
            // With a default the whole line must match, trailing spaces included. Without one the
            // prefix suffices, and the space ending `head` keeps a key from matching a longer key
            // that starts with it.
            found = row->default_text ? line == want : line.compare(0, head.size(), head) == 0;
        }
        EXPECT_TRUE(found) << "no line \"#" << want << "\"";
    }
}

TEST(SettingsDocs, EveryKeyInTheManPageAndTheReadme)
{
    const std::string man = testutil::read_file(source("dist/qzup2d.8"));
    const std::string readme = testutil::read_file(source("README.md"));
    std::string print_man, print_readme;
    for (const setting_row *row : all_rows()) {
        SCOPED_TRACE(row->name);
        print_man += man_entry(*row);
        print_readme += readme_line(*row) + "\n";
        EXPECT_NE(man.find(man_entry(*row)), std::string::npos) << man_entry(*row);
        // The added newline ties the match to the end of the line, so text after the last bar
        // fails.
        EXPECT_NE(readme.find(readme_line(*row) + "\n"), std::string::npos) << readme_line(*row);
    }
    // The checks above are EXPECTs, which do not end the test, so the file is written even when
    // entries are missing.
    if (const char *path = getenv("QZ_PRINT_DOCS"))
        testutil::write_file(path, print_man + "\n" + print_readme);
}

/* The names that follow `marker` up to `end` on each of `text`'s lines
 * that begin with `marker`. */
std::vector<std::string> names_after(const std::string &text, const std::string &marker,
                                     const std::string &end)
{
    std::vector<std::string> names;
    // The search needs a newline before the marker, so `text` must begin with one for its first
    // line to count. Stepping by one character lets the newline that ends one entry introduce the
    // next.
    for (size_t at = text.find("\n" + marker); at != std::string::npos;
         at = text.find("\n" + marker, at + 1)) {
        const size_t from = at + 1 + marker.size();
        const size_t to = text.find(end, from);
        const size_t nl = text.find('\n', from);
        // `to` equals `nl` when `end` is itself the newline. On a last line without one, `nl` is
        // npos, the largest value, so the test still holds.
        if (to != std::string::npos && to <= nl)
            names.push_back(text.substr(from, to - from));
    }
    return names;
}

/* Nothing documented that no table reads. */
TEST(SettingsDocs, NoDocumentedKeyWithoutARow)
{
    std::set<std::string> names;
    for (const setting_row *row : all_rows())
        names.insert(row->name);
    const std::string readme = testutil::read_file(source("README.md"));
    const size_t table = readme.find("\n| key | kind | default | range | notes |\n");
    ASSERT_NE(table, std::string::npos);
    // The table runs to the next blank line; if there is none, the oversized count makes substr
    // stop at the end of the text. The heading row yields no name, having no backtick after its
    // first bar.
    const std::string rows = readme.substr(table, readme.find("\n\n", table + 1) - table);
    for (const std::string &name : names_after(rows, "| `", "` | "))
        EXPECT_TRUE(names.count(name)) << name << " in the README's key table";
    const std::string man = testutil::read_file(source("dist/qzup2d.8"));
    const size_t keys = man.find(".SS Keys");
    ASSERT_NE(keys, std::string::npos);
    // The list ends at the next ".SH", or at the end of the page if none follows.
    const std::string list = man.substr(keys, man.find(".SH", keys) - keys);
    for (const std::string &name : names_after(list, ".TP\n.B ", "\n"))
        EXPECT_TRUE(names.count(name)) << name << " in the man page's key list";
}

}  // namespace
