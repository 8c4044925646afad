/*
 * The settings tables: what the generic reader stores (values, defaults,
 * ranges, the first line of a key), what the dump writes, and what the
 * findings say of each line.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/config.h"
#include "lib/settings.h"

namespace {

int flag_v, int_v, sec_v;
long long ms_v, size_v;
size_t stack_v;
int failure_v;
std::optional<std::string> str_v, url_v, secret_v;

std::string show_upper(const std::string &value)
{
    std::string out = value;
    for (char &c : out)
        c = (char)toupper((unsigned char)c);
    return out;
}

std::string never_ok(const configuration_item &line)
{
    return line.tokens.size() < 3 ? "needs two words" : "";
}

const setting_table inner = {
    "t",
    {
        {"t_size", setting_kind::size, "1k", 0, 1000000, 0, &size_v},
    },
};

const setting_table table = {
    "t",
    {
        {"t_flag", setting_kind::flag, "yes", SETTING_ANY, 0, &flag_v},
        {"t_int", setting_kind::integer, "7", SETTING_ANY, 0, &int_v},
        {"t_sec", setting_kind::seconds, "60", 0, 86400, 0, &sec_v},
        {"t_ms", setting_kind::milliseconds, "1s", 0, 86400000, 0, &ms_v},
        {"", setting_kind::nested, nullptr, SETTING_ANY, 0, std::monostate{}, nullptr, nullptr,
         nullptr, &inner},
        {"t_thread_stacksize", setting_kind::stacksize, "2097152", SETTING_STACK_RANGE, 0,
         &stack_v},
        {"t_failure", setting_kind::failure, "allow", SETTING_ANY, 0, &failure_v},
        {"t_str", setting_kind::string, nullptr, SETTING_ANY, SETTING_DUMP_IF_SET, &str_v,
         nullptr, nullptr, "# a note"},
        {"t_url", setting_kind::url, "http://localhost/", SETTING_ANY,
         SETTING_FATAL | SETTING_MAY_HOLD_SECRET, &url_v, nullptr, show_upper},
        {"t_secret", setting_kind::string, nullptr, SETTING_ANY, SETTING_SECRET, &secret_v},
        {"t_line", setting_kind::lines, nullptr, SETTING_ANY, 0, std::monostate{}, never_ok},
        {"t_daemon", setting_kind::string, nullptr, SETTING_ANY, SETTING_DAEMON | SETTING_NO_DUMP},
    },
};

/* A store of `lines`, as read from the file "f.conf" (line numbers from 1). */
configuration store_of(const std::vector<std::string> &lines)
{
    configuration c;
    int n = 0;
    for (const std::string &l : lines) {
        EXPECT_EQ(config_configuration_add_line(&c, "%s", l.c_str()), 0);
        configuration_item &item = c.tree[l.substr(0, l.find(' '))].back();
        item.file = "f.conf";
        item.lineno = ++n;
    }
    return c;
}

TEST(SettingsRead, DefaultsWhenNothingIsConfigured)
{
    configuration c;
    ASSERT_EQ(settings_read(&c, table), 0);
    EXPECT_EQ(flag_v, 1);
    EXPECT_EQ(int_v, 7);
    EXPECT_EQ(sec_v, 60);
    EXPECT_EQ(ms_v, 1000);
    EXPECT_EQ(size_v, 1000);
    EXPECT_EQ(stack_v, 2097152u);
    EXPECT_EQ(failure_v, CONFIG_FAIL_ALLOW);
    EXPECT_FALSE(str_v);
    EXPECT_EQ(url_v.value_or(""), "http://localhost/");
}

/* Each value read alone: what the field holds afterwards. The parsers
 * wrap around; values that do not fit, or lie outside the row's range,
 * keep the default instead. */
TEST(SettingsRead, ValuesRangesAndOverflow)
{
    auto num = [](const char *name) -> long long {
        std::string n = name;
        if (n == "t_int") return int_v;
        if (n == "t_sec") return sec_v;
        if (n == "t_ms") return ms_v;
        if (n == "t_size") return size_v;
        if (n == "t_thread_stacksize") return (long long)stack_v;
        return flag_v;
    };
    const struct {
        const char *line;
        long long expect;
    } cases[] = {
        {"t_sec 2 min", 120},
        {"t_sec -5", 60},                   /* below the range */
        {"t_sec 99999999999999999999", 60}, /* no 64-bit number */
        {"t_sec 2147483648", 60},           /* no int */
        {"t_sec 90000", 60},                /* above the range */
        {"t_sec 500ms", 60},                /* refused by the parser */
        {"t_ms 1 day", 86400000},
        {"t_ms 9223372036854775807 d", 1000}, /* the product does not fit */
        {"t_ms -1", 1000},
        {"t_size 64kib", 65536},
        {"t_size 2 mb", 1000},              /* above the nested row's range */
        {"t_int -7", -7},
        {"t_int 99999999999", 7},
        {"t_int 42x", 7},
        {"t_thread_stacksize 1048576", 1048576},
        {"t_thread_stacksize 99999999999999", 2097152},
        {"t_thread_stacksize -1", 2097152},
        {"t_thread_stacksize 2M", 2097152}, /* 2 bytes: no thread's */
        {"t_flag off", 0},
        {"t_flag abc", 0},                  /* any word is a flag */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        configuration store = store_of({c.line});
        EXPECT_EQ(settings_read(&store, table), 0);
        std::string name = std::string(c.line).substr(0, std::string(c.line).find(' '));
        EXPECT_EQ(num(name.c_str()), c.expect);
    }
}

