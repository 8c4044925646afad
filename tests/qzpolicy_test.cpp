/*
 * Module registry and configuration load, in-process: test modules record
 * every callback; the dump file is read back from a temporary tree whose
 * working directory is DIR/etc, so "../var/run/" is DIR/var/run.
 */
#include "lib/qzpolicy.h"

#include <ctype.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testutil.h"

using testutil::file_exists;
using testutil::read_file;
using testutil::TempDir;
using testutil::write_file;

namespace {

/* What the test modules saw, in call order. */
std::vector<std::string> events;
/* The module names whose initialise fails. */
std::vector<std::string> failing;
/* The policy and store handed to the callbacks, to check the pass-through. */
std::vector<QuenzarPolicy *> seen_policies;
void *seen_db = nullptr;

std::string pol(QuenzarPolicy *p)
{
    return p ? "P" : "null";
}

/* Module "a": initialise reads a_value from the store; dumps one line. */
int a_init(int onStartup, configuration *config, QuenzarPolicy *policy, void *db)
{
    std::string v = "-";
    config_parse_string(config, "a_value", &v);
    events.push_back("init a " + std::to_string(onStartup) + " " + pol(policy) + " " + v);
    seen_policies.push_back(policy);
    seen_db = db;
    for (auto &f : failing)
        if (f == "a")
            return 1;
    return 0;
}
std::optional<std::string> a_dump(configuration *config, QuenzarPolicy *policy)
{
    std::string v = "-";
    config_parse_string(config, "a_value", &v);
    events.push_back("dump a " + pol(policy));
    return "a_value " + v + "\n";
}
void a_term(int onShutdown, QuenzarPolicy *policy)
{
    events.push_back("term a " + std::to_string(onShutdown) + " " + pol(policy));
}

/* Module "b": its dump gives no configuration. */
int b_init(int onStartup, configuration *, QuenzarPolicy *policy, void *)
{
    events.push_back("init b " + std::to_string(onStartup) + " " + pol(policy));
    for (auto &f : failing)
        if (f == "b")
            return 7;
    return 0;
}
std::optional<std::string> b_dump(configuration *, QuenzarPolicy *policy)
{
    events.push_back("dump b " + pol(policy));
    return std::nullopt;
}
void b_term(int onShutdown, QuenzarPolicy *policy)
{
    events.push_back("term b " + std::to_string(onShutdown) + " " + pol(policy));
}

/* Replaces every run of "DIGITS.DIGITS" that follows `before` and is
 * followed by `after` with `mask`, optionally only with `frac_digits`
 * digits after the point (std::regex is avoided: it trips
 * -Wmaybe-uninitialized in sanitizer builds). */
std::string mask_number(const std::string &s, const std::string &before, const std::string &after,
                        const std::string &mask, int frac_digits = -1)
{
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t at = s.find(before, pos);
        if (at == std::string::npos)
            break;
        size_t i = at + before.size(), j = i;
        while (j < s.size() && isdigit((unsigned char)s[j]))
            ++j;
        size_t k = j < s.size() && s[j] == '.' ? j + 1 : j;
        size_t l = k;
        while (l < s.size() && isdigit((unsigned char)s[l]))
            ++l;
        bool width_ok = frac_digits < 0 || (int)(l - k) == frac_digits;
        if (j > i && k > j && l > k && width_ok && s.compare(l, after.size(), after) == 0) {
            out += s.substr(pos, i - pos) + mask;
            pos = l;
        } else {
            out += s.substr(pos, i - pos);
            pos = i;
        }
    }
    return out + s.substr(pos);
}

/* Masks the "%ld.%ld" times at the end of the dump's header lines. */
std::string mask_times(const std::string &s)
{
    return mask_number(s, ": ", "\n", "T");
}

class PolicyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testutil::make_dirs(dir / "etc");
        testutil::make_dirs(dir / "var/run");
        conf = dir / "etc/test.conf";
        reset_state();
        ASSERT_NE(getcwd(oldcwd, sizeof oldcwd), nullptr);
        ASSERT_EQ(chdir((dir / "etc").c_str()), 0);
    }
    void TearDown() override
    {
        ASSERT_EQ(chdir(oldcwd), 0);
        qzpolicy_modules.reset();
    }
    /* A process as if freshly started: no registry, no load yet, no dump. */
    void reset_state()
    {
        qzpolicy_modules.reset();
        qzpolicy_load_counter = 0.0;
        events.clear();
        failing.clear();
        seen_policies.clear();
        seen_db = nullptr;
        write_file(conf, "program_name qztest\na_value 42\n");
        for (const char *n : {"qztest.test.conf", "qztest.test.conf.failed"})
            std::remove((dir / ("var/run/" + std::string(n))).c_str());
    }
    void register_ab()
    {
        ASSERT_EQ(qzpolicy_module_init(), 0);
        ASSERT_EQ(qzpolicy_module_append("a", a_init, a_dump, a_term), 0);
        ASSERT_EQ(qzpolicy_module_append("b", b_init, b_dump, b_term), 0);
    }
    std::vector<std::string> run_files() const
    {
        std::vector<std::string> out;
        for (const char *n : {"qztest.test.conf", "qztest.test.conf.failed"})
            if (file_exists(dir / ("var/run/" + std::string(n))))
                out.push_back(n);
        return out;
    }

    TempDir dir;
    std::string conf;
    char oldcwd[PATH_MAX];
};

