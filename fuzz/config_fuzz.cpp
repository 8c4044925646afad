/*
 * Fuzz target for the configuration reader with includes, its lookups and
 * the typed parsers.
 *
 * The input is written as "input.conf" into a private directory beside a
 * few fixed files that include each other and the input (directly, from a
 * subdirectory, and through a symbolic link), so that nested includes,
 * cycles and differently spelled paths of one file are all reachable from
 * the input's own "include " lines. Every name the store ends up with is
 * then read back through every lookup and parser.
 */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/config.h"
#include "lib/qzlog.h"

namespace {

std::string g_dir;

void write_all(const std::string &path, const void *data, size_t size)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        abort();
    if (size && fwrite(data, 1, size, f) != size)
        abort();
    fclose(f);
}

void write_text(const std::string &path, const char *text)
{
    write_all(path, text, strlen(text));
}

void remove_dir()
{
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
}

void setup()
{
    char tmpl[] = "/tmp/qzconfigfuzz.XXXXXX";
    if (!mkdtemp(tmpl))
        abort();
    g_dir = tmpl;
    atexit(remove_dir);
    if (mkdir((g_dir + "/sub").c_str(), 0700) != 0)
        abort();
    write_text(g_dir + "/a.conf",
               "a_thread_stacksize 1048576\ninclude b.conf\ninclude input.conf\nsize 10 MB\n");
    write_text(g_dir + "/b.conf", "b_failure shutdown\ninclude a.conf\ninclude c.conf\n");
    write_text(g_dir + "/c.conf", "c 3s\ninclude sub/d.conf\n");
    write_text(g_dir + "/sub/d.conf",
               "d on\ninclude ../input.conf\ninclude ../link.conf\ninclude d.conf\n");
    write_text(g_dir + "/self.conf", "self 1\ninclude self.conf\n");
    if (symlink("input.conf", (g_dir + "/link.conf").c_str()) != 0)
        abort();
    /* Cycle and depth reports would drown libFuzzer's own output. */
    qzlog_silent_mode = 1;
}

/* Keeps results alive; unsigned, so the sums wrap without overflow. */
volatile unsigned long long g_sink;

void sink(long long v)
{
    g_sink = g_sink + (unsigned long long)v;
}

void exercise_name(const configuration *c, const std::string &name)
{
    const char *n = name.c_str();
    int i = 0;
    long long ll = 0;
    size_t sz = 0;
    std::string s;
    const std::vector<std::string> *tokens = nullptr;
    sink(config_parse_boolean(c, n, &i));
    sink(i);
    sink(config_parse_int(c, n, &i));
    sink(i);
    sink(config_parse_string(c, n, &s));
    sink((long long)s.size());
    sink(config_parse_sec(c, n, &i));
    sink(i);
    sink(config_parse_msec(c, n, &ll));
    sink(ll);
    sink(config_parse_size(c, n, &ll));
    sink(ll);
    sink(config_parse_line(c, n, &s));
    sink((long long)s.size());
    sink(config_parse_tokens(c, n, &tokens));
    sink(config_parse_token_count(c, n, &i));
    sink(i);
    /* The name as a module name: MODULE_thread_stacksize, MODULE_failure. */
    sink(config_parse_thread_stacksize(c, n, &sz));
    sink((long long)sz);
    sink(config_parse_failure(c, n, &i));
    sink(i);
    sink((long long)config_dump_thread_stacksize(n, sz).size());
    for (int index = 0;; ++index) {
        int count = 0;
        const std::vector<std::string> *t = config_parse_tokens_index(c, n, &count, index);
        if (!t)
            break;
        if ((size_t)count != t->size())
            abort();
        const char *word = config_parse_string_index(c, n, index);
        if (word && (count < 2 || (*t)[1] != word))
            abort();
        for (const std::string &tok : *t) {
            const char *suffix = config_parse_find_name(tok.c_str());
            if (suffix && (suffix < tok.c_str() || suffix >= tok.c_str() + tok.size()))
                abort();
            sink(config_parse_msec_name(tok.c_str()));
    sink(config_parse_size_name(tok.c_str()));
        }
    }
}

void exercise(const configuration *c)
{
    for (const auto &[name, items] : c->tree) {
        if (items.empty() || items[0].tokens.empty() || items[0].tokens[0] != name)
            abort();
        exercise_name(c, name);
        /* Module-prefixed names, looked up without their suffix. */
        for (const char *suffix : {"_thread_stacksize", "_failure"}) {
            size_t len = strlen(suffix);
            if (name.size() > len && name.compare(name.size() - len, len, suffix) == 0)
                exercise_name(c, name.substr(0, name.size() - len));
        }
    }
    for (const char *fixed : {"thread_stacksize", "failure", "include", "", "a", "missing"})
        exercise_name(c, fixed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (g_dir.empty())
        setup();
    write_all(g_dir + "/input.conf", data, size);

    for (const char *top : {"/input.conf", "/a.conf"}) {
        configuration *c = config_configuration_create();
        if (!c)
            return 0;
        config_configuration_readfile(c, (g_dir + top).c_str());
        exercise(c);
        config_configuration_free(c);
    }
    return 0;
}
