/*
 * The "snmp_lib" module: an embedded SNMP master agent on its own thread,
 * with registration calls for read-only scalars.
 *
 * The agent is net-snmp's, under the agent name given to snmp_lib_init():
 * net-snmp reads that name's configuration ("NAME.conf") for the listening
 * transports ("agentaddress"; udp:127.0.0.1:161 when none is named) and
 * the access control (rocommunity, rouser, view and the other lines of
 * net-snmp's own agent) from ROOT/etc/snmp (ROOT the install root of qzpath.h;
 * SNMPCONFPATH, when set, instead), and keeps its persistent state in
 * ROOT/var/lib/snmp (SNMP_PERSISTENT_DIR, when set, instead). It loads no
 * MIB module (unless the MIBS variable names some). Besides the objects
 * registered here it serves net-snmp's system group (sysContact,
 * sysLocation and the other lines of its file) and the VACM and USM
 * tables. The library's own log messages come back through
 * snmp_lib_log_callback().
 *
 * Thread safety: net-snmp takes no locks of its own, so every call into it
 * made by this module, from the agent thread or from a caller's thread, is
 * serialised by one mutex of the module (see snmp_lib.cpp). The agent
 * thread holds it while it handles a request or a timer, never while it
 * waits for one. All functions here may be called from any thread, but the
 * daemon calls init, terminate and the registrations from the main thread.
 */
#ifndef QZ_SNMP_LIB_H
#define QZ_SNMP_LIB_H

#include <atomic>
#include <optional>
#include <string>

#include "lib/config.h"
#include "lib/qzpolicy.h"
#include "lib/settings.h"

/* The agent's keys: snmp_thread_stacksize (else thread_stacksize) and
 * snmp_agent. */
extern const setting_table snmp_lib_settings_table;

/*
 * Module callbacks, registered as "snmp_lib".
 * initialize: with onStartup 0 does nothing and returns 0. Otherwise reads
 *   snmp_lib_settings_table (the agent name defaults to "program_name"
 *   followed by "-snmp"), then returns snmp_lib_init(name). 1 when neither
 *   name is configured (logged) or the stack size is one no thread can
 *   have.
 * dump: "snmp_thread_stacksize N\n", a comment line, "snmp_agent NAME\n"
 *   (an empty name while no agent is set).
 * terminate: with onShutdown set runs snmp_lib_terminate(); otherwise
 *   nothing.
 */
int snmp_lib_config_initialize(int onStartup, configuration *config, QuenzarPolicy *policy,
                               void *db);
std::optional<std::string> snmp_lib_config_dump(configuration *config, QuenzarPolicy *policy);
void snmp_lib_config_terminate(int onShutdown, QuenzarPolicy *policy);

/*
 * Whether the module runs an agent at all; true unless cleared. A one-shot
 * run of the daemon clears it before start-up: the module then reads and
 * dumps its settings but snmp_lib_init() starts nothing, registrations are
 * dropped without a word and snmp_lib_terminate() has nothing to stop.
 * Written by the main thread before start-up only.
 */
extern bool snmp_lib_agent_enabled;

/*
 * Starts the agent under the name `agent` (copied): library logging routed
 * to snmp_lib_log_callback(), agent and security tables initialised, the
 * transports opened, then the agent thread started (detached, with the
 * configured stack size) through the start hand-shake of rwlock.h, so the
 * thread runs when this returns. With no agentaddress configured it
 * listens on udp:127.0.0.1:161 and logs that it does.
 * Returns 0 when the agent runs, and also when its transports could not be
 * opened ("SNMP: Failed to bind to port, SNMP service disabled\n", then
 * "SNMP: Could not listen on ADDRESS: REASON\n": no thread runs,
 * registrations are kept but nothing answers), and at once, starting
 * nothing, while snmp_lib_agent_enabled is false; 1 when the library's
 * agent initialisation or the thread creation fails (logged).
 * Call once per run, or again only after snmp_lib_terminate().
 */
int snmp_lib_init(const char *agent);

/*
 * Stops the agent: sets the exit flag, wakes the thread (if one runs) with
 * one UDP datagram to 127.0.0.1 at snmp_lib_wake_port() of the agent's
 * ports string, waits until the thread has left its loop (at once when
 * none runs), then shuts the library down and forgets the agent name. The
 * variables of the registrations are no longer read once this returns.
 * Always 0.
 */
int snmp_lib_terminate();

/*
 * Publish one read-only scalar named `name` at the object identifier given
 * by the variable arguments: int sub-identifiers ending with a 0 that is
 * not part of it (at most 256 are taken). The object is registered at
 * exactly that identifier, without an instance suffix. Each request reads
 * the current value of `*var` (a relaxed atomic load); `var` must stay
 * valid until snmp_lib_terminate().
 * snmp_lib_add_int serves an INTEGER, snmp_lib_add_counter32 a Counter32
 * holding the value modulo 2^32.
 * Nothing is returned: a failure is logged ("SNMP: Failed to Register
 * %s\n", or "SNMP: Duplicate Bind %s\n" when the identifier is taken) and
 * the object skipped; a success is logged at QZLOG_DEBUG.
 */
void snmp_lib_add_counter32(const char *name, const std::atomic<unsigned long> *var, ...);
void snmp_lib_add_int(const char *name, const std::atomic<int> *var, ...);

/*
 * net-snmp's logging hook (library major class, logging minor class):
 * `serverarg` is the library's log message record. A message at LOG_EMERG
 * (priority 0 or below) is logged at QZLOG_ERROR, every other one at
 * QZLOG_DEBUG, as "SNMP: " followed by the library's text. Returns 0.
 */
int snmp_lib_log_callback(int majorID, int minorID, void *serverarg, void *clientarg);

/*
 * The UDP port the stop's wake-up datagram goes to, from the agent's ports
 * string `ports` (null allowed): the last ":"-separated field of its first
 * ","-separated entry, as a decimal number from 1 to 65535. "udp:127.0.0.1:
 * 16161", "udp:16161" and "16161" all give 16161; no string, or a field
 * that is not such a number, gives 161.
 */
int snmp_lib_wake_port(const char *ports);

#endif
