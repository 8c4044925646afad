/*
 * libwebdb_download_curl (libwebdb_download_curl.h): the HTTP transport.
 *
 * Design. Each transfer is an easy handle in a multi handle, driven by our
 * own poll loop so that other descriptors, the transfers' exit
 * descriptors, can abandon a transfer at any moment. libcurl announces the
 * sockets it wants watched through the socket callback, which keeps the
 * multi handle's list of them (a socket is added or its events changed;
 * a removal drops that socket alone, so a connection attempt that libcurl
 * gives up on while another is under way does not blind the loop). Each
 * round asks libcurl for its timer, polls the sockets and the exit
 * descriptors for that long (or for the idle time when libcurl has no
 * timer), lets libcurl act on each ready socket or on its timer, and
 * judges each transfer libcurl reports done; a wait goes on until the
 * transfer waited for has ended. Several transfers of one multi handle
 * progress together in every wait (libwebdb_transfer_start), each on a
 * connection of its own. Received bytes go straight to the request's cache record and, in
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
 * A transfer takes an easy handle with libcurl's defaults (a kept one
 * reset with curl_easy_reset, or a new one) and sets every option it
 * uses, so no option or state of one transfer reaches the next; the handle
 * is removed from the multi handle before it is kept again. The multi
 * handle is the call's own, unless the environment keeps its connections:
 * then the environment's multi handle is used, whose connection cache keeps
 * each connection open after its transfer, for the next. libcurl closes a
 * connection whose transfer did not end cleanly (removed while running,
 * cut, failed), checks a cached one for a close by the server before
 * reusing it, and matches the TLS settings before reuse. Threads: the rule
 * of libwebdb.h; nothing is shared between threads (CURLOPT_NOSIGNAL), and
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
#include <vector>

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

struct easy_deleter {
    void operator()(CURL *easy) const { curl_easy_cleanup(easy); }
};
struct multi_deleter {
    void operator()(CURLM *multi) const { curl_multi_cleanup(multi); }
};

/* Easy handles kept for reuse by one set of connections at most. */
constexpr size_t SPARE_EASY_MAX = 8;

}  // namespace

/* A multi handle, the sockets its transfers want watched, its transfers
 * in flight and easy handles kept for the next ones. Members in this
 * order: the multi handle is cleaned up first (it may still report socket
 * removals), then the spare handles (none of them attached). */
struct libwebdb_connections {
    /* The sockets libcurl announced (libwebdb_curl_socket_cb). */
    std::vector<struct pollfd> sockets;
    std::vector<std::unique_ptr<CURL, easy_deleter>> spare;
    std::unique_ptr<CURLM, multi_deleter> multi;
    /* Started and not yet ended (each also attached to `multi`). */
    std::vector<libwebdb_transfer *> running;
    /* The poll entries of a wait round (the sockets, then the transfers'
     * exit descriptors), kept so that a round allocates nothing. */
    std::vector<struct pollfd> polled;
};

/* One transfer: its easy handle, what its callbacks work on, and how it
 * ended. */
struct libwebdb_transfer {
    libwebdb_connections *connections = nullptr;
    std::unique_ptr<CURL, easy_deleter> easy;
    receiver to{};
    libwebdb_parser *parser = nullptr;
    libwebdb_answer_status *status = nullptr;
    libwebdb_error_sink errors;
    libwebdb_transfer_limits limits;
    const char *url = nullptr;
    /* libcurl's own account of a failure (CURLOPT_ERRORBUFFER). */
    char account[CURL_ERROR_SIZE] = {};
    /* The stall limit's watch: bytes seen, and when they last moved. */
    long long seen = 0;
    long long moved_at = 0;
    bool first_wait = true;
    bool attached = false;
    bool ended = false;
    libwebdb_transfer_result result = LIBWEBDB_TRANSFER_FAILED;
};

namespace {

/* Makes `*kept` when absent: a multi handle whose socket callback fills
 * its socket list. False when that cannot be made. */
bool make_connections(libwebdb_kept_connections *kept)
{
    if (*kept)
        return true;
    kept->reset(new (std::nothrow) libwebdb_connections);
    if (!*kept)
        return false;
    (*kept)->multi.reset(curl_multi_init());
    if (!(*kept)->multi) {
        kept->reset();
        return false;
    }
    CURLM *multi = (*kept)->multi.get();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, libwebdb_curl_socket_cb);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, &(*kept)->sockets);
    return true;
}

/* An easy handle with libcurl's defaults: a spare one reset, or a new one. */
std::unique_ptr<CURL, easy_deleter> take_easy(libwebdb_connections *c)
{
    if (c->spare.empty())
        return std::unique_ptr<CURL, easy_deleter>(curl_easy_init());
    std::unique_ptr<CURL, easy_deleter> easy = std::move(c->spare.back());
    c->spare.pop_back();
    curl_easy_reset(easy.get());
    return easy;
}

