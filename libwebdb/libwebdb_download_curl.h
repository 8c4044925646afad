/*
 * libwebdb_download_curl: the HTTP transport of one web database API call.
 *
 * The transport posts a request, feeds what arrives into the parser's cache
 * record (and, in real-time mode, through the parser) and judges the
 * answer. It is given everything it uses: the URL and body, the parser
 * (which holds the cache record and the callbacks), the limits, the
 * credentials, the TLS settings, the environment's kept connections, where
 * the answer's status goes, and the sink for its error texts. It knows
 * nothing of requests. How it waits is described at the top of
 * libwebdb_download_curl.cpp.
 */
#ifndef LIBWEBDB_DOWNLOAD_CURL_H
#define LIBWEBDB_DOWNLOAD_CURL_H

#include <optional>
#include <string>

#include "libwebdb/libwebdb_common.h"
#include "libwebdb/libwebdb_env.h"
#include "libwebdb/libwebdb_parser.h"

/* Outcome of one transfer. */
enum libwebdb_transfer_result {
    /* An answer with a valid first line arrived, its rows were delivered
     * (unless delayed) and it passed the completion check; it is stored in
     * the caches (with delayed delivery: only received). */
    LIBWEBDB_TRANSFER_ACCEPTED = 0,
    /* The body begins "NOUPDAT": the cached answer is current. Nothing is
     * reported. Also the result when no transfer was made. */
    LIBWEBDB_TRANSFER_NOUPDATE = 1,
    /* Failure, reported to the sink, except an abandonment by the exit
     * descriptor or the idle wait, which reports nothing. */
    LIBWEBDB_TRANSFER_FAILED = 2
};

/* The text of a client key that is encrypted while no pass phrase is set
 * ("%s": the key's file). */
#define LIBWEBDB_TEXT_KEY_ENCRYPTED "client key %s is encrypted and no webdb_tls_client_key_password is set"

/* Seconds a kept connection may stay idle and still be reused. */
#define LIBWEBDB_KEPT_IDLE_S 5

/* Limits of one transfer. Seconds; negative (stall: 0 or less) for none. */
struct libwebdb_transfer_limits {
    int exit_fd = -1;          /* readable: abandon at once (never read) */
    int io_timeout = -1;       /* whole transfer (CURLOPT_TIMEOUT), and the idle wait */
    int connect_timeout = -1;  /* connection set-up (CURLOPT_CONNECTTIMEOUT) */
    int stall_timeout = 0;     /* no byte received for this long fails the transfer */
    /* Ceiling of the answer's decoded body bytes (after gzip); 0 none.
     * Passing it abandons the transfer as failed, reported
     * (LIBWEBDB_TEXT_ANSWER_LIMIT); the row ceiling is the parser's. */
    long long max_answer_bytes = 0;
    /* Below this many bytes per second for low_speed_time seconds fails
     * the transfer (CURLOPT_LOW_SPEED_LIMIT/TIME); 0: no such limit. */
    long low_speed_limit = 0;
    long low_speed_time = 0;
};

/* Error text of an answer past its size ceiling ("%lld": the limit). */
#define LIBWEBDB_TEXT_ANSWER_LIMIT "Web API answer is longer than the limit of %lld bytes"

/* What a transfer learned of the answer's header. The transport sets it as
 * far as the answer arrived, while it runs; the caller clears it first. */
struct libwebdb_answer_status {
    long http_status = 0;  /* 0 before the status line (and for no transfer) */
    long retry_after = -1; /* seconds of the Retry-After header (seconds form); -1 none */
    long first_byte_ms = -1; /* from the transfer's start to the answer's first byte; -1 none */
};

/* Posts `postdata` (null: a GET) to `url` and judges the answer, which is
 * collected in the parser's cache record and, in real-time mode, delivered
 * while it arrives. `credentials` ("user:password", or null) enable basic
 * authentication; `tls` (borrowed for the call) gives the CAs, client
 * certificate and pinned key of an https URL. A client key (or, without
 * one, the client certificate file) whose PEM header says it is encrypted
 * fails the call before any transfer when `tls` has no pass phrase
 * (LIBWEBDB_TEXT_KEY_ENCRYPTED); no pass phrase is ever asked for on the
 * terminal. A failure of libcurl's is reported with a detail when
 * libcurl's error buffer says more than its code's text, or when the
 * environment names a proxy for the URL (libwebdb_transfer_detail). The answer's status goes to
 * *status while it arrives, so that texts reported meanwhile (by the
 * transport to `errors`, by the parser to its own sink) can show it.
 * Blocks the calling thread until the transfer ends: at most the I/O
 * timeout when one is given, otherwise for as long as the server keeps
 * sending (or holds the request) unless the stall limit, the idle wait or
 * the exit descriptor ends it. With `kept` (the environment's kept
 * connections, made here when absent), the connection stays open for the
 * next transfer of that environment and an open one is reused (libcurl
 * closes one whose transfer was cut or abandoned, one the server
 * closed, and one idle for more than LIBWEBDB_KEPT_IDLE_S); null: a connection of this transfer's own, closed when it ends. */
