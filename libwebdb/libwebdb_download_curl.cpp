/*
 * libwebdb_download_curl (libwebdb_download_curl.h): the HTTP transport.
 *
 * Design. One easy handle in one multi handle, driven by our own poll loop
 * so that a second descriptor, the request's exit descriptor, can abandon
 * the transfer at any moment. libcurl announces the socket it wants watched
 * through the socket callback, which keeps exactly one tracked socket in
 * poll entry [0] (the entry's descriptor is the tracked socket number): a
 * newly announced socket replaces it, and a removal clears it only when it
 * names that same socket, so a connection attempt that libcurl gives up on
 * while another one is under way does not blind the loop. Entry [1] is the
 * exit descriptor (POLLIN), present only when there is one. Each round asks
 * libcurl for its timer, polls at most these two descriptors for that long
 * (or for the idle time when libcurl has no timer), lets libcurl act on the
 * socket or on its timer, and goes on while libcurl reports a running
 * transfer. Received bytes go straight to the request's cache record and, in
 * real-time mode, through the parser (libwebdb_parser.cpp); the outcome is
 * judged from the body alone once libcurl reports the transfer done. The
 * HTTP status is read only for the caller (libwebdb_http_status).
 *
 * Errors: a failed transfer is recorded with libcurl's text for its code;
 * what libcurl's error buffer says beyond that (which certificate check
 * failed, which address refused) and the proxy taken from the environment
 * go with it as its detail. An abandonment (exit descriptor, idle wait)
 * records nothing.
 *
 * The stall limit is kept by the loop itself: it notes when the received
 * byte count (headers and body) last moved, never waits past the moment
 * the limit would run out, and fails the transfer with libcurl's time-out
 * text at that moment. (libcurl's low-speed limit averages over several
 * seconds and fires late after a burst.)
 *
 * Every call owns its easy handle from creation to clean-up (unique_ptr
 * with libcurl's clean-up calls, and an attachment that removes the easy
 * handle from the multi handle first), so no option or state of one
 * transfer reaches the next. The multi handle is the call's own too,
 * unless the environment keeps its connections: then the environment's
 * multi handle is used, whose connection cache keeps the connection open
 * after the easy handle is removed, and the next call's new easy handle
 * reuses it. libcurl closes a connection whose transfer did not end
 * cleanly (removed while running, cut, failed), checks a cached one for a
 * close by the server before reusing it, and matches the TLS settings
 * before reuse. The kept multi handle's socket callback points at the
 * running call's poll entry only during that call. Threads: the rule of
 * libwebdb.h; nothing is shared between threads (CURLOPT_NOSIGNAL), and
 * nothing here locks.
 */
#ifndef CURL_DISABLE_DEPRECATION
#define CURL_DISABLE_DEPRECATION /* curl_multi_socket_all is the start call we use */
#endif

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "libwebdb/libwebdb_download_curl.h"
#include "libwebdb/urlencode.h"

namespace {

/* Seconds to poll milliseconds. Zero or negative seconds mean "no limit",
 * as they do for libcurl's own timeouts, and give -1 (poll waits without
 * limit); large values are clamped to INT_MAX. */
int seconds_to_ms(int seconds)
{
    if (seconds <= 0)
        return -1;
    long long ms = static_cast<long long>(seconds) * 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

/* Bound on back-to-back calls of one libcurl driving function. */
constexpr int CURL_CALL_LIMIT = 128;

/* Calls `call` (a libcurl driving function) again while it asks for that,
 * at most CURL_CALL_LIMIT times. 0 when it ended with CURLM_OK; 1 after
 * reporting `loop_message` (limit reached) or libcurl's text for its code. */
template <typename Call>
int drive_multi(Call call, const char *loop_message, const libwebdb_error_sink &errors)
{
    CURLMcode mc = CURLM_OK;
    for (int calls = 1;; calls++) {
        mc = call();
        if (calls >= CURL_CALL_LIMIT) {
            errors.report(loop_message);
            return 1;
        }
        if (mc != CURLM_CALL_MULTI_PERFORM)
            break;
    }
    if (mc != CURLM_OK) {
        errors.report(curl_multi_strerror(mc));
        return 1;
    }
    return 0;
}


/* Milliseconds of the monotonic clock. */
long long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

/* Bytes received so far by `easy`: headers and body. */
long long received_bytes(CURL *easy)
{
    long headers = 0;
    curl_off_t body = 0;
    curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &headers);
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &body);
    return static_cast<long long>(headers) + static_cast<long long>(body);
}

}  // namespace

