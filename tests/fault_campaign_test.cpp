/*
 * Fault campaign on the installed daemon ($QZUP2D_BIN) against the
 * reference server: cut transfers, a killed daemon, malformed answers,
 * hostile directory lists, full disks, damaged caches, stalled and slow
 * servers, a signal storm and a short soak.
 *
 * Each randomised campaign runs QZ_CAMPAIGN_RUNS times (default 10); the
 * soak makes QZ_CAMPAIGN_SOAK_PASSES passes (default 50) over
 * QZ_CAMPAIGN_SOAK_FILES files (default 100). QZ_CAMPAIGN_SEED fixes the
 * random choices (the seed in use is printed). A pass is known to be over
 * when the server has been asked for the marker directory, the last item
 * of every pass, that many times; messages are read after shutdown, when
 * the buffered log lines have been written.
 */
#include <curl/curl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/daemon_fixture.h"
#include "tests/testutil.h"
#include "tests/webdb_server.h"

using testutil::sanitized;

namespace {

int env_count(const char *name, int fallback)
{
    std::string v = testutil::env_or(name, "");
    char *end = nullptr;
    long n = strtol(v.c_str(), &end, 10);
    return (!v.empty() && *end == '\0' && n > 0 && n <= 100000) ? static_cast<int>(n) : fallback;
}

int runs() { return env_count("QZ_CAMPAIGN_RUNS", 10); }

std::mt19937 &rng()
{
    static std::mt19937 gen([] {
        unsigned seed = static_cast<unsigned>(
            env_count("QZ_CAMPAIGN_SEED", static_cast<int>(time(nullptr) & 0x7fffffff)));
        printf("QZ_CAMPAIGN_SEED=%u\n", seed);
        return seed;
    }());
    return gen;
}

size_t pick(size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng()); }

std::string random_bytes(size_t n)
{
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(pick(0, 255));
    return s;
}

/* `bytes` as a JSON string whose characters are the bytes (the server
 * encodes a "body" or "list" fault's text as latin-1). */
std::string json_bytes(const std::string &bytes)
{
    std::string out = "\"";
    char buf[8];
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        }
    }
    return out + "\"";
}

size_t collect(char *data, size_t size, size_t nmemb, void *out)
{
    static_cast<std::string *>(out)->append(data, size * nmemb);
    return size * nmemb;
}

/* The server's full answer for `api` (empty configinfo), as a client sees it. */
std::string fetch_answer(const WebdbServer &srv, const std::string &api)
{
    std::string body;
    CURL *h = curl_easy_init();
    if (!h)
        return body;
    std::string url = srv.url_prefix() + api + "&up2darg=instance";
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "configinfo=&&");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    CURLcode rc = curl_easy_perform(h);
    curl_easy_cleanup(h);
    return rc == CURLE_OK ? body : "";
}

class FaultCampaign : public DaemonFixture {
protected:
    FaultCampaign() { pass_wait = 30s; reload_wait = 6s; }
    int ignored_errors_for(const std::string &api) const
    {
        int n = 0;
        std::istringstream in(messages());
        std::string line;
        while (std::getline(in, line))
            n += line.find("WEBDB: ignored error message: ") != std::string::npos &&
                 line.find("api=" + api + "&") != std::string::npos;
        return n;
    }

    int requests_for(const std::string &api) const { return srv->requests_for(api); }

    /* Every cache file by name, with its content. */
    std::map<std::string, std::string> cache_files() const
    {
        std::map<std::string, std::string> files;
        std::error_code ec;
        for (const auto &entry : std::filesystem::directory_iterator(cache, ec)) {
            std::string name = entry.path().filename().string();
            if (name.size() > 6 && name.compare(name.size() - 6, 6, ".cache") == 0)
                files[name] = read_file(entry.path().string());
        }
        return files;
    }
};

/* The connection cut at a random byte of a file answer: the destination is
 * the old file, the cache keeps the last complete answer, the daemon runs
 * on, and the next answer installs the new file. */
TEST_F(FaultCampaign, TransferCutAtRandomByte)
{
    std::string src = served + "/data", dest = root + "/etc/data";
    std::string old = random_bytes(pick(1000, 100000));
    write_file(src, old);
    start({"--file", "data=" + src}, {"update_instance data etc/data"});
    ASSERT_TRUE(passes_done(1)) << messages();
    ASSERT_EQ(read_file(dest), old);
    int pass = 1;
    for (int r = 0; r < runs(); ++r) {
        std::string next = random_bytes(old.size() + pick(1, 1000));
        write_file(src, next);
        auto cached = cache_files();
        size_t cut = pick(0, next.size() + 100);
        srv->fault(R"({"kind": "close_after", "api": "data", "bytes": )" + std::to_string(cut) +
                   "}");
        ASSERT_TRUE(reload_to(++pass)) << messages();
        EXPECT_EQ(read_file(dest), old) << "run " << r << " cut at " << cut;
        EXPECT_EQ(cache_files(), cached) << "run " << r << " cut at " << cut;
        ASSERT_TRUE(alive()) << "run " << r;
        ASSERT_TRUE(reload_to(++pass)) << messages();
        ASSERT_EQ(read_file(dest), next) << "run " << r;
        old = next;
    }
    stop();
}

