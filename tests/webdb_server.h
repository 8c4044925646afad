/*
 * WebdbServer: a gtest fixture that runs the reference web database server
 * (tools/webdb_server.py) as a child process for the length of one object.
 *
 * The server is started on port 0 in a private temporary directory; the
 * fixture reads the chosen port from the first line of the server's output,
 * keeps the server's JSON request log in that directory, sends control
 * requests (apply, fault, reset) over loopback with libcurl's easy
 * interface, and stops the server (SIGTERM, then SIGKILL) in its destructor.
 *
 * Script: $WEBDB_SERVER, else $QZ_SOURCE_DIR/tools/webdb_server.py, run by
 * the first python3 found on $PATH.
 *
 * Answers (see tools/webdb_server.py --help): a file's first line is
 * 0x01 "SIZE MTIME INODE MTIME_NS" 0x01, a directory list's 0x01 "SIZE MTIME
 * INODE DIGEST" 0x01; rows of at most 64 KiB with long-form prefixes; the
 * field-length checksum row for file and directory APIs, the plain one for
 * "applysettingscheck". A file in a directory list is fetched with the
 * URL-encoded entry name as API and "up2darg=" + urlencode(first list line)
 * + urlencode(entry name).
 *
 * Thread-safety: one object is used by one test thread; the server itself
 * serves any number of client threads at once.
 *
 * Example:
 *     WebdbServer srv({"--file", "conf=" + tmp / "a.conf"});
 *     ASSERT_TRUE(srv.started());
 *     env URL prefix: srv.url_prefix()
 *     srv.fault(R"({"kind": "drop", "api": "conf"})");
 */
#ifndef QZ_TESTS_WEBDB_SERVER_H
#define QZ_TESTS_WEBDB_SERVER_H

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/testutil.h"

/* 1 unless QZ_TEST_KEEPALIVE is "no": whether clients keep their connection
 * to the server open between requests. With "no" the tests run once more
 * with one connection per request (libwebdb_env_set_keepalive 0, the
 * daemon's "webdb_keepalive no") against a server that closes every
 * connection (--close). */
inline int test_keepalive()
{
    return testutil::env_or("QZ_TEST_KEEPALIVE", "yes") == "no" ? 0 : 1;
}

/* The configuration lines of QZ_TEST_DOWNLOAD_PIPELINE=N ("webdb_download_pipeline N"),
 * none without it: the daemon's tests run once more with N downloads of a
 * directory list under way at once. */
inline std::vector<std::string> test_pipeline_lines()
{
    const std::string n = testutil::env_or("QZ_TEST_DOWNLOAD_PIPELINE", "");
    if (n.empty())
        return {};
    return {"webdb_download_pipeline " + n};
}

class WebdbServer {
public:
    /* Starts the server with `extra_args` (for instance "--file",
     * "API=PATH", "--dir", "API=PATH", "--require-auth", "U:P", "--gzip")
     * and waits up to 20 s for it to print its port. With `https` the
     * fixture makes a throwaway self-signed certificate for 127.0.0.1 in its
     * temporary directory and serves https; ca_file() names it so that a
     * client can trust it. On failure a gtest failure is added (with the
     * server's error output) and started() is false. */
    explicit WebdbServer(std::vector<std::string> extra_args = {}, bool https = false)
        : https_(https)
    {
        std::string script = testutil::env_or("WEBDB_SERVER", "");
        if (script.empty())
            script = testutil::env_or("QZ_SOURCE_DIR", ".") + "/tools/webdb_server.py";
        std::string python = find_in_path("python3");
        if (python.empty()) {
            ADD_FAILURE() << "WebdbServer: python3 not found on PATH";
            return;
        }
        std::vector<std::string> argv = {python, script, "--port", "0", "--log", log_path()};
        if (https_) {
            std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 "
                              "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
                              "-keyout '" + tmp_ / "key.pem" + "' -out '" + ca_file() +
                              "' >/dev/null 2>&1";
            if (system(cmd.c_str()) != 0) {
                ADD_FAILURE() << "WebdbServer: openssl could not make a certificate";
                return;
            }
            argv.insert(argv.end(), {"--cert", ca_file(), "--key", tmp_ / "key.pem"});
        }
        if (!test_keepalive())
            argv.push_back("--close");
        argv.insert(argv.end(), extra_args.begin(), extra_args.end());
        child_ = std::make_unique<testutil::Child>(argv, std::vector<std::string>{}, tmp_.path(),
                                                   out_path(), err_path());
        bool ok = testutil::wait_until(
            [this] {
                if (!child_->running() || child_->wait(std::chrono::milliseconds(0)) != -1)
                    return true;
                return testutil::read_file(out_path()).find('\n') != std::string::npos;
            },
            std::chrono::seconds(20));
        std::string out = testutil::read_file(out_path());
        size_t nl = out.find('\n');
        if (ok && nl != std::string::npos)
            port_ = atoi(out.substr(0, nl).c_str());
        if (port_ <= 0) {
            ADD_FAILURE() << "WebdbServer did not start: " << testutil::read_file(err_path());
            port_ = 0;
        }
    }

