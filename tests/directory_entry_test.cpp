/*
 * Entries of synchronised directories in the installed daemon against the
 * reference server (DaemonFixture): every entry keeps a cached answer of
 * its own, also when two directories hold files of the same name, and a
 * top-level entry named like the directory list itself is refused.
 */
#include <string>

#include <gtest/gtest.h>

#include "tests/daemon_fixture.h"
#include "tests/testutil.h"

namespace {

using DirectoryEntryTest = DaemonFixture;

/* Files of one name in two directories, with entry paths short and long
 * (a long one is cached under the MD5 of its name): when the server fails
 * for that name, each destination falls back to its own cached answer and
 * none is replaced by the other's. */
TEST_F(DirectoryEntryTest, SameNameInTwoDirectoriesKeepsItsOwnCache)
{
    const std::string longdir(120, 'l');
    for (const std::string d : {"one", "second"}) {
        testutil::make_dirs(served + "/" + d + "/" + longdir);
        /* Sizes differ, so either answer would be installed in the other's place. */
        write_file(served + "/" + d + "/x.txt", "content of " + d + d + "\n");
        write_file(served + "/" + d + "/" + longdir + "/x.txt", "long " + d + d + "\n");
    }
    start({"--dir", "one=" + served + "/one", "--dir", "second=" + served + "/second"},
          {"update_directory one etc/one", "update_directory second etc/second"});
    ASSERT_TRUE(passes_done(1)) << messages();

    /* Every request of the four x.txt files fails. */
    srv->fault(R"({"kind": "http404", "api": "x.txt", "count": 2})");
    srv->fault(R"({"kind": "http404", "api": ")" + longdir + R"(/x.txt", "count": 2})");
    ASSERT_TRUE(reload_to(2)) << messages();
    stop();

    for (const std::string d : {"one", "second"}) {
        SCOPED_TRACE(d);
        EXPECT_EQ(read_file(root + "/etc/" + d + "/x.txt"), "content of " + d + d + "\n");
        EXPECT_EQ(read_file(root + "/etc/" + d + "/" + longdir + "/x.txt"),
                  "long " + d + d + "\n");
        EXPECT_EQ(message_count("Successfully updated file " + root + "/etc/" + d + "/x.txt\n"),
                  1)
            << messages();
    }
    /* Cache names: the long entries' are 32 hexadecimal digits. */
    int hashed = 0;
    for (const auto &e : std::filesystem::directory_iterator(cache)) {
        const std::string name = e.path().filename().string();
        EXPECT_LE(name.size(), 206u) << name;
        if (name.size() == 32 + 6 && name.find_first_not_of("0123456789abcdef") == 32)
            ++hashed;
    }
    EXPECT_EQ(hashed, 2);
}

/* A top-level file entry named "filelist.dat" would overwrite the list
 * being read and be deleted with it on every pass: it is refused; the same
 * name in a subdirectory is an ordinary file. */
TEST_F(DirectoryEntryTest, TopLevelFilelistEntryIsRefused)
{
    testutil::make_dirs(served + "/tree/sub");
    write_file(served + "/tree/filelist.dat", "top\n");
    write_file(served + "/tree/sub/filelist.dat", "sub\n");
    write_file(served + "/tree/ok", "ok\n");
    start({"--dir", "tree=" + served + "/tree"}, {"update_directory tree etc/tree"});
    ASSERT_TRUE(passes_done(1)) << messages();
    /* The same entry spelt another way, in a list of the server's own. */
    const std::string real = std::filesystem::canonical(served + "/tree").string() + "/";
    srv->fault(R"({"kind": "list", "api": "tree", "text": ")" + real +
               R"(\nf ./filelist.dat\nf ok\n"})");
    ASSERT_TRUE(reload_to(2)) << messages();
    stop();

    const std::string dest = root + "/etc/tree";
    EXPECT_FALSE(file_exists(dest + "/filelist.dat"));
    EXPECT_EQ(read_file(dest + "/sub/filelist.dat"), "sub\n");
    EXPECT_EQ(read_file(dest + "/ok"), "ok\n");
    EXPECT_EQ(message_count("Invalid directory list to update f filelist.dat.\n"), 1) << messages();
    EXPECT_EQ(message_count("Invalid directory list to update f ./filelist.dat.\n"), 1);
    /* Nothing is installed again by the second pass. */
    EXPECT_EQ(message_count("Successfully updated file " + dest + "/sub/filelist.dat\n"), 1);
    EXPECT_EQ(message_count("Successfully updated file " + dest + "/ok\n"), 1);
}

}  // namespace
