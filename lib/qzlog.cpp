/*
 * Reporting calls and the log files (see qzlog.h for the design).
 */
#include "lib/qzlog.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "base/alloc.h"
#include "lib/config.h"
#include "lib/logsession.h"
#include "lib/qztime.h"
#include "lib/report.h"
#include "lib/safepath.h"
#include "lib/settings.h"

std::atomic<int> qzlog_syslog_enabled{0};
std::atomic<int> qzlog_fold_repeats{0};
std::atomic<int> qzlog_force_rotate{0};

#define QZLOG_BUFF_SIZE 32768

/* One log file. */
typedef struct LOG_LOGFILE {
    /*
     * Guards every field below. Initialised once and never destroyed: the
     * record outlives every sender (see the design note in qzlog.h). Taken
     * with no other log lock held; under it only current_time_str_lock,
     * the session set's lock and glibc's syslog lock are taken (its place
     * in the daemon's lock order: doc/locking.md).
     */
    qz_mutex lock QZ_ACQUIRED_BEFORE(current_time_str_lock, sessions->lock);
    std::string name QZ_GUARDED_BY(lock);   /* path of the current file, as configured */
    int fd QZ_GUARDED_BY(lock) = -1;        /* open descriptor, -1 while no file is open */
    int buff_size QZ_GUARDED_BY(lock) = 0;  /* pending bytes at the start of buff */
    off_t size QZ_GUARDED_BY(lock) = 0;     /* file length when opened plus every byte handed to write */
    long long max_size QZ_GUARDED_BY(lock) = 0; /* rotation threshold, 100000 to 1000000000 */
    int history QZ_GUARDED_BY(lock) = 0;    /* rotated generations kept */
    int enabled QZ_GUARDED_BY(lock) = 0;    /* 0: the log is switched off */
    int priority QZ_GUARDED_BY(lock) = 0;   /* syslog priority of its lines */
    logsession_set_t *sessions QZ_GUARDED_BY(lock) = nullptr; /* owned */
    /*
     * The run of repeated lines: the message text of the last line written
     * (fold_len bytes, 0 while no run is open), when it was written, and
     * how many identical ones were counted since instead of written.
     */
    int fold_len QZ_GUARDED_BY(lock) = 0;
    time_t fold_start QZ_GUARDED_BY(lock) = 0;
    int fold_count QZ_GUARDED_BY(lock) = 0;
    char buff[QZLOG_BUFF_SIZE] QZ_GUARDED_BY(lock);
    char fold_text[QZLOG_BUFF_SIZE] QZ_GUARDED_BY(lock);
} LOGFILE;

