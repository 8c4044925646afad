// API environments: defaults, option lists, argument joining.
#include <gtest/gtest.h>

#include <stdarg.h>

#include <memory>
#include <string>

#include "libwebdb/libwebdb_env.h"
#include "tests/webdb_testutil.h"

namespace {

using webdbtest::EnvPtr;

// Calls libwebdb_env_update_va with the given pairs, returning its result.
int update_va(libwebdb_env *env, ...)
{
    // The result is held in rc because va_end has to run after the call and before the function
    // returns. Callers must close their pairs with LIBWEBDB_ENV_EOL, as a variadic list carries no
    // count.
    va_list ap;
    va_start(ap, env);
    int rc = libwebdb_env_update_va(env, ap);
    va_end(ap);
    return rc;
}

TEST(LibwebdbEnv, DefaultsWithoutOptions)
{
    EnvPtr env(libwebdb_env_init("plain", LIBWEBDB_ENV_EOL));
    ASSERT_TRUE(env);
    EXPECT_EQ(env->name, "plain");
    EXPECT_EQ(env->url_prefix, std::optional<std::string>(LIBWEBDB_DEFAULT_URL_PREFIX));
    EXPECT_EQ(env->url_prefix->find("127.0.0.1"), 7u);
    EXPECT_NE(env->url_prefix->find("/webadmin/webdb/download.php?api="), std::string::npos);
    // The postfix is present but empty, unlike the four optionals below, which hold no value at
    // all.
    EXPECT_EQ(env->url_postfix, std::optional<std::string>(""));
    EXPECT_FALSE(env->api_arguments);
    EXPECT_FALSE(env->api_post_arguments);
    EXPECT_FALSE(env->auth_credentials);
    EXPECT_FALSE(env->memcache_directory);
    EXPECT_NE(env->pcache, nullptr);
    EXPECT_EQ(env->memcache_enabled, 1);
    EXPECT_EQ(env->diskcache_enabled, 1);
    EXPECT_EQ(env->download_enabled, 1);
    EXPECT_EQ(env->download_canfail, 0);
    // Both timeouts start at -1, while stall_timeout starts at 0. The failed update test relies on
    // this -1 to show that an option was not applied.
    EXPECT_EQ(env->io_timeout, -1);
    EXPECT_EQ(env->connect_timeout, -1);
    EXPECT_EQ(env->download_failed, 0);
    EXPECT_EQ(env->remember_download_fail, 0);
}

TEST(LibwebdbEnv, EveryOptionIsStored)
{
    // Apart from the memory cache flag, each value differs from the default checked in the test
    // above, so a dropped option would be noticed. The casts give the null arguments pointer type,
    // since a variadic call does no conversion to a parameter type and a plain 0 would travel as
    // an int.
    EnvPtr env(libwebdb_env_init(
        "all", LIBWEBDB_ENV_MEMCACHE_ENABLED, 1, LIBWEBDB_ENV_DISKCACHE_ENABLED, 0,
        LIBWEBDB_ENV_DISKCACHE_DIRECTORY, "/tmp/cachedir", LIBWEBDB_ENV_API_ARGUMENT, "database=a",
        LIBWEBDB_ENV_API_ARGUMENT, static_cast<const char *>(nullptr), LIBWEBDB_ENV_API_ARGUMENT,
        "application=b", LIBWEBDB_ENV_API_POST_ARGUMENT, "username=u",
        LIBWEBDB_ENV_API_POST_ARGUMENT, static_cast<const char *>(nullptr),
        LIBWEBDB_ENV_API_POST_ARGUMENT, "password=p", LIBWEBDB_ENV_DOWNLOAD_ENABLED, 0,
        LIBWEBDB_ENV_DOWNLOAD_URL_PREFIX, "http://host/x/", LIBWEBDB_ENV_DOWNLOAD_URL_POSTFIX,
        ".php", LIBWEBDB_ENV_DOWNLOAD_CANFAIL, 1, LIBWEBDB_ENV_IO_TIMEOUT, 7,
        LIBWEBDB_ENV_CONNECT_TIMEOUT, 3, LIBWEBDB_ENV_DOWNLOAD_FAILED, 1,
        LIBWEBDB_ENV_REMEMBER_DOWNLOAD_FAIL, 1, LIBWEBDB_ENV_AUTH_CREDENTIALS, "user:pw",
        LIBWEBDB_ENV_EOL));
    ASSERT_TRUE(env);
    EXPECT_EQ(env->diskcache_enabled, 0);
    // The LIBWEBDB_ENV_DISKCACHE_DIRECTORY option is stored in memcache_directory, so look for the
    // path there.
    EXPECT_EQ(env->memcache_directory, std::optional<std::string>("/tmp/cachedir"));
    // Repeated argument options accumulate instead of replacing each other. The null between the
    // two adds neither text nor a separator, so a single "&" joins "database=a" and
    // "application=b".
    EXPECT_EQ(env->api_arguments, std::optional<std::string>("database=a&application=b"));
    EXPECT_EQ(env->api_post_arguments, std::optional<std::string>("username=u&password=p"));
    EXPECT_EQ(env->download_enabled, 0);
    EXPECT_EQ(env->url_prefix, std::optional<std::string>("http://host/x/"));
    EXPECT_EQ(env->url_postfix, std::optional<std::string>(".php"));
    EXPECT_EQ(env->download_canfail, 1);
    EXPECT_EQ(env->io_timeout, 7);
    EXPECT_EQ(env->connect_timeout, 3);
    EXPECT_EQ(env->download_failed, 1);
    EXPECT_EQ(env->remember_download_fail, 1);
    EXPECT_EQ(env->auth_credentials, std::optional<std::string>("user:pw"));

    // Null credentials are skipped; a later update clears the failure flag.
    libwebdb_env_update(env.get(), LIBWEBDB_ENV_AUTH_CREDENTIALS,
                        static_cast<const char *>(nullptr), LIBWEBDB_ENV_DOWNLOAD_FAILED, 0,
                        LIBWEBDB_ENV_EOL);
    EXPECT_EQ(env->auth_credentials, std::optional<std::string>("user:pw"));
    EXPECT_EQ(env->download_failed, 0);
}

TEST(LibwebdbEnv, NullRequiredStringFailsCreation)
{
    // What a null string does depends on the option: these three make creation fail, while null
    // credentials and null API arguments are skipped. Each pass gives one option alone, so a
    // failure can only come from that option.
    for (int option : {LIBWEBDB_ENV_DISKCACHE_DIRECTORY, LIBWEBDB_ENV_DOWNLOAD_URL_PREFIX,
                       LIBWEBDB_ENV_DOWNLOAD_URL_POSTFIX}) {
        SCOPED_TRACE(option);
        libwebdb_env *env = libwebdb_env_init("bad", option, static_cast<const char *>(nullptr),
                                              LIBWEBDB_ENV_EOL);
        // A non-fatal check lets the loop reach the free call below, which accepts the expected
        // null and would release an environment that was created after all.
        EXPECT_EQ(env, nullptr);
        libwebdb_env_free(env);
    }
    EXPECT_EQ(libwebdb_env_init(nullptr, LIBWEBDB_ENV_EOL), nullptr);
}

TEST(LibwebdbEnv, FailedUpdateKeepsEarlierOptions)
{
    // The prefix starts with a non-default value, so the test can tell a cleared prefix from one
    // that was kept or put back to the default.
    EnvPtr env(libwebdb_env_init("upd", LIBWEBDB_ENV_DOWNLOAD_URL_PREFIX, "http://a/",
                                 LIBWEBDB_ENV_EOL));
    ASSERT_TRUE(env);
    // Pairs are applied from left to right up to the first failure, with no rollback: the 9 before
    // the null prefix stays, the 4 after it is never stored, and the result is 1.
    EXPECT_EQ(update_va(env.get(), LIBWEBDB_ENV_IO_TIMEOUT, 9, LIBWEBDB_ENV_DOWNLOAD_URL_PREFIX,
                        static_cast<const char *>(nullptr), LIBWEBDB_ENV_CONNECT_TIMEOUT, 4,
                        LIBWEBDB_ENV_EOL),
              1);
    EXPECT_EQ(env->io_timeout, 9);
    EXPECT_FALSE(env->url_prefix);  // the null value cleared it
    EXPECT_EQ(env->connect_timeout, -1);  // after the failure: not applied

    // A failed update leaves the environment usable, and the same timeout is accepted when sent
    // again.
    EXPECT_EQ(update_va(env.get(), LIBWEBDB_ENV_CONNECT_TIMEOUT, 4, LIBWEBDB_ENV_EOL), 0);
    EXPECT_EQ(env->connect_timeout, 4);
    EXPECT_EQ(update_va(nullptr, LIBWEBDB_ENV_EOL), 1);
}

TEST(LibwebdbEnv, OptionOutsideOneToFourteenEndsTheList)
{
    // Numbers past the list, each with an int value: the int is not read
    // as anything, and the pairs after it (a null prefix, which would fail
    // creation, and an I/O timeout) are ignored.
    for (int stop : {15, 16, 17, 20, 21, 22, 99, -1}) {
        SCOPED_TRACE(stop);
        // The 1 differs from the stall_timeout default of 0 and the 0 differs from the keepalive
        // default of 1, so a value wrongly stored in either field would show in the checks below.
        const int value = stop == 15 ? 1 : 0;
        EnvPtr env(libwebdb_env_init("stop", LIBWEBDB_ENV_IO_TIMEOUT, 5, stop, value,
                                     LIBWEBDB_ENV_DOWNLOAD_URL_PREFIX,
                                     static_cast<const char *>(nullptr), LIBWEBDB_ENV_EOL));
        ASSERT_TRUE(env);
        EXPECT_EQ(env->io_timeout, 5);
        EXPECT_EQ(env->url_prefix, std::optional<std::string>(LIBWEBDB_DEFAULT_URL_PREFIX));
        EXPECT_EQ(env->stall_timeout, 0);
        EXPECT_EQ(env->keepalive, 1);

        // Ending early at such a number still counts as success: the result is 0, the 3 before it
        // is stored and the 8 after it is not.
        EXPECT_EQ(update_va(env.get(), LIBWEBDB_ENV_CONNECT_TIMEOUT, 3, stop, value,
                            LIBWEBDB_ENV_IO_TIMEOUT, 8, LIBWEBDB_ENV_EOL),
                  0);
        // Here the stopping number comes first, so the whole update changes nothing and
        // download_canfail keeps its 0.
        libwebdb_env_update(env.get(), stop, value, LIBWEBDB_ENV_DOWNLOAD_CANFAIL, 1,
                            LIBWEBDB_ENV_EOL);
        EXPECT_EQ(env->connect_timeout, 3);
        EXPECT_EQ(env->io_timeout, 5);
        EXPECT_EQ(env->download_canfail, 0);
        EXPECT_EQ(env->stall_timeout, 0);
    }
}

TEST(LibwebdbEnv, StallLimitAndKeepaliveCalls)
{
    EnvPtr env(libwebdb_env_init("calls", LIBWEBDB_ENV_EOL));
    ASSERT_TRUE(env);
    EXPECT_EQ(env->stall_timeout, 0);
    EXPECT_EQ(libwebdb_env_set_stall_timeout(env.get(), 7), 0);
    EXPECT_EQ(env->stall_timeout, 7);
    // A negative limit is accepted but stored as 0, so -3 replaces the earlier 7 with the default.
    EXPECT_EQ(libwebdb_env_set_stall_timeout(env.get(), -3), 0);
    EXPECT_EQ(env->stall_timeout, 0);

    EXPECT_EQ(env->keepalive, 1);
    EXPECT_EQ(libwebdb_env_set_keepalive(env.get(), 0), 0);
    EXPECT_EQ(env->keepalive, 0);
    // Any non-zero value given here is stored as 1, so the field can be compared with 1 directly.
    EXPECT_EQ(libwebdb_env_set_keepalive(env.get(), 5), 0);
    EXPECT_EQ(env->keepalive, 1);

    EXPECT_EQ(libwebdb_env_set_stall_timeout(nullptr, 1), 1);
    EXPECT_EQ(libwebdb_env_set_keepalive(nullptr, 1), 1);
    EXPECT_EQ(libwebdb_env_set_tls(nullptr, "a", nullptr, nullptr, nullptr, nullptr, nullptr), 1);
}

TEST(LibwebdbEnv, TlsCallReplacesEverySettingAndNullIsTheDefault)
{
    EnvPtr env(libwebdb_env_init("tls", LIBWEBDB_ENV_EOL));
    ASSERT_TRUE(env);
    // The settings are tested for presence, so even an empty string in one of them would fail this
    // check.
    EXPECT_FALSE(env->tls.ca_file || env->tls.ca_path || env->tls.client_cert ||
                 env->tls.client_key || env->tls.client_key_password ||
                 env->tls.pinned_public_key);
    ASSERT_EQ(libwebdb_env_set_tls(env.get(), "/etc/qz/ca.pem", "/etc/qz/ca.d", "/etc/qz/host.pem",
                                   "/etc/qz/host.key", "secret", "sha256//AAAA=;sha256//BBBB="),
              0);
    EXPECT_EQ(env->tls.ca_file, std::optional<std::string>("/etc/qz/ca.pem"));
    EXPECT_EQ(env->tls.ca_path, std::optional<std::string>("/etc/qz/ca.d"));
    EXPECT_EQ(env->tls.client_cert, std::optional<std::string>("/etc/qz/host.pem"));
    EXPECT_EQ(env->tls.client_key, std::optional<std::string>("/etc/qz/host.key"));
    EXPECT_EQ(env->tls.client_key_password, std::optional<std::string>("secret"));
    // The pin list is kept as one string, with its semicolon, and is not split at this stage.
    EXPECT_EQ(env->tls.pinned_public_key, std::optional<std::string>("sha256//AAAA=;sha256//BBBB="));

    // The call replaces the whole set instead of merging: only ca_path is given, so the other five
    // become absent. Null therefore clears a setting here, whereas null credentials in an option
    // list leave the old value alone.
    ASSERT_EQ(libwebdb_env_set_tls(env.get(), nullptr, "/etc/qz/ca2.d", nullptr, nullptr, nullptr,
                                   nullptr),
              0);
    EXPECT_FALSE(env->tls.ca_file || env->tls.client_cert || env->tls.client_key ||
                 env->tls.client_key_password || env->tls.pinned_public_key);
    EXPECT_EQ(env->tls.ca_path, std::optional<std::string>("/etc/qz/ca2.d"));
}

TEST(LibwebdbEnv, MemoryCacheOnlyFromCreation)
{
    EnvPtr off(libwebdb_env_init("off", LIBWEBDB_ENV_MEMCACHE_ENABLED, 0, LIBWEBDB_ENV_EOL));
    ASSERT_TRUE(off);
    EXPECT_EQ(off->pcache, nullptr);
    // The update changes the flag but creates no cache, so memcache_enabled can be 1 while pcache
    // is null. The flag alone does not show that a cache exists.
    libwebdb_env_update(off.get(), LIBWEBDB_ENV_MEMCACHE_ENABLED, 1, LIBWEBDB_ENV_EOL);
    EXPECT_EQ(off->memcache_enabled, 1);
    EXPECT_EQ(off->pcache, nullptr);
    libwebdb_env_free(nullptr);
}

TEST(LibwebdbEnv, ArgumentsAppend)
{
    std::optional<std::string> args;
    // Appending null succeeds and leaves the optional without a value, not with an empty string.
    EXPECT_EQ(libwebdb_arguments_append(&args, nullptr), 0);
    EXPECT_FALSE(args);
    // The first argument gets no leading separator; "&" is added only once there is a value to
    // join to.
    EXPECT_EQ(libwebdb_arguments_append(&args, "database=a"), 0);
    EXPECT_EQ(args, std::optional<std::string>("database=a"));
    EXPECT_EQ(libwebdb_arguments_append(&args, nullptr), 0);
    EXPECT_EQ(libwebdb_arguments_append(&args, "application=b"), 0);
    EXPECT_EQ(args, std::optional<std::string>("database=a&application=b"));
    // An empty argument still adds its separator.
    EXPECT_EQ(libwebdb_arguments_append(&args, ""), 0);
    // The text grows from 24 to 25 characters, the last one being the separator, so null and ""
    // are not interchangeable.
    EXPECT_EQ(args, std::optional<std::string>("database=a&application=b&"));
    EXPECT_EQ(libwebdb_arguments_append(nullptr, "x=1"), 1);
}

}  // namespace