    /* Stops the server: SIGTERM, up to 5 s to exit, then SIGKILL (by the
     * Child destructor). The temporary directory is removed afterwards. */
    ~WebdbServer()
    {
        if (child_ && child_->running()) {
            child_->signal(SIGTERM);
            child_->wait(std::chrono::seconds(5));
        }
        child_.reset();
    }

    WebdbServer(const WebdbServer &) = delete;
    WebdbServer &operator=(const WebdbServer &) = delete;

    /* True when the server printed its port. */
    bool started() const { return port_ > 0; }
    /* The server's port on 127.0.0.1, or 0 when it did not start. */
    int port() const { return port_; }
    /* "http://127.0.0.1:PORT/webadmin/webdb/download.php?api=" (https:// for
     * an https server); append the API name. */
    std::string url_prefix() const
    {
        return base_url() + "/webadmin/webdb/download.php?api=";
    }
    /* The self-signed certificate of an https server (also its own CA). */
    std::string ca_file() const { return tmp_ / "cert.pem"; }
    /* The fixture's private temporary directory (the server's working
     * directory); removed when the object is destroyed. */
    std::string dir() const { return tmp_.path(); }
    /* The server's JSON request log, one line per API request. */
    std::string log_path() const { return tmp_ / "requests.log"; }
    /* The server's error output so far (for diagnostics). */
    std::string stderr_text() const { return testutil::read_file(err_path()); }
    /* The server's process id, or -1. */
    pid_t pid() const { return child_ ? child_->pid() : -1; }

    /* Marks settings as applied: a held periodic check is answered "1" at
     * once, otherwise the apply stays pending. Adds a gtest failure when the
     * control request fails. */
    void apply() { control("/control/apply", ""); }
    /* Arms a fault, `json` as the server takes it, for instance
     * {"kind": "close_after", "bytes": 100, "count": 1, "api": "conf"}.
     * Kinds: close_after (bytes), corrupt_md5, drop, delay (ms), trickle
     * (bytes, ms), http404, empty200, bad_firstline. */
    void fault(const std::string &json) { control("/control/fault", json); }
    /* Clears armed faults and the pending apply. */
    void reset() { control("/control/reset", ""); }
    /* The server's state as JSON, e.g. {"apply_pending": false, "faults":
     * [...], "held": 1}; "" (and a gtest failure) when it cannot be read. */
    std::string state() const { return control("/control/state", ""); }
    /* The number of periodic checks the server is holding open right now,
     * or -1 when the state cannot be read. Wait for a client's check to be
     * held with testutil::wait_until([&] { return srv.held_checks() == 1; }). */
    int held_checks() const
    {
        std::string s = state();
        size_t at = s.find("\"held\": ");
        if (at == std::string::npos)
            return -1;
        return atoi(s.c_str() + at + 8);
    }

    /* The request log's lines (JSON objects, one per API request served,
     * oldest first); each line is written before the answer is sent. Keys:
     * "api", "query" (object), "query_names", "fields" (form field names in
     * order), "body_masked" (the body with password values as "*"),
     * "password_present", "configinfo" (null when absent), "webdelay",
     * "webtotaltime", "username" (null when absent), "auth_user". */
    std::vector<std::string> requests() const
    {
        std::vector<std::string> lines;
        std::istringstream in(testutil::read_file(log_path()));
        std::string line;
        while (std::getline(in, line))
            if (!line.empty())
                lines.push_back(line);
        return lines;
    }