TEST(SettingsRead, FirstLineWinsAndGlobalFallbacks)
{
    configuration store = store_of({"t_int 1", "t_int 2", "thread_stacksize 65536",
                                    "failure denypage"});
    ASSERT_EQ(settings_read(&store, table), 0);
    EXPECT_EQ(int_v, 1);
    EXPECT_EQ(stack_v, 65536u);
    EXPECT_EQ(failure_v, CONFIG_FAIL_DENYPAGE);
    configuration own = store_of({"t_failure shutdown", "failure denypage"});
    ASSERT_EQ(settings_read(&own, table), 0);
    EXPECT_EQ(failure_v, CONFIG_FAIL_SHUTDOWN);
}

/* A fatal row fails the read for a value of the wrong form, not for a
 * missing one (which keeps the default like any other row). */
TEST(SettingsRead, FatalRowsFailOnlyOnUnusableValues)
{
    configuration bad = store_of({"t_url notaurl"});
    EXPECT_EQ(settings_read(&bad, table), 1);
    configuration empty = store_of({"t_url"});
    EXPECT_EQ(settings_read(&empty, table), 0);
    EXPECT_EQ(url_v.value_or(""), "http://localhost/");
    configuration good = store_of({"t_url https://admin:pw@h/x?api="});
    EXPECT_EQ(settings_read(&good, table), 0);
    EXPECT_EQ(url_v.value_or(""), "https://admin:pw@h/x?api=");
}

TEST(SettingsDump, OrderMasksNotesAndUnsetStrings)
{
    configuration store = store_of({"t_url http://u:p@h/", "t_secret hunter2", "t_failure denypage",
                                    "t_daemon x"});
    ASSERT_EQ(settings_read(&store, table), 0);
    EXPECT_EQ(settings_dump(table).value_or("(none)"),
              "t_flag 1\nt_int 7\nt_sec 60\nt_ms 1000\nt_size 1000\n"
              "t_thread_stacksize 2097152\nt_failure denypage\n"
              "t_url HTTP://U:P@H/\nt_secret " SETTING_MASK "\n");
    configuration set = store_of({"t_str word", "t_failure allow"});
    ASSERT_EQ(settings_read(&set, table), 0);
    const std::string dump = settings_dump(table).value_or("");
    EXPECT_NE(dump.find("t_failure shutdown\n# a note\nt_str word\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("t_secret \n"), std::string::npos) << dump; /* unset: empty */
}

TEST(SettingsFindings, EachLineWithItsReason)
{
    configuration store = store_of({
        "t_sec -5",
        "t_sec 10",                    /* not the line the read takes: not judged */
        "t_url notaurl",
        "t_flag maybe",
        "t_line a",
        "t_line a b",
        "t_daemon x",
        "t_bogus 1",
        "thread_stacksize 2M",
        "t_size 99999999999999999999",
    });
    std::vector<std::string> texts;
    std::vector<bool> fatal;
    for (const setting_finding &f : settings_findings(store, {&settings_common_table, &table})) {
        texts.push_back(std::to_string(f.line->lineno) + ": " + f.text);
        fatal.push_back(f.fatal);
    }
    const std::vector<std::string> expect = {
        "9: thread_stacksize: value '2M' is not a number",
        "4: t_flag: value 'maybe' is not a boolean (yes or no)",
        "1: t_sec: value '-5' is out of range (0 to 86400)",
        "10: t_size: value '99999999999999999999' is out of range (0 to 1000000)",
        "3: t_url: value 'notaurl' is not an http:// or https:// URL",
        "5: t_line: value 'a' needs two words",
        "7: t_daemon is set by the daemon itself",
        "8: unknown key 't_bogus'",
    };
    EXPECT_EQ(texts, expect);
    ASSERT_EQ(fatal.size(), expect.size());
    EXPECT_TRUE(fatal[4]); /* only the URL's row is fatal */
    EXPECT_EQ(std::count(fatal.begin(), fatal.end(), true), 1);
}

/* A mode: octal digits only, read in base 8 into an int, dumped in octal
 * with a leading 0; anything else, or a mode above 07777, keeps the
 * default and is reported. */
TEST(SettingsMode, OctalDigitsOnly)
{
    static int mode_v = 0;
    static const setting_table modes = {
        "t", {{"t_mode", setting_kind::mode, "0755", 0, 07777, 0, &mode_v}}};
    struct Case {
        const char *value;
        int read;
        const char *finding; /* "" for none */
    } cases[] = {
        {"0644", 0644, ""},
        {"644", 0644, ""},
        {"7777", 07777, ""},
        {"0", 0, ""},
        {"10000", 0755, "is out of range (0 to 4095)"},
        {"0x1ff", 0755, "is not an octal file mode"},
        {"9", 0755, "is not an octal file mode"},
        {"-1", 0755, "is not an octal file mode"},
        {"u+rw", 0755, "is not an octal file mode"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        configuration store = store_of({std::string("t_mode ") + c.value});
        settings_read(&store, modes);
        EXPECT_EQ(mode_v, c.read);
        std::vector<setting_finding> found = settings_findings(store, {&modes});
        if (*c.finding) {
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(found[0].text, std::string("t_mode: value '") + c.value + "' " + c.finding);
        } else {
            EXPECT_TRUE(found.empty());
        }
    }
    configuration store = store_of({"t_mode 640"});
    settings_read(&store, modes);
    EXPECT_EQ(settings_dump(modes).value_or(""), "t_mode 0640\n");
}

}  // namespace
