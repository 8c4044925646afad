/*
 * Benchmarks of the log files (lib/qzlog.cpp) beside spdlog's synchronous
 * file sinks, 5 million lines of about 80 bytes (19-byte time stamp, a
 * blank, a 60-byte message) into a page-cached file under $TMPDIR (or
 * /tmp), with the time service running:
 *   - one thread: qzlog against spdlog's basic_file_sink_st (goal: at
 *     least 1.3x its lines per second);
 *   - four threads on one log: against basic_file_sink_mt (goal: at least
 *     1.0x);
 *   - four threads on the four logs: the figure;
 *   - one thread sending one line over and over: the cost of a repeat,
 *     which is counted rather than written;
 *   - syslog copies enabled: the cost per line (fewer lines). Run as root,
 *     the program first moves into a private mount namespace where /dev/log
 *     is a datagram socket drained by a thread of its own, so syslog()
 *     really sends; otherwise syslog() finds no /dev/log and the figure is
 *     that of a dropped copy (the summary says which).
 * Every case runs three times; the summary prints medians and ratios.
 */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "lib/config.h"
#include "lib/qzlog.h"
#include "lib/qztime.h"

namespace {

constexpr long kLines = 5000000;
constexpr long kSyslogLines = 500000;
/* 60 bytes with the number and the newline. */
#define QZ_BENCH_TEXT "Benchmark line %7ld with some fixed text to reach 80 bytes\n"
#define SPD_BENCH_TEXT "Benchmark line {:7d} with some fixed text to reach 80 bytes"

std::map<std::string, std::vector<double>> g_seconds; /* per case, every run */
bool g_syslog_listener = false;

std::string bench_dir()
{
    const char *t = getenv("TMPDIR");
    return t && *t ? t : "/tmp";
}

std::string g_prefix = bench_dir() + "/qzlog_bench." + std::to_string(getpid());

void remove_logs()
{
    for (const char *w : {"message", "remoteadmin", "debug", "error", "spdlog"}) {
        std::string p = g_prefix + "." + w + ".log";
        unlink(p.c_str());
        unlink((p + ".0").c_str());
    }
}

void qzlog_start(bool syslog_on)
{
    configuration *c = config_configuration_create();
    config_configuration_add_line(c, "program_name qzlog_bench");
    config_configuration_add_line(c, "log_debug_enabled 1");
    config_configuration_add_line(c, "log_syslog_enabled %d", syslog_on ? 1 : 0);
    for (const char *w : {"message", "remoteadmin", "debug", "error"}) {
        config_configuration_add_line(c, "log_%s_filename %s.%s.log", w, g_prefix.c_str(), w);
        config_configuration_add_line(c, "log_%s_max_size 1g", w);
        config_configuration_add_line(c, "log_%s_history 1", w);
    }
    if (qzlog_config_initialize(1, c, nullptr, nullptr) != 0) {
        fprintf(stderr, "qzlog_bench: could not open the logs under %s\n", bench_dir().c_str());
        exit(1);
    }
    config_configuration_free(c);
}

/* Runs the lines through the daemon's logger; the final flush is timed.
 * With `same`, every line has the same number. */
void qzlog_case(benchmark::State &state, const char *name, int threads, bool four_logs,
                bool syslog_on, long lines, bool same = false)
{
    const int levels[] = {QZLOG_MESSAGE, QZLOG_REMOTEADMIN, QZLOG_DEBUG, QZLOG_ERROR};
    for (auto _ : state) {
        state.PauseTiming();
        remove_logs();
        qzlog_start(syslog_on);
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; ++t)
            ts.emplace_back([&, t] {
                int level = four_logs ? levels[t % 4] : QZLOG_MESSAGE;
                long first = lines / threads * t, end = first + lines / threads;
                for (long i = first; i < end; ++i)
                    qzlog_send(level, QZ_BENCH_TEXT, same ? 0 : i);
            });
        for (std::thread &th : ts)
            th.join();
        qzlog_silent_mode = 1;
        qzlog_config_terminate(1, nullptr);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        g_seconds[name].push_back(s);
    }
    state.SetItemsProcessed(state.iterations() * lines);
    remove_logs();
}

template <typename Sink>
void spdlog_case(benchmark::State &state, const char *name, int threads)
{
    for (auto _ : state) {
        state.PauseTiming();
        remove_logs();
        auto sink = std::make_shared<Sink>(g_prefix + ".spdlog.log", true);
        auto logger = std::make_shared<spdlog::logger>("bench", sink);
        logger->set_pattern("%Y-%m-%d %H:%M:%S %v");
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; ++t)
            ts.emplace_back([&, t] {
                long first = kLines / threads * t, end = first + kLines / threads;
                for (long i = first; i < end; ++i)
                    logger->info(SPD_BENCH_TEXT, i);
            });
        for (std::thread &th : ts)
            th.join();
        logger->flush();
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        g_seconds[name].push_back(s);
    }
    state.SetItemsProcessed(state.iterations() * kLines);
    remove_logs();
}