namespace {

/*
 * The four records, allocated on first use and never freed (null if that
 * allocation failed). A level's
 * pointer names its record while the log exists and is null otherwise;
 * it is written by the module callbacks (main thread) and read by every
 * sender, which re-checks it under the record's lock.
 */
enum qzlog_slot { SLOT_MESSAGE, SLOT_REMOTEADMIN, SLOT_DEBUG, SLOT_ERROR, SLOT_COUNT };
std::atomic<LOGFILE *> qzlog_logs[SLOT_COUNT];
const char *const qzlog_slot_names[SLOT_COUNT] = {"message", "remoteadmin", "debug", "error"};

LOGFILE *qzlog_storage(int slot)
{
    static LOGFILE *const storage = new (std::nothrow) LOGFILE[SLOT_COUNT];
    return storage ? &storage[slot] : nullptr;
}

/* The maintenance task's handle; main thread only. */
CronTaskPtr qzlog_maintenance_task = nullptr;

/*
 * Set while the module terminates and after the first fatal write error;
 * while set, a fatal error sends no further SIGTERM. Any thread.
 */
std::atomic<int> terminating{0};

/* The syslog priority of each log's lines. */
const int qzlog_slot_priorities[SLOT_COUNT] = {LOG_NOTICE, LOG_WARNING, LOG_DEBUG, LOG_ERR};

/* Level -> slot; -1 for an unknown level. */
int qzlog_slot(int log_type)
{
    switch (log_type) {
    case QZLOG_MESSAGE:
        return SLOT_MESSAGE;
    case QZLOG_REMOTEADMIN:
        return SLOT_REMOTEADMIN;
    case QZLOG_DEBUG:
        return SLOT_DEBUG;
    case QZLOG_ERROR:
        return SLOT_ERROR;
    default:
        return -1;
    }
}

/* The daemon stops itself in order: one SIGTERM, none while terminating. */
void qzlog_fatal()
{
    if (terminating.exchange(1) == 0)
        kill(getpid(), SIGTERM);
}

/*
 * One line straight to syslog when syslog is enabled. The line is passed
 * as an argument, not as the format, so a "%" in it arrives verbatim.
 */
void qzlog_syslog(int syslog_type, const char *line)
{
    if (qzlog_syslog_enabled)
        syslog(syslog_type, "%s", line);
}

/* Writes the pending text. REQUIRES: log->lock held. */
void qzlog_flush_unlocked(LOGFILE *log) QZ_REQUIRES(log->lock)
{
    if (!log->enabled || log->fd < 0)
        return;
    log->size += log->buff_size;
    if (log->buff_size <= 0)
        return;
    ssize_t n = write(log->fd, log->buff, (size_t)log->buff_size);
    log->buff_size = 0;
    if (n < 0) {
        qzlog_syslog(LOG_ERR, "Error writing log file to disk. Terminate program.");
        qzlog_fatal();
    }
}

/* Opens (creating) the log file `name` for appending: a link or anything
 * but a regular file of root's with one link at the name is refused
 * (lib/safepath.h). The descriptor, or -1 with the reason in *why. */
int qzlog_open(const std::string &name, std::string *why = nullptr)
{
    return safepath_open_own(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644, why);
}

/*
 * Formats the stamp and the message behind the pending text without
 * taking them in. Returns the message's length, or -1 when the line does
 * not fit. REQUIRES: log->lock held.
 */
__attribute__((format(printf, 2, 0))) int qzlog_format_unlocked(LOGFILE *log, const char *msg,
                                                                 va_list ap)
    QZ_REQUIRES(log->lock)
{
    int fill = log->buff_size;
    if (fill + current_time_len + 2 > QZLOG_BUFF_SIZE)
        return -1;
    {
        qz_lock held(current_time_str_lock);
        memcpy(log->buff + fill, current_time_str, (size_t)current_time_len);
    }
    fill += current_time_len;
    log->buff[fill++] = ' ';
    int room = QZLOG_BUFF_SIZE - fill;
    va_list aq;
    va_copy(aq, ap);
    int n = vsnprintf(log->buff + fill, (size_t)room, msg, aq);
    va_end(aq);
    return n >= 0 && n < room ? n : -1;
}

/*
 * qzlog_format_unlocked, and once more after a flush when the line does
 * not fit behind the pending text. Returns the message's length, or -1
 * when it does not fit into an empty buffer either (the line is dropped).
 * REQUIRES: log->lock held.
 */
__attribute__((format(printf, 2, 0))) int qzlog_place_unlocked(LOGFILE *log, const char *msg,
                                                                va_list ap)
    QZ_REQUIRES(log->lock)
{
    int n = qzlog_format_unlocked(log, msg, ap);
    if (n >= 0)
        return n;
    qzlog_flush_unlocked(log);
    return qzlog_format_unlocked(log, msg, ap);
}

/* The message text of the line placed by qzlog_place_unlocked.
 * REQUIRES: log->lock held. */
char *qzlog_placed_text(LOGFILE *log) QZ_REQUIRES(log->lock)
{
    return log->buff + log->buff_size + current_time_len + 1;
}

/*
 * Takes in the placed line of an `n`-byte message: offers it to the
 * sessions and to syslog, and makes it pending. REQUIRES: log->lock held.
 */
void qzlog_accept_unlocked(LOGFILE *log, int n) QZ_REQUIRES(log->lock)
{
    char *text = qzlog_placed_text(log);
    logsession_set_insert(log->sessions, text, n);
    if (qzlog_syslog_enabled)
        qzlog_syslog(log->priority, text);
    log->buff_size += current_time_len + 1 + n;
}

/* Places and takes in one line of its own making. REQUIRES: log->lock. */
__attribute__((format(printf, 2, 3))) void qzlog_line_unlocked(LOGFILE *log, const char *msg, ...)
    QZ_REQUIRES(log->lock)
{
    va_list ap;
    va_start(ap, msg);
    int n = qzlog_place_unlocked(log, msg, ap);
    va_end(ap);
    if (n >= 0)
        qzlog_accept_unlocked(log, n);
}

/*
 * Ends the open run of repeats: writes its count, if any, as a line of
 * its own. REQUIRES: log->lock held.
 */
void qzlog_fold_end_unlocked(LOGFILE *log) QZ_REQUIRES(log->lock)
{
    int count = log->fold_count;
    log->fold_len = 0;
    log->fold_count = 0;
    if (count > 0 && log->enabled && log->fd >= 0)
        qzlog_line_unlocked(log, "Last message repeated %d times.\n", count);
}

/* True when the run begun at `start` still counts repeats at `now`. */
bool qzlog_fold_open(time_t start, time_t now)
{
    return now >= start && now - start < QZLOG_FOLD_SECONDS;
}

/*
 * Moves the current file to the first generation and opens a new one; the
 * pending text is written later into the new file. REQUIRES: log->lock.
 */
void qzlog_rotate_file_unlocked(LOGFILE *log) QZ_REQUIRES(log->lock)
{
    if (!log->enabled || log->fd < 0)
        return;
    qzlog_fold_end_unlocked(log);
    const char *name = log->name.c_str();
    char from[512], to[512];
    if (log->history == 0) {
        close(log->fd);
        unlink(name);
    } else {
        for (int a = log->history - 1; a >= 1; --a) {
            snprintf(from, sizeof from, "%s.%d", name, a - 1);
            snprintf(to, sizeof to, "%s.%d", name, a);
            rename(from, to); /* a missing generation is skipped */
        }
        snprintf(to, sizeof to, "%s.0", name);
        rename(name, to);
        close(log->fd);
    }
    log->size = 0;
    log->fd = qzlog_open(log->name);
    if (log->fd < 0)
        qzlog_fatal();
}

/*
 * Appends one stamped line, or counts it as a repeat of the last one;
 * flushes first when it does not fit behind the pending text, drops it
 * when it does not fit into an empty buffer. REQUIRES: log->lock held.
 */
__attribute__((format(printf, 2, 0))) void qzlog_send_filev(LOGFILE *log, const char *msg,
                                                             va_list ap)
    QZ_REQUIRES(log->lock)
{
    int n = qzlog_place_unlocked(log, msg, ap);
    if (n < 0)
        return;
    if (!qzlog_fold_repeats.load(std::memory_order_relaxed)) {
        qzlog_accept_unlocked(log, n);
        return;
    }
    time_t now = current_time.load(std::memory_order_relaxed);
    char *text = qzlog_placed_text(log);
    if (log->fold_len > 0) {
        if (n == log->fold_len && qzlog_fold_open(log->fold_start, now) &&
            memcmp(text, log->fold_text, (size_t)n) == 0) {
            ++log->fold_count; /* the placed copy is left behind the pending text */
            return;
        }
        if (log->fold_count > 0) {
            /* The count goes first; the line is placed again behind it. */
            qzlog_fold_end_unlocked(log);
            n = qzlog_place_unlocked(log, msg, ap);
            if (n < 0)
                return;
            text = qzlog_placed_text(log);
        }
    }
    qzlog_accept_unlocked(log, n);
    /* Only whole lines open a run: a message without its "\n" runs on. */
    log->fold_len = n > 0 && text[n - 1] == '\n' ? n : 0;
    log->fold_start = now;
    log->fold_count = 0;
    if (log->fold_len > 0)
        memcpy(log->fold_text, text, (size_t)n);
}

}  // namespace

