/*
 * Fixtures for tests of the embedded SNMP agent: an agent configuration of
 * the test's own (loopback, a free UDP port, community "public", MIB
 * loading off, persistent state in a temporary directory) and runs of
 * Debian's client tools against it.
 */
#ifndef QZ_SNMP_TESTUTIL_H
#define QZ_SNMP_TESTUTIL_H

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/testutil.h"

namespace snmptest {

/*
 * net-snmp's configuration for the agent `agent` in a temporary directory:
 * AGENT.conf listening on `address` (default udp:127.0.0.1:PORT with a free
 * port), snmp.conf with MIB loading off, and a persistent directory.
 * activate() points SNMPCONFPATH and SNMP_PERSISTENT_DIR of this process at
 * them, so an agent started here or in a child, and the client tools, use
 * them and never the machine's.
 */
class AgentConf {
public:
    explicit AgentConf(const std::string &agent, const std::string &address = "")
        : port_(testutil::free_port(SOCK_DGRAM))
    {
        testutil::make_dirs(persist());
        std::string addr = address.empty() ? "udp:127.0.0.1:" + std::to_string(port_) : address;
        testutil::write_file(dir_ / (agent + ".conf"),
                             "agentaddress " + addr + "\nrocommunity public 127.0.0.1\n");
        testutil::write_file(dir_ / "snmp.conf", "mibs :\n");
    }
    void activate() const
    {
        setenv("SNMPCONFPATH", dir_.path().c_str(), 1);
        setenv("SNMP_PERSISTENT_DIR", persist().c_str(), 1);
    }
    int port() const { return port_; }
    std::string peer() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string persist() const { return dir_ / "persist"; }
    const testutil::TempDir &dir() const { return dir_; }

private:
    testutil::TempDir dir_;
    int port_;
};

struct ToolResult {
    int status = -1; /* wait status, -1 on time-out */
    std::string out;
    std::string err;
    bool ok() const { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

/* Runs /usr/bin/TOOL with `args` (environment inherited), up to 30 s. */
inline ToolResult run_tool(const std::string &tool, const std::vector<std::string> &args)
{
    testutil::TempDir tmp;
    std::vector<std::string> argv = {"/usr/bin/" + tool};
    argv.insert(argv.end(), args.begin(), args.end());
    ToolResult r;
    {
        testutil::Child c(argv, {}, "", tmp / "out", tmp / "err");
        r.status = c.wait(std::chrono::seconds(30));
    }
    r.out = testutil::read_file(tmp / "out");
    r.err = testutil::read_file(tmp / "err");
    return r;
}

/* The v2c options of every query: community "public", no retry (a lost
 * answer is a failure), numeric identifiers. */
inline std::vector<std::string> query_args(const std::string &peer,
                                           const std::vector<std::string> &oids)
{
    std::vector<std::string> a = {"-v2c", "-c", "public", "-r", "0", "-t", "5", "-On", peer};
    a.insert(a.end(), oids.begin(), oids.end());
    return a;
}

/* "OID = TYPE: VALUE" lines of a client's output: OID -> "TYPE: VALUE".
 * The end-of-view line a walk that reaches the agent's last object prints
 * (with the OID it asked after) names no variable and is left out. */
inline std::map<std::string, std::string> parse_vars(const std::string &out)
{
    std::map<std::string, std::string> vars;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find(" = ");
        if (eq != std::string::npos && !line.ends_with("(It is past the end of the MIB tree)"))
            vars[line.substr(0, eq)] = line.substr(eq + 3);
    }
    return vars;
}

/* snmpget of `oids` from `peer`: OID -> "TYPE: VALUE", empty on failure. */
inline std::map<std::string, std::string> snmpget(const std::string &peer,
                                                  const std::vector<std::string> &oids)
{
    ToolResult r = run_tool("snmpget", query_args(peer, oids));
    if (!r.ok())
        return {};
    return parse_vars(r.out);
}

}  // namespace snmptest

#endif
