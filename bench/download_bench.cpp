/*
 * download_bench: one 256 MiB answer from the reference server through
 * libwebdb_download (real libcurl over loopback, temporary file, cache
 * file, memory cache, a callback that only adds up row lengths), against
 * the curl command line fetching the same answer in the same run:
 *
 *   ours       libwebdb_download in a fresh child process (its peak
 *              resident memory, ru_maxrss, is reported too)
 *   pipe       curl -s -d BODY URL | md5sum            goal: ours <= 1.4x
 *   file       curl -s -d BODY -o F URL && md5sum F    goal: ours <= 0.8x
 *
 * Each is run 3 times; the medians and the ratios are printed at the end.
 * Run (about a minute; needs python3 and curl on PATH):
 *
 *   cmake --build BUILD --target download_bench && BUILD/bench/download_bench
 *
 * The server script is $WEBDB_SERVER, else QZ_SOURCE_DIR/tools/webdb_server.py.
 * Temporary files go to $TMPDIR (default /tmp) and are removed at the end.
 */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libwebdb/libwebdb_env.h"

extern char **environ;

namespace {

constexpr size_t kAnswerFileSize = 256u << 20;
constexpr const char *kApi = "big";
/* The body libwebdb posts for a request without a cached answer and
 * without POST arguments; the curl runs post the same. */
constexpr const char *kBody = "configinfo=&&";

struct Setup {
    std::string tmp;
    std::string prefix; /* URL prefix of the running server */
    std::string url;    /* full URL of the answer */
    std::string self;   /* this program, for the client child */
    pid_t server = -1;
};
Setup g;

std::vector<double> g_ours, g_pipe, g_file; /* seconds per run */
std::vector<long> g_rss_kib;
std::vector<std::string> g_digests; /* md5sum of every curl run */
std::string g_ours_digest;          /* md5sum of libwebdb's cache file */

std::string read_all(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

/* Starts argv with stdout to `out` (or /dev/null); the pid, or -1. */
pid_t spawn(const std::vector<std::string> &argv, const std::string &out = "/dev/null")
{
    std::vector<char *> args;
    for (auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

/* Runs argv to its end; wall seconds, or -1 when it failed. */
double run_timed(const std::vector<std::string> &argv, rusage *ru = nullptr,
                 const std::string &out = "/dev/null")
{
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = spawn(argv, out);
    if (pid < 0)
        return -1;
    int status = 0;
    rusage local;
    if (wait4(pid, &status, 0, ru ? ru : &local) != pid)
        return -1;
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

/* ---- the client child ------------------------------------------------------ */

int sum_rows(void *data, char **row, int *rowlength)
{
    auto *total = static_cast<long long *>(data);
    for (int i = 0; row[i]; ++i)
        *total += rowlength[i];
    return 0;
}

/* One download in this process: 0 when it succeeded and delivered the
 * whole file. */
int client_main(const char *prefix, const char *dir)
{
    libwebdb_global_init(LIBWEBDB_CURL_GLOBAL_INIT);
    libwebdb_env *env = libwebdb_env_init(
        "bench", LIBWEBDB_ENV_DOWNLOAD_URL_PREFIX, prefix, LIBWEBDB_ENV_DISKCACHE_DIRECTORY, dir,
        LIBWEBDB_ENV_MEMCACHE_ENABLED, 1, LIBWEBDB_ENV_DISKCACHE_ENABLED, 1, LIBWEBDB_ENV_EOL);
    long long total = 0;
    libwebdb_object *obj =
        env ? libwebdb_init(env, kApi, LIBWEBDB_OPTION_QZUP2D_CALLBACK_FUNCTION, &sum_rows,
                            LIBWEBDB_OPTION_CALLBACK_DATA, &total, LIBWEBDB_OPTION_API_ARGUMENT,
                            "up2darg=instance", LIBWEBDB_OPTION_EOL)
            : nullptr;
    int rc = obj ? libwebdb_download(obj) : 1;
    if (rc != 0 || total != static_cast<long long>(kAnswerFileSize))
        fprintf(stderr, "download failed: %d, %lld bytes: %s\n", rc, total,
                libwebdb_error(obj));
    bool ok = rc == 0 && total == static_cast<long long>(kAnswerFileSize);
    libwebdb_free(obj);
    libwebdb_env_free(env);
    libwebdb_global_cleanup();
    return ok ? 0 : 1;
}

/* ---- set-up ------------------------------------------------------------------ */

bool make_answer_file(const std::string &path)
{
    /* 1 MiB of pseudo-random bytes, repeated. */
    std::string block(1u << 20, '\0');
    unsigned x = 12345;
    for (char &c : block) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = true;
    for (size_t done = 0; done < kAnswerFileSize && ok; done += block.size())
        ok = fwrite(block.data(), 1, block.size(), f) == block.size();
    return fclose(f) == 0 && ok;
}

bool start_server()
{
    const char *env_script = getenv("WEBDB_SERVER");
    std::string script =
        env_script ? env_script : std::string(QZ_SOURCE_DIR) + "/tools/webdb_server.py";
    std::string out = g.tmp + "/server.out";
    g.server = spawn({"python3", script, "--port", "0", "--file",
                      std::string(kApi) + "=" + g.tmp + "/answer.bin"},
                     out);
    if (g.server < 0)
        return false;
    for (int i = 0; i < 2000; ++i) {
        std::string text = read_all(out);
        size_t nl = text.find('\n');
        if (nl != std::string::npos) {
            int port = atoi(text.substr(0, nl).c_str());
            if (port <= 0)
                return false;
            g.prefix = "http://127.0.0.1:" + std::to_string(port) +
                       "/webadmin/webdb/download.php?api=";
            g.url = g.prefix + kApi + "&up2darg=instance";
            return true;
        }
        if (waitpid(g.server, nullptr, WNOHANG) == g.server) {
            g.server = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

/* ---- the three measurements ------------------------------------------------- */

void BM_libwebdb_download(benchmark::State &state)
{
    for (auto _ : state) {
        std::string dir = g.tmp + "/cache";
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        rusage ru{};
        double s = run_timed({g.self, "--client", g.prefix, dir}, &ru);
        if (s < 0) {
            state.SkipWithError("libwebdb download failed");
            break;
        }
        state.SetIterationTime(s);
        g_ours.push_back(s);
        g_rss_kib.push_back(ru.ru_maxrss);
        state.counters["maxrss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
        state.PauseTiming();
        if (g_ours_digest.empty()) {
            std::string out = g.tmp + "/md5.out";
            if (run_timed({"md5sum", dir + "/" + kApi + ".cache"}, nullptr, out) >= 0)
                g_ours_digest = read_all(out).substr(0, 32);
        }
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kAnswerFileSize));
}

void BM_curl_pipe_md5sum(benchmark::State &state)
{
    for (auto _ : state) {
        std::string cmd = std::string("curl -s -d '") + kBody + "' '" + g.url + "' | md5sum";
        std::string out = g.tmp + "/md5.out";
        double s = run_timed({"/bin/sh", "-c", cmd}, nullptr, out);
        if (s < 0) {
            state.SkipWithError("curl | md5sum failed");
            break;
        }
        state.SetIterationTime(s);
        g_pipe.push_back(s);
        g_digests.push_back(read_all(out).substr(0, 32));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kAnswerFileSize));
}

void BM_curl_file_md5sum(benchmark::State &state)
{
    for (auto _ : state) {
        std::string f = g.tmp + "/curl.out";
        std::string cmd = std::string("curl -s -d '") + kBody + "' -o '" + f + "' '" + g.url +
                          "' && md5sum '" + f + "'";
        std::string out = g.tmp + "/md5.out";
        double s = run_timed({"/bin/sh", "-c", cmd}, nullptr, out);
        if (s < 0) {
            state.SkipWithError("curl -o && md5sum failed");
            break;
        }
        state.SetIterationTime(s);
        g_file.push_back(s);
        g_digests.push_back(read_all(out).substr(0, 32));
        unlink(f.c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kAnswerFileSize));
}

/* libwebdb_get_configinfo with the API's answer (state.range(0) MiB) in the
 * memory cache: the cost of reading the first line of a cached answer,
 * which every request of that API pays for its configinfo as well. */
void BM_get_configinfo(benchmark::State &state)
{
    const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
    std::string dir = g.tmp + "/configinfo";
    std::filesystem::create_directories(dir);
    libwebdb_env *env = libwebdb_env_init("bench", LIBWEBDB_ENV_DISKCACHE_DIRECTORY, dir.c_str(),
                                          LIBWEBDB_ENV_EOL);
    std::string first = "\x01" + std::string("4096 1700000000 12345 1700000000000000000") + "\x01";
    std::string answer(1, static_cast<char>(first.size()));
    answer += first;
    answer.resize(bytes, 'x');
    libwebdb_memory_cache_insert(env->pcache.get(), "cfg", answer.data(),
                                 static_cast<int>(answer.size()));
    libwebdb_object *obj = libwebdb_init(env, "cfg", LIBWEBDB_OPTION_EOL);
    for (auto _ : state) {
        char *text = libwebdb_get_configinfo(obj);
        if (!text || text != first) {
            state.SkipWithError("wrong configinfo");
            free(text);
            break;
        }
        free(text);
    }
    libwebdb_free(obj);
    libwebdb_env_free(env);
    std::filesystem::remove_all(dir);
}

BENCHMARK(BM_get_configinfo)->Arg(1)->Arg(64)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_libwebdb_download)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_curl_pipe_md5sum)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_curl_file_md5sum)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

void cleanup()
{
    if (g.server > 0) {
        kill(g.server, SIGTERM);
        int status = 0;
        for (int i = 0; i < 500 && waitpid(g.server, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (waitpid(g.server, &status, WNOHANG) == 0) {
            kill(g.server, SIGKILL);
            waitpid(g.server, &status, 0);
        }
        g.server = -1;
    }
    if (!g.tmp.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(g.tmp, ec);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && strcmp(argv[1], "--client") == 0)
        return client_main(argv[2], argv[3]);

    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        fprintf(stderr, "cannot find this program\n");
        return 1;
    }
    self[n] = '\0';
    g.self = self;

    const char *tmpdir = getenv("TMPDIR");
    std::string tmpl = std::string(tmpdir ? tmpdir : "/tmp") + "/download_bench.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        perror("mkdtemp");
        return 1;
    }
    g.tmp = buf.data();
    if (!make_answer_file(g.tmp + "/answer.bin") || !start_server()) {
        fprintf(stderr, "set-up failed (answer file or server)\n");
        cleanup();
        return 1;
    }

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    /* Every curl run saw the same answer as ours wrote to its cache file. */
    bool same = !g_digests.empty() && g_ours_digest.size() == 32 &&
                std::all_of(g_digests.begin(), g_digests.end(),
                            [](const std::string &d) { return d == g_ours_digest; });

    double ours = median(g_ours), pipe_s = median(g_pipe), file_s = median(g_file);
    std::vector<double> rss(g_rss_kib.begin(), g_rss_kib.end());
    printf("\nmedians of 3 runs, answer of %zu MiB:\n", kAnswerFileSize >> 20);
    printf("  libwebdb_download                 %8.1f ms  peak RSS %.1f MiB\n", ours * 1e3,
           median(rss) / 1024.0);
    printf("  curl -s -d BODY URL | md5sum      %8.1f ms  ratio ours/this %.2f (goal <= 1.40) %s\n",
           pipe_s * 1e3, pipe_s > 0 ? ours / pipe_s : 0.0,
           pipe_s > 0 && ours / pipe_s <= 1.4 ? "met" : "NOT met");
    printf("  curl -s -d BODY -o F && md5sum F  %8.1f ms  ratio ours/this %.2f (goal <= 0.80) %s\n",
           file_s * 1e3, file_s > 0 ? ours / file_s : 0.0,
           file_s > 0 && ours / file_s <= 0.8 ? "met" : "NOT met");
    printf("  every curl run got the bytes of libwebdb's cache file (md5 %s): %s\n",
           g_ours_digest.empty() ? "-" : g_ours_digest.c_str(), same ? "yes" : "NO");
    cleanup();
    return 0;
}