/* The server SIGKILLed at a random moment of a trickled file answer, then
 * started again on the same port: the destination is always a complete
 * version, the daemon runs on, and a later pass installs the new file. */
TEST_F(FaultCampaign, ServerKilledMidAnswer)
{
    std::string src = served + "/data", dest = root + "/etc/data";
    std::string old = random_bytes(pick(50000, 200000));
    write_file(src, old);
    start({"--file", "data=" + src}, {"update_instance data etc/data"});
    ASSERT_TRUE(passes_done(1)) << messages();
    ASSERT_EQ(read_file(dest), old);
    for (int r = 0; r < std::max(1, runs() / 3); ++r) {
        std::string next = random_bytes(old.size() + pick(1, 1000));
        write_file(src, next);
        srv->fault(R"({"kind": "trickle", "api": "data", "bytes": 4096, "ms": 5})");
        int before = requests_for("data"), port = srv->port();
        daemon->signal(SIGHUP);
        ASSERT_TRUE(wait_until([&] { return requests_for("data") > before; }, 10s));
        std::this_thread::sleep_for(std::chrono::milliseconds(pick(0, 200)));
        ASSERT_EQ(kill(srv->pid(), SIGKILL), 0);
        srv.reset();
        std::string now = read_file(dest);
        EXPECT_TRUE(now == old || now == next) << "run " << r << ": " << now.size() << " bytes";
        ASSERT_TRUE(alive()) << "run " << r;
        srv = std::make_unique<WebdbServer>(
            std::vector<std::string>{"--file", "data=" + src, "--port", std::to_string(port)});
        ASSERT_TRUE(srv->started());
        /* The new server's log starts empty. */
        ASSERT_TRUE(reload_to(1)) << messages();
        if (read_file(dest) != next) {
            ASSERT_TRUE(reload_to(2)) << messages();
        }
        ASSERT_EQ(read_file(dest), next) << "run " << r;
        old = next;
    }
    stop();
}

/* SIGKILL at a random moment of a pass over a tree; after the restart the
 * next pass completes and every destination is exactly the served file. */
TEST_F(FaultCampaign, DaemonKilledMidPass)
{
    std::string tree = served + "/tree", dest = root + "/var/tree";
    testutil::make_dirs(tree + "/sub");
    auto name = [&](int i) { return (i % 2 ? "sub/f" : "f") + std::to_string(i); };
    for (int i = 0; i < 20; ++i)
        write_file(tree + "/" + name(i), random_bytes(pick(1000, 200000)));
    start_server({"--dir", "tree=" + tree});
    configure({"update_directory tree var/tree"});
    for (int r = 0; r < runs(); ++r) {
        /* The updater tells versions apart by size and mtime (seconds). */
        for (int k = 0; k < 5; ++k) {
            std::string f = tree + "/" + name(static_cast<int>(pick(0, 19)));
            write_file(f, random_bytes(read_file(f).size() + pick(1, 1000)));
        }
        int before = passes_seen();
        start_daemon();
        std::this_thread::sleep_for(std::chrono::milliseconds(pick(20, 400)));
        daemon->signal(SIGKILL);
        ASSERT_NE(daemon->wait(10s), -1);
        before = std::max(before, passes_seen());
        start_daemon();
        ASSERT_TRUE(passes_done(before + 1)) << "run " << r << messages();
        for (int i = 0; i < 20; ++i)
            ASSERT_EQ(read_file(dest + "/" + name(i)), read_file(tree + "/" + name(i)))
                << "run " << r << " file " << name(i);
        /* Nothing else, partial or not, in the destination. */
        int regular = 0;
        for (const auto &e : std::filesystem::recursive_directory_iterator(dest))
            regular += e.is_regular_file();
        EXPECT_EQ(regular, 20) << "run " << r;
        stop();
    }
}

/* The logged errors of downloads of `api` that fell back on the cache, in
 * the order of `text` (the daemon's messages). */
std::vector<std::string> ignored_error_lines(const std::string &text, const std::string &api)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find("WEBDB: ignored error message: ") != std::string::npos &&
            line.find("api=" + api + "&") != std::string::npos)
            out.push_back(line);
    return out;
}

ino_t inode_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

