/*
 * Resolves the install root on first use and joins paths below it, publishing the root through one
 * atomic pointer.
 */
#include "lib/qzpath.h"

#include <stdlib.h>

#include <new>

#include "base/alloc.h"

namespace {
const char kDefaultRoot[] = "/usr/local/quenzar";
}

std::atomic<const char *> qzpath_path{nullptr};

void qzpath_init()
{
    const char *env = getenv("QZ_PATH");
    if (env) {
        qzpath_path.store(env);
        return;
    }
    setenv("QZ_PATH", kDefaultRoot, 0);
    qzpath_path.store(kDefaultRoot);
}

std::optional<std::string> qzpath_append(const char *path)
{
    if (!path)
        return std::nullopt;
    const char *root = qzpath_path.load();
    if (!root) {
        qzpath_init();
        root = qzpath_path.load();
    }
    // Stays empty if building the string runs out of memory, which is how the ignored alloc_ok
    // result still reaches the caller.
    std::optional<std::string> out;
    (void)alloc_ok([&] { out = std::string(root) + (path[0] != '/' ? "/" : "") + path; });
    return out;
}
