/* File helpers (lib/file.h). */
#include "lib/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/common.h"
#include "tests/testutil.h"

namespace {

using testutil::TempDir;
using testutil::write_file;

using testutil::StderrCapture;

// Drives the file helpers on real files, links and a socket in a temporary directory, and on
// in-memory text. Whole-file reads are checked for exact bytes and size, and the two line readers
// run from tables of input and expected lines. Both readers are called until they yield nothing,
// so a table row fixes the lines and also where reading ends. Opening is checked by its log text,
// the directory test by file type.
TEST(FileReadAll, WholeFileWithNulBytesAndSize)
{
    TempDir dir;
    // The explicit length keeps all six bytes; built from the literal alone, the string would end
    // at the NUL after "ab".
    const std::string bin("ab\0cd\n", 6);
    write_file(dir / "bin", bin);
    write_file(dir / "empty", "");

    // No real size is negative, so -7 shows whether the call stored one.
    int size = -7;
    auto got = file_read_all_size((dir / "bin").c_str(), &size);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, bin);
    EXPECT_EQ(size, 6);
    EXPECT_EQ(got->c_str()[6], '\0');
    EXPECT_STREQ(got->c_str(), "ab"); /* as text it ends at the first NUL */

    size = -7;
    got = file_read_all_size((dir / "empty").c_str(), &size);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "");
    EXPECT_EQ(size, 0);

    /* Through a symbolic link, and without a size out-argument. */
    ASSERT_EQ(symlink((dir / "bin").c_str(), (dir / "link").c_str()), 0);
    got = file_read_all((dir / "link").c_str());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, bin);

    // A failed read must leave the caller's size as it was.
    size = -7;
    EXPECT_FALSE(file_read_all_size((dir / "missing").c_str(), &size).has_value());
    EXPECT_EQ(size, -7);
    EXPECT_FALSE(file_read_all(nullptr).has_value());
}

TEST(FileReadAllString, LinesInPlace)
{
    // Only text ended by a newline counts as a line: "x\r\ny\nz" gives "x" and "y", and the
    // trailing "z" is not returned.
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"x\r\ny\nz", {"x", "y"}},
        {"\n", {""}},
        {"", {}},
        {"no newline", {}},
        {"\r\n", {""}},
        {"a\rb\n", {"a\rb"}}, /* only a CR right before the newline goes */
        {"a\n\nb\n", {"a", "", "b"}},
        {"a\r\r\n", {"a\r"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("text '" + c.text + "'");
        // The reader takes a char ** cursor, so it gets a writable copy with its own terminator.
        std::vector<char> buf(c.text.begin(), c.text.end());
        buf.push_back('\0');
        char *cursor = buf.data();
        std::vector<std::string> got;
        // Bounded, so a cursor that stops advancing fails the comparison instead of hanging the
        // test.
        for (int guard = 0; guard < 100; ++guard) {
            char *line = file_read_all_string(&cursor);
            if (!line)
                break;
            EXPECT_GE(line, buf.data());
            got.emplace_back(line);
        }
        EXPECT_EQ(got, c.lines);
    }
    char *null_cursor = nullptr;
    EXPECT_EQ(file_read_all_string(&null_cursor), nullptr);
    EXPECT_EQ(file_read_all_string(nullptr), nullptr);
}

TEST(FileReadString, LinesOfAStream)
{
    const std::string longline(1234, 'q');
    struct Case {
        std::string content;
        std::vector<std::string> lines;
    } cases[] = {
        {"ab\r\ncd", {"ab"}},
        {"\n", {""}},
        {"", {}},
        {std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
        {"x\ry\n\r\n", {"x\ry", ""}},
        {longline + "\n" + longline + "x\n", {longline, longline + "x"}},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE("content of " + std::to_string(c.content.size()) + " bytes");
        write_file(dir / "f", c.content);
        FILE *f = fopen((dir / "f").c_str(), "r");
        ASSERT_NE(f, nullptr);
        std::vector<std::string> got;
        for (int guard = 0; guard < 100; ++guard) {
            // An empty line is a present but empty string; only an absent value ends the loop.
            auto line = file_read_string(f);
            if (!line)
                break;
            got.push_back(*line);
        }
        fclose(f);
        EXPECT_EQ(got, c.lines);
    }
}

TEST(FileOpen, LogsFailureWithPathAndMode)
{
    TempDir dir;
    write_file(dir / "f", "x");
    FILE *f = file_open((dir / "f").c_str(), "r");
    ASSERT_NE(f, nullptr);
    fclose(f);

    // The parent directories are missing too, since mode "w" would simply create a file that was
    // absent from an existing directory.
    const std::string missing = dir / "no/such/file";
    StderrCapture cap;
    EXPECT_EQ(file_open(missing.c_str(), "w"), nullptr);
    EXPECT_EQ(cap.finish(), "Could not open file " + missing + " mode w\n");
}

TEST(DirExists, ByFileTypeFollowingLinks)
{
    TempDir dir;
    testutil::make_dirs(dir / "sub");
    write_file(dir / "file", "x");
    ASSERT_EQ(symlink((dir / "sub").c_str(), (dir / "dirlink").c_str()), 0);
    ASSERT_EQ(symlink((dir / "file").c_str(), (dir / "filelink").c_str()), 0);
    ASSERT_EQ(symlink((dir / "gone").c_str(), (dir / "dangling").c_str()), 0);

    /* A socket's type code carries the directory bit, so it counts. */
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    struct sockaddr_un sa {};
    sa.sun_family = AF_UNIX;
    std::string sock = dir / "sock";
    // Strictly less leaves room for the terminator, which the copy of size() + 1 bytes includes.
    ASSERT_LT(sock.size(), sizeof(sa.sun_path));
    memcpy(sa.sun_path, sock.c_str(), sock.size() + 1);
    // Binding creates the socket's entry in the directory; without it the path would not exist.
    ASSERT_EQ(bind(s, (struct sockaddr *)&sa, sizeof(sa)), 0);

    // In octal, a directory's type is 040000 and a socket's 0140000, which contains that bit. A
    // regular file (0100000) and a character device such as /dev/null (020000) lack it.
    struct Case {
        std::string path;
        int want;
    } cases[] = {
        {dir.path(), QZTRUE},     {dir / "sub", QZTRUE},       {dir / "dirlink", QZTRUE},
        {dir / "file", QZFALSE},  {dir / "filelink", QZFALSE}, {dir / "dangling", QZFALSE},
        {dir / "gone", QZFALSE},  {"/dev/null", QZFALSE},      {sock, QZTRUE},
    };
    for (const Case &c : cases)
        EXPECT_EQ(dir_exists(c.path.c_str()), c.want) << c.path;
    EXPECT_EQ(dir_exists(nullptr), QZFALSE);
    close(s);
}

}  // namespace