libwebdb_transfer_result libwebdb_download_curl(const char *url, const char *postdata,
                                                libwebdb_parser *parser,
                                                const libwebdb_transfer_limits &limits,
                                                const char *credentials,
                                                const libwebdb_tls_settings &tls,
                                                libwebdb_kept_connections *kept,
                                                libwebdb_answer_status *status,
                                                const libwebdb_error_sink &errors);
/* One transfer that runs beside others on the same kept connections: the
 * steps of libwebdb_download_curl() apart, so that a caller can have
 * several in flight and take their results in its own order. */
struct libwebdb_transfer;

/* Starts the transfer libwebdb_download_curl() makes, on `*kept` (made
 * when absent; its connections are reused and kept), and returns it
 * without waiting; null after a failure reported to `errors`. Everything
 * given is borrowed until libwebdb_transfer_free(). The transfers of one
 * `*kept` progress together whenever one of them is waited for: their
 * bytes reach their parsers (callbacks run on the waiting thread) and
 * each that ends is judged then, its result kept for its own wait. */
libwebdb_transfer *libwebdb_transfer_start(const char *url, const char *postdata,
                                           libwebdb_parser *parser,
                                           const libwebdb_transfer_limits &limits,
                                           const char *credentials,
                                           const libwebdb_tls_settings &tls,
                                           libwebdb_kept_connections *kept,
                                           libwebdb_answer_status *status,
                                           const libwebdb_error_sink &errors);
/* Drives every transfer of the same kept connections until `t` has
 * ended, as libwebdb_download_curl() waits; its result. */
libwebdb_transfer_result libwebdb_transfer_wait(libwebdb_transfer *t);
/* Ends `t` (a running one abandoned: libcurl closes its connection) and
 * frees it; its easy handle is kept for the next transfer. Every transfer
 * is freed before its kept connections are released. */
void libwebdb_transfer_free(libwebdb_transfer *t);
struct libwebdb_transfer_deleter {
    void operator()(libwebdb_transfer *t) const { libwebdb_transfer_free(t); }
};

/* Internal steps of the transport, declared here for the fuzz targets and
 * the tests. */

/* The proxy libcurl takes from the environment for `url` (lowercase
 * "SCHEME_proxy", then for schemes other than http "SCHEME_PROXY", then
 * "all_proxy" and "ALL_PROXY"), unless no_proxy/NO_PROXY ("*", or names
 * matching the host or a domain it is in) exempts the host; none for a URL
 * without scheme or host, or when out of memory. */
std::optional<std::string> libwebdb_proxy_for(const char *url);

/* The detail reported with libcurl's failure text `text`: `account` (the
 * error buffer's text, trailing line ends dropped) when it is neither
 * empty nor `text` itself, else `text` when there is a proxy; then
 * " (via proxy PROXY)" with its password masked. None when neither
 * libcurl says more nor a proxy was used. May throw bad_alloc. */
std::optional<std::string> libwebdb_transfer_detail(const char *text, const char *account,
                                                    const std::optional<std::string> &proxy);


/* Seconds of a Retry-After value in its seconds form (blanks around the
 * digits allowed), or -1 for anything else (a date included). */
long libwebdb_retry_after_seconds(const char *value);

/* Reports to `errors` why the body in `cache`, from `url`, is not an
 * accepted answer: an empty buffer reports "Nothing from URL" (the URL's
 * credentials masked) (1); a body whose first seven bytes are "NOUPDAT"
 * reports nothing (0); any other body is reported whole, each byte outside
 * 0x20..0x7E shown as a space (1). The buffer itself is left as received. */
int libwebdb_report_body(const char *url, const libwebdb_cache *cache,
                         const libwebdb_error_sink &errors);

/* libcurl socket callback (signature of curl_socket_callback; `userp` is
 * the std::vector<struct pollfd> of the sockets to watch): an announced
 * socket is added, or its events replaced; a removal drops that socket
 * alone. 0; -1 (libcurl aborts) when a new socket cannot be stored. */
int libwebdb_curl_socket_cb(void *easy, int s, int what, void *userp, void *socketp);
/* Idle time in ms of a wait on which libcurl announces no timer: the first
 * wait (first_wait non-zero) takes the I/O timeout, else the connect
 * timeout; later waits the I/O timeout. Seconds * 1000, clamped to INT_MAX;
 * -1 (no limit) for a timeout of 0 or less. */
int libwebdb_download_idle_ms(int io_timeout, int connect_timeout, int first_wait);

#endif
