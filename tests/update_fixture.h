/*
 * The fixture of the in-process update-pass tests: a temporary install
 * root (with var/run and etc), a served tree and a private cache
 * directory; the reference server started over loopback; the "webdb"
 * module (check thread off) and the updater initialised from one store,
 * and terminated again after the test. Passes run through update_run()
 * in this process, so the counters of qzup2d_stats can be read after
 * each.
 */
#ifndef QZ_UPDATE_FIXTURE_H
#define QZ_UPDATE_FIXTURE_H

#include <pwd.h>
#include <stdlib.h>
#include <sys/time.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/config.h"
#include "lib/qzpath.h"
#include "qzup2d/update.h"
#include "qzup2d/webdb.h"
#include "tests/testutil.h"
#include "tests/webdb_server.h"

namespace updatetest {

/* Sets the access and modification times of `path` to `t`. */
inline void set_mtime(const std::string &path, time_t t)
{
    struct timeval tv[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimes(path.c_str(), tv), 0) << path;
}

class UpdatePassTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testutil::make_dirs(root + "/var/run");
        testutil::make_dirs(root + "/etc");
        testutil::make_dirs(served);
        testutil::make_dirs(cache);
        setenv("QZ_PATH", root.c_str(), 1);
        qzpath_init();
    }
    void TearDown() override
    {
        if (initialised) {
            update_terminate();
            webdb_config_terminate(1, nullptr);
        }
        unsetenv("QZ_PATH");
        qzpath_init();
    }

    /* Starts the server with `args` and initialises both modules with the
     * server's URL, a private cache directory and `lines`. */
    void start(const std::vector<std::string> &args, const std::vector<std::string> &lines)
    {
        srv = std::make_unique<WebdbServer>(args);
        ASSERT_TRUE(srv->started());
        configuration *config = config_configuration_create();
        ASSERT_NE(config, nullptr);
        std::vector<std::string> all = {"webdb_url " + srv->url_prefix(),
                                        "webdb_diskcache_directory " + cache,
                                        "webdb_applysettingscheck_enabled no",
                                        "webdb_connect_timeout 5"};
        all.insert(all.end(), lines.begin(), lines.end());
        for (const std::string &line : test_pipeline_lines())
            all.push_back(line);
        for (const std::string &line : all)
            ASSERT_EQ(config_configuration_add_line(config, "%s", line.c_str()), 0);
        int rc = webdb_config_initialize(1, config, nullptr, nullptr);
        if (rc == 0)
            update_init(config);
        config_configuration_free(config);
        ASSERT_EQ(rc, 0);
        initialised = true;
    }

    /* One pass; its messages. */
    std::string pass()
    {
        testutil::StderrCapture cap;
        update_run();
        return cap.finish();
    }

    testutil::TempDir tmp;
    std::string root = tmp / "root";
    std::string served = tmp / "served";
    std::string cache = tmp / "cache";
    std::unique_ptr<WebdbServer> srv;
    bool initialised = false;
};

}  // namespace updatetest

#endif