/* Detaches the transfer's easy handle from the multi handle, when
 * attached, and drops it from the running list. */
void detach(libwebdb_transfer *t)
{
    libwebdb_connections *c = t->connections;
    if (t->attached) {
        curl_multi_remove_handle(c->multi.get(), t->easy.get());
        t->attached = false;
    }
    for (auto it = c->running.begin(); it != c->running.end(); ++it)
        if (*it == t) {
            c->running.erase(it);
            break;
        }
}

/* Ends `t` with `result` (what was to be reported is already). */
void end_transfer(libwebdb_transfer *t, libwebdb_transfer_result result)
{
    detach(t);
    t->ended = true;
    t->result = result;
}

/* Judges the finished transfer `t`, which libcurl ended with `code`, and
 * its received body. */
libwebdb_transfer_result judge(libwebdb_transfer *t, CURLcode code)
{
    libwebdb_parser *parser = t->parser;
    libwebdb_cache *cache = parser->cache;
    note_status(t->status, t->easy.get());
    if (code != CURLE_OK) {
        report_curl_failure(t->errors, code, t->account, t->url);
        return LIBWEBDB_TRANSFER_FAILED;
    }
    if (cache->memory == nullptr || (cache->size == 0 && cache->discarded == 0)) {
        libwebdb_report_body(t->url, cache, t->errors);
        return LIBWEBDB_TRANSFER_FAILED;
    }
    if (libwebdb_parser_validate_firstline(parser) != 0)
        return libwebdb_report_body(t->url, cache, t->errors) == 0 ? LIBWEBDB_TRANSFER_NOUPDATE
                                                                   : LIBWEBDB_TRANSFER_FAILED;
    if (parser->callbacks.delayed)
        return LIBWEBDB_TRANSFER_ACCEPTED;
    if (!parser->callbacks.realtime && libwebdb_parser_callback(parser) != LIBWEBDB_PARSE_OK) {
        t->errors.report("Web API failed to parse download config");
        return LIBWEBDB_TRANSFER_FAILED;
    }
    if (libwebdb_parser_callback_completed(parser) != 0)
        return LIBWEBDB_TRANSFER_FAILED;
    libwebdb_cache_serialize(cache);
    return LIBWEBDB_TRANSFER_ACCEPTED;
}

/* Takes libcurl's messages: each transfer it reports done is judged and
 * ended. */
void take_messages(libwebdb_connections *c)
{
    int left = 0;
    CURLMsg *msg;
    while ((msg = curl_multi_info_read(c->multi.get(), &left)) != nullptr) {
        libwebdb_transfer *t = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char **>(&t));
        if (t == nullptr || t->ended)
            continue;
        if (msg->msg != CURLMSG_DONE) {
            t->errors.report("Web API unknown curl result message");
            end_transfer(t, LIBWEBDB_TRANSFER_FAILED);
            continue;
        }
        const CURLcode code = msg->data.result;
        detach(t); /* before judging: the connection goes back first */
        end_transfer(t, judge(t, code));
    }
}

/* Ends every running transfer as failed, `message` (null: nothing)
 * reported to each. */
void fail_running(libwebdb_connections *c, const char *message)
{
    while (!c->running.empty()) {
        libwebdb_transfer *t = c->running.front();
        if (message != nullptr)
            t->errors.report(message);
        end_transfer(t, LIBWEBDB_TRANSFER_FAILED);
    }
}

/* One round of the wait loop of `c`: waits for its sockets, its timer,
 * the stall limits and the exit descriptors of its transfers, then lets
 * libcurl act. */
