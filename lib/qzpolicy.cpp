/*
 * Module registry and configuration load (see qzpolicy.h).
 *
 * The registry is a list of plain entries; destroying the list frees each
 * entry and its name copy. Times in the log lines and the dump are the
 * wall clock read at the moment of each line ("%ld.%ld", seconds and
 * unpadded microseconds).
 */
#include "lib/qzpolicy.h"

#include "lib/settings.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "base/alloc.h"
#include "lib/qzlog.h"

std::optional<std::list<qzpolicy_module>> qzpolicy_modules;
double qzpolicy_load_counter = 0.0;

namespace {

struct timeval now_tv()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv;
}

/* The module name for log lines and the dump; "(null)" for a module
 * registered without a name, as the C library prints a null "%s". */
const char *module_name(const qzpolicy_module &m)
{
    return m.name ? m.name->c_str() : "(null)";
}

/* Terminates every module, last registered first, passing `onShutdown`
 * and `policy` (0 and null before a load). */
void terminate_all(int onShutdown, QuenzarPolicy *policy)
{
    if (!qzpolicy_modules)
        return;
    for (auto it = qzpolicy_modules->rbegin(); it != qzpolicy_modules->rend(); ++it) {
        if (!it->config_terminate)
            continue;
        struct timeval tv = now_tv();
        qzlog_send(QZLOG_DEBUG, "Module Terminate %ld.%ld: %s\n", (long)tv.tv_sec,
                   (long)tv.tv_usec, module_name(*it));
        it->config_terminate(onShutdown, policy);
    }
}

/* Sends one dump text to the debug log and, when open, to the file. */
void dump_emit(FILE *fp, const char *text)
{
    qzlog_send(QZLOG_DEBUG, "%s", text);
    if (fp)
        fputs(text, fp);
}

/* One formatted dump line, see dump_emit(). */
void dump_line(FILE *fp, const char *format, ...) __attribute__((format(printf, 2, 3)));
void dump_line(FILE *fp, const char *format, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0)
        return;
    if ((size_t)n < sizeof buf) {
        dump_emit(fp, buf);
        return;
    }
    /* Longer than the buffer (a long file or module name): format again. */
    std::string big((size_t)n + 1, '\0');
    va_start(ap, format);
    vsnprintf(big.data(), big.size(), format, ap);
    va_end(ap);
    big.resize((size_t)n);
    dump_emit(fp, big.c_str());
}

/* The dump file name, or none when there is none to build. */
std::optional<std::string> dump_file_name(const char *filename, configuration *config,
                                          int failed)
{
    if (!filename)
        return std::nullopt;
    const char *slash = strrchr(filename, '/');
    const char *base = slash ? slash + 1 : filename;
    std::string program;
    if (config_parse_string(config, SETTINGS_PROGRAM_NAME, &program) != 0)
        return std::nullopt;
    return "../var/run/" + program + "." + base + (failed ? ".failed" : "");
}

/* Opens a new file beside the dump's name `path` for the dump (`*temp`:
 * PATH.new, mode 0600, created here, so never a file or link that was
 * there; one left by a run that stopped while writing is removed first).
 * The stream, or null: a missing directory silently, any other failure
 * reported. */
FILE *dump_open(const std::string &path, std::string *temp)
{
    *temp = path + ".new";
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(temp->c_str(), flags, 0600);
    if (fd < 0 && errno == EEXIST && unlink(temp->c_str()) == 0)
        fd = open(temp->c_str(), flags, 0600);
    FILE *fp = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!fp) {
        int err = errno;
        if (fd >= 0) {
            close(fd);
            unlink(temp->c_str());
        }
        if (err != ENOENT)
            qzlog_send(QZLOG_ERROR, "Could not write the configuration dump %s: %s\n",
                       path.c_str(), strerror(err));
    }
    return fp;
}

/* Closes the dump's new file and renames it over `path`; on failure
 * (reported) removes it, leaving the previous dump in place. */
void dump_close(FILE *fp, const std::string &path, const std::string &temp)
{
    bool ok = fflush(fp) == 0 && !ferror(fp);
    int err = errno;
    ok = fclose(fp) == 0 && ok;
    if (ok && rename(temp.c_str(), path.c_str()) == 0)
        return;
    if (ok)
        err = errno;
    unlink(temp.c_str());
    qzlog_send(QZLOG_ERROR, "Could not write the configuration dump %s: %s\n", path.c_str(),
               strerror(err));
}

}  // namespace

namespace {

/* Whether the load writes the running-configuration dump; read from the
 * load's store at every dump. Main thread only. */
int module_config_dump = 1;

}  // namespace

const setting_table qzpolicy_settings_table = {
    "qzpolicy",
    {
        {"module_config_dump", setting_kind::flag, "yes", SETTING_ANY, 0, &module_config_dump},
    },
};

int qzpolicy_module_init()
{
    if (qzpolicy_modules)
        return 1;
    qzpolicy_modules.emplace();
    return 0;
}

