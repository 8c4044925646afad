/*
 * The file updater's parts in this process, without a server: the update
 * instances, the holding-file sink, the comparison with the server's
 * status, the install steps and the directory-list reader with its checks
 * of entry names. Everything works on real files in a temporary install
 * root (QZ_PATH); the tests run as root, so owners can be checked.
 * Messages go to standard error here (no log module runs).
 */
#include "qzup2d/update.h"
#include "qzup2d/dirlist.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/time.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/config.h"
#include "lib/qzpath.h"
#include "qzup2d/stats.h"
#include "tests/testutil.h"
#include "tests/webdb_testutil.h"

using testutil::account_uid;
using testutil::contains;
using testutil::file_exists;
using testutil::read_file;
using testutil::StderrCapture;
using testutil::TempDir;
using testutil::write_file;

namespace {

/* An install root with etc/ and var/run/, made current through QZ_PATH,
 * and update_init() run on the given configuration lines. */
class UpdateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testutil::make_dirs(root + "/var/run");
        testutil::make_dirs(root + "/etc");
        setenv("QZ_PATH", root.c_str(), 1);
        qzpath_init();
    }
    void TearDown() override
    {
        update_terminate();
        unsetenv("QZ_PATH");
        qzpath_init();
    }
    void init(const std::vector<std::string> &lines)
    {
        configuration *config = config_configuration_create();
        ASSERT_NE(config, nullptr);
        for (const std::string &line : lines)
            ASSERT_EQ(config_configuration_add_line(config, "%s", line.c_str()), 0);
        EXPECT_EQ(update_init(config), 0);
        config_configuration_free(config);
    }

    TempDir tmp;
    std::string root = tmp / "root";
};

TEST_F(UpdateTest, InstancesFromConfiguration)
{
    init({"update_instance conf etc/a.conf", "update_instance onlyapi",
          "update_instance conf2 /etc/b.conf extra tokens", "update_instance conf etc/a.conf",
          "update_directory lists /var/lists", "update_directory"});
    ASSERT_EQ(update_files.size(), 3u);
    EXPECT_EQ(update_files[0]->api, "conf");
    EXPECT_EQ(update_files[0]->filename, root + "/etc/a.conf");
    EXPECT_EQ(update_files[1]->api, "conf2");
    EXPECT_EQ(update_files[1]->filename, root + "/etc/b.conf");
    EXPECT_EQ(update_files[2]->filename, root + "/etc/a.conf");
    for (const auto &f : update_files) {
        EXPECT_EQ(f->ftype, VA2V_FILE);
        EXPECT_FALSE(f->dirlistfilename);
        EXPECT_FALSE(f->fstat);
    }
    ASSERT_EQ(update_directories.size(), 1u);
    EXPECT_EQ(update_directories[0]->ftype, VA2V_DIRECTORY);
    EXPECT_EQ(update_directories[0]->filename, root + "/var/lists");
    EXPECT_EQ(update_directories[0]->dirlistfilename.value_or(""),
              root + "/var/lists/filelist.dat");
    EXPECT_EQ(update_temp_filename, root + "/var/run/qzup2d.updateholding");
    EXPECT_EQ(fileowneruid, account_uid("nobody"));
    EXPECT_EQ(filegroupuid, account_uid("apache"));

    update_terminate();
    EXPECT_TRUE(update_files.empty());
    EXPECT_TRUE(update_directories.empty());
}

/* Destinations that are empty, have an empty or ".." component, or would
 * let the server replace the daemon's own files (the install root, a
 * directory of the configuration file or of the holding file, also
 * reached through a link) are refused, and their lines skipped with a
 * message. */
