/*
 * Harness of the "webdb" module tests: scoped environment variables and
 * one module life run the way the configuration load runs it.
 */
#ifndef QZ_TESTS_WEBDB_MODULE_H
#define QZ_TESTS_WEBDB_MODULE_H

#include <stdlib.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/config.h"
#include "qzup2d/webdb.h"
#include "tests/testutil.h"

namespace webdbmodule {

/* Sets (or, with a null value, unsets) environment variables for the
 * length of one object and restores them afterwards. */
class ScopedEnv {
public:
    explicit ScopedEnv(const std::map<std::string, const char *> &vars)
    {
        for (const auto &[name, value] : vars) {
            const char *old = getenv(name.c_str());
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value)
                setenv(name.c_str(), value, 1);
            else
                unsetenv(name.c_str());
        }
    }
    ~ScopedEnv()
    {
        for (const auto &[name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

/* The variables the URL and database placeholders read, all unset unless
 * a case sets them. */
inline std::map<std::string, const char *> clean_env(std::map<std::string, const char *> set = {})
{
    std::map<std::string, const char *> vars = {{"WEBDBHOST", nullptr}, {"configip", nullptr},
                                                {"HOSTNAME", nullptr},  {"HOST", nullptr},
                                                {"configdb", nullptr}};
    for (const auto &[k, v] : set)
        vars[k] = v;
    return vars;
}

struct Loaded {
    int rc = -1;
    std::string dump; /* empty when the dump gave none */
    std::string err;  /* standard error during initialise, dump and terminate */
};

/* One module life as the configuration load runs it: terminate (0),
 * initialise from `lines`, dump, then, when `during` is given, that while
 * the module runs, then terminate (1). */
inline Loaded run_module(const std::vector<std::string> &lines,
                  const std::function<void()> &during = nullptr)
{
    Loaded out;
    configuration *config = config_configuration_create();
    for (const std::string &line : lines)
        config_configuration_add_line(config, "%s", line.c_str());
    testutil::StderrCapture cap;
    webdb_config_terminate(0, nullptr);
    out.rc = webdb_config_initialize(1, config, nullptr, nullptr);
    std::optional<std::string> dump = webdb_config_dump(config, nullptr);
    if (dump)
        out.dump = *dump;
    if (out.rc == 0 && during)
        during();
    webdb_config_terminate(1, nullptr);
    config_configuration_free(config);
    out.err = cap.finish();
    return out;
}

}  // namespace webdbmodule

#endif