void wait_round(libwebdb_connections *c)
{
    CURLM *multi = c->multi.get();
    long curl_wait = -1;
    curl_multi_timeout(multi, &curl_wait);
    int wait = 0;
    bool idle_wait = false;
    if (curl_wait >= 0) {
        wait = curl_wait > INT_MAX ? INT_MAX : static_cast<int>(curl_wait);
    } else if (c->sockets.empty()) {
        /* Neither a socket nor a timer: nothing can happen. Each transfer is
         * judged as it stands. */
        while (!c->running.empty()) {
            libwebdb_transfer *t = c->running.front();
            detach(t);
            end_transfer(t, judge(t, CURLE_OK));
        }
        return;
    } else {
        wait = -1;
        for (libwebdb_transfer *t : c->running) {
            int idle = libwebdb_download_idle_ms(t->limits.io_timeout, t->limits.connect_timeout,
                                                 t->first_wait);
            if (idle >= 0 && (wait < 0 || idle < wait))
                wait = idle;
        }
        idle_wait = wait >= 0;
    }
    const long long now = now_ms();
    for (libwebdb_transfer *t : c->running) {
        if (t->limits.stall_timeout <= 0)
            continue;
        long long left = t->moved_at + static_cast<long long>(t->limits.stall_timeout) * 1000 - now;
        if (left < 0)
            left = 0;
        if (wait < 0 || left < wait) {
            wait = static_cast<int>(left);
            idle_wait = false;
        }
    }

    /* The sockets, then one entry per transfer's exit descriptor. */
    std::vector<struct pollfd> &pfd = c->polled;
    if (!alloc_ok([&] {
            pfd = c->sockets;
            for (libwebdb_transfer *t : c->running)
                if (t->limits.exit_fd >= 0)
                    pfd.push_back({t->limits.exit_fd, POLLIN, 0});
        })) {
        fail_running(c, "Web API failed to initialize download");
        return;
    }
    const size_t nsockets = c->sockets.size();
    int rc = poll(pfd.data(), static_cast<nfds_t>(pfd.size()), wait);
    if (rc < 0) {
        if (errno == EINTR)
            return; /* a signal for another purpose: wait again */
        char buf[256];
        fail_running(c, strerror_r(errno, buf, sizeof buf));
        return;
    }
    for (libwebdb_transfer *t : c->running)
        t->first_wait = false;
    /* An exit descriptor that became readable abandons its transfer; it
     * is never read. */
    for (size_t i = nsockets; i < pfd.size(); ++i) {
        if (pfd[i].revents == 0)
            continue;
        for (size_t k = 0; k < c->running.size(); ++k)
            if (c->running[k]->limits.exit_fd == pfd[i].fd) {
                end_transfer(c->running[k], LIBWEBDB_TRANSFER_FAILED);
                --k;
            }
    }

    int still = 0;
    bool acted = false;
    for (size_t i = 0; i < nsockets && rc > 0; ++i) {
        if (pfd[i].revents == 0)
            continue;
        int mask = 0;
        if (pfd[i].revents & (POLLIN | POLLHUP))
            mask |= CURL_CSELECT_IN;
        if (pfd[i].revents & POLLOUT)
            mask |= CURL_CSELECT_OUT;
        if (pfd[i].revents & (POLLERR | POLLNVAL))
            mask |= CURL_CSELECT_ERR;
        acted = true;
        const curl_socket_t s = pfd[i].fd;
        if (drive_multi([&] { return curl_multi_socket_action(multi, s, mask, &still); },
                        "Web API internal error: curl infinite looping", {}) != 0) {
            fail_running(c, "Web API internal error: curl infinite looping");
            return;
        }
    }
    if (!acted &&
        drive_multi([&] { return curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &still); },
                    "Web API internal error: curl infinite looping", {}) != 0) {
        fail_running(c, "Web API internal error: curl infinite looping");
        return;
    }
    for (libwebdb_transfer *t : c->running)
        note_status(t->status, t->easy.get());
    take_messages(c);
    if (rc == 0 && idle_wait) {
        fail_running(c, nullptr); /* nothing for the whole idle time */
        return;
    }
    const long long later = now_ms();
    for (size_t k = 0; k < c->running.size(); ++k) {
        libwebdb_transfer *t = c->running[k];
        if (t->limits.stall_timeout <= 0)
            continue;
        const long long got = received_bytes(t->easy.get());
        if (got != t->seen) {
            t->seen = got;
            t->moved_at = later;
        } else if (later - t->moved_at >= static_cast<long long>(t->limits.stall_timeout) * 1000) {
            report_curl_failure(t->errors, CURLE_OPERATION_TIMEDOUT, "", t->url);
            end_transfer(t, LIBWEBDB_TRANSFER_FAILED);
            --k;
        }
    }
}

/* Sets a string option only when the setting is given: libcurl keeps its
 * own default otherwise. */
void set_tls_option(CURL *easy, CURLoption option, const std::optional<std::string> &value)
{
    if (value)
        curl_easy_setopt(easy, option, value->c_str());
}

/* The options of one transfer's easy handle. */
void set_easy_options(CURL *easy, const char *url, const char *postdata, receiver *to,
                      const libwebdb_transfer_limits &limits, const char *credentials,
                      const libwebdb_tls_settings &tls, char *account, void *owner)
{
    curl_easy_setopt(easy, CURLOPT_PRIVATE, owner);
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

}  // namespace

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