int qzpolicy_module_append(const char *name, qzpolicy_config_initialize config_initialize,
                           qzpolicy_config_dump config_dump,
                           qzpolicy_config_terminate config_terminate,
                           const setting_table *settings)
{
    if (!qzpolicy_modules)
        return 1;
    qzpolicy_module m;
    m.settings = settings;
    m.config_initialize = config_initialize;
    m.config_dump = config_dump;
    m.config_terminate = config_terminate;
    if (!alloc_ok([&] {
            if (name)
                m.name = name;
            qzpolicy_modules->push_back(std::move(m));
        })) {
        sendMemoryMessage();
        return 1;
    }
    return 0;
}

void qzpolicy_module_config_dump(const char *filename, configuration *config,
                                 QuenzarPolicy *policy, int failed)
{
    if (!qzpolicy_modules)
        return;
    settings_read(config, qzpolicy_settings_table);
    if (!module_config_dump)
        return;

    FILE *fp = nullptr;
    std::string path, temp;
    /* Out of memory for the name: the dump goes to the log only. */
    (void)alloc_ok([&] {
        std::optional<std::string> name = dump_file_name(filename, config, failed);
        if (name) {
            path = std::move(*name);
            fp = dump_open(path, &temp);
        }
    });

    struct timeval tv = now_tv();
    dump_line(fp, "# Module Configuration Dump Start: %ld.%ld\n", (long)tv.tv_sec,
              (long)tv.tv_usec);
    dump_line(fp, "# running configuration file %s\n", filename ? filename : "(null)");
    for (const qzpolicy_module &m : *qzpolicy_modules) {
        if (!m.config_dump)
            continue;
        tv = now_tv();
        dump_line(fp, "# Module Dump %s: %ld.%ld\n", module_name(m), (long)tv.tv_sec,
                  (long)tv.tv_usec);
        /* A module's dump that runs out of memory stops at this boundary. */
        std::optional<std::string> text;
        if (!alloc_ok([&] { text = m.config_dump(config, policy); })) {
            sendMemoryMessage();
            text.reset();
        }
        dump_emit(fp, text ? text->c_str() : "# no configuration\n");
    }
    tv = now_tv();
    dump_line(fp, "# Module Configuration Dump Complete: %ld.%ld\n", (long)tv.tv_sec,
              (long)tv.tv_usec);
    if (fp)
        dump_close(fp, path, temp);
}

QuenzarPolicy *qzpolicy_load(const char *filename, void *db, int onStartup)
{
    qzlog_send(QZLOG_MESSAGE, "Configuration data loading.\n");
    qzpolicy_load_counter += 1.0;

    QuenzarPolicy *policy = new (std::nothrow) QuenzarPolicy{};
    if (!policy) {
        sendMemoryMessage();
        qzlog_send(QZLOG_ERROR, "Could not allocate new configuration\n");
        sendMemoryMessage();
        return nullptr;
    }
    policy->loadid.loadid = qzpolicy_load_counter;
    policy->loadid.starttime = now_tv();

    const char *fname = filename ? filename : "(null)";
    qzlog_send(QZLOG_MESSAGE, "Configuration data loading from file (%s).\n", fname);

    configuration *store = config_configuration_create();
    if (!store) {
        qzlog_send(QZLOG_ERROR, "Could not allocate new configuration for file '%s'\n", fname);
        qzpolicy_free(policy, onStartup);
        return nullptr;
    }

    terminate_all(0, nullptr);

    if (!filename || config_configuration_readfile(store, filename) != 0) {
        qzlog_send(QZLOG_ERROR, "Could not load configuration data for file '%s'\n", fname);
        qzpolicy_free(policy, onStartup);
        config_configuration_free(store);
        return nullptr;
    }

    int failed = 0;
    if (qzpolicy_modules) {
        for (const qzpolicy_module &m : *qzpolicy_modules) {
            if (!m.config_initialize)
                continue;
            struct timeval tv = now_tv();
            qzlog_send(QZLOG_DEBUG, "Module Initialize %ld.%ld: %s\n", (long)tv.tv_sec,
                       (long)tv.tv_usec, module_name(m));
            if (m.config_initialize(onStartup, store, policy, db) != 0) {
                qzlog_send(QZLOG_ERROR, "Module '%s' failed to initialize see log for error\n",
                           module_name(m));
                failed = 1;
            }
        }
    }

    qzpolicy_module_config_dump(filename, store, policy, failed);
    config_configuration_free(store);

    qzpolicy_loadid &id = policy->loadid;
    id.stoptime = now_tv();
    id.loadtime.tv_sec = id.stoptime.tv_sec - id.starttime.tv_sec;
    id.loadtime.tv_usec = id.stoptime.tv_usec - id.starttime.tv_usec;
    if (id.loadtime.tv_usec < 0) {
        id.loadtime.tv_sec -= 1;
        id.loadtime.tv_usec += 1000000;
    }

    if (!failed) {
        qzlog_send(QZLOG_MESSAGE,
                   "Configuration data loaded from file (%s) in %li.%06li seconds..\n", fname,
                   (long)id.loadtime.tv_sec, (long)id.loadtime.tv_usec);
        return policy;
    }
    qzlog_send(QZLOG_ERROR, "Error loading configuration from file (%s) in %li.%06li seconds..\n",
               fname, (long)id.loadtime.tv_sec, (long)id.loadtime.tv_usec);
    qzpolicy_free(policy, onStartup);
    return nullptr;
}

void qzpolicy_free(QuenzarPolicy *policy, int onShutdown)
{
    terminate_all(onShutdown, policy);
    delete policy;
}
