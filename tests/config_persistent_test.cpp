/* Persistent lines are process-wide and never removed: they live in a
 * test program of their own. */
#include <gtest/gtest.h>

#include <string>

#include "lib/config.h"
#include "tests/testutil.h"

namespace {

TEST(ConfigPersistent, LinesComeFirstInEveryLaterStore)
{
    testutil::TempDir dir;
    testutil::write_file(dir / "main.conf",
                         "program_name other\nlog_remoteadmin_enabled 1\nplain 1\n");

    configuration *before = config_configuration_create();
    ASSERT_NE(before, nullptr);

    EXPECT_EQ(config_persistant_add_line(nullptr), 1);
    EXPECT_EQ(config_persistant_add_line("program_name qzup2d"), 0);
    EXPECT_EQ(config_persistant_add_line("log_remoteadmin_enabled 0"), 0);
    EXPECT_EQ(config_persistant_add_line("pct 100%s %%"), 0);

    /* A store created before the registration is not changed. */
    EXPECT_EQ(config_parse_string_index(before, "program_name", 0), nullptr);
    config_configuration_free(before);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("store " + std::to_string(round));
        configuration *c = config_configuration_create();
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(config_configuration_readfile(c, (dir / "main.conf").c_str()), 0);
        EXPECT_STREQ(config_parse_string_index(c, "program_name", 0), "qzup2d");
        EXPECT_STREQ(config_parse_string_index(c, "program_name", 1), "other");
        int flag = -1;
        EXPECT_EQ(config_parse_boolean(c, "log_remoteadmin_enabled", &flag), 0);
        EXPECT_EQ(flag, 0);
        /* The text is taken unchanged, not as a format. */
        ASSERT_EQ(c->tree.count("pct"), 1u);
        EXPECT_EQ(c->tree.at("pct").at(0).tokens_line, "pct 100%s %%");
        EXPECT_STREQ(config_parse_string_index(c, "plain", 0), "1");
        config_configuration_free(c);
    }
}

}  // namespace