/* Bad answers, one at a time: each is logged naming the API, nothing is
 * installed (the destination is the same file), and the next good answer
 * installs. The body faults include the parser's own failure cases, each
 * made from a real answer, with the error text the parser records. */
TEST_F(FaultCampaign, MalformedAnswers)
{
    std::string src = served + "/conf", dest = root + "/etc/conf";
    std::string old = "version 0\n";
    write_file(src, old);
    start({"--file", "conf=" + src}, {"update_instance conf etc/conf"});
    ASSERT_TRUE(passes_done(1)) << messages();
    ASSERT_EQ(read_file(dest), old);

    /* A good answer for a file of the same size as the next versions. */
    write_file(src, "version 1\n");
    std::string good = fetch_answer(*srv, "conf");
    ASSERT_GT(good.size(), 40u);
    auto flip = [&](size_t at) {
        std::string s = good;
        s[at] = static_cast<char>(s[at] ^ 0x20);
        return s;
    };
    std::string no_delims = good;
    std::replace(no_delims.begin(), no_delims.begin() + 40, '\x01', 'x');
    const std::vector<std::string> bodies = {
        good.substr(0, 1), good.substr(0, 2), good.substr(0, 5), good.substr(0, 12),
        good.substr(0, good.size() / 2), good.substr(0, good.size() - 1),
        good.substr(0, good.size() - 10), good.substr(0, good.size() - 33),
        flip(good.size() - 1), flip(good.size() - 40), flip(good.size() / 2), no_delims,
        std::string("\x84\xff\xff\xff\xff", 5) + "junk",
        std::string("\x88\x7f\xff\xff\xff\xff\xff\xff\xff", 9) + "junk",
        good.substr(0, 3) + std::string("\x84\x7f\xff\xff\xff", 5) + good.substr(8),
        "<html><head><title>500</title></head><body>Internal error</body></html>\n",
        "<?php echo 'x'; ?>", "Fatal error: Allowed memory size exhausted\n",
        random_bytes(1), random_bytes(100), random_bytes(5000),
        "NOUPD", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03garbage", 17),
        std::string("\x00", 1), std::string(3, '\0'), std::string(40, '\x01'),
        std::string("\x05\x01""abc\x01", 6), good.substr(0, good.find('\x01', 2) + 1),
        good + good,
    };
    /* The answer's parts: first line, data rows, the checksum row 23 22 04
     * 04 DIGEST. */
    const size_t first_end = 1 + static_cast<unsigned char>(good[0]);
    const size_t sum_at = good.size() - 36;
    ASSERT_EQ(good[first_end - 1], '\x01');
    ASSERT_EQ(good.compare(sum_at, 4, "\x23\x22\x04\x04"), 0);
    const std::string digest = good.substr(good.size() - 32);
    std::string upper_digest = digest;
    for (char &c : upper_digest)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    ASSERT_NE(upper_digest, digest);
    std::string bad_last = good;
    bad_last[first_end - 1] = '\x02';
    const std::string md5 = "Parser: MD5 checksum did not match (";
    const std::string incomplete = "Parser: unable to parse the complete buffer (";
    const std::string row_limit =
        "Web API answer has a row longer than the limit of 16777216 bytes (";
    const std::vector<std::pair<std::string, std::string>> parser_failures = {
        /* A first line of length 0; its last delimiter changed. (An answer
         * without a valid first line is reported with its own text, as a
         * server's error page is.) */
        {std::string("\x00", 1) + good.substr(first_end), "     version 1 "},
        {bad_last, good.substr(0, 1) + " " + good.substr(2, first_end - 3) + "     version 1 "},
        /* A field that runs past the end of its row. */
        {good.substr(0, first_end) + std::string("\x06\x02" "ab" "\x05" "cd", 7) +
             good.substr(first_end),
         "Corrupted string ("},
        /* No checksum row; its digest in capitals; the checksum row in the
         * check API's form (a data row here); a checksum text over 255
         * bytes. */
        {good.substr(0, sum_at), md5},
        {good.substr(0, good.size() - 32) + upper_digest, md5},
        {good.substr(0, sum_at) + std::string("\x22\x21\x04", 3) + digest,
         /* a data row past the size the first line declares: abandoned */
         "Callback returned non-zero return value of -1 ("},
        {good.substr(0, sum_at) + std::string("\x82\x01\x4f\x22\x04\x04", 6) + digest +
             std::string(300, 'x'),
         md5},
        /* Something after the checksum row: a wrong checksum row before
         * the right one, the checksum row twice, an empty row. */
        {good.substr(0, sum_at + 4) + std::string(32, '0') + good.substr(sum_at), md5},
        {good + good.substr(sum_at), md5},
        {good + std::string("\x00", 1), md5},
        /* An incomplete element after the answer; lengths beyond an int,
         * which pass the row ceiling as soon as their prefix is read. */
        {good + "\x05" "ab", incomplete},
        {good + std::string("\x85\x00\x00\x00\x00\x01x", 7), row_limit},
        {good + std::string("\x84\x80\x00\x00\x00" "abc", 8), row_limit},
    };
    std::vector<std::string> faults;
    std::vector<std::string> expected; /* logged error text, "" any */
    for (const std::string &b : bodies)
        faults.push_back(R"({"kind": "body", "api": "conf", "text": )" + json_bytes(b) + "}");
    for (const char *kind : {"corrupt_md5", "bad_firstline", "empty200", "http404"})
        faults.push_back(std::string(R"({"kind": ")") + kind + R"(", "api": "conf"})");
    faults.push_back(R"({"kind": "close_after", "api": "conf", "bytes": 0})");
    expected.resize(faults.size());
    for (const auto &[b, message] : parser_failures) {
        faults.push_back(R"({"kind": "body", "api": "conf", "text": )" + json_bytes(b) + "}");
        expected.push_back(message);
    }
    ASSERT_GE(faults.size(), 30u);

    int pass = 1;
    for (size_t i = 0; i < faults.size(); ++i) {
        /* The updater tells versions apart by size and mtime (seconds). */
        std::string next = "version " + std::string(i + 2, 'x') + "\n";
        write_file(src, next);
        ino_t installed = inode_of(dest);
        srv->fault(faults[i]);
        ASSERT_TRUE(reload_to(++pass)) << messages();
        EXPECT_EQ(read_file(dest), old) << "case " << i << ": " << faults[i];
        EXPECT_EQ(inode_of(dest), installed) << "case " << i << ": " << faults[i];
        ASSERT_TRUE(reload_to(++pass)) << messages();
        EXPECT_EQ(read_file(dest), next) << "case " << i << ": " << faults[i];
        old = next;
    }
    stop();
    /* Each bad answer leaves the cached one in place, and its error text
     * (ending with the URL, which names the API) is logged. */
    EXPECT_EQ(ignored_errors_for("conf"), static_cast<int>(faults.size())) << messages();
    std::vector<std::string> logged = ignored_error_lines(messages(), "conf");
    ASSERT_EQ(logged.size(), faults.size());
    for (size_t i = 0; i < faults.size(); ++i)
        EXPECT_NE(logged[i].find("ignored error message: " + expected[i]), std::string::npos)
            << "case " << i << ": " << faults[i] << "\n" << logged[i];
}

/* Directory lists that name places outside the destination, through a
 * symbolic link, 10000 entries and a 1 MiB line: nothing is written outside,
 * the good entry is installed, memory stays bounded. */
TEST_F(FaultCampaign, HostileDirectoryLists)
{
    std::string tree = served + "/tree", dest = root + "/var/tree", outside = tmp / "outside";
    testutil::make_dirs(tree);
    testutil::make_dirs(outside);
    testutil::make_dirs(dest);
    write_file(tree + "/ok", "fine\n");
    ASSERT_EQ(symlink(outside.c_str(), (dest + "/link").c_str()), 0);
    start({"--dir", "tree=" + tree}, {"update_directory tree var/tree"});
    ASSERT_TRUE(passes_done(1)) << messages();
    ASSERT_EQ(read_file(dest + "/ok"), "fine\n");
    long rss_before = proc_status(daemon->pid(), "VmRSS");

    std::string real = std::filesystem::canonical(tree).string() + "/";
    std::string list = real + "\n";
    for (const char *line : {"f ../escape", "f ../../escape", "f /escape", "d ../escapedir",
                             "f sub/../../escape", "f link/escape", "d link/escapedir",
                             "f ./../escape", "f ..", "f .", "f ok/..", "x weird", "f "})
        list += std::string(line) + "\n";
    list += "f " + std::string(1 << 20, 'a') + "\n";
    for (int i = 0; i < 10000; ++i)
        list += "f ../many" + std::to_string(i) + "\n";
    list += "f ok\n";
    write_file(tree + "/ok", "fine again\n");
    srv->fault(R"({"kind": "list", "api": "tree", "text": )" + json_bytes(list) + "}");
    ASSERT_TRUE(reload_to(2)) << messages();
    ASSERT_TRUE(alive());
    long peak = proc_status(daemon->pid(), "VmHWM");
    EXPECT_EQ(read_file(dest + "/ok"), "fine again\n");
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    for (const std::string &p : {root + "/var/escape", root + "/escape", root + "/var/many0",
                                 std::string("/escape"), root + "/var/escapedir"})
        EXPECT_FALSE(file_exists(p)) << p;
    /* The 1 MiB line is held a few times at most, never per entry. */
    if (!sanitized && rss_before > 0) {
        EXPECT_LT(peak - rss_before, 32 * 1024) << rss_before << " kB, peak " << peak << " kB";
    }
    ASSERT_TRUE(reload_to(3)) << messages();
    stop();
}

/* A 1 MiB tmpfs over the install root or over the cache directory (a
 * private mount namespace around the daemon): a 2 MiB answer does not fit,
 * nothing is corrupted, the holding file's failure is logged; when the
 * space returns (the tmpfs is unmounted) the next pass installs. */
TEST_F(FaultCampaign, DiskFullThenRecovery)
{
    struct Case {
        std::string mountpoint;
        bool logged_by_updater;
    };
    for (const Case &c : {Case{root, true}, Case{cache, false}}) {
        SCOPED_TRACE(c.mountpoint);
        std::string src = served + "/big", dest = root + "/etc/big";
        std::string content = random_bytes(2 << 20);
        write_file(src, content);
        write_file(dest, "previous");
        start_server({"--file", "big=" + src});
        configure({"update_instance big /etc/big"});
        /* The install root on the tmpfs keeps its layout; the previous
         * destination is copied in. */
        /* The logs stay on the real disk, readable from outside. */
        testutil::make_dirs(tmp / "logsview");
        std::string setup = "mount --make-rprivate / && mount --bind '" + root + "/logs' " +
                            tmp / "logsview" + " && cp -a '" + c.mountpoint + "' " +
                            tmp / "saved" + " && mount -t tmpfs -o size=1m tmpfs '" +
                            c.mountpoint + "' && cp -a " + tmp / "saved/." + " '" + c.mountpoint +
                            "/' && mount --bind " + tmp / "logsview" + " '" + root + "/logs' && ";
        start_daemon(setup);
        ASSERT_TRUE(passes_done(1)) << messages();
        ASSERT_TRUE(alive());
        std::string umount = "nsenter -t " + std::to_string(daemon->pid()) + " -m umount -l '" +
                             c.mountpoint + "'";
        std::string seen = "nsenter -t " + std::to_string(daemon->pid()) + " -m cat '" + dest +
                           "' > " + tmp / "seen";
        ASSERT_EQ(system(seen.c_str()), 0);
        /* The cache may be full while the destination still takes the file. */
        if (c.logged_by_updater) {
            EXPECT_EQ(read_file(tmp / "seen"), "previous");
        } else {
            EXPECT_TRUE(read_file(tmp / "seen") == "previous" || read_file(tmp / "seen") == content);
        }
        ASSERT_EQ(system(umount.c_str()), 0);
        ASSERT_TRUE(reload_to(2)) << messages();
        EXPECT_EQ(read_file(dest), content);
        stop();
        /* The updater's failure naming the destination, or the request's
         * error text naming the API. */
        int logged = 0;
        std::istringstream in(messages());
        for (std::string line; std::getline(in, line);)
            logged += line.find("Failed") != std::string::npos &&
                      line.find(dest) != std::string::npos;
        if (c.logged_by_updater) {
            EXPECT_GE(logged, 1) << messages();
        }
        std::filesystem::remove_all(tmp / "saved");
        std::filesystem::remove_all(cache);
        testutil::make_dirs(cache);
        std::filesystem::remove(err);
        std::filesystem::remove_all(root + "/logs");
        testutil::make_dirs(root + "/logs");
        srv.reset();
    }
}

/* Cache files truncated or with flipped bytes while the daemon is
 * stopped: no destination ever receives wrong bytes, and every cache file
 * is a complete answer again within two passes. */
TEST_F(FaultCampaign, DamagedCachesAtRestart)
{
    std::string src = served + "/conf", tree = served + "/tree";
    testutil::make_dirs(tree);
    write_file(src, random_bytes(100000));
    for (int i = 0; i < 5; ++i)
        write_file(tree + "/f" + std::to_string(i), random_bytes(pick(100, 20000)));
    start({"--file", "conf=" + src, "--dir", "tree=" + tree},
          {"update_instance conf etc/conf", "update_directory tree var/tree"});
    ASSERT_TRUE(passes_done(1)) << messages();
    stop();
    auto healthy = cache_files();
    ASSERT_GE(healthy.size(), 7u);
    auto check = [&](int r) {
        EXPECT_EQ(read_file(root + "/etc/conf"), read_file(src)) << "run " << r;
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(read_file(root + "/var/tree/f" + std::to_string(i)),
                      read_file(tree + "/f" + std::to_string(i)))
                << "run " << r;
    };
    for (int r = 0; r < runs(); ++r) {
        auto it = healthy.begin();
        std::advance(it, static_cast<long>(pick(0, healthy.size() - 1)));
        std::string data = it->second;
        if (pick(0, 1) == 0 || data.size() < 2) {
            data.resize(pick(0, data.size() - 1));
        } else {
            for (size_t k = pick(1, 4); k > 0; --k)
                data[pick(0, data.size() - 1)] ^= static_cast<char>(pick(1, 255));
        }
        write_file(cache + "/" + it->first, data);
        int before = passes_seen();
        start_daemon();
        ASSERT_TRUE(passes_done(before + 1)) << messages();
        check(r);
        ASSERT_TRUE(reload_to(before + 2)) << messages();
        check(r);
        stop();
        EXPECT_EQ(cache_files(), healthy) << "run " << r << ": " << it->first;
    }
}

/* An answer trickling a byte a second never stalls, but ends at the
 * default low-speed limit (1024 bytes/s over the stall limit's 2 s): the
 * pass goes on to the next file instead of waiting for the whole answer
 * (about 100 s), and the trickled file keeps its content until a pass
 * gets it at full speed. */
TEST_F(FaultCampaign, TricklingAnswerEndsAtTheLowSpeedLimit)
{
    std::string src = served + "/conf", other = served + "/other";
    write_file(src, "first\n");
    write_file(other, "other first\n");
    start({"--file", "conf=" + src, "--file", "other=" + other},
          {"update_instance conf etc/conf", "update_instance other etc/other",
           "webdb_stall_timeout 2"});
    ASSERT_TRUE(passes_done(1)) << messages();
    write_file(src, "trickled\n");
    write_file(other, "other second\n");
    srv->fault(R"({"kind": "trickle", "api": "conf", "bytes": 1, "ms": 1000})");
    auto t0 = std::chrono::steady_clock::now();
    daemon->signal(SIGHUP);
    ASSERT_TRUE(wait_until([&] { return passes_seen() >= 2; }, 20s)) << messages();
    double pass_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("pass with a trickling answer: %.2f s\n", pass_s);
    EXPECT_EQ(read_file(root + "/etc/conf"), "first\n");
    EXPECT_EQ(read_file(root + "/etc/other"), "other second\n");
    ASSERT_TRUE(reload_to(3)) << messages();
    EXPECT_EQ(read_file(root + "/etc/conf"), "trickled\n");
    stop();
    EXPECT_NE(messages().find("ignored error message: Timeout was reached"), std::string::npos)
        << messages();
}

/* A stalled answer fails at the stall limit, and SIGTERM during it ends
 * the daemon within the limit and the stop time; an answer trickling one
 * byte per 100 ms is no stall, and SIGTERM lets its pass complete. */
TEST_F(FaultCampaign, StallAndSlowAnswers)
{
    std::string src = served + "/conf", dest = root + "/etc/conf";
    write_file(src, "slow but sure\n");
    /* The stall limit alone: a trickle below the low-speed limit would end
     * at that limit (libwebdb_bounds_test). */
    start({"--file", "conf=" + src},
          {"update_instance conf etc/conf", "webdb_stall_timeout 2", "webdb_low_speed_limit 0"});
    ASSERT_TRUE(passes_done(1)) << messages();

    /* Stalled: the pass ends with the failure at the limit. */
    write_file(src, "stalled\n");
    srv->fault(R"({"kind": "stall_after", "api": "conf", "bytes": 20})");
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(reload_to(2)) << messages();
    double stalled_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(stalled_s, 1.5);
    EXPECT_EQ(read_file(dest), "slow but sure\n");

    /* Slow: bytes keep coming for longer than the stall limit. */
    write_file(src, "trickled\n");
    srv->fault(R"({"kind": "trickle", "api": "conf", "bytes": 1, "ms": 100})");
    int before = requests_for("conf");
    daemon->signal(SIGHUP);
    ASSERT_TRUE(wait_until([&] { return requests_for("conf") > before; }, 10s));
    std::this_thread::sleep_for(2500ms);
    daemon->signal(SIGTERM);
    int status = daemon->wait(30s);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    daemon.reset();
    EXPECT_EQ(read_file(dest), "trickled\n");

    /* SIGTERM during a stall: honoured within the limit plus the stop time. */
    before = passes_seen();
    start_daemon();
    ASSERT_TRUE(passes_done(before + 1)) << messages();
    write_file(src, "stalled again\n");
    srv->fault(R"({"kind": "stall_after", "api": "conf", "bytes": 20})");
    before = requests_for("conf");
    daemon->signal(SIGHUP);
    ASSERT_TRUE(wait_until([&] { return requests_for("conf") > before; }, 10s));
    t0 = std::chrono::steady_clock::now();
    daemon->signal(SIGTERM);
    status = daemon->wait(30s);
    double stop_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    daemon.reset();
    /* A bound far above the goal: it fails only when the stop waits for
     * something other than the stall limit. */
    EXPECT_LT(stop_s, 2 + 1.2 + 5) << stop_s;
    printf("stalled pass %.2f s, stop during a stall %.2f s\n", stalled_s, stop_s);
    EXPECT_EQ(read_file(dest), "trickled\n");
    EXPECT_GE(ignored_errors_for("conf"), 2) << messages();
}

/* 1000 SIGHUPs in a burst, then SIGTERM: no crash, a bounded number of
 * extra passes, exit status 0. */
TEST_F(FaultCampaign, SignalStorm)
{
    std::string src = served + "/conf";
    write_file(src, "x\n");
    start({"--file", "conf=" + src}, {"update_instance conf etc/conf"});
    ASSERT_TRUE(passes_done(1)) << messages();
    /* The pass's last request comes a moment before its end; a burst in
     * that moment would run no pass. */
    std::this_thread::sleep_for(500ms);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000 && std::chrono::steady_clock::now() - t0 < 1s; ++i)
        daemon->signal(SIGHUP);
    ASSERT_TRUE(passes_done(2)) << messages();
    /* Settled: on a busy machine the relay may still hold signals of the
     * burst, each asking for a pass after the running one; wait until a
     * second goes by without a pass. Then no pass is owed. */
    int settled = passes_seen();
    for (int i = 0; i < 15; ++i) {
        std::this_thread::sleep_for(1s);
        const int now = passes_seen();
        if (now == settled)
            break;
        settled = now;
    }
    std::this_thread::sleep_for(1500ms);
    EXPECT_LE(passes_seen(), settled + 1);
    ASSERT_TRUE(alive());
    stop();
}

