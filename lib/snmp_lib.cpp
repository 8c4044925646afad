/*
 * The "snmp_lib" module (see snmp_lib.h).
 *
 * DESIGN: net-snmp keeps its state (sessions, the object registry, alarms,
 * the default store) in globals and takes no locks, so every call into it
 * is made with snmp_lib_lock held and goes through SNMP_CALL, which checks
 * that (in test and debug builds; the library is not instrumented, so the
 * thread sanitizer cannot see a missed lock inside it). The library calls
 * back into this module (log hook, request handlers) only from inside such
 * a call, so the callbacks run with the lock held too.
 *
 * The agent thread drives the library itself instead of calling
 * agent_check_and_process(), so that it can wait unlocked: under the lock
 * it asks for the descriptors and the next timer (snmp_select_info2),
 * waits in select() without the lock, then takes the lock again to read
 * the requests (snmp_read2) or run the timers. A registration from another
 * thread therefore never runs while a request is handled, and never waits
 * for a request to arrive.
 *
 * Stopping: the exit flag is set, one byte is written to the thread's
 * wake pipe (whose read end every select() also watches) and one datagram
 * is sent to the agent's own UDP port; either wakes the select() (or is
 * still pending if the thread is not waiting yet), and the thread sees the
 * flag after that pass. The pipe is what makes the stop prompt when the
 * datagram cannot reach this agent: a TCP-only agent, or another program
 * that shares the UDP port.
 */
#include "lib/snmp_lib.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <new>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <net-snmp/library/large_fd_set.h>

#include "base/alloc.h"
#include "base/thread_safety.h"
#include "lib/qzlog.h"
#include "lib/settings.h"
#include "lib/qzpath.h"
#include "lib/qztime.h"
#include "lib/rwlock.h"

/* The MIB modules of net-snmp's agent the daemon's agent runs (its
 * libnetsnmpmibs; the library installs no header for them). */
extern "C" {
void init_system_mib(void);
void init_sysORTable(void);
void shutdown_sysORTable(void);
void init_vacm_vars(void);
void init_usmUser(void);
}

namespace {

/*
 * snmp_lib_lock serialises every call into net-snmp (see DESIGN). It is
 * taken while holding no other lock; the log hook takes qzlog's locks
 * under it, nothing else is taken under it (doc/locking.md). Never held
 * while the agent thread waits for a request, nor across the stop's wait
 * for the thread. snmp_lib_lock_held says whether this thread holds it.
 */
qz_mutex snmp_lib_lock QZ_ACQUIRED_BEFORE(current_time_str_lock);
thread_local bool snmp_lib_lock_held = false;

/* Holds snmp_lib_lock for a scope, keeping snmp_lib_lock_held right. */
class QZ_SCOPED_CAPABILITY snmp_lib_guard {
public:
    snmp_lib_guard() QZ_ACQUIRE(snmp_lib_lock)
    {
        snmp_lib_lock.lock();
        snmp_lib_lock_held = true;
    }
    ~snmp_lib_guard() QZ_RELEASE()
    {
        snmp_lib_lock_held = false;
        snmp_lib_lock.unlock();
    }
    snmp_lib_guard(const snmp_lib_guard &) = delete;
    snmp_lib_guard &operator=(const snmp_lib_guard &) = delete;
};

void snmp_lib_check_locked(const char *call)
{
#ifdef QZ_SNMP_LOCK_CHECKS
    if (!snmp_lib_lock_held) {
        fprintf(stderr, "net-snmp called without snmp_lib_lock: %s\n", call);
        abort();
    }
#else
    (void)call;
#endif
}

/* Every call into net-snmp: checked to run under snmp_lib_lock. */
#define SNMP_CALL(expr) (snmp_lib_check_locked(#expr), (expr))

/* The agent name; empty while none is set. */
std::string snmp_lib_agent QZ_GUARDED_BY(snmp_lib_lock);

/* Whether snmp_lib_init() started net-snmp's MIB modules and no stop has
 * shut them down since. */
bool snmp_lib_modules_started QZ_GUARDED_BY(snmp_lib_lock) = false;

/* Stack size of the agent thread. Written by the initialise callback,
 * read by snmp_lib_init(); both run on the daemon's main thread. */
size_t snmp_lib_thread_stacksize = CONFIG_DEFAULT_PTHREAD_STACKSIZE;

/* Held for reading by the agent thread for as long as it runs; the stop
 * waits for it holding no lock (doc/locking.md). */
rwlock_t snmp_lib_thread_rwl = RWL_INITIALIZER;

/* Set to ask the agent thread to leave its loop; cleared once it has. */
std::atomic<int> snmp_lib_exit{0};

/* The agent thread's wake pipe: [0] watched by its select(), [1] written
 * once by snmp_lib_terminate(); -1 when closed. Created before the thread
 * starts and closed after it has ended, both on the daemon's main thread. */
int snmp_lib_wake_pipe[2] = {-1, -1};

/* Whether snmp_lib_init() started the agent thread and no stop has waited
 * for it since. Used only by init and terminate, which run one at a time
 * (the daemon's main thread). */
bool snmp_lib_thread_started = false;

}  // namespace