TEST_F(UpdateTest, DestinationsOverTheDaemonsOwnFilesRefused)
{
    testutil::make_dirs(root + "/var/lists");
    ASSERT_EQ(symlink(root.c_str(), (root + "/rootlink").c_str()), 0);
    ASSERT_EQ(symlink("etc", (root + "/etclink").c_str()), 0);
    struct Case {
        const char *token;
        bool valid;
    } cases[] = {
        {"etc/a.conf", true},  {"/etc/b.conf", true},   {"var/lists", true},
        {"./etc/a.conf", true}, {"etc/qzup2d.conf", false}, {"var/run/x/y", true},
        {"rootlink/tree", true}, {"var/runner", true},
        {"", false},           {"/", false},            {".", false},
        {"./", false},         {"etc", false},          {"/etc", false},
        {"etc/", false},       {"etc//a", false},       {"//etc/a", false},
        {"a/../b", false},     {"..", false},           {"../x", false},
        {"var/run", false},    {"var", false},          {"/var/run/", false},
        {"etc/.", false},      {"./var/./run", false},  {"/etc/a.conf/", false},
        {"rootlink", false},   {"etclink", false},      {"rootlink/var", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(update_destination_valid(c.token), c.valid) << "'" << c.token << "'";

    StderrCapture cap;
    init({"update_directory tree  etc/tree", "update_directory tree ", "update_instance conf /",
          "update_instance conf etc/a.conf", "update_directory lists var/lists",
          "update_directory up var/../etc"});
    EXPECT_EQ(cap.finish(), "Invalid destination / for update_instance; line ignored.\n"
                            "Invalid destination  for update_directory; line ignored.\n"
                            "Invalid destination  for update_directory; line ignored.\n"
                            "Invalid destination var/../etc for update_directory; line ignored.\n");
    ASSERT_EQ(update_files.size(), 1u);
    EXPECT_EQ(update_files[0]->filename, root + "/etc/a.conf");
    ASSERT_EQ(update_directories.size(), 1u);
    EXPECT_EQ(update_directories[0]->filename, root + "/var/lists");
}

TEST_F(UpdateTest, NoInstancesPassDownloadsNothing)
{
    init({});
    EXPECT_TRUE(update_files.empty() && update_directories.empty());
    qzup2d_stats.updateSuccessDownloadsNumber = 5;
    unsigned long reloads = qzup2d_stats.updateApplysettingReloadsCounter;
    EXPECT_EQ(update_run(), 0);
    EXPECT_EQ(qzup2d_stats.updateSuccessDownloadsNumber, 0);
    EXPECT_EQ(qzup2d_stats.updateFailureDownloadsNumber, 0);
    EXPECT_EQ(qzup2d_stats.updateApplysettingReloadsCounter, reloads + 1);
}

/* The sink writes each row's first field; rows without data write
 * nothing; a full device fails the row with the message; the reset
 * callback empties the file. */
TEST_F(UpdateTest, SinkWritesFirstFieldsAndResets)
{
    std::string path = tmp / "holding";
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    update_load_callback_data sink;
    sink.filename = "dest";
    sink.fd = fileno(f);

    char a[] = "hello", b[] = "ignored", nul[] = "x\0y";
    char *row1[] = {a, b, nullptr};
    int len1[] = {5, 7, 0};
    char *row2[] = {nul, nullptr};
    int len2[] = {3, 0};
    char *empty_row[] = {a, nullptr};
    int empty_len[] = {0, 0};
    char *null_row[] = {nullptr};
    int null_len[] = {0};
    EXPECT_EQ(update_run_callback(&sink, row1, len1), 0);
    EXPECT_EQ(update_run_callback(&sink, row2, len2), 0);
    EXPECT_EQ(update_run_callback(&sink, empty_row, empty_len), 0);
    EXPECT_EQ(update_run_callback(&sink, null_row, null_len), 0);
    EXPECT_EQ(update_run_callback(&sink, nullptr, nullptr), 0);
    EXPECT_EQ(update_run_callback(&sink, row1, nullptr), 0);
    EXPECT_EQ(sink.total_bytes, 8u);
    EXPECT_EQ(read_file(path), std::string("hellox\0y", 8));

    EXPECT_EQ(update_run_reset_callback(&sink), 0);
    EXPECT_EQ(sink.total_bytes, 0u);
    EXPECT_EQ(read_file(path), "");
    EXPECT_EQ(update_run_callback(&sink, row1, len1), 0);
    EXPECT_EQ(read_file(path), "hello");
    fclose(f);

    FILE *full = fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    sink.fd = fileno(full);
    sink.total_bytes = 0;
    StderrCapture cap;
    EXPECT_EQ(update_run_callback(&sink, row1, len1), -1);
    /* Kept for the download's judging, which logs them in its turn. */
    EXPECT_EQ(cap.finish(), "");
    EXPECT_EQ(sink.errors,
              (std::vector<std::string>{"Could not write temporary holding file  to update dest: "
                                        "No space left on device.\n",
                                        "Failed to update the file: dest\n"}));
    EXPECT_EQ(sink.total_bytes, 0u);
    fclose(full);
}

/* A request whose cached answer has the first line 0x01 CONFIG 0x01. */
class StatusFixture {
public:
    explicit StatusFixture(const std::string &dir, const std::optional<std::string> &config)
    {
        env.reset(libwebdb_env_init("t", LIBWEBDB_ENV_DISKCACHE_DIRECTORY, dir.c_str(),
                                    LIBWEBDB_ENV_MEMCACHE_ENABLED, 0, LIBWEBDB_ENV_EOL));
        if (config)
            write_file(dir + "/st.cache", webdbtest::answer(*config, {{"x"}}, true));
        obj.reset(libwebdb_init(env.get(), "st", LIBWEBDB_OPTION_EOL));
    }
    webdbtest::EnvPtr env;
    webdbtest::ObjPtr obj;
};

TEST_F(UpdateTest, FileModifiedComparesSizeAndTime)
{
    std::string dest = tmp / "dest";
    write_file(dest, "12345");
    struct timeval tv[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(utimes(dest.c_str(), tv), 0);

    struct Case {
        const char *name;
        std::optional<std::string> config;
        bool dest_exists;
        int expected;
        long long new_time; /* times of fstat after a modified answer; -1 unchanged */
        const char *message;
    } cases[] = {
        {"same size and time", "5 1600000000 9 9", true, 0, -1, ""},
        {"other size", "6 1600000000 9 9", true, 1, 1600000000, ""},
        {"other time", "5 1600000001 9 9", true, 1, 1600000001, ""},
        {"non-digits before the size", "x5 1600000000 9", true, 0, -1, ""},
        {"two fields", "5 1600000000", true, 1, 1600000000, ""},
        {"new file", "5 1600000000 9 9", false, 1, 1600000000, "No stat for file "},
        {"new file, two fields", "5 1600000000", false, 1, 0, "No stat for file "},
        {"no status", std::nullopt, true, 0, -1, "Fail to query lib webdb files stats: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir cache;
        StatusFixture st(cache.path(), c.config);
        ASSERT_TRUE(st.obj);
        update_instance inst;
        inst.filename = c.dest_exists ? dest : tmp / "missing";
        StderrCapture cap;
        EXPECT_EQ(update_file_modified(&inst, st.obj.get()), c.expected);
        std::string err = cap.finish();
        if (*c.message)
            EXPECT_EQ(err, c.message + inst.filename + "\n");
        else
            EXPECT_EQ(err, "");
        ASSERT_TRUE(inst.fstat);
        if (c.new_time >= 0) {
            EXPECT_EQ(inst.fstat->st_mtim.tv_sec, c.new_time);
            EXPECT_EQ(inst.fstat->st_atim.tv_sec, c.new_time);
        }
    }

    /* A destination that disappeared after a pass is installed again. */
    TempDir cache;
    StatusFixture st(cache.path(), std::string("5 1600000000 9 9"));
    update_instance inst;
    std::string gone = tmp / "gone";
    write_file(gone, "12345");
    ASSERT_EQ(utimes(gone.c_str(), tv), 0);
    inst.filename = gone;
    EXPECT_EQ(update_file_modified(&inst, st.obj.get()), 0);
    ASSERT_EQ(unlink(gone.c_str()), 0);
    StderrCapture cap;
    EXPECT_EQ(update_file_modified(&inst, st.obj.get()), 1);
    cap.finish();

    update_instance dir;
    dir.ftype = VA2V_DIRECTORY;
    EXPECT_EQ(update_file_modified(&dir, nullptr), 1);
}

/* The delivered answer's first line is compared with the destination
 * before the first row: rows of a file found unchanged are counted but
 * never written; otherwise (changed, new, a two-field status, no first
 * line offered, a directory) every row is written.
 * The comparison logs nothing: its messages wait for the download's end.
 * A second reset forgets the comparison and empties what was written. */
TEST_F(UpdateTest, SinkDiscardsRowsOfUnchangedCachedAnswer)
{
    std::string dest = tmp / "dest", path = tmp / "holding";
    write_file(dest, "12345");
    struct timeval tv[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(utimes(dest.c_str(), tv), 0);
    char a[] = "hello", b[] = "abc";
    char *row1[] = {a, nullptr}, *row2[] = {b, nullptr};
    int len1[] = {5, 0}, len2[] = {3, 0};

    struct Case {
        const char *name;
        std::optional<std::string> config;
        bool dest_exists, file_instance;
        bool compared, written;
    } cases[] = {
        {"unchanged", "5 1600000000 9 9", true, true, true, false},
        {"other size", "6 1600000000 9 9", true, true, true, true},
        {"other time", "5 1600000001 9 9", true, true, true, true},
        {"two fields", "5 1600000000", true, true, true, true},
        {"new file", "5 1600000000 9 9", false, true, true, true},
        {"no first line", std::nullopt, true, true, false, true},
        {"directory", "5 1600000000 9 9", true, false, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        update_instance inst;
        inst.filename = c.dest_exists ? dest : tmp / "missing";
        FILE *f = fopen(path.c_str(), "w+");
        ASSERT_NE(f, nullptr);
        update_load_callback_data sink;
        sink.filename = inst.filename.c_str();
        sink.fd = fileno(f);
        sink.instance = c.file_instance ? &inst : nullptr;

        /* A failed transfer's rows, then the cached answer's. */
        StderrCapture cap;
        EXPECT_EQ(update_run_callback(&sink, row2, len2), 0);
        EXPECT_FALSE(sink.status);
        EXPECT_EQ(update_run_reset_callback(&sink), 0);
        if (c.config)
            update_run_firstline_callback(&sink, c.config->c_str());
        /* The cached answer: no more than its first line declares. */
        EXPECT_EQ(update_run_callback(&sink, row1, len1), 0);
        EXPECT_EQ(cap.finish(), "");
        EXPECT_EQ(sink.total_bytes, 5u);
        EXPECT_EQ(read_file(path), c.written ? "hello" : "");
        ASSERT_EQ(sink.status.has_value(), c.compared);
        if (c.compared) {
            EXPECT_EQ(sink.status->install, c.written);
            EXPECT_EQ(sink.status->no_stat, !c.dest_exists);
        }

        /* Delivered once more after the destination changed: compared
         * again, and now written. */
        struct timeval later[2] = {{1600000005, 0}, {1600000005, 0}};
        ASSERT_EQ(utimes(dest.c_str(), later), 0);
        EXPECT_EQ(update_run_reset_callback(&sink), 0);
        EXPECT_EQ(read_file(path), "");
        EXPECT_EQ(sink.total_bytes, 0u);
        EXPECT_FALSE(sink.status);
        if (c.config)
            update_run_firstline_callback(&sink, c.config->c_str());
        EXPECT_EQ(update_run_callback(&sink, row1, len1), 0);
        EXPECT_EQ(read_file(path), "hello");
        EXPECT_EQ(sink.total_bytes, 5u);
        ASSERT_EQ(utimes(dest.c_str(), tv), 0);
        fclose(f);
    }
}

TEST_F(UpdateTest, MkdirCreatesOneLevel)
{
    init({});
    std::string d = tmp / "d";
    StderrCapture cap;
    EXPECT_EQ(update_mkdir(d.c_str()), 0);
    EXPECT_EQ(update_mkdir((tmp / "x/y").c_str()), -1);
    EXPECT_EQ(cap.finish(), "Created nested directory to update directory " + d + ".\n" +
                                "Failed to create directory to update " + tmp / "x/y" +
                                ": No such file or directory.\n");
    struct stat st;
    ASSERT_EQ(stat(d.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, account_uid("nobody"));
    EXPECT_EQ(st.st_gid, account_uid("apache"));
}

/* The list reader without a server: subdirectories are created, files are
 * requested (and fail, as no environment exists) under their encoded
 * names, and bad lines and names that would leave the destination or run
 * through a symbolic link (one that stays inside included) are logged and
 * skipped without touching anything outside it. The list is read from the
 * stream handed over, and removed from the directory. */
TEST_F(UpdateTest, DirectoryListCreatesAndRejects)
{
    init({});
    std::string dest = root + "/dest", outside = tmp / "outside";
    testutil::make_dirs(dest);
    testutil::make_dirs(outside);
    ASSERT_EQ(symlink(outside.c_str(), (dest + "/out").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/f").c_str(), (dest + "/outfile").c_str()), 0);
    ASSERT_EQ(symlink("sub", (dest + "/insidelink").c_str()), 0);
    const char *invalid[] = {
        "d",        "x",           "fx",          "d\tsub",       "d ../up",
        "f ../up",  "d /abs",      "f /etc/zz",   "f sub/../../up", "d sub/..",
        "f out/x",  "d out/new",   "f outfile",   "f ..",          "d a/../../b",
        "f insidelink/b", "d insidelink", "f .",  "d out",
    };
    std::string list = "/server/tree/\n";
    list += "d sub\nd sub/nested\n";
    for (const char *line : invalid)
        list += std::string(line) + "\n";
    list += "f sub/a.txt\nf b c\n";
    update_instance inst;
    inst.ftype = VA2V_DIRECTORY;
    inst.filename = dest;
    inst.dirlistfilename = dest + "/filelist.dat";
    write_file(*inst.dirlistfilename, list);
    qzup2d_stats.updateFailureDownloadsNumber = 0;

    auto process = [&] {
        FILE *f = fopen(inst.dirlistfilename->c_str(), "r");
        int dir = open(dest.c_str(), O_RDONLY | O_DIRECTORY);
        EXPECT_NE(f, nullptr);
        EXPECT_GE(dir, 0);
        if (f && dir >= 0)
            update_directory_list(&inst, f, dir);
        if (f)
            fclose(f);
        close(dir);
    };
    StderrCapture cap;
    process();
    std::string err = cap.finish();
    for (std::string line : invalid) {
        /* A control byte of the server's is shown escaped. */
        if (size_t tab = line.find('\t'); tab != std::string::npos)
            line.replace(tab, 1, "\\x09");
        EXPECT_TRUE(contains(err, "Invalid directory list to update " + line + ".\n"))
            << line << "\n" << err;
    }
    EXPECT_TRUE(contains(err, "Created nested directory to update directory " + dest + "/sub.\n"));
    EXPECT_TRUE(contains(err, "Created nested directory to update directory " + dest +
                                  "/sub/nested.\n"));
    EXPECT_TRUE(contains(err, "Failed to update sub%2fa%2etxt, could not init webdb.\n")) << err;
    EXPECT_TRUE(contains(err, "Failed to update b+c, could not init webdb.\n")) << err;
    EXPECT_EQ(qzup2d_stats.updateFailureDownloadsNumber, 2);
    EXPECT_FALSE(file_exists(*inst.dirlistfilename));
    EXPECT_FALSE(file_exists(tmp / "up"));
    EXPECT_FALSE(file_exists(root + "/up"));
    EXPECT_FALSE(file_exists(outside + "/new"));
    EXPECT_FALSE(file_exists(tmp / "b"));
    EXPECT_TRUE(std::filesystem::is_empty(outside));

    /* An empty list creates nothing and is deleted. */
    write_file(*inst.dirlistfilename, "");
    StderrCapture cap2;
    process();
    EXPECT_EQ(cap2.finish(), "");
    EXPECT_FALSE(file_exists(*inst.dirlistfilename));
}

}  // namespace