/* Passes over a tree with a few files changing between passes: resident
 * memory and descriptors do not grow, every changed file is installed and
 * no unchanged file is installed again. */
TEST_F(FaultCampaign, Soak)
{
    const int files = env_count("QZ_CAMPAIGN_SOAK_FILES", 100);
    const int passes = env_count("QZ_CAMPAIGN_SOAK_PASSES", sanitized ? 15 : 50);
    std::string tree = served + "/tree", dest = root + "/var/tree";
    for (int d = 0; d < 10; ++d)
        testutil::make_dirs(tree + "/d" + std::to_string(d));
    auto name = [&](int i) { return "d" + std::to_string(i % 10) + "/f" + std::to_string(i); };
    for (int i = 0; i < files; ++i)
        write_file(tree + "/" + name(i), random_bytes(pick(10, 2000)));
    start({"--dir", "tree=" + tree}, {"update_directory tree var/tree"});
    pass_wait = std::chrono::milliseconds(30000 + 50 * files); /* the first pass fetches all */
    ASSERT_TRUE(passes_done(1)) << messages();
    pass_wait = 30s;
    int changed = 0;
    long rss10 = -1, fds10 = -1;
    for (int p = 2; p <= passes; ++p) {
        std::set<int> now;
        for (int k = 0; k < 3; ++k) {
            int i = static_cast<int>(pick(0, static_cast<size_t>(files - 1)));
            write_file(tree + "/" + name(i), read_file(tree + "/" + name(i)) + "+");
            now.insert(i);
        }
        changed += static_cast<int>(now.size());
        ASSERT_TRUE(reload_to(p)) << messages();
        if (p == std::min(10, passes)) {
            rss10 = proc_status(daemon->pid(), "VmRSS");
            fds10 = open_fds(daemon->pid());
        }
    }
    long rss = proc_status(daemon->pid(), "VmRSS"), fds = open_fds(daemon->pid());
    printf("soak: %d passes, RSS pass 10 %ld kB, last %ld kB, fds %ld -> %ld\n", passes, rss10,
           rss, fds10, fds);
    EXPECT_LE(fds, fds10);
    if (!sanitized) {
        EXPECT_LE(rss, rss10 + rss10 / 20) << rss10 << " kB -> " << rss << " kB";
    }
    for (int i = 0; i < files; ++i)
        ASSERT_EQ(read_file(dest + "/" + name(i)), read_file(tree + "/" + name(i))) << name(i);
    stop();
    /* Every file once at the start, then each changed file once per pass. */
    EXPECT_EQ(message_count("Successfully updated file " + dest + "/"), files + changed);
}