bool snmp_lib_agent_enabled = true;

namespace {

/* Informational library messages and registration confirmations go to
 * the debug log while set; nothing changes it in this daemon. */
const int debug_enabled = 1;

/* Most sub-identifiers a registration takes from its arguments. */
const int SNMP_LIB_MAX_SUBIDS = 256;

const int SNMP_LIB_DEFAULT_PORT = 161;

/* Where the agent listens when its configuration names no address:
 * loopback only, not net-snmp's own default of every address. */
const char SNMP_LIB_DEFAULT_ADDRESS[] = "udp:127.0.0.1:161";

/* The agent's configuration and state directories under the install root,
 * used when the environment names none. */
const char SNMP_LIB_CONF_DIR[] = "/etc/snmp";
const char SNMP_LIB_PERSISTENT_DIR[] = "/var/lib/snmp";

/*
 * Points the library at the install root's directories where the
 * environment names none (SNMPCONFPATH, SNMP_PERSISTENT_DIR: when set they
 * win, as the library reads them itself), and keeps it from loading any
 * MIB module: the agent needs none, and Debian ships none, so the
 * library's default list would only log "Cannot find module" for each.
 * The "mibs :" line is handled like one in snmp.conf, after the files (an
 * operator's MIBS variable still wins). Through the library's default
 * store and remembered configuration, not the environment, which other
 * threads read. Called with snmp_lib_lock held, before init_agent().
 */
void snmp_lib_set_directories() QZ_REQUIRES(snmp_lib_lock)
{
    if (!getenv("SNMPCONFPATH")) {
        std::optional<std::string> dir = qzpath_append(SNMP_LIB_CONF_DIR);
        if (dir)
            SNMP_CALL(set_configuration_directory(dir->c_str()));
    }
    if (!getenv("SNMP_PERSISTENT_DIR")) {
        std::optional<std::string> dir = qzpath_append(SNMP_LIB_PERSISTENT_DIR);
        if (dir)
            SNMP_CALL(set_persistent_directory(dir->c_str()));
    }
    char no_mibs[] = "mibs :";
    SNMP_CALL(netsnmp_config_remember(no_mibs));
}

/* Answers GET requests for one INTEGER registration; `myvoid` is its
 * variable. Other modes need nothing here: the instance helper turns
 * GETNEXT on the instance into GET, and the agent refuses SETs on a
 * read-only registration before calling it. */
int snmp_lib_int_handler(netsnmp_mib_handler *handler, netsnmp_handler_registration *,
                         netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests)
{
    snmp_lib_check_locked("int handler");
    if (reqinfo->mode != MODE_GET)
        return SNMP_ERR_NOERROR;
    const auto *var = static_cast<const std::atomic<int> *>(handler->myvoid);
    long value = var->load(std::memory_order_relaxed);
    for (netsnmp_request_info *r = requests; r; r = r->next)
        SNMP_CALL(snmp_set_var_typed_integer(r->requestvb, ASN_INTEGER, value));
    return SNMP_ERR_NOERROR;
}

/* The same for one Counter32 registration: the value modulo 2^32. */
int snmp_lib_counter32_handler(netsnmp_mib_handler *handler, netsnmp_handler_registration *,
                               netsnmp_agent_request_info *reqinfo,
                               netsnmp_request_info *requests)
{
    snmp_lib_check_locked("counter32 handler");
    if (reqinfo->mode != MODE_GET)
        return SNMP_ERR_NOERROR;
    const auto *var = static_cast<const std::atomic<unsigned long> *>(handler->myvoid);
    long value = (long)(var->load(std::memory_order_relaxed) & 0xffffffffUL);
    for (netsnmp_request_info *r = requests; r; r = r->next)
        SNMP_CALL(snmp_set_var_typed_integer(r->requestvb, ASN_COUNTER, value));
    return SNMP_ERR_NOERROR;
}

/* Collects the sub-identifiers of a registration into `id`; their count. */
size_t snmp_lib_collect_oid(va_list ap, oid *id)
{
    size_t len = 0;
    while (len < (size_t)SNMP_LIB_MAX_SUBIDS) {
        int sub = va_arg(ap, int);
        if (sub == 0)
            break;
        id[len++] = (oid)sub;
    }
    return len;
}

/* Registers one read-only instance served by `fn` reading `var`. */
void snmp_lib_register(const char *name, const oid *id, size_t len, Netsnmp_Node_Handler *fn,
                       const void *var)
{
    if (!snmp_lib_agent_enabled)
        return;
    int result = MIB_REGISTRATION_FAILED;
    {
        snmp_lib_guard guard;
        netsnmp_mib_handler *handler = SNMP_CALL(netsnmp_create_handler(name, fn));
        if (handler) {
            /* The handlers only read through it. */
            handler->myvoid = const_cast<void *>(var);
            netsnmp_handler_registration *reg = SNMP_CALL(
                netsnmp_handler_registration_create(name, handler, id, len, HANDLER_CAN_RONLY));
            if (reg)
                result = SNMP_CALL(netsnmp_register_read_only_instance(reg));
            else
                SNMP_CALL(netsnmp_handler_free(handler));
        }
    }
    if (result == MIB_REGISTRATION_FAILED)
        qzlog_send(QZLOG_ERROR, "SNMP: Failed to Register %s\n", name);
    else if (result != MIB_REGISTERED_OK)
        qzlog_send(QZLOG_ERROR, "SNMP: Duplicate Bind %s\n", name);
    else if (debug_enabled)
        qzlog_send(QZLOG_DEBUG, "SNMP: Registered %s\n", name);
}

/* One pass of the agent thread: wait unlocked for a request or the next
 * timer, then handle it under the lock. */
void snmp_lib_process(netsnmp_large_fd_set *fds)
{
    int numfds = 0;
    int fakeblock = 0;
    struct timeval timeout = {LONG_MAX, 0};
    {
        snmp_lib_guard guard;
        NETSNMP_LARGE_FD_ZERO(fds); /* a memset of our own set */
        SNMP_CALL(snmp_select_info2(&numfds, fds, &timeout, &fakeblock));
        const int wake = snmp_lib_wake_pipe[0];
        if (wake >= 0 && wake + 1 > numfds)
            numfds = wake + 1;
        if ((unsigned)numfds > fds->lfs_setsize)
            SNMP_CALL(netsnmp_large_fd_set_resize(fds, numfds));
        if (wake >= 0)
            SNMP_CALL(netsnmp_large_fd_setfd(wake, fds));
    }
    /* fakeblock: no timer is pending, wait for a request alone. */
    int count = select(numfds, fds->lfs_setptr, nullptr, nullptr, fakeblock ? nullptr : &timeout);
    int err = errno;

    snmp_lib_guard guard;
    const int wake = snmp_lib_wake_pipe[0];
    if (count > 0 && wake >= 0 && SNMP_CALL(netsnmp_large_fd_is_set(wake, fds))) {
        SNMP_CALL(netsnmp_large_fd_clr(wake, fds));
        --count; /* the byte stays: every later pass sees it until the thread ends */
    }
    if (count > 0)
        SNMP_CALL(snmp_read2(fds));
    else if (count == 0)
        SNMP_CALL(snmp_timeout());
    else if (err != EINTR)
        qzlog_send(QZLOG_ERROR, "SNMP: Waiting for requests failed: %s\n", strerror(err));
    SNMP_CALL(run_alarms());
    SNMP_CALL(netsnmp_check_outstanding_agent_requests());
}

/* The agent thread; `arg` is the starter's start lock. */
void *snmp_lib_main(void *arg)
{
    rwl_readlock(&snmp_lib_thread_rwl);
    rwl_readunlock(static_cast<rwlock_t *>(arg));
    qzlog_send(QZLOG_MESSAGE, "SNMP: Main Thread Active\n");

    netsnmp_large_fd_set fds;
    {
        snmp_lib_guard guard;
        SNMP_CALL(netsnmp_large_fd_set_init(&fds, FD_SETSIZE));
    }
    while (!snmp_lib_exit.load(std::memory_order_relaxed))
        snmp_lib_process(&fds);
    {
        snmp_lib_guard guard;
        SNMP_CALL(netsnmp_large_fd_set_cleanup(&fds));
    }
    rwl_readunlock(&snmp_lib_thread_rwl);
    return nullptr;
}

/* Wakes the agent thread with one datagram of one zero byte to its own
 * UDP port on 127.0.0.1. */
void snmp_lib_connect()
{
    std::string ports;
    {
        snmp_lib_guard guard;
        const char *p =
            SNMP_CALL(netsnmp_ds_get_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_PORTS));
        if (p)
            ports = p;
    }
    int port = snmp_lib_wake_port(ports.empty() ? nullptr : ports.c_str());

    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        qzlog_send(QZLOG_ERROR, "Could not create socket to shutdown SNMP service\n");
        return;
    }
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    if (inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr) != 1) {
        qzlog_send(QZLOG_ERROR, "Could not convert 127.0.0.1 to shutdown SNMP service\n");
    } else {
        const char byte = 0;
        if (sendto(fd, &byte, 1, 0, (struct sockaddr *)&addr, sizeof addr) != 1)
            qzlog_send(QZLOG_ERROR, "Failed to send UDP packet to shutdown SNMP service\n");
    }
    close(fd);
}

}  // namespace

