/*
 * The start-up and shutdown sequence (see main_startup.h).
 *
 * The load and the updater's store are also judged by the configuration
 * rules (qzup2d/checkconfig.h): after a failed load the first fatal
 * finding names the reason, after a good one every finding is logged as
 * ignored.
 */
#include "qzup2d/main_startup.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/common.h"
#include "lib/config.h"
#include "lib/qzlog.h"
#include "lib/qzpath.h"
#include "lib/qzpolicy.h"
#include "lib/qztime.h"
#include "qzup2d/checkconfig.h"
#include "qzup2d/confsecret.h"
#include "qzup2d/modules.h"
#include "qzup2d/stats.h"
#include "qzup2d/update.h"

/* The start-up load's policy; written and read by the main thread only. */
QuenzarPolicy *policy = nullptr;

namespace {

const char *const CONFIG_FILE = "/etc/qzup2d.conf";

/* The reason of the first failed start-up step, one line without its
 * "\n"; empty while none failed. Main thread only. */
std::string startup_reason;

/* Gets each reason as it is recorded; main thread only. */
void (*startup_reporter)(const char *reason) = nullptr;

/* 1: the operator allows core dumps (debug_core_dumps), which hold the
 * password. Read by the start-up load's updater store; main thread only. */
int debug_core_dumps = 0;

/* The core size limit the process was started with, put back when core
 * dumps are allowed; its soft limit is 0 from main_core_dumps_off() on. */
struct rlimit core_limit_started = {RLIM_INFINITY, RLIM_INFINITY};
bool core_limit_known = false;

}  // namespace

const setting_table main_settings_table = {
    "qzup2d",
    {
        {"debug_core_dumps", setting_kind::flag, "no", SETTING_ANY, 0, &debug_core_dumps},
    },
};

