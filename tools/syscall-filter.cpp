/*
 * qz_syscall_filter: runs a command confined the way the systemd unit
 * confines the daemon, for the tests on machines where systemd does not
 * run the daemon itself.
 *
 *   qz_syscall_filter UNIT GROUPS [--list] -- COMMAND [ARG...]
 *
 * UNIT is a unit file; from its [Service] section it applies
 *   SystemCallFilter=        allow or deny lists of names and @groups
 *   SystemCallErrorNumber=   the answer to a refused call (unset: SIGSYS)
 *   SystemCallArchitectures= native only (any value; libseccomp's default)
 *   RestrictAddressFamilies= socket() of other families: EAFNOSUPPORT
 *   CapabilityBoundingSet=   the rest dropped from the bounding set
 *   UMask=
 * and always sets no_new_privs. GROUPS is what `systemd-analyze
 * syscall-filter` prints: each @group with its names and nested groups.
 * The lists combine as systemd combines them: the first assignment makes an
 * allow list (with @default added) or, with "~", a deny list; a later line
 * of the same kind adds to it, one of the other kind takes away; an empty
 * assignment starts over. Names this architecture does not have are left
 * out. --list prints the allowed (or denied) names instead of running.
 *
 * The mount-namespace settings (ProtectSystem=, ProtectProc=, PrivateTmp=
 * and the like) are not applied: they need the service manager.
 */
#include <errno.h>
#include <linux/capability.h>
#include <seccomp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const std::string &message)
{
    fprintf(stderr, "qz_syscall_filter: %s\n", message.c_str());
    exit(127);
}