int snmp_lib_wake_port(const char *ports)
{
    if (!ports)
        return SNMP_LIB_DEFAULT_PORT;
    const char *end = strchr(ports, ',');
    if (!end)
        end = ports + strlen(ports);
    const char *field = ports;
    for (const char *p = ports; p < end; ++p)
        if (*p == ':')
            field = p + 1;
    int port = 0;
    auto [rest, ec] = std::from_chars(field, end, port);
    if (ec != std::errc() || rest != end || field == end || port < 1 || port > 65535)
        return SNMP_LIB_DEFAULT_PORT;
    return port;
}

int snmp_lib_log_callback(int, int, void *serverarg, void *)
{
    const auto *m = static_cast<const snmp_log_message *>(serverarg);
    if (!m || !m->msg)
        return 0;
    if (m->priority <= LOG_EMERG)
        qzlog_send(QZLOG_ERROR, "SNMP: %s", m->msg);
    else if (debug_enabled)
        qzlog_send(QZLOG_DEBUG, "SNMP: %s", m->msg);
    return 0;
}

namespace {

/* Keeps init_agent() from starting net-snmp's SMUX master (agent module
 * "smux", in the agent library): it would listen on TCP port 199 of every
 * address, the system agent's port, and this agent serves no SMUX peer.
 * Registered once per process (the library keeps the list). Called with
 * snmp_lib_lock held, before init_agent(). */
void snmp_lib_skip_smux() QZ_REQUIRES(snmp_lib_lock)
{
    /* Written and read under snmp_lib_lock only. */
    static bool registered = false;
    if (registered)
        return;
    registered = true;
    static char skip[] = "-smux"; /* the library splits it in place */
    SNMP_CALL(add_to_init_list(skip));
}

}  // namespace

