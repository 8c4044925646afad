/* The configuration store, its lookups and the file reader. */
#include "lib/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/testutil.h"

namespace {

using testutil::TempDir;
using testutil::write_file;

// Passed to unique_ptr as a type, so a Store is released on every way out of a test body,
// including the early return of a failed ASSERT. unique_ptr does not call it for a null pointer.
struct StoreFree {
    void operator()(configuration *c) const { config_configuration_free(c); }
};
using Store = std::unique_ptr<configuration, StoreFree>;

// Creation failure is recorded with EXPECT because the ASSERT macros return void and cannot be
// used in a function with a result. The test body then continues with a null Store.
Store new_store()
{
    Store s(config_configuration_create());
    EXPECT_NE(s, nullptr);
    return s;
}

/* Every line of the store as read, by name, in insertion order. */
std::map<std::string, std::vector<std::string>> dump(const configuration *c)
{
    // A name gets a key only through its first line, so a tree entry without items would not
    // appear in the result. The ordered map makes whole stores comparable with ==, while the order
    // of lines within one name still counts.
    std::map<std::string, std::vector<std::string>> out;
    for (const auto &[name, items] : c->tree)
        for (const auto &item : items)
            out[name].push_back(item.tokens_line);
    return out;
}

/* The first value words of every line of `name`, walking the index. */
std::vector<std::string> values(const configuration *c, const char *name)
{
    std::vector<std::string> out;
    // The bound ends the walk should the lookup never return null, and it also caps the result at
    // 1000 entries. Callers that compare sizes need counts below that: the fan-out test expects 2
    // * CONFIG_MAX_FILES_READ values here.
    for (int i = 0; i < 1000; ++i) {
        int count = -1;
        // This lookup decides where the lines end. The string lookup below cannot, since it also
        // returns null for a line that exists but has no value word; such a line appears as
        // "(none)".
        const std::vector<std::string> *tokens = config_parse_tokens_index(c, name, &count, i);
        if (!tokens)
            break;
        const char *word = config_parse_string_index(c, name, i);
        out.push_back(word ? word : "(none)");
    }
    return out;
}

using testutil::count_of;
using testutil::StderrCapture;

/* Runs the test body with the current directory set elsewhere. */
class Cwd {
public:
    explicit Cwd(const std::string &dir)
    {
        // The old directory is saved before the change. If getcwd fails, saved_ stays empty and
        // the destructor leaves the directory as it is.
        char buf[PATH_MAX];
        if (getcwd(buf, sizeof buf))
            saved_ = buf;
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    ~Cwd()
    {
        // The working directory belongs to the whole process, so failing to restore it would
        // affect the tests that follow. ADD_FAILURE is used because a fatal assertion cannot be
        // used in a destructor.
        if (!saved_.empty() && chdir(saved_.c_str()) != 0)
            ADD_FAILURE() << "cannot return to " << saved_;
    }

private:
    std::string saved_;
};

TEST(ConfigStore, LineTokensAndValueWords)
{
    struct Case {
        std::string text;
        std::string name;
        // Words are separated at each single space, the name being word 0. Two spaces in a row or
        // a trailing one give an empty word, tabs do not separate, and quotes, backslashes and #
        // are ordinary characters.
        std::vector<std::string> tokens;
        // Everything after the first space, unchanged. It is nullopt when the line has no space
        // ("key") and an empty string when nothing follows the space ("key ").
        std::optional<std::string> line;
        // Word 1, unless it is missing or empty. "key  value" splits into "key", "" and "value",
        // so it has no first word although a value follows.
        const char *first_word; /* null: none */
    } cases[] = {
        {"key value # note", "key", {"key", "value", "#", "note"}, "value # note", "value"},
        {"key  value", "key", {"key", "", "value"}, " value", nullptr},
        {"key value ", "key", {"key", "value", ""}, "value ", "value"},
        {"key\tvalue x", "key\tvalue", {"key\tvalue", "x"}, "x", "x"},
        {"key", "key", {"key"}, std::nullopt, nullptr},
        {"key ", "key", {"key", ""}, "", nullptr},
        {"q \"a b\" c\\", "q", {"q", "\"a", "b\"", "c\\"}, "\"a b\" c\\", "\"a"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("line '" + c.text + "'");
        Store s = new_store();
        // The function takes a printf-style format, so the text is passed as an argument and not
        // as the format itself.
        ASSERT_EQ(config_configuration_add_line(s.get(), "%s", c.text.c_str()), 0);
        // The name must be present before at() is used on it, because at() throws for a missing
        // key.
        ASSERT_EQ(s->tree.count(c.name), 1u);
        const configuration_item &item = s->tree.at(c.name).at(0);
        EXPECT_EQ(item.tokens_line, c.text);
        EXPECT_EQ(item.tokens, c.tokens);
        EXPECT_EQ(item.token_count, (int)c.tokens.size());
        EXPECT_EQ(item.line, c.line);

        int count = -1;
        // Addresses are compared, not contents: the lookup hands out the vector held in the store,
        // so the pointer must not be used after the store is freed.
        EXPECT_EQ(config_parse_tokens_index(s.get(), c.name.c_str(), &count, 0), &item.tokens);
        EXPECT_EQ(count, (int)c.tokens.size());
        const char *word = config_parse_string_index(s.get(), c.name.c_str(), 0);
        if (c.first_word) {
            EXPECT_STREQ(word, c.first_word);
        } else {
            EXPECT_EQ(word, nullptr);
        }

        std::string line = "unchanged";
        int rc = config_parse_line(s.get(), c.name.c_str(), &line);
        // An empty rest of line is treated like a missing one. For "key " the item holds an empty
        // string, yet the lookup returns 1 and does not touch the output.
        if (c.line && !c.line->empty()) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(line, *c.line);
        } else {
            EXPECT_EQ(rc, 1);
            EXPECT_EQ(line, "unchanged");
        }
    }
}

TEST(ConfigStore, LookupsByIndexAndAbsentNames)
{
    Store s = new_store();
    ASSERT_EQ(config_configuration_add_line(s.get(), "a %d", 1), 0);
    // The format is expanded before the line is split: "b %s %s" with x and y is stored as "b x
    // y", which gives three tokens, the name included.
    ASSERT_EQ(config_configuration_add_line(s.get(), "b %s %s", "x", "y"), 0);
    ASSERT_EQ(config_configuration_add_line(s.get(), "a %d", 2), 0);

    EXPECT_EQ(values(s.get(), "a"), (std::vector<std::string>{"1", "2"}));
    // Two lines named "a" have the indexes 0 and 1, so 2 is the first index past the end. A
    // negative index also gives null.
    EXPECT_EQ(config_parse_string_index(s.get(), "a", 2), nullptr);
    EXPECT_EQ(config_parse_string_index(s.get(), "a", -1), nullptr);

    const std::vector<std::string> *tokens = nullptr;
    EXPECT_EQ(config_parse_tokens(s.get(), "b", &tokens), 0);
    ASSERT_NE(tokens, nullptr);
    EXPECT_EQ(*tokens, (std::vector<std::string>{"b", "x", "y"}));
    int count = -1;
    EXPECT_EQ(config_parse_token_count(s.get(), "b", &count), 0);
    EXPECT_EQ(count, 3);

    /* Absent names, a name differing in case, a null store: out-arguments stay. */
    for (const configuration *c : {(const configuration *)s.get(), (const configuration *)nullptr}) {
        for (const char *name : {"missing", "A", ""}) {
            SCOPED_TRACE(std::string(c ? "store" : "null store") + " name '" + name + "'");
            // Set again for each name, so that a write made during an earlier round cannot hide
            // one in this round.
            count = -1;
            EXPECT_EQ(config_parse_tokens_index(c, name, &count, 0), nullptr);
            EXPECT_EQ(count, -1);
            EXPECT_EQ(config_parse_string_index(c, name, 0), nullptr);
            // A valid non-null pointer left from the lookup of "b". Had the call cleared its
            // output or replaced it with another vector, the comparison below would fail.
            const std::vector<std::string> *sentinel = tokens;
            EXPECT_EQ(config_parse_tokens(c, name, &sentinel), 1);
            EXPECT_EQ(sentinel, tokens);
            EXPECT_EQ(config_parse_token_count(c, name, &count), 1);
            EXPECT_EQ(count, -1);
            std::string line = "unchanged";
            EXPECT_EQ(config_parse_line(c, name, &line), 1);
            EXPECT_EQ(line, "unchanged");
        }
    }
    // Adding to a null store reports failure through the return value, whereas freeing a null
    // store is accepted and does nothing visible.
    EXPECT_EQ(config_configuration_add_line(nullptr, "x"), 1);
    config_configuration_free(nullptr);
}

// Each line probes one rule of the reader. Leading blanks are dropped, text after a carriage
// return is cut ("cr a\rb" gives "cr a"), and percent signs survive because file text is not used
// as a format. "include" alone and "INCLUDE x" are ordinary entries, while "include " and "include
// x" leave none. The last line, which has no newline, is not stored.
const char kFixture[] =
    "# comment\n"
    "   # indented comment\n"
    "\n"
    " \t \n"
    "key value # note\n"
    "  \tlead spaced\n"
    "pct a%sb%%c %d\n"
    "cr a\rb\n"
    "include\n"
    "INCLUDE x\n"
    "include \n"
    "include  x\n"
    "include /nonexistent/qz/file.conf\n"
    "dup 1\n"
    "dup 2\n"
    "last line without newline";

TEST(ConfigReader, LinesCommentsAndOrdinaryIncludeWords)
{
    TempDir dir;
    std::string lf = kFixture;
    std::string crlf;
    for (char ch : lf) {
        // Puts a carriage return before each newline, so both files carry the same lines and must
        // give the same store.
        if (ch == '\n')
            crlf += '\r';
        crlf += ch;
    }
    write_file(dir / "lf.conf", lf);
    write_file(dir / "crlf.conf", crlf);

    const std::map<std::string, std::vector<std::string>> want = {
        {"key", {"key value # note"}},
        {"lead", {"lead spaced"}},
        {"pct", {"pct a%sb%%c %d"}},
        {"cr", {"cr a"}},
        {"include", {"include"}},
        {"INCLUDE", {"INCLUDE x"}},
        {"dup", {"dup 1", "dup 2"}},
    };
    StderrCapture cap;
    for (const char *name : {"lf.conf", "crlf.conf"}) {
        SCOPED_TRACE(name);
        Store s = new_store();
        ASSERT_EQ(config_configuration_readfile(s.get(), (dir / name).c_str()), 0);
        // The whole store is compared, so an entry that should have been skipped fails the test
        // just as a missing one does.
        EXPECT_EQ(dump(s.get()), want);
    }
    /* An unreadable include target is silently skipped. */
    EXPECT_EQ(cap.finish(), "");
}

TEST(ConfigReader, MissingFileIsReportedAndStoreUnchanged)
{
    TempDir dir;
    Store s = new_store();
    // A line stored beforehand shows that a failed read neither clears the store nor adds to it.
    ASSERT_EQ(config_configuration_add_line(s.get(), "kept 1"), 0);
    const std::string missing = dir / "missing.conf";
    StderrCapture cap;
    EXPECT_EQ(config_configuration_readfile(s.get(), missing.c_str()), 1);
    EXPECT_EQ(cap.finish(), "Could not open configuration file '" + missing + "'.\n");
    EXPECT_EQ(dump(s.get()), (std::map<std::string, std::vector<std::string>>{{"kept", {"kept 1"}}}));
}

/* A path that is no regular file is no empty configuration: at the top
 * the read fails, as an include it is noted with what it is. (A FIFO would
 * block the reader.) */
TEST(ConfigReader, NonRegularFilesAreRefused)
{
    TempDir dir;
    testutil::make_dirs(dir / "adir");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    for (const char *name : {"adir", "fifo"}) {
        SCOPED_TRACE(name);
        const std::string path = dir / name;
        const std::string kind = name == std::string("adir") ? "is a directory" : "is a FIFO";
        Store s = new_store();
        StderrCapture cap;
        EXPECT_EQ(config_configuration_readfile(s.get(), path.c_str()), 1);
        EXPECT_EQ(cap.finish(),
                  "Configuration file '" + path + "' " + kind + ", not a regular file.\n");

        const std::string main = dir / "main.conf";
        write_file(main, "a 1\ninclude " + path + "\na 2\n");
        Store t = new_store();
        StderrCapture cap2;
        EXPECT_EQ(config_configuration_readfile(t.get(), main.c_str()), 0);
        EXPECT_EQ(cap2.finish(), "Configuration file '" + path + "' included from '" + main +
                                     "' " + kind + "; include ignored.\n");
        EXPECT_EQ(values(t.get(), "a"), (std::vector<std::string>{"1", "2"}));
        ASSERT_EQ(t->unread_includes.size(), 1u);
        EXPECT_EQ(t->unread_includes[0].lineno, 2);
        EXPECT_EQ(t->unread_includes[0].reason, kind);
    }
}

TEST(ConfigReader, IncludesNestInPlaceRelativeToIncludingFile)
{
    // The second directory serves as the working directory. It holds no configuration file at
    // first, so the relative include names can only be found next to the including file.
    TempDir dir, elsewhere;
    testutil::make_dirs(dir / "y/deeper");
    write_file(dir / "y/main.conf", "a 1\ninclude sub.conf\na 4\n");
    // The lines around each include show that the target is read at that very place: 1 from main,
    // 2 from sub, 3 from x, then 3b from the rest of sub and 4 from the rest of main.
    write_file(dir / "y/sub.conf", "a 2\ninclude deeper/x.conf\na 3b\n");
    write_file(dir / "y/deeper/x.conf", "a 3\n");
    {
        Cwd cwd(elsewhere.path());
        Store s = new_store();
        ASSERT_EQ(config_configuration_readfile(s.get(), (dir / "y/main.conf").c_str()), 0);
        EXPECT_EQ(values(s.get(), "a"), (std::vector<std::string>{"1", "2", "3", "3b", "4"}));
        // An include line that was followed leaves no entry of its own in the store.
        EXPECT_EQ(s->tree.count("include"), 0u);
    }
    /* A target readable from the current directory is taken first. */
    write_file(elsewhere / "sub.conf", "a cwd\n");
    {
        Cwd cwd(elsewhere.path());
        Store s = new_store();
        ASSERT_EQ(config_configuration_readfile(s.get(), (dir / "y/main.conf").c_str()), 0);
        EXPECT_EQ(values(s.get(), "a"), (std::vector<std::string>{"1", "cwd", "4"}));
    }
    /* A relative file name gives relative directory parts. */
    {
        // The directory part of the including file is "y", so sub.conf, absent from the working
        // directory, is looked for as y/sub.conf, and deeper/x.conf as y/deeper/x.conf.
        Cwd cwd(dir.path());
        Store s = new_store();
        ASSERT_EQ(config_configuration_readfile(s.get(), "y/main.conf"), 0);
        EXPECT_EQ(values(s.get(), "a"), (std::vector<std::string>{"1", "2", "3", "3b", "4"}));
    }
}

TEST(ConfigReader, IncludeCyclesAreReadOnceAndReportedOnce)
{
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> files; /* name, content */
        std::vector<std::string> want;                          /* values of x */
        const char *cycle_file;                                 /* named in the message */
    } cases[] = {
        {"self", {{"a.conf", "x a1\ninclude a.conf\nx a2\ninclude a.conf\nx a3\n"}},
         {"a1", "a2", "a3"}, "a.conf"},
        {"a-b-a",
         {{"a.conf", "x a1\ninclude b.conf\nx a2\n"}, {"b.conf", "x b1\ninclude a.conf\nx b2\n"}},
         {"a1", "b1", "b2", "a2"}, "a.conf"},
        {"through a symlink",
         {{"a.conf", "x a1\ninclude link.conf\nx a2\n"}},
         {"a1", "a2"}, "link.conf"},
        {"other spelling",
         {{"a.conf", "x a1\ninclude b.conf\nx a2\n"},
          {"b.conf", "x b1\ninclude ./sub/../a.conf\ninclude c.conf\n"},
          {"c.conf", "x c1\n"}},
         {"a1", "b1", "c1", "a2"}, "a.conf"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        testutil::make_dirs(dir / "sub");
        for (const auto &[name, content] : c.files)
            write_file(dir / name, content);
        ASSERT_EQ(symlink((dir / "a.conf").c_str(), (dir / "link.conf").c_str()), 0);
        Store s = new_store();
        StderrCapture cap;
        EXPECT_EQ(config_configuration_readfile(s.get(), (dir / "a.conf").c_str()), 0);
        std::string err = cap.finish();
        EXPECT_EQ(values(s.get(), "x"), c.want);
        EXPECT_EQ(count_of(err, "\n"), 1) << err;
        EXPECT_EQ(count_of(err, "includes itself"), 1) << err;
        EXPECT_NE(err.find(c.cycle_file), std::string::npos) << err;
    }
}

TEST(ConfigReader, DiamondIsNoCycleAndSharedFileIsReadTwice)
{
    TempDir dir;
    write_file(dir / "a.conf", "x a\ninclude b.conf\ninclude c.conf\n");
    write_file(dir / "b.conf", "x b\ninclude d.conf\n");
    write_file(dir / "c.conf", "x c\ninclude d.conf\n");
    write_file(dir / "d.conf", "x d\n");
    Store s = new_store();
    StderrCapture cap;
    EXPECT_EQ(config_configuration_readfile(s.get(), (dir / "a.conf").c_str()), 0);
    EXPECT_EQ(cap.finish(), "");
    // d.conf has been read to its end before c.conf includes it. Only a file that is still being
    // read makes a cycle, so "d" appears once under each parent.
    EXPECT_EQ(values(s.get(), "x"), (std::vector<std::string>{"a", "b", "d", "c", "d"}));
}

TEST(ConfigReader, NestingDepthIsBoundedAndReportedOnce)
{
    TempDir dir;
    const int files = CONFIG_MAX_INCLUDE_DEPTH + 8;
    /* A chain; the deepest file read includes two files past the limit,
     * and only the first of them is reported. */
    for (int i = 0; i < files; ++i) {
        std::string content = "x " + std::to_string(i) + "\n";
        if (i + 1 < files)
            content += "include f" + std::to_string(i + 1) + ".conf\n";
        if (i == CONFIG_MAX_INCLUDE_DEPTH - 1)
            content += "include f" + std::to_string(i + 2) + ".conf\n";
        write_file(dir / ("f" + std::to_string(i) + ".conf"), content);
    }
    Store s = new_store();
    StderrCapture cap;
    EXPECT_EQ(config_configuration_readfile(s.get(), (dir / "f0.conf").c_str()), 0);
    std::string err = cap.finish();
    std::vector<std::string> want;
    for (int i = 0; i < CONFIG_MAX_INCLUDE_DEPTH; ++i)
        want.push_back(std::to_string(i));
    EXPECT_EQ(values(s.get(), "x"), want);
    EXPECT_EQ(count_of(err, "\n"), 1) << err;
    EXPECT_NE(err.find("f" + std::to_string(CONFIG_MAX_INCLUDE_DEPTH) + ".conf"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(std::to_string(CONFIG_MAX_INCLUDE_DEPTH)), std::string::npos) << err;
}

/* A chain of files each including the next one twice would read 2^depth
 * files; one read opens at most CONFIG_MAX_FILES_READ and says so once. */
TEST(ConfigReader, IncludeFanOutIsCappedAndReportedOnce)
{
    TempDir dir;
    const int levels = 20;
    for (int i = 0; i < levels; ++i) {
        std::string content = "x " + std::to_string(i) + "\n";
        if (i + 1 < levels) {
            std::string next = "include f" + std::to_string(i + 1) + ".conf\n";
            content += next + next;
        }
        write_file(dir / ("f" + std::to_string(i) + ".conf"), content);
    }
    Store s = new_store();
    StderrCapture cap;
    EXPECT_EQ(config_configuration_readfile(s.get(), (dir / "f0.conf").c_str()), 0);
    std::string err = cap.finish();
    EXPECT_EQ(values(s.get(), "x").size(), static_cast<size_t>(CONFIG_MAX_FILES_READ));
    EXPECT_EQ(count_of(err, "\n"), 1) << err;
    EXPECT_NE(err.find("exceeds the limit of " + std::to_string(CONFIG_MAX_FILES_READ) + " files"),
              std::string::npos)
        << err;

    /* A second read has its own budget and its own report. */
    StderrCapture again;
    EXPECT_EQ(config_configuration_readfile(s.get(), (dir / "f0.conf").c_str()), 0);
    EXPECT_EQ(count_of(again.finish(), "exceeds the limit"), 1);
    EXPECT_EQ(values(s.get(), "x").size(), 2u * CONFIG_MAX_FILES_READ);
}

TEST(ConfigReader, EachReadReportsItsOwnCycle)
{
    TempDir dir;
    write_file(dir / "a.conf", "x 1\ninclude a.conf\n");
    Store s = new_store();
    StderrCapture cap;
    EXPECT_EQ(config_configuration_readfile(s.get(), (dir / "a.conf").c_str()), 0);
    EXPECT_EQ(config_configuration_readfile(s.get(), (dir / "a.conf").c_str()), 0);
    std::string err = cap.finish();
    EXPECT_EQ(count_of(err, "includes itself"), 2) << err;
    EXPECT_EQ(values(s.get(), "x"), (std::vector<std::string>{"1", "1"}));
}

}  // namespace