std::vector<std::string> words(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

std::string trimmed(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

/* The [Service] assignments of the unit, in order: key and value. */
std::vector<std::pair<std::string, std::string>> service_settings(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        die("cannot read " + path);
    std::vector<std::pair<std::string, std::string>> out;
    std::string section, line, pending;
    while (std::getline(in, line)) {
        /* A line ending in a backslash continues on the next. */
        if (!line.empty() && line.back() == '\\') {
            pending += line.substr(0, line.size() - 1) + " ";
            continue;
        }
        line = trimmed(pending + line);
        pending.clear();
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        if (line[0] == '[') {
            section = line;
            continue;
        }
        size_t eq = line.find('=');
        if (section != "[Service]" || eq == std::string::npos)
            continue;
        out.emplace_back(trimmed(line.substr(0, eq)), trimmed(line.substr(eq + 1)));
    }
    return out;
}

/* Each group of `systemd-analyze syscall-filter` output with its members
 * (names and "@group"s). */
std::map<std::string, std::vector<std::string>> read_groups(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        die("cannot read " + path);
    std::map<std::string, std::vector<std::string>> groups;
    std::string current, line;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        if (line[0] != ' ' && line[0] != '\t') {
            /* "@name" opens a group; a comment in the first column (the
             * ungrouped calls) closes it. */
            current = line[0] == '@' ? trimmed(line) : "";
            if (!current.empty())
                groups[current];
            continue;
        }
        std::string member = trimmed(line);
        if (!current.empty() && !member.empty() && member[0] != '#')
            groups[current].push_back(member);
    }
    if (groups.find("@default") == groups.end() || groups.find("@system-service") == groups.end())
        die(path + " does not list the system call groups");
    return groups;
}

void expand(const std::map<std::string, std::vector<std::string>> &groups,
            const std::string &item, std::set<std::string> *out, int depth = 0)
{
    if (depth > 16)
        die("groups nest too deep at " + item);
    if (item.empty() || item[0] != '@') {
        out->insert(item);
        return;
    }
    auto g = groups.find(item);
    if (g == groups.end())
        die("unknown system call group " + item);
    for (const std::string &member : g->second)
        expand(groups, member, out, depth + 1);
}

int errno_value(const std::string &name)
{
    static const std::map<std::string, int> known = {
        {"EPERM", EPERM},   {"EACCES", EACCES}, {"ENOSYS", ENOSYS},
        {"EINVAL", EINVAL}, {"ENOTSUP", ENOTSUP}, {"EOPNOTSUPP", EOPNOTSUPP}};
    auto k = known.find(name);
    if (k != known.end())
        return k->second;
    char *end = nullptr;
    long n = strtol(name.c_str(), &end, 10);
    if (name.empty() || *end || n <= 0 || n > 4095)
        die("unsupported error number " + name);
    return static_cast<int>(n);
}

int family_value(const std::string &name)
{
    static const std::map<std::string, int> known = {
        {"AF_UNIX", AF_UNIX},       {"AF_LOCAL", AF_LOCAL},     {"AF_INET", AF_INET},
        {"AF_INET6", AF_INET6},     {"AF_NETLINK", AF_NETLINK}, {"AF_PACKET", AF_PACKET},
        {"AF_ALG", AF_ALG},         {"AF_VSOCK", AF_VSOCK},     {"AF_BLUETOOTH", AF_BLUETOOTH},
        {"AF_CAN", AF_CAN},         {"AF_XDP", AF_XDP}};
    auto k = known.find(name);
    if (k == known.end())
        die("unsupported address family " + name);
    return k->second;
}

int capability_value(const std::string &name)
{
#define CAP(n) {#n, n}
    static const std::map<std::string, int> known = {
        CAP(CAP_CHOWN),           CAP(CAP_DAC_OVERRIDE),     CAP(CAP_DAC_READ_SEARCH),
        CAP(CAP_FOWNER),          CAP(CAP_FSETID),           CAP(CAP_KILL),
        CAP(CAP_SETGID),          CAP(CAP_SETUID),           CAP(CAP_SETPCAP),
        CAP(CAP_LINUX_IMMUTABLE), CAP(CAP_NET_BIND_SERVICE), CAP(CAP_NET_BROADCAST),
        CAP(CAP_NET_ADMIN),       CAP(CAP_NET_RAW),          CAP(CAP_IPC_LOCK),
        CAP(CAP_IPC_OWNER),       CAP(CAP_SYS_MODULE),       CAP(CAP_SYS_RAWIO),
        CAP(CAP_SYS_CHROOT),      CAP(CAP_SYS_PTRACE),       CAP(CAP_SYS_PACCT),
        CAP(CAP_SYS_ADMIN),       CAP(CAP_SYS_BOOT),         CAP(CAP_SYS_NICE),
        CAP(CAP_SYS_RESOURCE),    CAP(CAP_SYS_TIME),         CAP(CAP_SYS_TTY_CONFIG),
        CAP(CAP_MKNOD),           CAP(CAP_LEASE),            CAP(CAP_AUDIT_WRITE),
        CAP(CAP_AUDIT_CONTROL),   CAP(CAP_SETFCAP),          CAP(CAP_MAC_OVERRIDE),
        CAP(CAP_MAC_ADMIN),       CAP(CAP_SYSLOG),           CAP(CAP_WAKE_ALARM),
        CAP(CAP_BLOCK_SUSPEND),   CAP(CAP_AUDIT_READ),       CAP(CAP_PERFMON),
        CAP(CAP_BPF),             CAP(CAP_CHECKPOINT_RESTORE)};
#undef CAP
    auto k = known.find(name);
    if (k == known.end())
        die("unknown capability " + name);
    return k->second;
}

struct Confinement {
    /* System calls: allowed ones (allow list) or refused ones. */
    std::optional<bool> allow_list;
    std::set<std::string> calls;
    std::optional<int> error_number;
    /* Address families: allowed ones or refused ones. */
    std::optional<bool> family_allow_list;
    std::set<int> families;
    std::optional<unsigned long long> bounding;
    std::optional<mode_t> umask_value;
};

Confinement read_unit(const std::string &unit,
                      const std::map<std::string, std::vector<std::string>> &groups)
{
    Confinement c;
    const unsigned long long all_caps = ~0ULL;
    for (const auto &[key, value] : service_settings(unit)) {
        bool invert = !value.empty() && value[0] == '~';
        std::vector<std::string> items = words(invert ? value.substr(1) : value);
        if (key == "SystemCallFilter") {
            if (items.empty() && !invert) {
                c.allow_list.reset();
                c.calls.clear();
                continue;
            }
            if (!c.allow_list) {
                c.allow_list = !invert;
                if (*c.allow_list)
                    expand(groups, "@default", &c.calls);
            }
            std::set<std::string> named;
            for (std::string item : items) {
                /* "name:ERRNO" sets a call's own answer; here it counts as
                 * refused like the rest. */
                item = item.substr(0, item.find(':'));
                expand(groups, item, &named);
            }
            for (const std::string &n : named) {
                if (invert != *c.allow_list)
                    c.calls.insert(n);
                else
                    c.calls.erase(n);
            }
        } else if (key == "SystemCallErrorNumber") {
            if (value.empty() || value == "kill")
                c.error_number.reset();
            else
                c.error_number = errno_value(value);
        } else if (key == "RestrictAddressFamilies") {
            if (items.empty() && !invert) {
                c.family_allow_list.reset();
                c.families.clear();
                continue;
            }
            if (!c.family_allow_list)
                c.family_allow_list = !invert;
            for (const std::string &item : items) {
                if (invert != *c.family_allow_list)
                    c.families.insert(family_value(item));
                else
                    c.families.erase(family_value(item));
            }
        } else if (key == "CapabilityBoundingSet") {
            unsigned long long set = 0;
            for (const std::string &item : items)
                set |= 1ULL << capability_value(item);
            if (invert)
                set = all_caps & ~set;
            if (items.empty() && !invert)
                c.bounding = 0;
            else
                c.bounding = c.bounding ? *c.bounding | set : set;
        } else if (key == "UMask") {
            char *end = nullptr;
            unsigned long m = strtoul(value.c_str(), &end, 8);
            if (value.empty() || *end || m > 0777)
                die("bad UMask=" + value);
            c.umask_value = static_cast<mode_t>(m);
        }
    }
    if (!c.allow_list)
        die(unit + " sets no SystemCallFilter=");
    return c;
}

void add_rule(scmp_filter_ctx ctx, uint32_t action, int nr, unsigned count,
              const scmp_arg_cmp *args, const std::string &what)
{
    int rc = seccomp_rule_add_array(ctx, action, nr, count, args);
    if (rc < 0)
        die("seccomp rule for " + what + ": " + strerror(-rc));
}

/* The filter; `listed` gets the names it lets through (allow list) or
 * refuses (deny list) on this architecture. */
scmp_filter_ctx build_filter(const Confinement &c, std::vector<std::string> *listed)
{
    uint32_t refuse = c.error_number ? SCMP_ACT_ERRNO(static_cast<uint32_t>(*c.error_number))
                                     : SCMP_ACT_KILL_PROCESS;
    bool allow = *c.allow_list;
    scmp_filter_ctx ctx = seccomp_init(allow ? refuse : SCMP_ACT_ALLOW);
    if (!ctx)
        die("seccomp_init failed");
    int socket_nr = seccomp_syscall_resolve_name("socket");
    /* Unlisted, socket() is refused by an allow list, let through by a
     * deny list. */
    bool socket_allowed = !allow;
    for (const std::string &name : c.calls) {
        int nr = seccomp_syscall_resolve_name(name.c_str());
        /* Not a call of this architecture (or one multiplexed through
         * socketcall/ipc, which x86-64 does not have). */
        if (nr < 0)
            continue;
        listed->push_back(name);
        if (nr == socket_nr && c.family_allow_list) {
            socket_allowed = allow;
            if (!allow)
                add_rule(ctx, refuse, nr, 0, nullptr, name);
            continue;
        }
        add_rule(ctx, allow ? SCMP_ACT_ALLOW : refuse, nr, 0, nullptr, name);
    }
    if (c.family_allow_list && socket_allowed) {
        /* socket() by its first argument, as systemd filters it. */
        for (int f = 0; f < AF_MAX; ++f) {
            bool ok = c.families.count(f) ? *c.family_allow_list : !*c.family_allow_list;
            scmp_arg_cmp eq = SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(f));
            add_rule(ctx, ok ? SCMP_ACT_ALLOW : SCMP_ACT_ERRNO(EAFNOSUPPORT), socket_nr, 1, &eq,
                     "socket");
        }
        scmp_arg_cmp ge = SCMP_A0(SCMP_CMP_GE, static_cast<scmp_datum_t>(AF_MAX));
        add_rule(ctx, SCMP_ACT_ERRNO(EAFNOSUPPORT), socket_nr, 1, &ge, "socket");
    }
    return ctx;
}