TEST_F(PolicyTest, LoadRunsModulesInOrderAndWritesTheDump)
{
    register_ab();
    /* A module without callbacks is skipped everywhere. */
    ASSERT_EQ(qzpolicy_module_append("none", nullptr, nullptr, nullptr), 0);
    int db_marker = 0;

    QuenzarPolicy *p = qzpolicy_load(conf.c_str(), &db_marker, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->loadid.loadid, 1.0);
    EXPECT_EQ(seen_db, &db_marker);
    ASSERT_EQ(seen_policies.size(), 1u);
    EXPECT_EQ(seen_policies[0], p);

    /* Terminated with 0 and no policy before the first initialise. */
    std::vector<std::string> want = {
        "term b 0 null", "term a 0 null", "init a 1 P 42", "init b 1 P",
        "dump a P",      "dump b P",
    };
    EXPECT_EQ(events, want);

    EXPECT_EQ(mask_times(read_file(dir / "var/run/qztest.test.conf")),
              "# Module Configuration Dump Start: T\n"
              "# running configuration file " + conf + "\n"
              "# Module Dump a: T\n"
              "a_value 42\n"
              "# Module Dump b: T\n"
              "# no configuration\n"
              "# Module Configuration Dump Complete: T\n");
    EXPECT_EQ(run_files(), std::vector<std::string>{"qztest.test.conf"});

    /* loadtime is stoptime - starttime with a normalised borrow. */
    const qzpolicy_loadid &id = p->loadid;
    long long start = id.starttime.tv_sec * 1000000LL + id.starttime.tv_usec;
    long long stop = id.stoptime.tv_sec * 1000000LL + id.stoptime.tv_usec;
    EXPECT_LE(start, stop);
    EXPECT_GE(id.loadtime.tv_usec, 0);
    EXPECT_LT(id.loadtime.tv_usec, 1000000);
    EXPECT_EQ(id.loadtime.tv_sec * 1000000LL + id.loadtime.tv_usec, stop - start);

    events.clear();
    qzpolicy_free(p, 1);
    EXPECT_EQ(events, (std::vector<std::string>{"term b 1 P", "term a 1 P"}));
}