    /* How many logged requests named the API `api` (complete lines whose
     * "api" is it). Reads only what the log gained since the previous call
     * for the same API, so that polling a log of a million requests stays
     * cheap. */
    int requests_for(const std::string &api) const
    {
        tally &t = tallies_[api];
        FILE *f = fopen(log_path().c_str(), "r");
        if (!f)
            return t.count;
        const std::string part = "\"api\": \"" + api + "\"";
        if (fseek(f, t.offset, SEEK_SET) == 0) {
            std::string line;
            char buf[65536];
            while (fgets(buf, sizeof buf, f)) {
                line += buf;
                if (line.back() != '\n')
                    continue; /* a longer line, or one still being written */
                t.offset += static_cast<long>(line.size());
                t.count += line.find(part) != std::string::npos;
                line.clear();
            }
        }
        fclose(f);
        return t.count;
    }

private:
    struct tally {
        long offset = 0; /* first byte of the log not yet read */
        int count = 0;
    };
    mutable std::map<std::string, tally> tallies_;

    std::string base_url() const
    {
        return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
    }
    std::string out_path() const { return tmp_ / "server.out"; }
    std::string err_path() const { return tmp_ / "server.err"; }

    static std::string find_in_path(const std::string &name)
    {
        std::string path = testutil::env_or("PATH", "/usr/bin:/bin");
        size_t start = 0;
        while (start <= path.size()) {
            size_t end = path.find(':', start);
            if (end == std::string::npos)
                end = path.size();
            std::string dirname = path.substr(start, end - start);
            if (dirname.empty())
                dirname = ".";
            std::string candidate = dirname + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0)
                return candidate;
            start = end + 1;
        }
        return "";
    }

    static size_t collect(char *data, size_t size, size_t nmemb, void *out)
    {
        static_cast<std::string *>(out)->append(data, size * nmemb);
        return size * nmemb;
    }

    /* One POST to a control path; returns the answer's body. A failure or
     * a status other than 200 adds a gtest failure and returns "". */
    std::string control(const std::string &path, const std::string &body) const
    {
        if (!started()) {
            ADD_FAILURE() << "WebdbServer: control " << path << " without a server";
            return "";
        }
        CURL *h = curl_easy_init();
        if (!h) {
            ADD_FAILURE() << "WebdbServer: curl_easy_init failed";
            return "";
        }
        std::string answer;
        std::string url = base_url() + path;
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WebdbServer::collect);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
        if (https_)
            curl_easy_setopt(h, CURLOPT_CAINFO, ca_file().c_str());
        CURLcode rc = curl_easy_perform(h);
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(h);
        if (rc != CURLE_OK || status != 200) {
            ADD_FAILURE() << "WebdbServer: control " << path << " failed: "
                          << curl_easy_strerror(rc) << ", HTTP " << status << ": " << answer;
            return "";
        }
        return answer;
    }

    bool https_;
    testutil::TempDir tmp_;
    std::unique_ptr<testutil::Child> child_;
    int port_ = 0;
};

/* ---- the request log, parsed ------------------------------------------- */

namespace webdbtest {

/* A JSON value as the server's request log writes them (objects keep their
 * key order; numbers are doubles). */

struct Json {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool b = false;
    double num = 0;
    std::string str;
    std::vector<Json> arr;
    std::vector<std::pair<std::string, Json>> obj;