/* Drops every capability outside `keep` from the bounding set; the
 * command exec'd by root then holds only those. A process that is not
 * root has nothing to lose; root without CAP_SETPCAP (some containers)
 * cannot drop any, which is said on standard error. */
void bound_capabilities(unsigned long long keep)
{
    if (geteuid() != 0)
        return;
    for (int cap = 0; cap < 64; ++cap) {
        int has = prctl(PR_CAPBSET_READ, cap, 0, 0, 0);
        if (has < 0)
            break; /* past the kernel's last capability */
        if (has != 1 || (keep & (1ULL << cap)) || prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) == 0)
            continue;
        if (errno != EPERM)
            die("cannot drop capability " + std::to_string(cap) + ": " + strerror(errno));
        fprintf(stderr, "qz_syscall_filter: capabilities not bounded (no CAP_SETPCAP)\n");
        return;
    }
}

} // namespace

int main(int argc, char **argv)
{
    bool list = false;
    int i = 3;
    if (i < argc && strcmp(argv[i], "--list") == 0) {
        list = true;
        ++i;
    }
    if (argc < 3 || (!list && (i + 1 >= argc || strcmp(argv[i], "--") != 0)))
        die("usage: qz_syscall_filter UNIT GROUPS [--list] -- COMMAND [ARG...]");
    Confinement c = read_unit(argv[1], read_groups(argv[2]));
    std::vector<std::string> listed;
    scmp_filter_ctx ctx = build_filter(c, &listed);
    if (list) {
        printf("# %s list\n", *c.allow_list ? "allow" : "deny");
        for (const std::string &name : listed)
            printf("%s\n", name.c_str());
        seccomp_release(ctx);
        return 0;
    }
    if (c.umask_value)
        umask(*c.umask_value);
    if (c.bounding)
        bound_capabilities(*c.bounding);
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        die(std::string("no_new_privs: ") + strerror(errno));
    int rc = seccomp_load(ctx);
    if (rc < 0)
        die(std::string("seccomp_load: ") + strerror(-rc));
    seccomp_release(ctx);
    execvp(argv[i + 1], argv + i + 1);
    die(std::string("exec ") + argv[i + 1] + ": " + strerror(errno));
}