void main_core_dumps_off()
{
    (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    if (getrlimit(RLIMIT_CORE, &core_limit_started) != 0)
        return;
    core_limit_known = true;
    struct rlimit none = core_limit_started;
    none.rlim_cur = 0;
    (void)setrlimit(RLIMIT_CORE, &none);
}

namespace {

/* After the start-up load: core dumps back as the process was started
 * when debug_core_dumps allows them, else they stay off. */
void apply_core_dumps(const configuration *store)
{
    settings_read(store, main_settings_table);
    if (!debug_core_dumps)
        return;
    if (core_limit_known)
        (void)setrlimit(RLIMIT_CORE, &core_limit_started);
    (void)prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
}

}  // namespace

int main_check_places()
{
    std::optional<std::string> path = qzpath_append(CONFIG_FILE);
    if (!path) {
        startup_failed("Out of memory building the configuration file name");
        return QZFAIL;
    }
    for (const checkconfig_finding &f : checkconfig_place_findings(nullptr, path->c_str())) {
        if (f.effect == checkconfig_effect::fatal) {
            startup_failed("%s", f.text.c_str());
            return QZFAIL;
        }
    }
    return QZSUCCESS;
}

void startup_report_reasons_to(void (*report)(const char *reason))
{
    startup_reporter = report;
}

void startup_failed(const char *format, ...)
{
    if (!startup_reason.empty())
        return;
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    startup_reason = text;
    if (startup_reporter)
        startup_reporter(startup_reason.c_str());
}

const char *main_startup_reason()
{
    return startup_reason.empty() ? "Start-up failed for a reason not known"
                                  : startup_reason.c_str();
}

int main_init_common()
{
    if (qztime_initialize() != 0) {
        printf("Could not initialize the time\n");
        startup_failed("Could not initialize the time service");
        return QZFAIL;
    }
    config_persistant_add_line("program_name qzup2d");
    config_persistant_add_line("log_remoteadmin_enabled 0");
    if (qzpolicy_module_init() != 0) {
        startup_failed("Could not create the module registry");
        return QZFAIL;
    }
    for (const daemon_module &m : daemon_modules()) {
        if (qzpolicy_module_append(m.name, m.config_initialize, m.config_dump, m.config_terminate,
                                   m.settings) != 0) {
            startup_failed("Could not register the module %s", m.name);
            return QZFAIL;
        }
    }
    return QZSUCCESS;
}

/* Records why the start-up load of `path` failed: the file cannot be read
 * (`store` null), or the first fatal finding of the configuration rules
 * in `store`, which name the line the failing module refused. */
void explain_failed_load(const char *path, const configuration *store)
{
    if (!store) {
        /* Non-blocking: a FIFO at the path must not stop the start-up. */
        int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        int err = errno;
        struct stat st;
        const bool regular = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        if (fd >= 0)
            close(fd);
        startup_failed("Could not read the configuration file %s: %s", path,
                       fd < 0 ? strerror(err) : regular ? "read error" : "not a regular file");
        return;
    }
    for (const checkconfig_finding &f : checkconfig_findings(*store, path)) {
        if (f.effect == checkconfig_effect::fatal) {
            startup_failed("%s", checkconfig_where(f).c_str());
            return;
        }
    }
    startup_failed("Loading the configuration file %s failed: a module failed to initialize "
                   "(see the error log)",
                   path);
}

/* The rest of main_init_qzupdate(), after the load, on the updater's
 * store (created, not yet read). */
int init_qzupdate(const char *path, configuration *store)
{
    const bool read = config_configuration_readfile(store, path) == 0;
    if (!policy) {
        explain_failed_load(path, read ? store : nullptr);
        return QZFAIL;
    }
    if (!read) {
        qzlog_send(QZLOG_ERROR, "Could not load configuration data for file '%s'\n", path);
        explain_failed_load(path, nullptr);
        return QZFAIL;
    }
    apply_core_dumps(store);
    confsecret_report(store);
    /* What start-up ignores is logged, now that the logs are open; a fatal
     * finding the modules accepted (a directory others can change) fails. */
    const std::vector<checkconfig_finding> findings = checkconfig_findings(*store, path);
    for (const checkconfig_finding &f : findings) {
        if (f.effect == checkconfig_effect::fatal) {
            startup_failed("%s", checkconfig_where(f).c_str());
            return QZFAIL;
        }
    }
    for (const checkconfig_finding &f : findings) {
        if (f.effect == checkconfig_effect::daemon_line)
            qzlog_send(QZLOG_ERROR, "Configuration line %s is set by the daemon itself; ignored.\n",
                       f.name.c_str());
        else
            qzlog_send(QZLOG_ERROR, "%s; ignored.\n", checkconfig_where(f).c_str());
    }
    if (update_init(store) != 0) {
        startup_failed("Could not set up the updater from %s", path);
        return QZFAIL;
    }
    if (stats_init() != 0) {
        startup_failed("Could not set up the statistics");
        return QZFAIL;
    }
    return QZSUCCESS;
}

int main_init_qzupdate()
{
    std::optional<std::string> path = qzpath_append(CONFIG_FILE);
    if (!path) {
        sendMemoryMessage();
        startup_failed("Out of memory building the configuration file name");
        return QZFAIL;
    }
    /* A file that cannot be read is named before the failed load stops the
     * modules. */
    struct stat st;
    int fd = open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    const bool regular = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (fd >= 0)
        close(fd);
    if (!regular)
        explain_failed_load(path->c_str(), nullptr);
    policy = qzpolicy_load(path->c_str(), nullptr, 1);
    configuration *store = config_configuration_create();
    if (!store) {
        qzlog_send(QZLOG_ERROR, "Could not allocate new configuration for file '%s'\n",
                   path->c_str());
        startup_failed("Out of memory reading the configuration file %s", path->c_str());
        return QZFAIL;
    }
    int result = init_qzupdate(path->c_str(), store);
    config_configuration_free(store);
    return result;
}

int main_init()
{
    if (main_init_common() != QZSUCCESS)
        return QZFAIL;
    if (main_init_qzupdate() != QZSUCCESS)
        return QZFAIL;
    return QZSUCCESS;
}

void main_terminate()
{
    qzpolicy_free(policy, 1);
    policy = nullptr;
    qztime_terminate();
    update_terminate();
}