void qzlog_send(int log_type, const char *msg, ...)
{
    va_list ap;
    va_start(ap, msg);
    qzlog_send_va(log_type, msg, ap);
    va_end(ap);
}

void qzlog_send_va(int log_type, const char *msg, va_list ap)
{
    int slot = qzlog_slot(log_type);
    if (slot < 0)
        return;
    LOGFILE *log = qzlog_logs[slot].load(std::memory_order_acquire);
    bool has_record = false;
    if (log) {
        qz_lock held(log->lock);
        /* Re-checked under the lock: termination detaches first. */
        if (qzlog_logs[slot].load(std::memory_order_relaxed) == log) {
            has_record = true;
            if (!log->enabled)
                return;
            if (log->fd >= 0) {
                qzlog_send_filev(log, msg, ap);
                if (log->size + log->buff_size >= log->max_size)
                    qzlog_rotate_file_unlocked(log);
                return;
            }
        }
    }
    if (qzlog_silent_mode)
        return;
    if (!has_record && log_type == QZLOG_DEBUG)
        return;
    vfprintf(stderr, msg, ap);
}

namespace {
/* Throttling state of qzlog_memory_error__; races only miscount. */
std::atomic<time_t> lastMessage{0};
std::atomic<int> count{0};
}

void qzlog_memory_error__(const char *file, int lineno)
{
    time_t now = current_time.load(std::memory_order_relaxed);
    time_t last = lastMessage.load(std::memory_order_relaxed);
    if (now < last + 60) {
        count.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    int failed = count.exchange(0, std::memory_order_relaxed);
    if (failed == 0)
        qzlog_send(QZLOG_ERROR, "Failed to allocate memory in file %s line %d\n", file, lineno);
    else
        qzlog_send(QZLOG_ERROR,
                   "Failed to allocate memory in file %s line %d (failed %d times in last %d seconds)\n",
                   file, lineno, failed, (int)(now - last));
    lastMessage.store(now, std::memory_order_relaxed);
}

namespace {
/* From here on the modules below this one report into the logs. */
void qzlog_take_reports()
{
    report_set_sink(qzlog_send_va);
}
}  // namespace

namespace {

/* The keys and defaults of one log. */
struct qzlog_settings {
    int enabled;
    std::string filename;
    long long max_size = 1000000;
    int history = 5;
    int priority = LOG_NOTICE; /* of the syslog copies */
};

/*
 * Sets up `log` (unpublished) from `set`. Returns false, with nothing
 * open, when the session set cannot be created or the name copied.
 */
bool qzlog_create(LOGFILE *log, const qzlog_settings &set)
{
    bool open_failed = false, small = false, large = false, negative = false;
    std::string refusal; /* why a file at the name was refused */
    qz_lock held(log->lock);
    /* A record left from an earlier initialisation without termination. */
    if (log->fd >= 0)
        close(log->fd);
    logsession_set_destroy(log->sessions);
    log->sessions = nullptr;
    std::string name_copy;
    bool ok = alloc_ok([&] { name_copy = set.filename; });
    log->name = std::move(name_copy);
    log->fd = -1;
    log->buff_size = 0;
    log->size = 0;
    log->max_size = set.max_size;
    log->history = set.history;
    log->enabled = set.enabled;
    log->priority = set.priority;
    log->fold_len = 0;
    log->fold_count = 0;
    if (ok)
        log->sessions = logsession_set_create(LOGSESSION_SET_LOCKED, nullptr, nullptr, nullptr,
                                              nullptr);
    if (!log->sessions)
        ok = false;
    if (ok && log->enabled) {
        std::string why;
        log->fd = qzlog_open(log->name, &why);
        struct stat st;
        if (log->fd < 0) {
            open_failed = true;
            if (errno == EPERM || errno == ELOOP)
                refusal = std::move(why);
        }
        else if (fstat(log->fd, &st) == 0)
            log->size = st.st_size;
    }
    if (ok) {
        if (log->max_size < 100000) {
            log->max_size = 100000;
            small = true;
        } else if (log->max_size > 1000000000) {
            log->max_size = 1000000000;
            large = true;
        }
        if (log->history < 0) {
            log->history = 0;
            negative = true;
        }
    }
    held.unlock();
    if (!ok)
        return false;
    /* Reported without the lock: these reach only the logs created before. */
    const char *name = set.filename.c_str();
    if (!refusal.empty())
        qzlog_send(QZLOG_ERROR, "Log file %s refused: it %s\n", name, refusal.c_str());
    if (open_failed)
        qzlog_send(QZLOG_ERROR, "Could not open log file %s\n", name);
    if (small)
        qzlog_send(QZLOG_MESSAGE, "CAUTION: %s max_size is less than 100000, set to 100000.\n",
                   name);
    if (large)
        qzlog_send(QZLOG_MESSAGE, "CAUTION: %s max_size is larger than 1g, set to 1g\n", name);
    if (negative)
        qzlog_send(QZLOG_MESSAGE, "CAUTION: %s history less than zero, set to zero\n", name);
    return true;
}

/* Flushes and closes `log` (already detached) and releases what it owns. */
void qzlog_destroy(LOGFILE *log)
{
    qz_lock held(log->lock);
    qzlog_fold_end_unlocked(log);
    qzlog_flush_unlocked(log);
    if (log->fd >= 0)
        close(log->fd);
    log->fd = -1;
    log->buff_size = 0;
    log->name.clear();
    log->name.shrink_to_fit();
    logsession_set_destroy(log->sessions);
    log->sessions = nullptr;
}

/* What the maintenance found when it compared a log's file with its path. */
enum qzlog_outside_result {
    OUTSIDE_UNCHANGED,     /* the path names the open file (its count may be set back) */
    OUTSIDE_REOPENED,      /* the file was renamed or removed: a new one is open */
    OUTSIDE_REOPEN_FAILED, /* likewise, but the path cannot be opened: the old file stays */
};

/*
 * Notices rotation by another program. When the log's path no longer
 * names the open file (other device or inode, or nothing), the path is
 * opened anew (created if missing) and replaces the old descriptor; the
 * pending text and the count of an open run of repeats go to the new
 * file. When the path still names it but the file is shorter than
 * `size` (truncated), `size` becomes its length. A reopen that fails
 * keeps the old descriptor (so that the lines of the shutdown it causes
 * still land in a file) and stores the reason in *why (the system error's
 * text, or why the file at the path was refused). REQUIRES: log->lock.
 */
qzlog_outside_result qzlog_check_outside_unlocked(LOGFILE *log, std::string *why)
    QZ_REQUIRES(log->lock)
{
    if (!log->enabled || log->fd < 0)
        return OUTSIDE_UNCHANGED;
    struct stat open_st, path_st;
    if (fstat(log->fd, &open_st) != 0)
        return OUTSIDE_UNCHANGED;
    if (stat(log->name.c_str(), &path_st) == 0 && path_st.st_dev == open_st.st_dev &&
        path_st.st_ino == open_st.st_ino) {
        if (open_st.st_size < log->size)
            log->size = open_st.st_size;
        return OUTSIDE_UNCHANGED;
    }
    int fd = qzlog_open(log->name, why);
    if (fd < 0)
        return OUTSIDE_REOPEN_FAILED;
    close(log->fd);
    log->fd = fd;
    struct stat st;
    log->size = fstat(fd, &st) == 0 ? st.st_size : 0;
    qzlog_fold_end_unlocked(log);
    return OUTSIDE_REOPENED;
}

/* The cron procedure, once a second on the cron thread. */
void *qzlog_maintenance(void *)
{
    if (qzlog_force_rotate.load(std::memory_order_relaxed) ||
        qztime_reset_time.load(std::memory_order_relaxed)) {
        for (int slot = 0; slot < SLOT_COUNT; ++slot) {
            LOGFILE *log = qzlog_logs[slot].load(std::memory_order_acquire);
            if (!log)
                continue;
            qz_lock held(log->lock);
            char name[512] = "";
            if (qzlog_logs[slot].load(std::memory_order_relaxed) == log) {
                qzlog_rotate_file_unlocked(log);
                snprintf(name, sizeof name, "%s", log->name.c_str());
            }
            held.unlock();
            qzlog_send(QZLOG_MESSAGE, "Rotated log file %s\n", name);
        }
        qzlog_send(QZLOG_MESSAGE, "All Log files rotated forcefully.\n");
        qzlog_force_rotate.store(0, std::memory_order_relaxed);
        return nullptr;
    }
    /* The records cannot be destroyed while this runs: termination
     * removes the task first, and del_cron_task() waits for this pass. */
    for (int slot = 0; slot < SLOT_COUNT; ++slot) {
        LOGFILE *log = qzlog_logs[slot].load(std::memory_order_acquire);
        if (log) {
            qz_lock held(log->lock);
            logsession_set_flush(log->sessions);
        }
    }
    for (int slot = 0; slot < SLOT_COUNT; ++slot) {
        LOGFILE *log = qzlog_logs[slot].load(std::memory_order_acquire);
        if (!log)
            continue;
        qz_lock held(log->lock);
        qzlog_outside_result outside = OUTSIDE_UNCHANGED;
        std::string why;
        char name[512] = "";
        if (qzlog_logs[slot].load(std::memory_order_relaxed) == log) {
            if (log->fold_len > 0 &&
                !qzlog_fold_open(log->fold_start, current_time.load(std::memory_order_relaxed)))
                qzlog_fold_end_unlocked(log);
            outside = qzlog_check_outside_unlocked(log, &why);
            qzlog_flush_unlocked(log);
            snprintf(name, sizeof name, "%s", log->name.c_str());
        }
        held.unlock();
        /* Reported without the lock, like every message of this module. */
        if (outside == OUTSIDE_REOPENED) {
            qzlog_send(QZLOG_MESSAGE, "Reopened log file %s (renamed or removed)\n", name);
        } else if (outside == OUTSIDE_REOPEN_FAILED) {
            qzlog_send(QZLOG_ERROR, "Could not reopen log file %s: %s\n", name, why.c_str());
            qzlog_fatal();
        }
    }
    return nullptr;
}

/* The configured keys of the four logs, by slot, as the table reads
 * them; after initialisation the effective values (clamped), and 0, an
 * empty name, 0 and 0 for a log without a record, which is what the dump
 * shows. Main thread only (initialise, dump, terminate). */
struct qzlog_configured {
    int enabled = 0;
    std::optional<std::string> filename;
    long long max_size = 0;
    int history = 0;
};
qzlog_configured configured[SLOT_COUNT];
int configured_syslog = 0;
int configured_fold = 0;
int configured_stderr_allowed = 0;

/* The four rows of one log. */
#define QZLOG_ROWS(slot, which, on, on_flags)                                     \
    setting_row{"log_" which "_enabled", setting_kind::flag, on, SETTING_ANY, on_flags,       \
                &configured[slot].enabled},                                   \
        setting_row{"log_" which "_filename", setting_kind::string,                          \
                    "../logs/qzup2d_" which ".log", SETTING_ANY, SETTING_DERIVED,             \
                    &configured[slot].filename},                                             \
        setting_row{"log_" which "_max_size", setting_kind::size, "1000000", SETTING_ANY, 0,  \
                    &configured[slot].max_size},                                             \
        setting_row{"log_" which "_history", setting_kind::integer, "5", SETTING_ANY, 0,      \
                    &configured[slot].history}

}  // namespace

/* In the order of the dump. A file name defaults to
 * "../logs/PROGRAM_LOG.log" (documented for the daemon's program name); a
 * size outside 100000 to 1000000000 is clamped when the log is created. */
const setting_table qzlog_settings_table = {
    "qzlog",
    {
        {"log_syslog_enabled", setting_kind::integer, "0", SETTING_ANY, 0, &configured_syslog},
        {"log_fold_repeats", setting_kind::flag, "no", SETTING_ANY, 0, &configured_fold},
        /* The daemon sets it off itself. */
        QZLOG_ROWS(SLOT_REMOTEADMIN, "remoteadmin", "yes", SETTING_DAEMON),
        QZLOG_ROWS(SLOT_MESSAGE, "message", "yes", 0),
        QZLOG_ROWS(SLOT_DEBUG, "debug", "no", 0),
        QZLOG_ROWS(SLOT_ERROR, "error", "yes", 0),
        {"stderr_allowed", setting_kind::flag, "no", SETTING_ANY, SETTING_NO_DUMP,
         &configured_stderr_allowed},
    },
};

namespace {

/* The settings of the log in `slot` from the table's fields; a file name
 * not configured is "../logs/PROGRAM_LOG.log". */
qzlog_settings settings_of(int slot, const std::string &program)
{
    qzlog_settings set;
    set.enabled = configured[slot].enabled;
    set.filename = configured[slot].filename
                       ? *configured[slot].filename
                       : "../logs/" + program + "_" + qzlog_slot_names[slot] + ".log";
    set.max_size = configured[slot].max_size;
    set.history = configured[slot].history;
    set.priority = qzlog_slot_priorities[slot];
    return set;
}

/* The dump's view of `slot`: the record's effective values, or zeros. */
void show_effective(int slot)
{
    qzlog_configured shown;
    if (LOGFILE *log = qzlog_logs[slot].load(std::memory_order_acquire)) {
        qz_lock held(log->lock);
        shown.enabled = log->enabled;
        shown.filename = log->name;
        shown.max_size = log->max_size;
        shown.history = log->history;
    } else {
        shown.filename = std::string();
    }
    configured[slot] = std::move(shown);
}

}  // namespace

int qzlog_config_initialize(int onStartup, configuration *config, QuenzarPolicy *, void *)
{
    if (!onStartup)
        return 0;
    qzlog_take_reports();
    settings_read(config, qzlog_settings_table);
    qzlog_silent_mode = configured_stderr_allowed ? 0 : 1;

    std::string program;
    if (config_parse_string(config, SETTINGS_PROGRAM_NAME, &program) != 0) {
        qzlog_send(QZLOG_MESSAGE,
                   "Could not get program name from configuration.  Required for log file "
                   "name generation.\n");
        return 1;
    }
    qzlog_syslog_enabled = configured_syslog != 0;
    qzlog_fold_repeats = configured_fold != 0;

    /* Created in this order, so that each one's messages reach the logs
     * created before it. */
    const int order[] = {SLOT_ERROR, SLOT_MESSAGE, SLOT_REMOTEADMIN, SLOT_DEBUG};
    bool created[SLOT_COUNT] = {};
    for (int slot : order) {
        qzlog_settings set;
        if (!alloc_ok([&] { set = settings_of(slot, program); }))
            set.filename.clear();
        LOGFILE *log = qzlog_storage(slot);
        created[slot] = log && qzlog_create(log, set);
        if (created[slot])
            qzlog_logs[slot].store(log, std::memory_order_release);
        show_effective(slot);
    }
    auto state = [&](int slot) { return created[slot] ? "opened" : "errored"; };
    if (!created[SLOT_MESSAGE] || !created[SLOT_REMOTEADMIN] || !created[SLOT_DEBUG] ||
        !created[SLOT_ERROR]) {
        qzlog_send(QZLOG_ERROR,
                   "Error occurred while initializing the logs, message log %s, remoteadmin log "
                   "%s, debug log %s error log %s\n",
                   state(SLOT_MESSAGE), state(SLOT_REMOTEADMIN), state(SLOT_DEBUG),
                   state(SLOT_ERROR));
        return 1;
    }
    if (qzlog_syslog_enabled)
        openlog(nullptr, 0, LOG_USER);

    int failures = 0;
    for (int slot = 0; slot < SLOT_COUNT; ++slot) {
        LOGFILE *log = qzlog_logs[slot].load(std::memory_order_relaxed);
        qz_lock held(log->lock);
        bool failed = log->enabled && log->fd < 0;
        char name[512];
        snprintf(name, sizeof name, "%s", log->name.empty() ? "(no filename)" : log->name.c_str());
        held.unlock();
        if (failed) {
            ++failures;
            qzlog_send(QZLOG_ERROR, "Failed to open %s log file %s\n", qzlog_slot_names[slot],
                       name);
        }
    }
    qzlog_maintenance_task = add_cron_task(1, qzlog_maintenance, nullptr);
    if (!qzlog_maintenance_task) {
        qzlog_send(QZLOG_ERROR, "Error adding qzlog maintenance task\n");
        ++failures;
    }
    if (failures && qzlog_silent_mode) {
        qzlog_send(QZLOG_ERROR, "Failed to initialize log files and silent mode is disabled\n");
        return 1;
    }
    return 0;
}

std::optional<std::string> qzlog_config_dump(configuration *, QuenzarPolicy *)
{
    std::optional<std::string> out = settings_dump(qzlog_settings_table);
    if (!out) {
        sendMemoryMessage();
        return std::string();
    }
    return out;
}

void qzlog_config_terminate(int onShutdown, QuenzarPolicy *)
{
    if (!onShutdown)
        return;
    terminating.store(1);
    qzlog_send(QZLOG_MESSAGE, "Shutdown Completed\n");
    if (qzlog_maintenance_task) {
        del_cron_task(qzlog_maintenance_task);
        qzlog_maintenance_task = nullptr;
    }
    if (qzlog_syslog_enabled)
        closelog();
    for (int slot : {SLOT_REMOTEADMIN, SLOT_MESSAGE, SLOT_DEBUG, SLOT_ERROR}) {
        LOGFILE *log = qzlog_logs[slot].exchange(nullptr, std::memory_order_acq_rel);
        if (log)
            qzlog_destroy(log);
        show_effective(slot);
    }
    terminating.store(0);
}