long libwebdb_retry_after_seconds(const char *value)
{
    while (*value == ' ' || *value == '\t')
        ++value;
    long seconds = 0;
    const char *digits = value;
    for (; *value >= '0' && *value <= '9'; ++value) {
        if (seconds > (LONG_MAX - 9) / 10)
            return -1;
        seconds = seconds * 10 + (*value - '0');
    }
    if (value == digits)
        return -1;
    while (*value == ' ' || *value == '\t')
        ++value;
    return *value == '\0' ? seconds : -1;
}

namespace {

/* Notes the answer's HTTP status once libcurl has it, when its first byte
 * came, and its Retry-After header. */
void note_status(libwebdb_answer_status *status, CURL *easy)
{
    long code = 0;
    if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code > 0)
        status->http_status = code;
    curl_off_t first_byte_us = 0;
    if (status->http_status > 0 && status->first_byte_ms < 0 &&
        curl_easy_getinfo(easy, CURLINFO_STARTTRANSFER_TIME_T, &first_byte_us) == CURLE_OK &&
        first_byte_us > 0)
        status->first_byte_ms = static_cast<long>(first_byte_us / 1000);
    struct curl_header *header = nullptr;
    if (status->http_status > 0 &&
        curl_easy_header(easy, "Retry-After", 0, CURLH_HEADER, -1, &header) == CURLHE_OK &&
        header && header->value)
        status->retry_after = libwebdb_retry_after_seconds(header->value);
}

void report_errno(const libwebdb_error_sink &errors, int err)
{
    char buf[256];
    errors.report(strerror_r(err, buf, sizeof buf));
}

/* What the write callback works on (its `userdata`). */
struct receiver {
    libwebdb_parser *parser;
    CURL *easy;
    libwebdb_answer_status *status;
    /* The answer's ceiling (0 none) and the decoded body bytes so far. */
    long long max_answer_bytes = 0;
    long long received = 0;
    const libwebdb_error_sink *errors = nullptr;
};

/* libcurl write callback: appends the bytes to the parser's cache record
 * and, in real-time mode, parses what is complete. size*nmemb when taken;
 * any other count makes libcurl abort. */
size_t receive(char *ptr, size_t size, size_t nmemb, void *userdata)
{
    auto *to = static_cast<receiver *>(userdata);
    libwebdb_parser *parser = to->parser;
    if (nmemb != 0 && size > SIZE_MAX / nmemb)
        return 0;
    size_t n = size * nmemb;
    if (n == 0)
        return 0;
    libwebdb_cache *cache = parser->cache;
    /* libcurl hands over decoded bytes: a small gzip stream that inflates
     * without end meets the ceiling as surely as a long plain one. */
    to->received += static_cast<long long>(n);
    if (to->max_answer_bytes > 0 && to->received > to->max_answer_bytes) {
        char message[128];
        snprintf(message, sizeof message, LIBWEBDB_TEXT_ANSWER_LIMIT, to->max_answer_bytes);
        to->errors->report(message);
        return 0;
    }
    /* The answer buffer counts in int: a body that would not fit aborts. */
    if (n > static_cast<size_t>(INT_MAX) ||
        static_cast<size_t>(cache->size) > static_cast<size_t>(INT_MAX) - n)
        return 0;
    if (libwebdb_cache_append(cache, ptr, static_cast<int>(n)) != 0)
        return 0;
    note_status(to->status, to->easy);
    if (libwebdb_parser_firstline_too_long(parser))
        return 0;
    if (!parser->callbacks.delayed && parser->callbacks.realtime) {
        if (!parser->firstline_read && libwebdb_parser_validate_firstline(parser) != 0)
            return n; /* no valid first line (yet): judged at completion */
        if (libwebdb_parser_callback(parser) != 0)
            return 0;
    }
    return n;
}

}  // namespace

