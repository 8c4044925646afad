/*
 * The staged daemon ($QZUP2D_BIN) behind the software operators put
 * between it and the server: nginx as a TLS reverse proxy in front of the
 * reference server (tools/webdb_server.py), with a CA, server and client
 * certificates made with openssl here, and tinyproxy as a forward proxy.
 * Both run in the foreground from configurations of the test's own, with
 * their pid and log files in its temporary directory, on free loopback
 * ports. Registered for the plain build only (tests/CMakeLists.txt).
 *
 * A pass is known to be over when the daemon reports its status to a
 * notify socket of the test's; it then gets SIGTERM, so its logs are
 * complete when they are read.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <memory>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "tests/daemon_fixture.h"
#include "tests/testutil.h"
#include "tests/webdb_server.h"

namespace {

/* Runs `command` with /bin/sh; true when it exits 0. */
bool sh(const std::string &command)
{
    return system(command.c_str()) == 0;
}

/* True when something accepts TCP connections on 127.0.0.1:`port`. */
bool port_open(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

/* A third-party server run in the foreground: started by start() from a
 * configuration made for a set of free ports (a few attempts, in case a
 * port was taken in between), stopped with SIGTERM by the destructor. */
class Server {
public:
    virtual ~Server() { stop(); }

    /* Ready when every port accepts connections; false (with the log in
     * `why`) when the program ended or did not listen within 10 s. */
    bool start(int port_count)
    {
        for (int attempt = 0; attempt < 3; ++attempt) {
            stop();
            ports.clear();
            for (int i = 0; i < port_count; ++i)
                ports.push_back(testutil::free_port());
            child = std::make_unique<Child>(command(), std::vector<std::string>{}, "",
                                            dir + "/stdout", dir + "/stderr");
            bool ended = false;
            bool up = wait_until(
                [&] {
                    ended = child->wait(0ms) != -1;
                    if (ended)
                        return true;
                    for (int port : ports)
                        if (!port_open(port))
                            return false;
                    return true;
                },
                10s);
            if (up && !ended)
                return true;
            why = read_file(dir + "/stderr") + read_file(log_path());
            child.reset();
        }
        return false;
    }

    void stop()
    {
        if (child && child->wait(0ms) == -1) {
            child->signal(SIGTERM);
            child->wait(5s);
        }
        child.reset();
    }

    std::vector<int> ports;
    std::string why;

protected:
    explicit Server(std::string d) : dir(std::move(d)) { testutil::make_dirs(dir); }
    /* Writes the configuration for `ports`; returns the command line. */
    virtual std::vector<std::string> command() = 0;
    virtual std::string log_path() const = 0;

    std::string dir;
    std::unique_ptr<Child> child;
};

/* nginx terminating TLS on ports[0] (a certificate for 127.0.0.1) and
 * ports[1] (a certificate for another name), both requiring a client
 * certificate of `ca`, in front of `backend`. */
class Nginx : public Server {
public:
    Nginx(const std::string &d, const std::string &certs, int backend)
        : Server(d), certs_(certs), backend_(backend)
    {
    }
    std::string log_path() const override { return dir + "/error.log"; }

private:
    std::vector<std::string> command() override
    {
        std::string servers;
        for (size_t i = 0; i < 2; ++i) {
            std::string cert = certs_ + (i == 0 ? "/server" : "/other");
            servers += "server {\n listen 127.0.0.1:" + std::to_string(ports[i]) +
                       " ssl;\n ssl_certificate " + cert + ".pem;\n ssl_certificate_key " + cert +
                       ".key;\n location / { proxy_pass http://127.0.0.1:" +
                       std::to_string(backend_) + "; }\n}\n";
        }
        write_file(dir + "/nginx.conf",
                   "daemon off;\nmaster_process off;\npid " + dir + "/nginx.pid;\nerror_log " +
                       log_path() + " info;\nevents { worker_connections 64; }\nhttp {\n" +
                       "access_log " + dir + "/access.log;\nclient_body_temp_path " + dir +
                       "/body;\nproxy_temp_path " + dir + "/proxy;\nfastcgi_temp_path " + dir +
                       "/fastcgi;\nuwsgi_temp_path " + dir + "/uwsgi;\nscgi_temp_path " + dir +
                       "/scgi;\nssl_client_certificate " + certs_ +
                       "/ca.pem;\nssl_verify_client on;\n" + servers + "}\n");
        return {"/usr/sbin/nginx", "-p", dir, "-e", log_path(), "-c", dir + "/nginx.conf"};
    }

    std::string certs_;
    int backend_;
};

/* tinyproxy on ports[0], logging every request at level Info. */
class Tinyproxy : public Server {
public:
    explicit Tinyproxy(const std::string &d) : Server(d) {}
    std::string log_path() const override { return dir + "/tinyproxy.log"; }

private:
    std::vector<std::string> command() override
    {
        write_file(dir + "/tinyproxy.conf",
                   "Port " + std::to_string(ports[0]) + "\nListen 127.0.0.1\nTimeout 30\n" +
                       "PidFile \"" + dir + "/tinyproxy.pid\"\nLogFile \"" + log_path() +
                       "\"\nLogLevel Info\nMaxClients 16\nAllow 127.0.0.1\n");
        return {"/usr/bin/tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"};
    }
};


/* A program run with a pseudo-terminal as its controlling terminal and
 * its standard input, output and error, as an operator's shell would run
 * it: whatever it writes or asks there is collected from the master side
 * (drain()). Killed by pid, and reaped, by the destructor if still running. */
class TerminalChild {
public:
    TerminalChild(const std::vector<std::string> &argv, const std::vector<std::string> &env_extra,
                  const std::string &cwd)
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            return;
        const char *slave_name = ptsname(master_);
        if (!slave_name)
            return;
        /* Everything the child needs, made before fork(). */
        const std::string slave = slave_name;
        std::vector<std::string> envs;
        for (char **e = environ; *e; ++e)
            envs.push_back(*e);
        envs.insert(envs.end(), env_extra.begin(), env_extra.end());
        std::vector<char *> args, envp;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        for (std::string &e : envs)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            /* The first terminal a session leader opens becomes its
             * controlling terminal. */
            setsid();
            int fd = open(slave.c_str(), O_RDWR);
            if (fd < 0 || dup2(fd, 0) < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0 ||
                chdir(cwd.c_str()) != 0)
                _exit(127);
            execve(args[0], args.data(), envp.data());
            _exit(127);
        }
        fcntl(master_, F_SETFL, O_NONBLOCK);
    }
    ~TerminalChild()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0)
            close(master_);
    }
    TerminalChild(const TerminalChild &) = delete;
    TerminalChild &operator=(const TerminalChild &) = delete;

    bool started() const { return pid_ > 0; }
    void signal(int sig) const
    {
        if (pid_ > 0)
            kill(pid_, sig);
    }
    /* Collects what the terminal shows, then waits up to `timeout` for the
     * child to end: its wait status, or -1 while it runs. */
    int wait(std::chrono::milliseconds timeout)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            drain();
            int status = 0;
            if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                drain();
                return status;
            }
            if (std::chrono::steady_clock::now() >= end)
                return -1;
            struct pollfd p = {master_, POLLIN, 0};
            poll(&p, 1, 20);
        }
    }
    /* Reads what the terminal has shown so far into shown(). */
    void drain()
    {
        char buf[4096];
        for (int i = 0; i < 1000 && master_ >= 0; ++i) {
            ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0)
                break;
            shown_.append(buf, static_cast<size_t>(n));
        }
    }
    const std::string &shown() const { return shown_; }