TEST_F(PolicyTest, FailingModuleStillLetsTheRestInitialiseThenAllTerminate)
{
    register_ab();
    failing = {"a"};
    testing::internal::CaptureStderr();
    EXPECT_EQ(qzpolicy_load(conf.c_str(), nullptr, 1), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(mask_number(err, " in ", " seconds..\n", "S", 6),
              "Configuration data loading.\n"
              "Configuration data loading from file (" + conf + ").\n"
              "Module 'a' failed to initialize see log for error\n"
              "Error loading configuration from file (" + conf + ") in S seconds..\n");
    std::vector<std::string> want = {
        "term b 0 null", "term a 0 null", "init a 1 P 42", "init b 1 P",
        "dump a P",      "dump b P",      "term b 1 P",    "term a 1 P",
    };
    EXPECT_EQ(events, want);
    EXPECT_EQ(run_files(), std::vector<std::string>{"qztest.test.conf.failed"});
    EXPECT_EQ(mask_times(read_file(dir / "var/run/qztest.test.conf.failed")),
              "# Module Configuration Dump Start: T\n"
              "# running configuration file " + conf + "\n"
              "# Module Dump a: T\n"
              "a_value 42\n"
              "# Module Dump b: T\n"
              "# no configuration\n"
              "# Module Configuration Dump Complete: T\n");

    /* The failed load advanced the counter; a later success leaves the
     * ".failed" file in place. onStartup is passed through as given. */
    failing.clear();
    events.clear();
    QuenzarPolicy *p = qzpolicy_load(conf.c_str(), nullptr, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->loadid.loadid, 2.0);
    EXPECT_EQ(events[2], "init a 0 P 42");
    EXPECT_EQ(run_files(),
              (std::vector<std::string>{"qztest.test.conf", "qztest.test.conf.failed"}));
    qzpolicy_free(p, 1);
}

TEST_F(PolicyTest, UnreadableFileTerminatesModulesWithOnStartup)
{
    register_ab();
    EXPECT_EQ(qzpolicy_load((dir / "etc/missing.conf").c_str(), nullptr, 1), nullptr);
    /* No initialise, no dump; the counter still moved. */
    EXPECT_EQ(events, (std::vector<std::string>{"term b 0 null", "term a 0 null",
                                                "term b 1 P", "term a 1 P"}));
    EXPECT_TRUE(run_files().empty());
    EXPECT_EQ(qzpolicy_load_counter, 1.0);
}

/* Which dump file a load writes, by configuration and file name. */
TEST_F(PolicyTest, DumpFileNameAndSwitch)
{
    struct Case {
        const char *what;
        std::string content;
        bool relative;       /* load "test.conf" from the working directory */
        const char *expect;  /* file under var/run, or null for none */
    } cases[] = {
        {"absolute path", "program_name qztest\n", false, "qztest.test.conf"},
        {"name without a slash", "program_name qztest\n", true, "qztest.test.conf"},
        {"dump switched off", "program_name qztest\nmodule_config_dump no\n", false, nullptr},
        {"dump switched off by 0", "module_config_dump 0\nprogram_name qztest\n", false,
         nullptr},
        {"dump switched on", "module_config_dump yes\nprogram_name qztest\n", false,
         "qztest.test.conf"},
        {"no program name", "a_value 1\n", false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reset_state();
        write_file(conf, c.content);
        register_ab();
        QuenzarPolicy *p = qzpolicy_load(c.relative ? "test.conf" : conf.c_str(), nullptr, 1);
        ASSERT_NE(p, nullptr);
        /* The modules run whether or not a dump is written. */
        EXPECT_NE(std::find(events.begin(), events.end(), "init b 1 P"), events.end());
        std::vector<std::string> want;
        if (c.expect)
            want.push_back(c.expect);
        EXPECT_EQ(run_files(), want);
        if (c.relative) {
            EXPECT_NE(read_file(dir / "var/run/qztest.test.conf")
                          .find("# running configuration file test.conf\n"),
                      std::string::npos);
        }
        qzpolicy_free(p, 1);
    }
}

TEST_F(PolicyTest, RegistryNeverCreatedOrEmpty)
{
    /* Never created: the load reads the file and succeeds, no dump. */
    QuenzarPolicy *p = qzpolicy_load(conf.c_str(), nullptr, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->loadid.loadid, 1.0);
    EXPECT_TRUE(run_files().empty());
    qzpolicy_free(p, 1);
    /* A missing file still fails without a registry. */
    EXPECT_EQ(qzpolicy_load((dir / "etc/missing.conf").c_str(), nullptr, 1), nullptr);
    EXPECT_EQ(qzpolicy_module_append("a", a_init, a_dump, a_term), 1);

    /* Created but empty: only the frame of the dump. */
    ASSERT_EQ(qzpolicy_module_init(), 0);
    p = qzpolicy_load(conf.c_str(), nullptr, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->loadid.loadid, 3.0);
    EXPECT_EQ(mask_times(read_file(dir / "var/run/qztest.test.conf")),
              "# Module Configuration Dump Start: T\n"
              "# running configuration file " + conf + "\n"
              "# Module Configuration Dump Complete: T\n");
    qzpolicy_free(p, 1);
    qzpolicy_free(nullptr, 1);
    EXPECT_TRUE(events.empty());
}

TEST_F(PolicyTest, RegistryInitAndAppend)
{
    ASSERT_EQ(qzpolicy_module_init(), 0);
    ASSERT_EQ(qzpolicy_module_append("a", a_init, a_dump, a_term), 0);
    /* A second init changes nothing. */
    EXPECT_EQ(qzpolicy_module_init(), 1);
    ASSERT_EQ(qzpolicy_modules->size(), 1u);
    /* Duplicates are kept; a null name stays null and prints "(null)". */
    ASSERT_EQ(qzpolicy_module_append("a", nullptr, nullptr, a_term), 0);
    ASSERT_EQ(qzpolicy_module_append(nullptr, nullptr, b_dump, nullptr), 0);
    ASSERT_EQ(qzpolicy_modules->size(), 3u);
    EXPECT_FALSE(qzpolicy_modules->back().name.has_value());

    QuenzarPolicy *p = qzpolicy_load(conf.c_str(), nullptr, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(read_file(dir / "var/run/qztest.test.conf").find("# Module Dump (null): "),
              std::string::npos);
    events.clear();
    qzpolicy_free(p, 0);
    EXPECT_EQ(events, (std::vector<std::string>{"term a 0 P", "term a 0 P"}));
}

}  // namespace