int libwebdb_report_body(const char *url, const libwebdb_cache *cache,
                         const libwebdb_error_sink &errors)
{
    if (cache->size >= 7 && memcmp(cache->memory.get(), "NOUPDAT", 7) == 0)
        return 0;
    std::string text;
    if (!libwebdb_alloc_or_report(
            errors, "libwebdb_download_url could not allocate memory for error message", [&] {
                if (cache->memory == nullptr || cache->size <= 0) {
                    text = "Nothing from ";
                    text += libwebdb_mask_url_text(url != nullptr ? url : "");
                    return;
                }
                text.assign(cache->memory.get(), static_cast<size_t>(cache->size));
                for (char &c : text) {
                    unsigned char u = static_cast<unsigned char>(c);
                    if (u < 0x20 || u > 0x7e)
                        c = ' ';
                }
            }))
        return 1;
    errors.report(text.c_str());
    return 1;
}

namespace {

/* Reports libcurl's text for `code`, with the detail that `account` (the
 * transfer's error buffer) and the environment's proxy for `url` give. */
void report_curl_failure(const libwebdb_error_sink &errors, CURLcode code, const char *account,
                         const char *url)
{
    const char *text = curl_easy_strerror(code);
    std::optional<std::string> detail;
    if (!alloc_ok([&] { detail = libwebdb_transfer_detail(text, account, libwebdb_proxy_for(url)); }))
        detail.reset();
    errors.report(text, detail ? detail->c_str() : nullptr);
}

/* The client key file of `tls` that is encrypted while no pass phrase is
 * set (the certificate file when it holds the key), or null. */
const char *encrypted_key_without_password(const libwebdb_tls_settings &tls)
{
    if (tls.client_key_password)
        return nullptr;
    const std::optional<std::string> &key = tls.client_key ? tls.client_key : tls.client_cert;
    if (key && libwebdb_key_file_encrypted(key->c_str()))
        return key->c_str();
    return nullptr;
}

/* Starts the transfer and runs the wait loop. ACCEPTED when libcurl
 * reports no running transfer any more (or nothing is left to wait on),
 * for completion to judge; FAILED on failure or abandonment (the reason
 * recorded, except after an abandonment). */
libwebdb_transfer_result run_transfer(CURLM *multi, CURL *easy, const char *url,
                                      struct pollfd *pfd,
                                      const libwebdb_transfer_limits &limits,
                                      libwebdb_answer_status *status,
                                      const libwebdb_error_sink &errors)
{
    const int exit_fd = limits.exit_fd;
    const int io_timeout = limits.io_timeout, connect_timeout = limits.connect_timeout;
    const long long stall_ms =
        limits.stall_timeout > 0 ? static_cast<long long>(limits.stall_timeout) * 1000 : 0;
    long long seen = 0, moved_at = now_ms();
    int running = 0;
    if (drive_multi([&] { return curl_multi_socket_all(multi, &running); },
                    "Internal error: curl infinite looping", errors) != 0)
        return LIBWEBDB_TRANSFER_FAILED;

    int nfds = 1;
    if (exit_fd >= 0) {
        pfd[1].fd = exit_fd;
        pfd[1].events = POLLIN;
        pfd[1].revents = 0;
        nfds = 2;
    }

    int idle = libwebdb_download_idle_ms(io_timeout, connect_timeout, 1);
    while (running > 0) {
        long curl_wait = -1;
        curl_multi_timeout(multi, &curl_wait);
        int wait = 0;
        bool idle_wait = false;
        if (curl_wait >= 0) {
            wait = curl_wait > INT_MAX ? INT_MAX : static_cast<int>(curl_wait);
        } else if (pfd[0].fd < 0) {
            break; /* neither a socket nor a timer: nothing can happen */
        } else {
            wait = idle;
            idle_wait = true;
        }
        if (stall_ms > 0) {
            long long left = moved_at + stall_ms - now_ms();
            if (left < 0)
                left = 0;
            if (wait < 0 || left < wait) {
                wait = static_cast<int>(left);
                idle_wait = false;
            }
        }

        int rc = poll(pfd, static_cast<nfds_t>(nfds), wait);
        if (rc < 0) {
            if (errno == EINTR)
                continue; /* a signal for another purpose: wait again */
            report_errno(errors, errno);
            return LIBWEBDB_TRANSFER_FAILED;
        }
        idle = libwebdb_download_idle_ms(io_timeout, connect_timeout, 0);
        if (nfds == 2 && pfd[1].revents != 0)
            return LIBWEBDB_TRANSFER_FAILED; /* abandoned; the descriptor is not read */

        curl_socket_t s = rc > 0 ? pfd[0].fd : CURL_SOCKET_TIMEOUT;
        if (drive_multi([&] { return curl_multi_socket_action(multi, s, 0, &running); },
                        "Web API internal error: curl infinite looping", errors) != 0)
            return LIBWEBDB_TRANSFER_FAILED;
        note_status(status, easy);
        if (rc == 0 && idle_wait)
            return LIBWEBDB_TRANSFER_FAILED; /* nothing for the whole idle time */
        if (stall_ms > 0 && running > 0) {
            long long got = received_bytes(easy);
            long long now = now_ms();
            if (got != seen) {
                seen = got;
                moved_at = now;
            } else if (now - moved_at >= stall_ms) {
                report_curl_failure(errors, CURLE_OPERATION_TIMEDOUT, "", url);
                return LIBWEBDB_TRANSFER_FAILED;
            }
        }
    }
    return LIBWEBDB_TRANSFER_ACCEPTED;
}

/* Judges the finished transfer and the received body. */
libwebdb_transfer_result complete_transfer(CURLM *multi, CURL *easy, const char *url,
                                           const char *account, libwebdb_parser *parser,
                                           libwebdb_answer_status *status,
                                           const libwebdb_error_sink &errors)
{
    libwebdb_cache *cache = parser->cache;
    note_status(status, easy);
    libwebdb_transfer_result result = LIBWEBDB_TRANSFER_ACCEPTED;
    int left = 0;
    CURLMsg *msg;
    while ((msg = curl_multi_info_read(multi, &left)) != nullptr) {
        if (msg->msg != CURLMSG_DONE) {
            errors.report("Web API unknown curl result message");
            result = LIBWEBDB_TRANSFER_FAILED;
        } else if (msg->data.result != CURLE_OK) {
            report_curl_failure(errors, msg->data.result, account, url);
            result = LIBWEBDB_TRANSFER_FAILED;
        }
    }
    if (result != LIBWEBDB_TRANSFER_ACCEPTED)
        return result;

    if (cache->memory == nullptr || (cache->size == 0 && cache->discarded == 0)) {
        libwebdb_report_body(url, cache, errors);
        return LIBWEBDB_TRANSFER_FAILED;
    }
    if (libwebdb_parser_validate_firstline(parser) != 0)
        return libwebdb_report_body(url, cache, errors) == 0 ? LIBWEBDB_TRANSFER_NOUPDATE
                                                             : LIBWEBDB_TRANSFER_FAILED;
    if (parser->callbacks.delayed)
        return LIBWEBDB_TRANSFER_ACCEPTED;
    if (!parser->callbacks.realtime && libwebdb_parser_callback(parser) != LIBWEBDB_PARSE_OK) {
        errors.report("Web API failed to parse download config");
        return LIBWEBDB_TRANSFER_FAILED;
    }
    if (libwebdb_parser_callback_completed(parser) != 0)
        return LIBWEBDB_TRANSFER_FAILED;
    libwebdb_cache_serialize(cache);
    return LIBWEBDB_TRANSFER_ACCEPTED;
}

struct easy_deleter {
    void operator()(CURL *easy) const { curl_easy_cleanup(easy); }
};
struct multi_deleter {
    void operator()(CURLM *multi) const { curl_multi_cleanup(multi); }
};

/* An easy handle added to a multi handle; removed from it when this goes
 * (before either handle is cleaned up). */
struct multi_attachment {
    CURLM *multi = nullptr;
    CURL *easy = nullptr;
    ~multi_attachment()
    {
        if (multi != nullptr)
            curl_multi_remove_handle(multi, easy);
    }
};

/* Sets a string option only when the setting is given: libcurl keeps its
 * own default otherwise. */
void set_tls_option(CURL *easy, CURLoption option, const std::optional<std::string> &value)
{
    if (value)
        curl_easy_setopt(easy, option, value->c_str());
}

/* The options of one call's easy handle. */
void set_easy_options(CURL *easy, const char *url, const char *postdata, receiver *to,
                      const libwebdb_transfer_limits &limits, const char *credentials,
                      const libwebdb_tls_settings &tls, char *account)
{
    curl_easy_setopt(easy, CURLOPT_URL, url);
    account[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, account);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    set_tls_option(easy, CURLOPT_CAINFO, tls.ca_file);
    set_tls_option(easy, CURLOPT_CAPATH, tls.ca_path);
    set_tls_option(easy, CURLOPT_SSLCERT, tls.client_cert);
    set_tls_option(easy, CURLOPT_SSLKEY, tls.client_key);
    /* Always a pass phrase: without one OpenSSL would ask on the terminal. */
    curl_easy_setopt(easy, CURLOPT_KEYPASSWD,
                     tls.client_key_password ? tls.client_key_password->c_str() : "");
    set_tls_option(easy, CURLOPT_PINNEDPUBLICKEY, tls.pinned_public_key);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, receive);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, to);
    /* Larger receive chunks than libcurl's 16 KiB mean fewer write calls to
     * the temporary file and fewer parser resumptions on long answers. */
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);
    /* A kept connection idle for longer is closed rather than reused: the
     * server may be closing it as the request goes out. */
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(LIBWEBDB_KEPT_IDLE_S));
    if (limits.io_timeout >= 0)
        curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(limits.io_timeout));
    if (limits.connect_timeout >= 0)
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect_timeout));
    if (limits.low_speed_limit > 0 && limits.low_speed_time > 0) {
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_limit);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, limits.low_speed_time);
    }
    if (postdata != nullptr) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, postdata);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(strlen(postdata)));
    }
    if (credentials != nullptr) {
        curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(easy, CURLOPT_USERPWD, credentials);
    }
}