/* Every name in `dir` (files the daemon may leave behind included). */
std::set<std::string> names_in(const std::string &dir)
{
    std::set<std::string> out;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec))
        out.insert(entry.path().filename().string());
    return out;
}

/* Answers marked gzip whose stream does not decode to the whole answer: a
 * bad header and an invalid deflate block fail in libcurl's decoder; a
 * stream cut short ends without complaint from libcurl, and the parser
 * finds the answer incomplete. Each failure is logged naming the API,
 * installs nothing, leaves the cache as it was, and the next good (gzip)
 * answer installs. */
TEST_F(FaultCampaign, GzipThatDoesNotDecode)
{
    std::string src = served + "/conf", dest = root + "/etc/conf";
    /* Large enough that half the stream holds a whole first line and row. */
    std::string old = random_bytes(100000);
    write_file(src, old);
    start({"--gzip", "--file", "conf=" + src}, {"update_instance conf etc/conf"});
    ASSERT_TRUE(passes_done(1)) << messages();
    ASSERT_EQ(read_file(dest), old);
    const std::string decoding = curl_easy_strerror(CURLE_BAD_CONTENT_ENCODING);
    const std::pair<std::string, std::string> cases[] = {
        {"header", decoding},
        {"deflate", decoding},
        {"truncated", "Parser: unable to parse the complete buffer"},
    };
    int pass = 1;
    for (const auto &[mode, message] : cases) {
        std::string next = random_bytes(old.size() + 1);
        write_file(src, next);
        auto cached = cache_files();
        auto names = names_in(cache);
        ino_t installed = inode_of(dest);
        srv->fault(R"({"kind": "bad_gzip", "api": "conf", "mode": ")" + mode + "\"}");
        ASSERT_TRUE(reload_to(++pass)) << messages();
        EXPECT_EQ(read_file(dest), old) << mode;
        EXPECT_EQ(inode_of(dest), installed) << mode;
        EXPECT_EQ(cache_files(), cached) << mode;
        EXPECT_EQ(names_in(cache), names) << mode;
        ASSERT_TRUE(alive()) << mode;
        ASSERT_TRUE(reload_to(++pass)) << messages();
        ASSERT_EQ(read_file(dest), next) << mode;
        old = next;
    }
    stop();
    std::vector<std::string> logged = ignored_error_lines(messages(), "conf");
    ASSERT_EQ(logged.size(), std::size(cases)) << messages();
    for (size_t i = 0; i < logged.size(); ++i)
        EXPECT_NE(logged[i].find("ignored error message: " + cases[i].second + " ("),
                  std::string::npos)
            << cases[i].first << ": " << logged[i];
}