int snmp_lib_init(const char *agent)
{
    if (!snmp_lib_agent_enabled)
        return 0;
    {
        snmp_lib_guard guard;
        std::string copy;
        if (!alloc_ok([&] { copy = agent ? agent : ""; })) {
            sendMemoryMessage();
            return 1;
        }
        snmp_lib_agent = std::move(copy);
        const char *name = snmp_lib_agent.c_str();
        SNMP_CALL(init_callbacks());
        SNMP_CALL(snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING,
                                         snmp_lib_log_callback, nullptr));
        SNMP_CALL(snmp_enable_calllog());
        SNMP_CALL(snmp_disable_stderrlog());
        if (SNMP_CALL(netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID,
                                             NETSNMP_DS_AGENT_NO_ROOT_ACCESS, 1)) != SNMPERR_SUCCESS)
            qzlog_send(QZLOG_ERROR, "SNMP: Failed to NETSNMP_DS_APPLICATION_ID, to "
                                    "NETSNMP_DS_AGENT_NO_ROOT_ACCESS\n");
        snmp_lib_set_directories();
        snmp_lib_skip_smux();
        if (SNMP_CALL(init_agent(name)) != 0) {
            qzlog_send(QZLOG_ERROR, "SNMP: Failed to Init Agent\n");
            return 1;
        }
        /* The system group (its syscontact, syslocation and other lines;
         * sysORLastChange and sysORTable are a module of their own in
         * net-snmp), the view-based access control and the user-based
         * security tables, as net-snmp's own agent runs them; before
         * init_snmp(), which reads the configuration their lines belong
         * to. Stopped again by snmp_lib_terminate(). */
        SNMP_CALL(init_system_mib());
        SNMP_CALL(init_sysORTable());
        snmp_lib_modules_started = true;
        SNMP_CALL(init_vacm_vars());
        SNMP_CALL(init_usmUser());
        SNMP_CALL(init_snmp(name));
        const char *configured =
            SNMP_CALL(netsnmp_ds_get_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_PORTS));
        const bool defaulted = !configured || !*configured;
        if (defaulted)
            SNMP_CALL(netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_PORTS,
                                            SNMP_LIB_DEFAULT_ADDRESS));
        if (SNMP_CALL(init_master_agent()) != 0) {
            const int err = errno;
            const char *ports = SNMP_CALL(
                netsnmp_ds_get_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_PORTS));
            qzlog_send(QZLOG_ERROR, "SNMP: Failed to bind to port, SNMP service disabled\n");
            qzlog_send(QZLOG_ERROR, "SNMP: Could not listen on %s: %s\n",
                       ports ? ports : SNMP_LIB_DEFAULT_ADDRESS, strerror(err));
            return 0;
        }
        if (defaulted)
            qzlog_send(QZLOG_MESSAGE,
                       "SNMP: Agent listening on %s (no agentaddress configured).\n",
                       SNMP_LIB_DEFAULT_ADDRESS);
    }

    if (pipe2(snmp_lib_wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        snmp_lib_wake_pipe[0] = snmp_lib_wake_pipe[1] = -1; /* woken by the datagram alone */
        qzlog_send(QZLOG_ERROR, "SNMP: Could not create the wake-up pipe: %s\n", strerror(errno));
    }
    rwlock_t start = RWL_INITIALIZER;
    rwl_readlock(&start);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, snmp_lib_thread_stacksize);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, snmp_lib_main, &start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        rwl_readunlock(&start);
        qzlog_send(QZLOG_ERROR, "SNMP: Service failed to create thread.\n");
        return 1;
    }
    rwl_writelock(&start);
    rwl_writeunlock(&start);
    snmp_lib_thread_started = true;
    qzlog_send(QZLOG_MESSAGE, "SNMP: Service Started for agent %s.\n", agent ? agent : "");
    return 0;
}

