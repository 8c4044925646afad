/*
 * libwebdb_download_curl: the HTTP transport of one web database API call.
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
 * judged from the body alone once libcurl reports the transfer done.
 *
 * Every call owns its handles from creation to clean-up; nothing is shared
 * between calls or threads (CURLOPT_NOSIGNAL), and nothing here locks.
 */
#ifndef CURL_DISABLE_DEPRECATION
#define CURL_DISABLE_DEPRECATION /* curl_multi_socket_all is the start call we use */
#endif

#include <poll.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include <curl/curl.h>

#include "libwebdb/libwebdb_internal.h"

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
 * recording `loop_message` (limit reached) or libcurl's text for its code. */
template <typename Call>
int drive_multi(Call call, const char *loop_message, libwebdb_object *obj)
{
    CURLMcode mc = CURLM_OK;
    for (int calls = 1;; calls++) {
        mc = call();
        if (calls >= CURL_CALL_LIMIT) {
            libwebdb_set_error(obj, loop_message);
            return 1;
        }
        if (mc != CURLM_CALL_MULTI_PERFORM)
            break;
    }
    if (mc != CURLM_OK) {
        libwebdb_set_error(obj, curl_multi_strerror(mc));
        return 1;
    }
    return 0;
}


void record_errno(libwebdb_object *obj, int err)
{
    char buf[256];
    const char *text = strerror_r(err, buf, sizeof buf);
    libwebdb_set_error(obj, text);
}

/* Starts the transfer and runs the wait loop. 0 when libcurl reports no
 * running transfer any more (or nothing left to wait on); 2 on failure or
 * abandonment (the reason recorded, except after an abandonment). */
int run_transfer(CURLM *multi, struct pollfd *pfd, int exit_fd, int io_timeout,
                 int connect_timeout, libwebdb_object *obj)
{
    int running = 0;
    if (drive_multi([&] { return curl_multi_socket_all(multi, &running); },
                    "Internal error: curl infinite looping", obj) != 0)
        return 2;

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

        int rc = poll(pfd, static_cast<nfds_t>(nfds), wait);
        if (rc < 0) {
            if (errno == EINTR)
                continue; /* a signal for another purpose: wait again */
            record_errno(obj, errno);
            return 2;
        }
        idle = libwebdb_download_idle_ms(io_timeout, connect_timeout, 0);
        if (nfds == 2 && pfd[1].revents != 0)
            return 2; /* abandoned by the exit descriptor; it is not read */

        curl_socket_t s = rc > 0 ? pfd[0].fd : CURL_SOCKET_TIMEOUT;
        if (drive_multi([&] { return curl_multi_socket_action(multi, s, 0, &running); },
                        "Web API internal error: curl infinite looping", obj) != 0)
            return 2;
        if (rc == 0 && idle_wait)
            return 2; /* idle for the whole idle time */
    }
    return 0;
}

/* Judges the finished transfer and the received body. 0, 1 or 2. */
int complete_transfer(CURLM *multi, const char *url, libwebdb_parser *parser)
{
    libwebdb_object *obj = parser->obj;
    libwebdb_cache *cache = parser->cache;
    int result = 0;
    int left = 0;
    CURLMsg *msg;
    while ((msg = curl_multi_info_read(multi, &left)) != nullptr) {
        if (msg->msg != CURLMSG_DONE) {
            libwebdb_set_error(obj, "Web API unknown curl result message");
            result = 2;
        } else if (msg->data.result != CURLE_OK) {
            libwebdb_set_error(obj, curl_easy_strerror(msg->data.result));
            result = 2;
        }
    }
    if (result != 0)
        return result;

    if (cache->memory == nullptr || cache->size == 0) {
        libwebdb_download_message(url, parser, nullptr);
        return 2;
    }
    if (libwebdb_parser_validate_firstline(parser) != 0)
        return libwebdb_download_message(url, parser, nullptr) == 0 ? 1 : 2;
    if (parser->load_callback_delayed)
        return 0;
    if (!parser->load_callback_realtime && libwebdb_parser_callback(parser) != 0) {
        libwebdb_set_error(obj, "Web API failed to parse download config");
        return 2;
    }
    if (libwebdb_parser_callback_completed(parser) != 0)
        return 2;
    libwebdb_cache_serialize(cache);
    return 0;
}

}  // namespace

/*
 * The idle time of a wait of the transport, in milliseconds, used when
 * libcurl announces no timer of its own: the first wait may fall back on
 * the connect timeout (no I/O timeout given: the connection is what is
 * awaited), every later wait uses the I/O timeout. Seconds are converted
 * to milliseconds; -1 means no limit (a timeout of 0 or less).
 */
int libwebdb_download_idle_ms(int io_timeout, int connect_timeout, int first_wait)
{
    if (io_timeout >= 0 || !first_wait)
        return seconds_to_ms(io_timeout);
    return seconds_to_ms(connect_timeout);
}

