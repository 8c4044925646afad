/* The install root (lib/qzpath.h). */
#include "lib/qzpath.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace {

/* Restores QZ_PATH and the root after each test. */
class QzPath : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *v = getenv("QZ_PATH");
        // Kept apart from the value because an empty QZ_PATH counts as set and gives an empty
        // root, unlike an unset one.
        had_ = v != nullptr;
        // Copied, since a later setenv or unsetenv may invalidate the pointer from getenv.
        if (v)
            saved_ = v;
    }
    void TearDown() override
    {
        if (had_)
            setenv("QZ_PATH", saved_.c_str(), 1);
        else
            unsetenv("QZ_PATH");
        // Must follow the restore above, because init takes the root from the environment as it is
        // at that moment.
        qzpath_init();
    }
    bool had_ = false;
    std::string saved_;
};

TEST_F(QzPath, RootFromEnvironmentJoinedAsWritten)
{
    // A slash is inserted unless the path starts with one; the end of the root is not looked at,
    // so "/r/" + "x" gives "/r//x".
    struct Case {
        const char *root, *path, *want;
    } cases[] = {
        {"/r", "var/run/x", "/r/var/run/x"},
        {"/r", "/var/run/x", "/r/var/run/x"},
        {"/r", "", "/r/"},
        {"/r/", "/x", "/r//x"},
        {"/r/", "x", "/r//x"},
        {"", "x", "/x"},
        {"", "/x", "/x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.root) + " + " + c.path);
        setenv("QZ_PATH", c.root, 1);
        qzpath_init();
        ASSERT_NE(qzpath_path.load(), nullptr);
        EXPECT_STREQ(qzpath_path.load(), c.root);
        EXPECT_EQ(qzpath_append(c.path), std::optional<std::string>(c.want));
    }
    // A null path gives no value, while an empty one gives the root plus a slash.
    EXPECT_FALSE(qzpath_append(nullptr).has_value());
}

TEST_F(QzPath, DefaultRootIsExportedWithoutOverwrite)
{
    // Unset rather than emptied: an empty value would be used as the root and the default would
    // not apply.
    unsetenv("QZ_PATH");
    qzpath_init();
    EXPECT_STREQ(qzpath_path.load(), "/usr/local/quenzar");
    ASSERT_NE(getenv("QZ_PATH"), nullptr);
    EXPECT_STREQ(getenv("QZ_PATH"), "/usr/local/quenzar");
    EXPECT_EQ(qzpath_append("/etc/qzup2d.conf"),
              std::optional<std::string>("/usr/local/quenzar/etc/qzup2d.conf"));

    /* A later change of the environment is picked up by the next init. */
    setenv("QZ_PATH", "/other", 1);
    qzpath_init();
    EXPECT_STREQ(qzpath_path.load(), "/other");
}

}  // namespace
