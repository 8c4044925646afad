/*
 * Check and notify commands and the metrics file in the installed daemon
 * against the reference server (DaemonFixture): shell scripts written by
 * the test as the programs (the configuration itself passes through no
 * shell), real signals.
 *
 * A pass is over when the metrics file, written last, counts it (no
 * marker directory: it would count as a failed download). The debug log
 * is on.
 */
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/daemon_fixture.h"
#include "tests/testutil.h"

namespace {

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class UpdateCheckTest : public DaemonFixture {
protected:
    UpdateCheckTest()
    {
        end_marker = false;
        reload_wait = 20s;
    }

    void SetUp() override
    {
        DaemonFixture::SetUp();
        testutil::make_dirs(root + "/var/lib");
        testutil::make_dirs(outdir);
    }

    /* An executable /bin/sh script `name` in the output directory. */
    std::string script(const std::string &name, const std::string &body)
    {
        std::string path = outdir + "/" + name;
        write_file(path, "#!/bin/sh\n" + body);
        EXPECT_EQ(chmod(path.c_str(), 0755), 0);
        return path;
    }

    /* DaemonFixture::start with the debug log, a 1 s command time-out and
     * the metrics file. */
    void start(const std::vector<std::string> &args, std::vector<std::string> lines)
    {
        lines.insert(lines.begin(), {"log_debug_enabled yes", "update_command_timeout 1",
                                     "stats_textfile var/lib/qzup2d.prom"});
        DaemonFixture::start(args, lines);
    }

    std::string metrics() const { return read_file(root + "/var/lib/qzup2d.prom"); }
    bool metric(const std::string &sample) const
    {
        return metrics().find("\n" + sample + "\n") != std::string::npos;
    }

    /* Passes over: the count in the metrics file. */
    int passes_seen() const override
    {
        const std::string key = "\nqzup2d_update_passes_total ", text = metrics();
        size_t at = text.find(key);
        return at == std::string::npos ? 0 : (int)strtol(&text[at + key.size()], nullptr, 10);
    }

    /* Where the scripts are and what they write. */
    std::string outdir = tmp / "out";
};

/* One pass over five files, each with its own check; a SIGTERM arrives
 * while the first check runs and ends the daemon after the pass. */
TEST_F(UpdateCheckTest, ChecksDecideWhatIsInstalled)
{
    std::vector<std::string> args;
    for (const char *name : {"slow", "ok", "bad", "missing", "changed"}) {
        write_file(served + "/" + name, std::string("new ") + name + "\n");
        args.insert(args.end(), {"--file", std::string(name) + "=" + served + "/" + name});
    }
    const std::string bad_dest = root + "/etc/bad.conf";
    write_file(bad_dest, "old bad\n");
    struct timeval old_times[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(utimes(bad_dest.c_str(), old_times), 0);
    struct stat bad_before;
    ASSERT_EQ(stat(bad_dest.c_str(), &bad_before), 0);
    const std::string pwned = tmp / "pwned";

    std::string slow = script("slow", "sleep 30 & echo $! > " + outdir + "/slow.pid; wait\n");
    std::string ok = script("ok", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                                      outdir + "/ok.args\ncat \"$1\" > " + outdir +
                                      "/ok.seen\nstat -c %a \"$1\" > " + outdir +
                                      "/ok.mode\nls -l /proc/self/fd/ > " + outdir +
                                      "/ok.fds\necho \"checked $2\"\n");
    std::string bad = script("bad", "echo 'bad syntax at line 1' >&2\nexit 3\n");
    std::string change = script("change", "echo more >> \"$1\"\n");
    const std::vector<std::string> literal = {"a;b", "$(touch${IFS}" + pwned + ")",
                                              "`touch${IFS}" + pwned + "`", "*", "'\""};
    std::string ok_line = "update_check etc/ok.conf " + ok + " %f %d";
    for (const std::string &a : literal)
        ok_line += " " + a;
    start(args, {"update_instance slow etc/slow.conf", "update_instance ok etc/ok.conf",
                 "update_instance bad etc/bad.conf", "update_instance missing etc/missing.conf",
                 "update_instance changed etc/changed.conf", "update_check /etc/slow.conf " + slow,
                 ok_line, "update_check /etc/bad.conf " + bad,
                 "update_check /etc/missing.conf /nonexistent/check",
                 "update_check /etc//changed.conf/ " + change + " %f"});

    ASSERT_TRUE(wait_until([&] { return !read_file(outdir + "/slow.pid").empty(); }, 20s))
        << messages();
    stop();
    std::string log = messages();

    /* The pass went on after the time-out, through every item. */
    EXPECT_TRUE(metric("qzup2d_update_passes_total 1")) << metrics();
    EXPECT_EQ(message_count("Check of " + root + "/etc/slow.conf failed (killed after 1 s); not installed.\n"), 1) << log;
    EXPECT_EQ(message_count("Check of " + root + "/etc/bad.conf failed (exit status 3); not installed.\n"), 1) << log;
    EXPECT_EQ(message_count("Check of " + root + "/etc/missing.conf failed (No such file or directory); not installed.\n"), 1) << log;
    EXPECT_EQ(message_count("Check of " + root + "/etc/changed.conf failed (file changed during the check); not installed.\n"), 1) << log;
    EXPECT_EQ(message_count("Successfully updated file " + root + "/etc/ok.conf\n"), 1) << log;
    EXPECT_EQ(message_count("Successfully updated file"), 1) << log;
    /* What the check said: in the debug log on success, in the error log too on failure. */
    EXPECT_EQ(count_of(read_file(root + "/logs/qzup2d_debug.log"),
                       "Standard output of check of " + root + "/etc/ok.conf:\nchecked " + root +
                           "/etc/ok.conf\n"),
              1)
        << log;
    EXPECT_EQ(count_of(read_file(root + "/logs/qzup2d_error.log"),
                       "Standard error output of check of " + root +
                           "/etc/bad.conf:\nbad syntax at line 1\n"),
              1)
        << log;

    /* Installed: the bytes the check saw, read-only while it ran. */
    EXPECT_EQ(read_file(root + "/etc/ok.conf"), "new ok\n");
    EXPECT_EQ(read_file(outdir + "/ok.seen"), "new ok\n");
    EXPECT_EQ(read_file(outdir + "/ok.mode"), "400\n");
    std::vector<std::string> expected_args = {root + "/var/run/qzup2d.updateholding",
                                              root + "/etc/ok.conf"};
    expected_args.insert(expected_args.end(), literal.begin(), literal.end());
    EXPECT_EQ(lines_of(read_file(outdir + "/ok.args")), expected_args);
    EXPECT_FALSE(file_exists(pwned));

    /* Refused: the old file, byte for byte and the same inode, or none. */
    struct stat bad_after;
    ASSERT_EQ(stat(bad_dest.c_str(), &bad_after), 0);
    EXPECT_EQ(read_file(bad_dest), "old bad\n");
    EXPECT_EQ(bad_after.st_ino, bad_before.st_ino);
    for (const char *name : {"slow", "missing", "changed"})
        EXPECT_FALSE(file_exists(root + "/etc/" + name + ".conf")) << name;

    /* The timed-out check's child went with it. */
    std::string child = read_file(outdir + "/slow.pid");
    child.erase(child.find_last_not_of('\n') + 1);
    EXPECT_TRUE(wait_until(
        [&] {
            std::string stat = read_file("/proc/" + child + "/stat");
            size_t paren = stat.rfind(')');
            return stat.empty() || (paren != std::string::npos && stat[paren + 2] == 'Z');
        },
        5s))
        << child;

    /* No descriptor of the daemon reached the check: 0, 1 (its output
     * file), 2, and ls's own handle on the directory it lists. */
    for (const std::string &line : lines_of(read_file(outdir + "/ok.fds"))) {
        size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos)
            continue;
        std::string fd = line.substr(line.rfind(' ', arrow - 1) + 1, arrow - line.rfind(' ', arrow - 1) - 1);
        std::string target = line.substr(arrow + 4);
        bool own_dir = target.rfind("/proc/", 0) == 0 && target.size() > 3 &&
                       target.compare(target.size() - 3, 3, "/fd") == 0;
        EXPECT_TRUE(fd == "0" || fd == "1" || fd == "2" || own_dir) << line;
    }
    EXPECT_NE(read_file(outdir + "/ok.fds").find(" 0 -> /dev/null\n"), std::string::npos)
        << read_file(outdir + "/ok.fds");

    /* Failed checks are no failed downloads, but are counted. */
    EXPECT_TRUE(metric("qzup2d_downloads_succeeded_total 5")) << metrics();
    EXPECT_TRUE(metric("qzup2d_downloads_failed_total 0")) << metrics();
    EXPECT_TRUE(metric("qzup2d_check_failures_total 4")) << metrics();
    EXPECT_TRUE(metric("qzup2d_last_pass_files_installed 1")) << metrics();
}

/* A synchronised directory of eleven files with a check on the directory
 * and notifies on it, on a directory above it and on a file never
 * installed; three passes: new files, nothing new, one file changed. */
TEST_F(UpdateCheckTest, DirectoryFilesCheckedThenNotifiedOncePerPass)
{
    const std::string tree = served + "/tree", dest = root + "/var/tree";
    std::vector<std::string> names = {"x y;z"};
    testutil::make_dirs(tree);
    for (int i = 0; i < 10; ++i)
        names.push_back("f" + std::to_string(i));
    for (const std::string &name : names)
        write_file(tree + "/" + name, "content of " + name + "\n");

    std::string check = script("check", "printf '%s\\n' \"$1\" >> " + outdir +
                                            "/checked\ncase \"$1\" in */f9) exit 1;; esac\n");
    std::string notify = script("notify", "{ echo pass; ls \"$1\"; cat \"$1/f0\"; } >> " + outdir +
                                              "/notified\n");
    std::string failing = script("failing", "echo oops >&2\nexit 2\n");
    std::string never = script("never.sh", "touch " + outdir + "/never.ran\n");
    start({"--dir", "tree=" + tree},
          {"update_directory tree var/tree", "update_check var/tree " + check + " %d",
           "update_notify var/tree " + notify + " %d", "update_notify /var " + failing,
           "update_notify etc/none.conf " + never});

    ASSERT_TRUE(passes_done(1)) << messages();
    /* Every file of the list checked at its destination (f9 refused), the
     * list itself not. */
    std::vector<std::string> checked = lines_of(read_file(outdir + "/checked"));
    std::vector<std::string> expected;
    for (const std::string &name : names)
        expected.push_back(dest + "/" + name);
    std::sort(checked.begin(), checked.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(checked, expected);
    EXPECT_FALSE(file_exists(dest + "/f9"));
    EXPECT_EQ(read_file(dest + "/x y;z"), "content of x y;z\n");
    /* The notify ran once and saw the installed files in place. */
    std::string listing = "pass\n";
    std::vector<std::string> installed(names.begin(), names.end() - 1);
    std::sort(installed.begin(), installed.end());
    for (const std::string &name : installed)
        listing += name + "\n";
    listing += "content of f0\n";
    EXPECT_EQ(read_file(outdir + "/notified"), listing);
    EXPECT_TRUE(metric("qzup2d_last_pass_files_installed 10")) << metrics();
    EXPECT_TRUE(metric("qzup2d_check_failures_total 1")) << metrics();

    /* Nothing new (f9 refused again): no notify. */
    ASSERT_TRUE(reload_to(2)) << messages();
    EXPECT_EQ(read_file(outdir + "/notified"), listing);
    EXPECT_TRUE(metric("qzup2d_last_pass_files_installed 0")) << metrics();
    EXPECT_TRUE(metric("qzup2d_check_failures_total 2")) << metrics();

    /* One file changed: one more notify. */
    write_file(tree + "/f0", "changed f0\n");
    ASSERT_TRUE(reload_to(3)) << messages();
    EXPECT_EQ(count_of(read_file(outdir + "/notified"), "pass\n"), 2);
    EXPECT_EQ(count_of(read_file(outdir + "/notified"), "changed f0\n"), 1);
    EXPECT_TRUE(metric("qzup2d_last_pass_files_installed 1")) << metrics();
    EXPECT_TRUE(metric("qzup2d_downloads_failed_total 0")) << metrics();

    /* The daemon's own file passes promtool's checks. */
    const std::string promtool_out = tmp / "promtool";
    Child promtool({"/bin/sh", "-c", "exec /usr/bin/promtool check metrics < '" + root +
                                         "/var/lib/qzup2d.prom'"},
                   {}, "", promtool_out, promtool_out);
    int status = promtool.wait(20s);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << read_file(promtool_out);
    struct stat st;
    ASSERT_EQ(stat((root + "/var/lib/qzup2d.prom").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    stop();

    std::string log = messages();
    EXPECT_FALSE(file_exists(outdir + "/never.ran"));
    EXPECT_EQ(message_count("Notify command for " + dest + " succeeded.\n"), 2) << log;
    EXPECT_EQ(message_count("Notify command for " + root + "/var failed (exit status 2).\n"), 2)
        << log;
    EXPECT_EQ(message_count("Standard error output of notify command for " + root + "/var:\noops\n"),
              2)
        << log;
    EXPECT_EQ(message_count("Check of " + dest + "/f9 failed (exit status 1); not installed.\n"), 3)
        << log;
}

}  // namespace