/*
 * Posts `postdata` (null: a GET) to `url` and judges the answer, which is
 * collected in the parser's cache record and, in real-time mode, delivered
 * while it arrives. Timeouts are in seconds, negative for none; `exit_fd`
 * (-1 none) abandons the transfer as soon as it is readable (it is never
 * read). `credentials` ("user:password", or null) enable basic auth.
 * Returns 0 for an accepted answer (checked, delivered and stored in the
 * caches), 1 for a "NOUPDATE" reply (nothing recorded), 2 for a failure
 * (recorded in the request, except after the exit descriptor or the idle
 * time abandoned the transfer). Blocks the calling thread until then.
 */
int libwebdb_download_curl(const char *url, const char *postdata, libwebdb_parser *parser,
                           int exit_fd, int io_timeout, int connect_timeout,
                           const char *credentials)
{
    libwebdb_object *obj = parser->obj;
    struct pollfd pfd[2];
    pfd[0].fd = -1;
    pfd[0].events = POLLERR;
    pfd[0].revents = 0;
    pfd[1].fd = -1;
    pfd[1].events = 0;
    pfd[1].revents = 0;

    CURL *easy = curl_easy_init();
    CURLM *multi = easy != nullptr ? curl_multi_init() : nullptr;
    if (easy == nullptr || multi == nullptr) {
        if (easy != nullptr)
            curl_easy_cleanup(easy);
        libwebdb_set_error(obj, "Web API failed to initialize download");
        return 2;
    }

    curl_easy_setopt(easy, CURLOPT_URL, url);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, libwebdb_download_curl_data_append);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, parser);
    /* Larger receive chunks than libcurl's 16 KiB mean fewer write calls to
     * the temporary file and fewer parser resumptions on long answers. */
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);
    if (io_timeout >= 0)
        curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(io_timeout));
    if (connect_timeout >= 0)
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(connect_timeout));
    if (postdata != nullptr) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, postdata);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(strlen(postdata)));
    }
    if (credentials != nullptr) {
        curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(easy, CURLOPT_USERPWD, credentials);
    }

    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, libwebdb_curl_socket_cb);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, &pfd[0]);

    CURLMcode mc = curl_multi_add_handle(multi, easy);
    if (mc != CURLM_OK) {
        libwebdb_set_error(obj, curl_multi_strerror(mc));
        curl_easy_cleanup(easy);
        curl_multi_cleanup(multi);
        return 2;
    }

    libwebdb_cache_empty(parser->cache);
    pfd[0].fd = -1;

    int result = run_transfer(multi, pfd, exit_fd, io_timeout, connect_timeout, obj);
    if (result == 0)
        result = complete_transfer(multi, url, parser);

    /* pfd outlives these: libcurl may still report socket removals here. */
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    return result;
}

size_t libwebdb_download_curl_data_append(char *ptr, size_t size, size_t nmemb, void *userdata)
{
    auto *parser = static_cast<libwebdb_parser *>(userdata);
    if (nmemb != 0 && size > SIZE_MAX / nmemb)
        return 0;
    size_t n = size * nmemb;
    if (n == 0)
        return 0;
    libwebdb_cache *cache = parser->cache;
    /* The answer buffer counts in int: a body that would not fit aborts. */
    if (n > static_cast<size_t>(INT_MAX) ||
        static_cast<size_t>(cache->size) > static_cast<size_t>(INT_MAX) - n)
        return 0;
    if (libwebdb_cache_append(cache, ptr, static_cast<int>(n)) != 0)
        return 0;
    if (!parser->load_callback_delayed && parser->load_callback_realtime) {
        if (parser->last_load_position == 0 && libwebdb_parser_validate_firstline(parser) != 0)
            return n; /* no valid first line (yet): judged at completion */
        if (libwebdb_parser_callback(parser) != 0)
            return 0;
    }
    return n;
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

/*
 * Records why a body is not an accepted answer. With `message`, records it
 * and gives 1. Without one: an empty buffer records "Nothing from URL" (1);
 * a body whose first seven bytes are "NOUPDAT" records nothing (0); any
 * other body is recorded whole, each byte outside 0x20..0x7E shown as a
 * space (1). The buffer itself is left as received.
 */
int libwebdb_download_message(const char *url, libwebdb_parser *parser, const char *message)
{
    libwebdb_object *obj = parser->obj;
    libwebdb_cache *cache = parser->cache;
    if (message != nullptr) {
        libwebdb_set_error(obj, message);
        return 1;
    }
    try {
        if (cache == nullptr || cache->memory == nullptr || cache->size <= 0) {
            std::string text = "Nothing from ";
            text += url != nullptr ? url : "";
            libwebdb_set_error(obj, text.c_str());
            return 1;
        }
        if (cache->size >= 7 && memcmp(cache->memory, "NOUPDAT", 7) == 0)
            return 0;
        std::string text(cache->memory, static_cast<size_t>(cache->size));
        for (char &c : text) {
            unsigned char u = static_cast<unsigned char>(c);
            if (u < 0x20 || u > 0x7e)
                c = ' ';
        }
        libwebdb_set_error(obj, text.c_str());
    } catch (const std::bad_alloc &) {
        libwebdb_set_error(obj, "libwebdb_download_url could not allocate memory for error message");
    }
    return 1;
}