void BM_Spdlog_St_1Thread(benchmark::State &state)
{
    spdlog_case<spdlog::sinks::basic_file_sink_st>(state, "spdlog_st_1", 1);
}
void BM_Qzlog_1Thread(benchmark::State &state)
{
    qzlog_case(state, "qzlog_1", 1, false, false, kLines);
}
void BM_Spdlog_Mt_4Threads(benchmark::State &state)
{
    spdlog_case<spdlog::sinks::basic_file_sink_mt>(state, "spdlog_mt_4", 4);
}
void BM_Qzlog_4Threads_OneLog(benchmark::State &state)
{
    qzlog_case(state, "qzlog_4_one", 4, false, false, kLines);
}
void BM_Qzlog_4Threads_FourLogs(benchmark::State &state)
{
    qzlog_case(state, "qzlog_4_four", 4, true, false, kLines);
}
void BM_Qzlog_1Thread_Repeated(benchmark::State &state)
{
    qzlog_case(state, "qzlog_1_repeat", 1, false, false, kLines, true);
}
void BM_Qzlog_1Thread_Short(benchmark::State &state)
{
    qzlog_case(state, "qzlog_1_short", 1, false, false, kSyslogLines);
}
void BM_Qzlog_1Thread_Syslog(benchmark::State &state)
{
    qzlog_case(state, "qzlog_1_syslog", 1, false, true, kSyslogLines);
}

#define QZ_BENCH(f) BENCHMARK(f)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3) \
    ->UseManualTime()->ReportAggregatesOnly(true)
QZ_BENCH(BM_Spdlog_St_1Thread);
QZ_BENCH(BM_Qzlog_1Thread);
QZ_BENCH(BM_Spdlog_Mt_4Threads);
QZ_BENCH(BM_Qzlog_4Threads_OneLog);
QZ_BENCH(BM_Qzlog_4Threads_FourLogs);
QZ_BENCH(BM_Qzlog_1Thread_Repeated);
QZ_BENCH(BM_Qzlog_1Thread_Short);
QZ_BENCH(BM_Qzlog_1Thread_Syslog);

double median(const char *name)
{
    auto it = g_seconds.find(name);
    if (it == g_seconds.end() || it->second.empty())
        return 0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

/*
 * As root: a private mount namespace whose /dev is a small tmpfs with a
 * /dev/log datagram socket, drained by a detached thread. Must run before
 * any other thread exists. Returns false (and changes nothing) otherwise.
 */
bool syslog_listener()
{
    if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0)
        return false;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", 0, "size=1m") != 0)
        return false;
    mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3));
    mknod("/dev/urandom", S_IFCHR | 0666, makedev(1, 9));
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    strcpy(sa.sun_path, "/dev/log");
    if (sock < 0 || bind(sock, (struct sockaddr *)&sa, sizeof sa) != 0)
        return false;
    std::thread([sock] {
        char buf[65536];
        while (recv(sock, buf, sizeof buf, 0) >= 0) {
        }
    }).detach();
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    g_syslog_listener = syslog_listener();
    if (qztime_initialize() != 0)
        return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    auto rate = [](const char *name, long lines) {
        double s = median(name);
        return s > 0 ? lines / s / 1e6 : 0;
    };
    printf("\nSummary (medians of 3 runs, million lines per second):\n");
    printf("  spdlog basic_file_sink_st, 1 thread      %6.3f\n", rate("spdlog_st_1", kLines));
    printf("  qzlog, 1 thread                          %6.3f  %5.2fx (goal >= 1.30x)\n",
           rate("qzlog_1", kLines), rate("qzlog_1", kLines) / rate("spdlog_st_1", kLines));
    printf("  spdlog basic_file_sink_mt, 4 threads     %6.3f\n", rate("spdlog_mt_4", kLines));
    printf("  qzlog, 4 threads, one log                %6.3f  %5.2fx (goal >= 1.00x)\n",
           rate("qzlog_4_one", kLines), rate("qzlog_4_one", kLines) / rate("spdlog_mt_4", kLines));
    printf("  qzlog, 4 threads, four logs              %6.3f\n", rate("qzlog_4_four", kLines));
    printf("  qzlog, 1 thread, one line repeated       %6.3f\n", rate("qzlog_1_repeat", kLines));
    double plain = median("qzlog_1_short"), with = median("qzlog_1_syslog");
    if (plain > 0 && with > 0)
        printf("  syslog copy (%s): %.0f ns per line (%.0f ns with, %.0f ns without)\n",
               g_syslog_listener ? "to a /dev/log socket" : "no /dev/log: dropped",
               (with - plain) / kSyslogLines * 1e9, with / kSyslogLines * 1e9,
               plain / kSyslogLines * 1e9);
    return 0;
}