/* SIGHUPs counted exactly. A burst of 1000 that lands inside a pass (its
 * file answer delayed 1.5 s, the burst bounded to 250 ms) runs no further
 * pass after it; a burst while the daemon waits runs one pass at once,
 * and another burst during that pass (slow too, so that the bursts cannot
 * outlast it) none more; SIGTERM then ends the daemon with status 0. Each burst is shown to lie inside a pass by the pass's last
 * request not having arrived when the burst was over. */
TEST_F(FaultCampaign, SignalBurstsDuringAndBetweenPasses)
{
    std::string src = served + "/conf";
    write_file(src, "x\n");
    start({"--file", "conf=" + src}, {"update_instance conf etc/conf"});
    ASSERT_TRUE(passes_done(1)) << messages();
    auto burst = [&] {
        auto t0 = std::chrono::steady_clock::now();
        int sent = 0;
        while (sent < 1000 && std::chrono::steady_clock::now() - t0 < 250ms) {
            daemon->signal(SIGHUP);
            ++sent;
        }
        printf("%d SIGHUPs in %.1f ms\n", sent,
               std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                   .count());
    };
    const char *slow = R"({"kind": "delay", "api": "conf", "ms": 1500})";

    /* During pass 2. (The pass's last request comes a moment before its
     * end: a SIGHUP lost in that moment is sent again.) */
    srv->fault(slow);
    bool started = false;
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        daemon->signal(SIGHUP);
        started = wait_until([&] { return requests_for("conf") == 2; }, 2s);
    }
    ASSERT_TRUE(started) << messages();
    burst();
    ASSERT_EQ(passes_seen(), 1) << "the burst outlasted pass 2";
    ASSERT_TRUE(passes_done(2)) << messages();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(passes_seen(), 2);
    EXPECT_EQ(requests_for("conf"), 2);

    /* While the daemon waits: pass 3 at once; the rest of that burst and a
     * second one while pass 3 downloads: no other pass. */
    srv->fault(slow);
    burst();
    ASSERT_TRUE(wait_until([&] { return requests_for("conf") == 3; }, 10s)) << messages();
    burst();
    ASSERT_EQ(passes_seen(), 2) << "the bursts outlasted pass 3";
    ASSERT_TRUE(passes_done(3)) << messages();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(passes_seen(), 3);
    EXPECT_EQ(requests_for("conf"), 3);
    ASSERT_TRUE(alive());
    stop();
    EXPECT_EQ(message_count("Update pass 3 started."), 1) << messages();
    EXPECT_EQ(message_count("Update pass 4 started."), 0) << messages();
}

}  // namespace