int snmp_lib_terminate()
{
    if (!snmp_lib_agent_enabled)
        return 0;
    qzlog_send(QZLOG_MESSAGE, "SNMP: service stopping...\n");
    snmp_lib_exit.store(1, std::memory_order_relaxed);
    /* No thread, nothing to wake: the port may belong to another program. */
    if (snmp_lib_thread_started) {
        if (snmp_lib_wake_pipe[1] >= 0) {
            ssize_t n = write(snmp_lib_wake_pipe[1], "", 1);
            (void)n; /* an empty pipe takes the byte; the datagram follows anyway */
        }
        snmp_lib_connect();
    }
    rwl_writelock(&snmp_lib_thread_rwl);
    rwl_writeunlock(&snmp_lib_thread_rwl);
    snmp_lib_thread_started = false;
    for (int &fd : snmp_lib_wake_pipe) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    {
        snmp_lib_guard guard;
        if (snmp_lib_modules_started) {
            SNMP_CALL(shutdown_sysORTable());
            snmp_lib_modules_started = false;
        }
        if (!snmp_lib_agent.empty()) {
            SNMP_CALL(snmp_shutdown(snmp_lib_agent.c_str()));
            snmp_lib_agent.clear();
        }
        SNMP_CALL(shutdown_agent());
    }
    qzlog_send(QZLOG_MESSAGE, "SNMP: service stopped successfully.\n");
    snmp_lib_exit.store(0, std::memory_order_relaxed);
    return 0;
}