    const Json &operator[](const std::string &key) const
    {
        static const Json none;
        for (auto &kv : obj)
            if (kv.first == key)
                return kv.second;
        return none;
    }
    bool has(const std::string &key) const
    {
        for (auto &kv : obj)
            if (kv.first == key)
                return true;
        return false;
    }
};

/* A small JSON reader, enough for the request log's lines. */
class JsonReader {
public:
    explicit JsonReader(const std::string &text) : s_(text) {}
    bool parse(Json *out)
    {
        bool ok = value(out);
        ws();
        return ok && pos_ == s_.size();
    }

private:
    void ws()
    {
        while (pos_ < s_.size() && strchr(" \t\r\n", s_[pos_]))
            ++pos_;
    }
    bool lit(const char *word)
    {
        size_t n = strlen(word);
        if (s_.compare(pos_, n, word) != 0)
            return false;
        pos_ += n;
        return true;
    }
    static void put_utf8(std::string *out, unsigned cp)
    {
        if (cp < 0x80) {
            out->push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    bool string(std::string *out)
    {
        if (pos_ >= s_.size() || s_[pos_] != '"')
            return false;
        ++pos_;
        while (pos_ < s_.size() && s_[pos_] != '"') {
            char c = s_[pos_++];
            if (c != '\\') {
                out->push_back(c);
                continue;
            }
            if (pos_ >= s_.size())
                return false;
            char e = s_[pos_++];
            switch (e) {
            case 'n': out->push_back('\n'); break;
            case 't': out->push_back('\t'); break;
            case 'r': out->push_back('\r'); break;
            case 'b': out->push_back('\b'); break;
            case 'f': out->push_back('\f'); break;
            case 'u': {
                if (pos_ + 4 > s_.size())
                    return false;
                unsigned cp = 0;
                for (int i = 0; i < 4; ++i) {
                    char h = s_[pos_++];
                    cp <<= 4;
                    if (h >= '0' && h <= '9')
                        cp |= static_cast<unsigned>(h - '0');
                    else if (h >= 'a' && h <= 'f')
                        cp |= static_cast<unsigned>(h - 'a' + 10);
                    else if (h >= 'A' && h <= 'F')
                        cp |= static_cast<unsigned>(h - 'A' + 10);
                    else
                        return false;
                }
                put_utf8(out, cp);
                break;
            }
            default: out->push_back(e); break;
            }
        }
        if (pos_ >= s_.size())
            return false;
        ++pos_;
        return true;
    }
    bool value(Json *out)
    {
        ws();
        if (pos_ >= s_.size())
            return false;
        char c = s_[pos_];
        if (c == '{') {
            out->kind = Json::Object;
            ++pos_;
            ws();
            if (pos_ < s_.size() && s_[pos_] == '}') {
                ++pos_;
                return true;
            }
            for (;;) {
                ws();
                std::string key;
                if (!string(&key))
                    return false;
                ws();
                if (pos_ >= s_.size() || s_[pos_] != ':')
                    return false;
                ++pos_;
                Json v;
                if (!value(&v))
                    return false;
                out->obj.emplace_back(std::move(key), std::move(v));
                ws();
                if (pos_ < s_.size() && s_[pos_] == ',') {
                    ++pos_;
                    continue;
                }
                if (pos_ < s_.size() && s_[pos_] == '}') {
                    ++pos_;
                    return true;
                }
                return false;
            }
        }
        if (c == '[') {
            out->kind = Json::Array;
            ++pos_;
            ws();
            if (pos_ < s_.size() && s_[pos_] == ']') {
                ++pos_;
                return true;
            }
            for (;;) {
                Json v;
                if (!value(&v))
                    return false;
                out->arr.push_back(std::move(v));
                ws();
                if (pos_ < s_.size() && s_[pos_] == ',') {
                    ++pos_;
                    continue;
                }
                if (pos_ < s_.size() && s_[pos_] == ']') {
                    ++pos_;
                    return true;
                }
                return false;
            }
        }
        if (c == '"') {
            out->kind = Json::String;
            return string(&out->str);
        }
        if (lit("true")) {
            out->kind = Json::Bool;
            out->b = true;
            return true;
        }
        if (lit("false")) {
            out->kind = Json::Bool;
            return true;
        }
        if (lit("null"))
            return true;
        char *end = nullptr;
        out->num = strtod(s_.c_str() + pos_, &end);
        if (end == s_.c_str() + pos_)
            return false;
        out->kind = Json::Number;
        pos_ = static_cast<size_t>(end - s_.c_str());
        return true;
    }

    const std::string &s_;
    size_t pos_ = 0;
};

/* The server's log, parsed; a line that does not parse fails the test. */
inline std::vector<Json> logged(const WebdbServer &srv)
{
    std::vector<Json> out;
    for (auto &line : srv.requests()) {
        Json j;
        EXPECT_TRUE(JsonReader(line).parse(&j)) << "unparsable log line: " << line;
        out.push_back(std::move(j));
    }
    return out;
}

}  // namespace webdbtest

#endif