/* Points the multi handle's socket callback at `entry` while this lives,
 * and at nothing afterwards (a kept multi handle outlives the call's poll
 * entries). */
struct socket_entry_binding {
    CURLM *multi;
    socket_entry_binding(CURLM *m, struct pollfd *entry) : multi(m)
    {
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, libwebdb_curl_socket_cb);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, entry);
    }
    ~socket_entry_binding() { curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, nullptr); }
    socket_entry_binding(const socket_entry_binding &) = delete;
    socket_entry_binding &operator=(const socket_entry_binding &) = delete;
};

}  // namespace

struct libwebdb_connections {
    std::unique_ptr<CURLM, multi_deleter> multi;
};

void libwebdb_connections_deleter::operator()(libwebdb_connections *kept) const
{
    delete kept;
}

int libwebdb_download_idle_ms(int io_timeout, int connect_timeout, int first_wait)
{
    if (io_timeout >= 0 || !first_wait)
        return seconds_to_ms(io_timeout);
    return seconds_to_ms(connect_timeout);
}

libwebdb_transfer_result libwebdb_download_curl(const char *url, const char *postdata,
                                                libwebdb_parser *parser,
                                                const libwebdb_transfer_limits &limits,
                                                const char *credentials,
                                                const libwebdb_tls_settings &tls,
                                                libwebdb_kept_connections *kept,
                                                libwebdb_answer_status *status,
                                                const libwebdb_error_sink &errors)
{
    /* Declared before the handles: libcurl may still report socket
     * removals while they are cleaned up. */
    struct pollfd pfd[2];
    pfd[0].fd = -1;
    pfd[0].events = POLLERR;
    pfd[0].revents = 0;
    pfd[1].fd = -1;
    pfd[1].events = 0;
    pfd[1].revents = 0;
    /* libcurl's own account of a failure (CURLOPT_ERRORBUFFER); declared
     * before the easy handle, which writes into it until it is cleaned up. */
    char account[CURL_ERROR_SIZE];

    if (const char *key = encrypted_key_without_password(tls)) {
        std::string text;
        if (libwebdb_alloc_or_report(errors, "Web API failed to initialize download", [&] {
                text.resize(strlen(LIBWEBDB_TEXT_KEY_ENCRYPTED) + strlen(key));
                text.resize(static_cast<size_t>(
                    snprintf(text.data(), text.size() + 1, LIBWEBDB_TEXT_KEY_ENCRYPTED, key)));
            }))
            errors.report(text.c_str());
        return LIBWEBDB_TRANSFER_FAILED;
    }

    /* The call's own multi handle, or the environment's kept one. */
    std::unique_ptr<CURLM, multi_deleter> own_multi;
    CURLM *multi = nullptr;
    if (kept != nullptr) {
        if (!*kept) {
            kept->reset(new (std::nothrow) libwebdb_connections);
            if (*kept)
                (*kept)->multi.reset(curl_multi_init());
            if (*kept && !(*kept)->multi)
                kept->reset();
        }
        if (*kept)
            multi = (*kept)->multi.get();
    } else {
        own_multi.reset(curl_multi_init());
        multi = own_multi.get();
    }
    std::unique_ptr<CURL, easy_deleter> easy(multi != nullptr ? curl_easy_init() : nullptr);
    if (!easy) {
        errors.report("Web API failed to initialize download");
        return LIBWEBDB_TRANSFER_FAILED;
    }
    receiver to{parser, easy.get(), status};
    to.max_answer_bytes = limits.max_answer_bytes;
    to.errors = &errors;
    set_easy_options(easy.get(), url, postdata, &to, limits, credentials, tls, account);
    socket_entry_binding bound(multi, &pfd[0]);

    CURLMcode mc = curl_multi_add_handle(multi, easy.get());
    if (mc != CURLM_OK) {
        errors.report(curl_multi_strerror(mc));
        return LIBWEBDB_TRANSFER_FAILED;
    }
    multi_attachment attached{multi, easy.get()};

    libwebdb_cache_empty(parser->cache);
    pfd[0].fd = -1;

    libwebdb_transfer_result result =
        run_transfer(multi, easy.get(), url, pfd, limits, status, errors);
    if (result == LIBWEBDB_TRANSFER_ACCEPTED)
        result = complete_transfer(multi, easy.get(), url, account, parser, status, errors);
    return result;
}