private:
    int master_ = -1;
    pid_t pid_ = -1;
    std::string shown_;
};

/* The variables through which libcurl would take a proxy from this
 * process's environment (which the daemon inherits). */
const char *const PROXY_VARIABLES[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                       "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

class WebdbTlsProxyTest : public DaemonRoot {
protected:
    void SetUp() override
    {
        DaemonRoot::SetUp();
        for (const char *name : PROXY_VARIABLES)
            unsetenv(name);
        unsetenv("NOTIFY_SOCKET");
        write_file(source, "served over a front end\n");
    }

    /* What one daemon run left behind. */
    struct Run {
        bool installed = false;
        std::string errors;   /* the error log */
        std::string all;      /* every log and standard error, for failures */
        std::string terminal; /* what a terminal showed (on_terminal) */
    };

    /* One daemon in a fresh install root, configured with `lines`, one
     * pass (the file "conf" to etc/conf), then SIGTERM. With `on_terminal`
     * it runs with a pseudo-terminal as its controlling terminal and its
     * standard streams. */
    Run run_daemon(const std::string &name, const std::vector<std::string> &lines,
                   const std::vector<std::string> &env = {}, bool on_terminal = false)
    {
        Run r;
        std::string droot = tmp / ("root-" + name);
        testutil::make_daemon_root(droot, droot + "/sbin");
        testutil::make_dirs(droot + "/cache");
        std::string conf = "webdb_diskcache_directory " + droot + "/cache/\n" +
                           "webdb_applysettingscheck_enabled no\nupdate_instance conf etc/conf\n";
        for (const std::string &line : lines)
            conf += line + "\n";
        write_file(droot + "/etc/qzup2d.conf", conf);
        /* Some cases hold a pass phrase: a configuration others may read
         * would be warned about. */
        EXPECT_EQ(chmod((droot + "/etc/qzup2d.conf").c_str(), 0600), 0);

        std::string sock_path = tmp / ("notify-" + name);
        testutil::NotifySocket sock(sock_path);
        EXPECT_TRUE(sock.ok());
        std::vector<std::string> child_env = env;
        child_env.push_back("QZ_PATH=" + droot);
        child_env.push_back("NOTIFY_SOCKET=" + sock_path);
        std::string derr = tmp / ("stderr-" + name);
        std::unique_ptr<Child> plain;
        std::unique_ptr<TerminalChild> term;
        if (on_terminal) {
            term = std::make_unique<TerminalChild>(std::vector<std::string>{bin}, child_env,
                                                   droot + "/sbin");
            EXPECT_TRUE(term->started());
        } else {
            plain = std::make_unique<Child>(std::vector<std::string>{bin}, child_env,
                                            droot + "/sbin", "/dev/null", derr);
        }
        bool pass_over = wait_until(
            [&] {
                if (term)
                    term->drain();
                return !sock.first_with("STATUS=Pass 1 ").empty();
            },
            30s);
        int status = -1;
        if (term) {
            term->signal(SIGTERM);
            status = term->wait(20s);
            r.terminal = term->shown();
        } else {
            plain->signal(SIGTERM);
            status = plain->wait(20s);
        }

        r.installed = file_exists(droot + "/etc/conf");
        if (r.installed) {
            EXPECT_EQ(read_file(droot + "/etc/conf"), read_file(source));
        }
        r.errors = read_file(droot + "/logs/qzup2d_error.log");
        r.all = read_file(derr) + r.terminal + read_file(droot + "/logs/qzup2d_message.log") +
                r.errors;
        EXPECT_TRUE(pass_over) << r.all;
        EXPECT_TRUE(exited_with(status, 0)) << status << "\n" << r.all;
        return r;
    }

    std::string source = served + "/conf";
};

TEST_F(WebdbTlsProxyTest, TlsFrontEndWithPrivateCaClientCertificateAndPin)
{
    /* The CAs, server and client certificates, and the server key's pin. */
    const std::string pki = tmp / "pki";
    testutil::make_dirs(pki + "/cadir");
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    auto ca = [&](const std::string &n) {
        return sh("cd '" + pki + "' && openssl req -x509 " + ec + " -days 2 -subj /CN=qz-" + n +
                  " -keyout " + n + ".key -out " + n + ".pem 2>/dev/null");
    };
    auto leaf = [&](const std::string &n, const std::string &cn, const std::string &ext,
                    const std::string &issuer) {
        write_file(pki + "/" + n + ".ext", "basicConstraints=CA:FALSE\n" + ext + "\n");
        return sh("cd '" + pki + "' && openssl req " + ec + " -subj /CN=" + cn + " -keyout " + n +
                  ".key -out " + n + ".csr 2>/dev/null && openssl x509 -req -in " + n +
                  ".csr -CA " + issuer + ".pem -CAkey " + issuer + ".key -CAcreateserial " +
                  "-days 2 -extfile " + n + ".ext -out " + n + ".pem 2>/dev/null");
    };
    ASSERT_TRUE(ca("ca") && ca("otherca"));
    ASSERT_TRUE(leaf("server", "127.0.0.1", "subjectAltName=IP:127.0.0.1", "ca"));
    ASSERT_TRUE(leaf("other", "other.invalid", "subjectAltName=DNS:other.invalid", "ca"));
    ASSERT_TRUE(leaf("client", "qz-client", "extendedKeyUsage=clientAuth", "ca"));
    ASSERT_TRUE(leaf("stranger", "qz-client", "extendedKeyUsage=clientAuth", "otherca"));
    /* The client key encrypted, in PKCS#8 ("BEGIN ENCRYPTED PRIVATE KEY")
     * and in the traditional form ("Proc-Type: 4,ENCRYPTED"). */
    ASSERT_TRUE(sh("cd '" + pki + "' && openssl pkey -in client.key -aes256 -passout pass:sesame " +
                   "-out client-p8.key && openssl pkey -in client.key -traditional -aes256 " +
                   "-passout pass:sesame -out client-trad.key"));
    ASSERT_NE(read_file(pki + "/client-trad.key").find("Proc-Type: 4,ENCRYPTED"), std::string::npos);
    /* A CA directory as c_rehash makes it. */
    ASSERT_TRUE(sh("cp '" + pki + "/ca.pem' '" + pki + "/cadir/' && openssl rehash '" + pki +
                   "/cadir'"));
    auto pin_of = [&](const std::string &key) {
        std::string file = pki + "/" + key + ".pin";
        EXPECT_TRUE(sh("openssl pkey -in '" + pki + "/" + key + ".key' -pubout -outform der | " +
                       "openssl dgst -sha256 -binary | openssl enc -base64 > '" + file + "'"));
        std::string text = read_file(file);
        return "sha256//" + text.substr(0, text.find('\n'));
    };
    const std::string pin = pin_of("server"), wrong_pin = pin_of("ca");

    WebdbServer srv({"--file", "conf=" + source});
    ASSERT_TRUE(srv.started());
    Nginx nginx(tmp / "nginx", pki, srv.port());
    ASSERT_TRUE(nginx.start(2)) << nginx.why;
    auto url = [&](int port) {
        return "webdb_url https://127.0.0.1:" + std::to_string(port) +
               "/webadmin/webdb/download.php?api=";
    };
    const std::string good = url(nginx.ports[0]), other_name = url(nginx.ports[1]);
    const std::string ca_file = "webdb_tls_ca_file " + pki + "/ca.pem";
    const std::string cert = "webdb_tls_client_cert " + pki + "/client.pem";
    const std::string key = "webdb_tls_client_key " + pki + "/client.key";

    /* libcurl's texts, or nginx's own answer where nginx judges the client
     * certificate (it completes the handshake and answers 400); the detail
     * line after it where libcurl's error buffer says more. */
    const char *const NOT_VERIFIED = "SSL peer certificate or SSH remote key was not OK";
    const std::string p8 = "webdb_tls_client_key " + pki + "/client-p8.key";
    const std::string trad = "webdb_tls_client_key " + pki + "/client-trad.key";
    const std::string password = "webdb_tls_client_key_password sesame";
    auto encrypted = [&](const std::string &file) {
        return "client key " + pki + "/" + file +
               " is encrypted and no webdb_tls_client_key_password is set";
    };
    const std::string no_p8 = encrypted("client-p8.key"), no_trad = encrypted("client-trad.key");
    /* A certificate file that holds the encrypted key too: its name is the
     * one reported. */
    write_file(pki + "/client-both.pem",
               read_file(pki + "/client.pem") + read_file(pki + "/client-p8.key"));
    const std::string no_both = encrypted("client-both.pem");
    const std::string missing_detail =
        "could not load PEM client certificate from " + pki + "/missing.pem";
    const std::string wrong_password_detail =
        "unable to set private key file: '" + pki + "/client-p8.key' type PEM";
    struct Case {
        const char *name;
        std::vector<std::string> lines;
        const char *error;      /* null: installed */
        const char *detail = nullptr; /* the "Detail: " line that follows, if any */
        bool terminal = false;  /* run on a pseudo-terminal */
    } cases[] = {
        {"ca-file", {good, ca_file, cert, key}, nullptr},
        {"ca-path", {good, "webdb_tls_ca_path " + pki + "/cadir", cert, key}, nullptr},
        {"pin", {good, ca_file, cert, key,
                 "webdb_tls_pinned_public_key " + wrong_pin + ";" + pin}, nullptr},
        {"wrong-ca", {good, "webdb_tls_ca_file " + pki + "/otherca.pem", cert, key},
         NOT_VERIFIED, "SSL certificate problem: unable to get local issuer certificate"},
        {"wrong-name", {other_name, ca_file, cert, key}, NOT_VERIFIED,
         "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
        /* Encrypted client keys: with the pass phrase they serve; without
         * it (or with a wrong one) the download fails, and nothing is
         * asked on the terminal. */
        {"encrypted-key", {good, ca_file, cert, p8, password}, nullptr, nullptr, true},
        {"encrypted-traditional-key", {good, ca_file, cert, trad, password}, nullptr, nullptr,
         true},
        {"encrypted-key-no-password", {good, ca_file, cert, p8}, no_p8.c_str(), nullptr, true},
        {"encrypted-traditional-key-no-password", {good, ca_file, cert, trad}, no_trad.c_str(),
         nullptr, true},
        {"encrypted-key-in-certificate-file",
         {good, ca_file, "webdb_tls_client_cert " + pki + "/client-both.pem"}, no_both.c_str(),
         nullptr, true},
        {"encrypted-key-wrong-password",
         {good, ca_file, cert, p8, "webdb_tls_client_key_password wrong"},
         "Problem with the local SSL certificate", wrong_password_detail.c_str(), true},
        {"no-client-cert", {good, ca_file}, "No required SSL certificate was sent"},
        {"wrong-client-cert",
         {good, ca_file, "webdb_tls_client_cert " + pki + "/stranger.pem",
          "webdb_tls_client_key " + pki + "/stranger.key"},
         "The SSL certificate error"},
        {"client-cert-missing",
         {good, ca_file, "webdb_tls_client_cert " + pki + "/missing.pem", key},
         "Problem with the local SSL certificate", missing_detail.c_str()},
        {"wrong-pin", {good, ca_file, cert, key, "webdb_tls_pinned_public_key " + wrong_pin},
         "SSL public key does not match pinned public key",
         "SSL: public key does not match pinned public key"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int checks = srv.requests_for("applysettingscheck");
        Run r = run_daemon(c.name, c.lines, {}, c.terminal);
        if (c.terminal) {
            EXPECT_EQ(r.terminal.find("pass phrase"), std::string::npos) << r.terminal;
        }
        if (c.detail) {
            /* The detail's line follows the error's. */
            const size_t error_at = r.errors.find(c.error + std::string(" ("));
            const size_t line_end = r.errors.find('\n', error_at);
            ASSERT_NE(error_at, std::string::npos) << r.all;
            ASSERT_NE(line_end, std::string::npos) << r.all;
            EXPECT_EQ(r.errors.compare(line_end + 1 + 20, 8 + strlen(c.detail),
                                       std::string("Detail: ") + c.detail),
                      0)
                << r.all;
        } else {
            EXPECT_EQ(r.errors.find("Detail: "), std::string::npos) << r.all;
        }
        if (!c.error) {
            EXPECT_TRUE(r.installed) << r.all;
            /* The start-up check went the same way: the apply-settings
             * environment has the same TLS settings. */
            EXPECT_GT(srv.requests_for("applysettingscheck"), checks);
            EXPECT_EQ(r.errors, "") << r.all;
            continue;
        }
        EXPECT_FALSE(r.installed);
        EXPECT_NE(r.errors.find("Failed to update "), std::string::npos) << r.all;
        EXPECT_NE(r.errors.find(c.error), std::string::npos) << r.all;
    }
}

TEST_F(WebdbTlsProxyTest, DownloadsGoThroughTheForwardProxyOfHttpProxy)
{
    WebdbServer srv({"--file", "conf=" + source});
    ASSERT_TRUE(srv.started());
    Tinyproxy proxy(tmp / "tinyproxy");
    ASSERT_TRUE(proxy.start(1)) << proxy.why;
    /* no_proxy is unset (SetUp): libcurl does not pass loopback by. */
    Run r = run_daemon("proxy", {"webdb_url " + srv.url_prefix()},
                       {"http_proxy=http://127.0.0.1:" + std::to_string(proxy.ports[0])});
    EXPECT_TRUE(r.installed) << r.all;
    std::string log = read_file(proxy.log_path());
    EXPECT_NE(log.find("POST " + srv.url_prefix() + "conf&"), std::string::npos) << log;
    /* Through the proxy, the errors of the server are named with it. */
    EXPECT_EQ(r.errors, "") << r.all;
}

/* A proxy that is gone: the error is libcurl's text with the server's URL,
 * and the detail line names the address that refused and the proxy (its
 * password masked). */
TEST_F(WebdbTlsProxyTest, DeadProxyIsNamedInTheDetail)
{
    WebdbServer srv({"--file", "conf=" + source});
    ASSERT_TRUE(srv.started());
    const std::string port = std::to_string(testutil::free_port());
    const struct {
        const char *name;
        std::string proxy, shown;
    } cases[] = {
        {"plain", "http://127.0.0.1:" + port, "http://127.0.0.1:" + port},
        {"password", "http://qz:s3cret@127.0.0.1:" + port, "http://qz:****@127.0.0.1:" + port},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Run r = run_daemon(std::string("dead-proxy-") + c.name,
                           {"webdb_url " + srv.url_prefix()},
                           {"http_proxy=" + c.proxy});
        EXPECT_FALSE(r.installed);
        const std::string error = "Failed to update conf, could not download by webdb: " +
                                  std::string(curl_easy_strerror(CURLE_COULDNT_CONNECT)) + " (" +
                                  srv.url_prefix() + "conf";
        const size_t at = r.errors.find(error);
        ASSERT_NE(at, std::string::npos) << r.all;
        const size_t next = r.errors.find('\n', at) + 1;
        const std::string detail = r.errors.substr(next + 20, r.errors.find('\n', next) - next - 20);
        EXPECT_EQ(detail.rfind("Detail: Failed to connect to 127.0.0.1 port " + port, 0), 0u)
            << r.all;
        const std::string via = " (via proxy " + c.shown + ")";
        EXPECT_TRUE(detail.size() > via.size() &&
                    detail.compare(detail.size() - via.size(), via.size(), via) == 0)
            << detail;
        EXPECT_EQ(r.all.find("s3cret"), std::string::npos) << r.all;
        EXPECT_EQ(srv.requests().size(), 0u);
    }
}

}  // namespace