void snmp_lib_add_counter32(const char *name, const std::atomic<unsigned long> *var, ...)
{
    oid id[SNMP_LIB_MAX_SUBIDS];
    va_list ap;
    va_start(ap, var);
    size_t len = snmp_lib_collect_oid(ap, id);
    va_end(ap);
    snmp_lib_register(name, id, len, snmp_lib_counter32_handler, var);
}

void snmp_lib_add_int(const char *name, const std::atomic<int> *var, ...)
{
    oid id[SNMP_LIB_MAX_SUBIDS];
    va_list ap;
    va_start(ap, var);
    size_t len = snmp_lib_collect_oid(ap, id);
    va_end(ap);
    snmp_lib_register(name, id, len, snmp_lib_int_handler, var);
}

namespace {

/* The agent name configured, then the one in use (what the dump shows);
 * main thread only (initialise and dump). */
std::optional<std::string> snmp_lib_agent_setting;

}  // namespace

const setting_table snmp_lib_settings_table = {
    "snmp",
    {
        /* A size no thread can have fails the agent, and so start-up. */
        {"snmp_thread_stacksize", setting_kind::stacksize, "2097152", SETTING_STACK_RANGE,
         SETTING_FATAL, &snmp_lib_thread_stacksize},
        {"snmp_agent", setting_kind::string, "qzup2d-snmp", SETTING_ANY, SETTING_DERIVED,
         &snmp_lib_agent_setting, nullptr, nullptr,
         "# snmp_agent can be generated from program_name in format program_name-snmp"},
    },
};

int snmp_lib_config_initialize(int onStartup, configuration *config, QuenzarPolicy *, void *)
{
    if (!onStartup)
        return 0;
    if (settings_read(config, snmp_lib_settings_table) != 0)
        return 1;
    std::string agent;
    if (snmp_lib_agent_setting) {
        if (!alloc_ok_or_log([&] { agent = *snmp_lib_agent_setting; },
                             "SNMP: Could not allocate snmp_agent\n"))
            return 1;
        return snmp_lib_init(agent.c_str());
    }
    std::string program;
    if (config_parse_string(config, SETTINGS_PROGRAM_NAME, &program) != 0) {
        qzlog_send(QZLOG_ERROR,
                   "SNMP: Could not parse snmp_agent or program_name from configuration\n");
        return 1;
    }
    if (!alloc_ok_or_log([&] { agent = program + "-snmp"; },
                         "SNMP: Could not allocate snmp_agent\n"))
        return 1;
    return snmp_lib_init(agent.c_str());
}

std::optional<std::string> snmp_lib_config_dump(configuration *, QuenzarPolicy *)
{
    std::string agent;
    if (!alloc_ok([&] {
            snmp_lib_guard guard;
            agent = snmp_lib_agent;
        })) {
        sendMemoryMessage();
        return std::nullopt;
    }
    snmp_lib_agent_setting = std::move(agent);
    std::optional<std::string> out = settings_dump(snmp_lib_settings_table);
    if (!out)
        sendMemoryMessage();
    return out;
}

void snmp_lib_config_terminate(int onShutdown, QuenzarPolicy *)
{
    if (onShutdown)
        snmp_lib_terminate();
}