int libwebdb_curl_socket_cb(void * /*easy*/, int s, int what, void *userp, void * /*socketp*/)
{
    auto *entry = static_cast<struct pollfd *>(userp);
    if (entry == nullptr)
        return 0;
    if (what == CURL_POLL_REMOVE) {
        /* Only the tracked socket's removal clears the entry. */
        if (s == entry->fd) {
            entry->fd = -1;
            entry->events = POLLERR;
            entry->revents = 0;
        }
        return 0;
    }
    entry->fd = s;
    entry->events = POLLERR;
    if (what & CURL_POLL_IN)
        entry->events |= POLLIN;
    if (what & CURL_POLL_OUT)
        entry->events |= POLLOUT;
    entry->revents = 0;
    return 0;
}

namespace {

/* The value of the first of `names` set (and not empty) in the environment. */
const char *first_variable(std::initializer_list<const char *> names)
{
    for (const char *name : names) {
        const char *value = getenv(name);
        if (value && *value)
            return value;
    }
    return nullptr;
}

/* Whether the no_proxy list `list` exempts `host`: "*", or an entry equal
 * to the host or to a domain it ends in (a leading "." of the entry
 * ignored), compared without case. */
bool host_exempt(const std::string &host, const char *list)
{
    std::string entries(list);
    size_t at = 0;
    while (at <= entries.size()) {
        size_t end = entries.find_first_of(", ", at);
        if (end == std::string::npos)
            end = entries.size();
        std::string entry = entries.substr(at, end - at);
        at = end + 1;
        if (entry == "*")
            return true;
        if (!entry.empty() && entry[0] == '.')
            entry.erase(0, 1);
        if (entry.empty() || entry.size() > host.size())
            continue;
        const size_t off = host.size() - entry.size();
        if (strcasecmp(host.c_str() + off, entry.c_str()) == 0 &&
            (off == 0 || host[off - 1] == '.'))
            return true;
    }
    return false;
}

struct url_deleter {
    void operator()(CURLU *u) const { curl_url_cleanup(u); }
};

/* A part of `url` as libcurl parses it, or none. */
std::optional<std::string> url_part(CURLU *u, CURLUPart part)
{
    char *text = nullptr;
    if (curl_url_get(u, part, &text, 0) != CURLUE_OK || !text)
        return std::nullopt;
    std::optional<std::string> out;
    (void)alloc_ok([&] { out = std::string(text); });
    curl_free(text);
    return out;
}

}  // namespace