libwebdb_transfer *libwebdb_transfer_start(const char *url, const char *postdata,
                                           libwebdb_parser *parser,
                                           const libwebdb_transfer_limits &limits,
                                           const char *credentials,
                                           const libwebdb_tls_settings &tls,
                                           libwebdb_kept_connections *kept,
                                           libwebdb_answer_status *status,
                                           const libwebdb_error_sink &errors)
{
    if (const char *key = encrypted_key_without_password(tls)) {
        std::string text;
        if (libwebdb_alloc_or_report(errors, "Web API failed to initialize download", [&] {
                text.resize(strlen(LIBWEBDB_TEXT_KEY_ENCRYPTED) + strlen(key));
                text.resize(static_cast<size_t>(
                    snprintf(text.data(), text.size() + 1, LIBWEBDB_TEXT_KEY_ENCRYPTED, key)));
            }))
            errors.report(text.c_str());
        return nullptr;
    }
    std::unique_ptr<libwebdb_transfer> t(new (std::nothrow) libwebdb_transfer);
    if (!t || !make_connections(kept) || !alloc_ok([&] { (*kept)->running.reserve(
                                                             (*kept)->running.size() + 1); })) {
        errors.report("Web API failed to initialize download");
        return nullptr;
    }
    libwebdb_connections *c = kept->get();
    t->connections = c;
    t->easy = take_easy(c);
    if (!t->easy) {
        errors.report("Web API failed to initialize download");
        return nullptr;
    }
    t->parser = parser;
    t->status = status;
    t->errors = errors;
    t->limits = limits;
    t->url = url;
    t->to = receiver{parser, t->easy.get(), status};
    t->to.max_answer_bytes = limits.max_answer_bytes;
    t->to.errors = &t->errors;
    set_easy_options(t->easy.get(), url, postdata, &t->to, limits, credentials, tls, t->account,
                     t.get());
    libwebdb_cache_empty(parser->cache);
    t->moved_at = now_ms();

    CURLMcode mc = curl_multi_add_handle(c->multi.get(), t->easy.get());
    if (mc != CURLM_OK) {
        errors.report(curl_multi_strerror(mc));
        return nullptr;
    }
    t->attached = true;
    c->running.push_back(t.get());
    int still = 0;
    if (drive_multi([&] { return curl_multi_socket_all(c->multi.get(), &still); },
                    "Internal error: curl infinite looping", errors) != 0) {
        end_transfer(t.get(), LIBWEBDB_TRANSFER_FAILED);
        return t.release();
    }
    take_messages(c);
    return t.release();
}

libwebdb_transfer_result libwebdb_transfer_wait(libwebdb_transfer *t)
{
    /* Each round ends at least one wait: bounded by the limits of the
     * transfers (or by the server, as a single transfer is). */
    while (!t->ended)
        wait_round(t->connections);
    return t->result;
}

void libwebdb_transfer_free(libwebdb_transfer *t)
{
    if (t == nullptr)
        return;
    libwebdb_connections *c = t->connections;
    detach(t);
    if (t->easy) {
        /* Nothing of this transfer may reach the next user of the handle. */
        curl_easy_setopt(t->easy.get(), CURLOPT_ERRORBUFFER, nullptr);
        curl_easy_setopt(t->easy.get(), CURLOPT_PRIVATE, nullptr);
        if (c->spare.size() < SPARE_EASY_MAX)
            (void)alloc_ok([&] { c->spare.push_back(std::move(t->easy)); });
    }
    delete t;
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
    /* Without kept connections, the call's own, closed when it ends. */
    libwebdb_kept_connections own;
    libwebdb_transfer *t = libwebdb_transfer_start(url, postdata, parser, limits, credentials, tls,
                                                   kept != nullptr ? kept : &own, status, errors);
    if (t == nullptr)
        return LIBWEBDB_TRANSFER_FAILED;
    const libwebdb_transfer_result result = libwebdb_transfer_wait(t);
    libwebdb_transfer_free(t);
    return result;
}

int libwebdb_curl_socket_cb(void * /*easy*/, int s, int what, void *userp, void * /*socketp*/)
{
    auto *sockets = static_cast<std::vector<struct pollfd> *>(userp);
    if (sockets == nullptr)
        return 0;
    auto it = sockets->begin();
    while (it != sockets->end() && it->fd != s)
        ++it;
    if (what == CURL_POLL_REMOVE) {
        if (it != sockets->end())
            sockets->erase(it);
        return 0;
    }
    short events = POLLERR;
    if (what & CURL_POLL_IN)
        events |= POLLIN;
    if (what & CURL_POLL_OUT)
        events |= POLLOUT;
    if (it != sockets->end()) {
        it->events = events;
        it->revents = 0;
        return 0;
    }
    /* A socket that cannot be watched for want of memory fails the
     * transfer that needs it (libcurl aborts on -1). */
    return alloc_ok([&] { sockets->push_back({s, events, 0}); }) ? 0 : -1;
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
