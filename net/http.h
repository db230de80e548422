#pragma once

// The network library's HTTP client over libcurl. Synchronous: one talk
// performs one exchange (a GET, or a POST when a body is given) over
// "http://", writes the response body into the caller's sink and leaves the
// status, reason phrase and headers in the client. Around the transfer it
// adds attempts with resumption through the sink, a restart from scratch on
// 416, a fall-back to HTTP/1.0 on 400 and 5xx, the CDN redirects announced by
// a 204 with "X-Quelt-Location", progress reporting and statistics.
//
// A client serves one exchange at a time on the calling thread and takes no
// lock of its own. Settings apply from the next talk.

#include "kern/atomic.h"
#include "kern/common.h"
#include "kern/lstr.h"
#include "kern/sync.h"
#include "kern/timestamp.h"

#include <boost/function.hpp>

#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <string>

namespace net_n {

class http_t : public virtual if_root_t {
public:
    // Caller-owned counters, updated with atomic additions; may be shared by
    // several clients on several threads. The client never resets them.
    struct stat_t {
        atomic64_t sent;      // bytes of request headers and bodies handed to the network
        atomic64_t received;  // bytes of response headers and bodies read
        atomic64_t succeeded; // exchanges that ended with a status from 0 to 399
        atomic64_t failed;    // error statuses, fall-backs, 416 restarts, errors and interruptions
    };

    // Caller-owned progress record, written only while its lock is held
    // exclusively, so that another thread may read it under a shared hold.
    // An owner may derive from it to keep fields of its own.
    struct info_t {
        rwlock_t* lock = nullptr;
        std::string path;     // request path up to the first '?'
        std::string host;     // the host argument
        std::string location; // location of the last followed CDN redirect
        int status = 0;       // status code of the latest response
        size_t expected = 0;  // expected total length
        size_t received = 0;  // start position plus the body bytes of the attempt
        timestamp_t started;
        timegap_t elapsed{0, timegap_t::tick};
        int attempts = 0;     // attempts of an exchange, 0 meaning one; replaces the client's setting
    };

    // Where a response body goes. The client reads ok_only and restart, sets
    // received to 0 when a body starts and calls set_pos with the position the
    // body starts at; the sink keeps pos and received up to date.
    class if_writer_t : public virtual if_root_t {
    public:
        // (size_t)-1 leaves the resume position to the sink; 0 asks for the whole body.
        virtual void restart_at(size_t n) = 0;
        virtual void set_pos(size_t n) = 0;
        // Lends a writable slice of exactly n bytes for the next chunk.
        virtual lstr_t buf_get(size_t n) = 0;
        // Takes back a filled slice.
        virtual void buf_free(lstr_t slice) = 0;
        virtual void complete() = 0;

        bool ok_only = true;  // take the bodies of 2xx responses only
        size_t restart = 0;   // position the next attempt asks for; 0 means the whole body
        d_uint64_t pos = 0;   // position in the resource at which the current body starts
        d_uint64_t received = 0;
    };

    typedef boost::function<bool()> interrupt_t;

    // stat may be null; a null tag gives "HTTP". Raises http_exception when
    // libcurl gives no handle.
    http_t(const interrupt_t& interrupt, stat_t* stat, const char* tag);
    ~http_t() override;
    http_t(const http_t&) = delete;
    http_t& operator=(const http_t&) = delete;

    // The caller keeps the text alive; null or empty leaves libcurl's resolver settings.
    void set_dns_servers(const char* servers);
    // 0 or less gives 180 seconds: the connect time-out and the stall limit.
    void set_timeout(int seconds);
    // 0 or less gives 5.
    void set_attempts(int attempts);
    // Bounds a whole talk, its attempts, fall-backs and redirects included: once it has run this long the transfer
    // ends and talk raises http_exception. 0, the default, sets no bound (each attempt then ends only on the
    // time-out above).
    void set_time_limit(std::chrono::milliseconds limit);
    // false adds "Pragma: no-cache" and "Cache-Control: no-cache".
    void use_cache(bool allow);
    void use_http_one(bool http_one);
    bool is_http_one() const;
    // Empty texts clear the line; an empty user agent sends the default one.
    void user_agent(lstr_t text);
    void accept_content(lstr_t text);
    void if_modified_since(lstr_t text);
    // Appends a whole request header line; empty text is ignored.
    void user_header(lstr_t line);
    void clear_user_headers();
    // Host and port; ":3128" is added when the text holds no ':'. Empty means a direct connection.
    void use_proxy(lstr_t proxy);
    // "user:password"; empty clears the credentials.
    void proxy_auth(lstr_t credentials);
    // An empty user clears them; an empty password keeps "user:".
    void proxy_auth(lstr_t user, lstr_t password);
    void server_auth(lstr_t credentials);
    void server_auth(lstr_t user, lstr_t password);
    // 0: no authentication; 16: any; 32: any safe; else the low four bits
    // (1 basic, 2 digest, 4 GSS-negotiate, 8 NTLM).
    void proxy_auth_mode(unsigned long mode);
    void server_auth_mode(unsigned long mode);
    // Asks the interruption test; an empty test raises boost::bad_function_call. A talk asks it at the start of
    // each attempt, at every header line and body chunk, and about once a second while a transfer waits, so that
    // an answer of true ends even a transfer to a server that never answers within about a second.
    bool interrupted();
    // True once a byte of a request body has gone to the network in the talk
    // under way, in any of its attempts: from then on the server may have
    // taken the request, and a caller that ends the talk early and sends the
    // body again may have it taken twice. For the interruption test.
    bool body_sent() const;

    static void init() {}
    static void free() {}
    struct init_t {
        init_t() { init(); }
        ~init_t() { free(); }
    };

    // One exchange. host may carry a port and the "http://" prefix (any case);
    // path may lack its leading '/' and carry a query; info may be null; an
    // empty body makes a GET, otherwise body (kept valid by the caller until
    // talk returns) is POSTed with content_type ("application/octet-stream"
    // when empty). Any status is a normal return; when every attempt failed the
    // last http_exception leaves talk. An interruption at the start of an
    // attempt returns with response_code -1.
    void talk(if_writer_t& writer, lstr_t host, lstr_t path, info_t* info, lstr_t body, lstr_t content_type);

    // The outcome of the last exchange.
    int response_code = -1;
    // The reason phrase, cut and escaped for a log line (quelt::ipc::Printable).
    std::string response_text;
    // Header names (bytewise, case-sensitive) to their values in arrival
    // order; the slices stay valid for the life of the client.
    std::map<lstr_t, std::list<lstr_t>> response_headers;
    size_t expected_length = static_cast<size_t>(-1);
    size_t received_length = 0;

    class impl_t;

private:
    std::unique_ptr<impl_t> impl;
};

} // namespace net_n