std::optional<std::string> libwebdb_proxy_for(const char *url)
{
    std::unique_ptr<CURLU, url_deleter> u(curl_url());
    if (!u || !url || curl_url_set(u.get(), CURLUPART_URL, url, 0) != CURLUE_OK)
        return std::nullopt;
    std::optional<std::string> scheme = url_part(u.get(), CURLUPART_SCHEME);
    std::optional<std::string> host = url_part(u.get(), CURLUPART_HOST);
    if (!scheme || !host)
        return std::nullopt;
    if (const char *list = first_variable({"no_proxy", "NO_PROXY"}))
        if (host_exempt(*host, list))
            return std::nullopt;
    std::optional<std::string> proxy;
    if (!alloc_ok([&] {
            std::string lower = *scheme + "_proxy";
            std::string upper;
            for (char c : lower)
                upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
            /* libcurl takes no HTTP_PROXY: a CGI's environment has one. */
            const char *value = first_variable({lower.c_str()});
            if (!value && *scheme != "http")
                value = first_variable({upper.c_str()});
            if (!value)
                value = first_variable({"all_proxy", "ALL_PROXY"});
            if (value)
                proxy = std::string(value);
        }))
        return std::nullopt;
    return proxy;
}

std::optional<std::string> libwebdb_transfer_detail(const char *text, const char *account,
                                                    const std::optional<std::string> &proxy)
{
    std::string said = account ? account : "";
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r'))
        said.pop_back();
    const bool says_more = !said.empty() && said != text;
    if (!says_more && !proxy)
        return std::nullopt;
    std::string detail = says_more ? said : std::string(text);
    if (proxy)
        detail += " (via proxy " + libwebdb_mask_url_text(*proxy) + ")";
    return detail;
}

int libwebdb_key_file_encrypted(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return 0;
    /* A PEM key's header comes first; a key file is a few KiB. */
    char buf[64 * 1024];
    size_t got = 0;
    while (got < sizeof buf) {
        ssize_t n = read(fd, buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    const std::string_view text(buf, got);
    return text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos ||
                   text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos
               ? 1
               : 0;
}
