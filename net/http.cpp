/*
 * Runs HTTP exchanges on a curl_t and streams the response body into the caller's if_writer_t.
 * http_t::talk is the outer loop, which repeats a 400 or 5xx answer over HTTP/1.0 and treats a 204
 * as a CDN redirect. impl_t::talk is the inner one: it sets the handle up afresh, then makes
 * attempts until one brings a response or they run out. During a transfer on_header collects the
 * response and positions the sink, on_message copies the body, and on_debug logs and counts
 * traffic. The response builds up in impl_t and is swapped into the http_t when the talk ends
 * without an exception.
 */
#include "net/http.h"
#include "ipc/qu_log.h"

#include "kern/exception.h"
#include "kern/startup.h"
#include "net/curl.h"
#include "net/net_init.h"
#include "net/net_log.h"
#include "net/net_exception.h"
#include "net/url.h"

#include <cstring>

namespace net_n {

namespace {

// The first argument is the length of the literal and must be changed together with it.
const lstr_t lstr_cdn_location(16, "X-Quelt-Location");
const lstr_t lstr_content_range(13, "Content-Range");
const char* const default_user_agent = "User-Agent: Quelt Brenvik/";
const char* const default_build = "-9.00.0.201310220-";
const int default_timeout_seconds = 180;
const int default_attempts = 5;
// The sixth CDN redirect of one talk ends it with 503. Ordinary Location redirects are followed by
// libcurl and have a limit of their own in set_options.
const int max_cdn_redirects = 5;

// Maps the caller's mode to libcurl's authentication bits. 16 and 32 stand for the two "any" sets;
// other values keep only their low four bits, so 18 becomes 2 and 64 becomes 0. A result of 0
// makes set_options leave the credentials out.
unsigned long auth_mode(unsigned long mode)
{
    switch (mode) {
    case 0:
        return 0;
    case 16:
        return CURLAUTH_ANY;
    case 32:
        return CURLAUTH_ANYSAFE;
    default:
        return mode & 0x0f;
    }
}

// Without a user there are no credentials, even when a password is given.
std::string credentials_text(lstr_t user, lstr_t password)
{
    if (user.empty())
        return std::string();
    return user.str() + ":" + password.str();
}

// Empty text gives an empty line, which add_request_headers takes as not set: the default user
// agent comes back, and the other headers are left out.
std::string prefixed_line(const char* name, lstr_t text)
{
    return text.empty() ? std::string() : name + text.str();
}

void add_stat(http_t::stat_t* stat, atomic64_t http_t::stat_t::*counter, size_t amount)
{
    if (stat != nullptr)
        (stat->*counter).fetch_add(static_cast<int64_t>(amount));
}

// Holds a progress record's lock exclusively, when there is a record.
class info_hold_t {
public:
    explicit info_hold_t(http_t::info_t* info) : lock_(info != nullptr ? info->lock : nullptr)
    {
        if (lock_ != nullptr)
            lock_->xlock();
    }
    ~info_hold_t()
    {
        if (lock_ != nullptr)
            lock_->unlock();
    }
    info_hold_t(const info_hold_t&) = delete;
    info_hold_t& operator=(const info_hold_t&) = delete;

private:
    // Null when there is no record or the record has no lock; the holder then does nothing.
    rwlock_t* lock_;
};

// A non-zero gap with no whole second in it gives 1, because 0 would mean something else to
// libcurl: its default connect time-out, and no low-speed check.
int whole_seconds(const timegap_t& gap)
{
    const d_int64_t seconds = gap.get(timegap_t::second, 0);
    return seconds == 0 && gap.ticks != 0 ? 1 : static_cast<int>(seconds);
}

// "bytes <start>-..." names a body that resumes at start.
bool range_starts_at(lstr_t content_range, size_t start)
{
    if (!content_range.istarts_with(5, "bytes"))
        return false;
    // Traced for "bytes 500-999/1000": the unit and the blanks go, the split at '-' leaves "500",
    // and that is compared with start.
    content_range.cut_head(5);
    content_range.ltrim(' ');
    const lstr_t first = content_range.split('-', true);
    if (first.empty())
        return false;
    try {
        return first.tou64(10) == static_cast<d_uint64_t>(start);
    } catch (const std::exception&) {
        // A start that cannot be read counts as a mismatch, so the body is written from the
        // beginning and the exchange does not fail.
        return false;
    }
}

} // namespace

// Holds the settings, which last from one talk to the next, and the state of the response in
// progress, which reset clears. body_out belongs to neither: http_t::talk clears it, so it spans
// all the exchanges of one talk.
class http_t::impl_t {
public:
    impl_t(const interrupt_t& interrupt_test, stat_t* statistics, const char* log_tag)
        : stat(statistics)
        , timeout(default_timeout_seconds, timegap_t::second)
        , interrupt(interrupt_test)
        , tag(log_tag != nullptr ? log_tag : "HTTP")
    {
        // The test captures this, so the object must stay at one address as long as curl may call
        // it.
        curl.set_abort_test([this] { return interrupt(); });
    }

    void reinit();
    void reset();
    void talk(if_writer_t& writer, lstr_t host, lstr_t path, info_t* info, lstr_t body, lstr_t content_type);
    size_t on_header(const char* data, size_t len, info_t* info, if_writer_t& writer);
    size_t on_message(const char* data, size_t len, info_t* info, if_writer_t& writer);
    void update_content_length(size_t len);
    int on_debug(curl_infotype type, char* data, size_t size, stat_t* statistics);
    void split_out(const char* direction, lstr_t text);
    bool cdn_redirect(std::string& host, std::string& path, info_t* info);
    std::string format_response() const;

    // settings
    const char* dns_servers = nullptr;
    stat_t* stat;
    bool http_one = false;
    size_t start_pos = 0;
    int attempts = default_attempts;
    bool allow_cache = true;
    timegap_t timeout;
    std::chrono::milliseconds time_limit{0}; // of a whole talk; 0 for none
    std::chrono::steady_clock::time_point deadline; // of the talk in progress, when there is a time limit
    unsigned long server_auth_mode = CURLAUTH_ANY;
    unsigned long proxy_auth_mode = CURLAUTH_ANY;
    std::string user_agent_header;
    std::string server_credentials;
    std::string proxy_credentials;
    std::string accept_header;
    std::string if_modified_since_header;
    std::string proxy;
    std::list<std::string> user_headers;
    // response_headers and content_range hold views into these strings. A list never moves its
    // elements, so the views outlast later insertions, and http_t's copy of the headers stays
    // readable after a talk.
    std::list<std::string> header_lines; // newest first; kept for the client's life

    // the response of the exchange in progress
    int response_code = -1;
    std::string response_text;
    std::map<lstr_t, std::list<lstr_t>> response_headers;
    // The largest size_t stands for a length not yet known; update_content_length tests for it.
    size_t expected_length = static_cast<size_t>(-1);
    size_t received_length = 0;
    bool ok = false;
    // Set by a Transfer-Encoding other than identity. The expected length then grows with the data
    // instead of coming from Content-Length.
    bool no_length = false;
    bool interrupted = false;    // the exchange ended on the interruption test
    bool body_out = false;       // a byte of a request body went out during the talk, in any attempt
    bool body_pending = false;   // the sink is to be positioned before this response's body
    lstr_t content_range;        // of this response, empty when none
    std::string url;
    std::string response_summary;

    interrupt_t interrupt;
    curl_t curl;
    // Only the pointer is kept, so the text must outlive the client.
    const char* tag;

private:
    void add_request_headers();
    void set_options();
    void begin_response(lstr_t status_line, info_t* info, if_writer_t& writer);
    void begin_body(if_writer_t& writer, info_t* info);
    void update_info(info_t* info, size_t len) const;
    void setup_post(lstr_t body, lstr_t content_type);
    int attempt_count(info_t* info) const;
    long time_left_ms() const;
    void start_attempt(if_writer_t& writer, info_t* info, bool post, bool from_scratch, long time_left);
    void perform(if_writer_t& writer, info_t* info);
};

// Puts the handle and the response fields back to their start values. Options and request headers
// set on the handle before this call are lost, which is why reinit calls it first and then sets
// everything again.
void http_t::impl_t::reset()
{
    KERN_CATCH_POINT();
    curl.reset();
    response_code = -1;
    expected_length = static_cast<size_t>(-1);
    received_length = 0;
    response_text.clear();
    response_headers.clear();
    ok = false;
    no_length = false;
    interrupted = false;
    body_pending = false;
    content_range = lstr_t();
    kern_n::clear_string(url);
    kern_n::clear_string(response_summary);
}

void http_t::impl_t::add_request_headers()
{
    if (!user_agent_header.empty())
        curl.add_header(user_agent_header);
    else
        curl.add_header(std::string(default_user_agent) + default_build + platform_t::base.description);
    if (!accept_header.empty())
        curl.add_header(accept_header);
    if (!if_modified_since_header.empty())
        curl.add_header(if_modified_since_header);
    if (!allow_cache) {
        curl.add_header("Pragma: no-cache");
        curl.add_header("Cache-Control: no-cache");
    }
    for (const std::string& line : user_headers)
        curl.add_header(line);
}

void http_t::impl_t::set_options()
{
    // Keeps libcurl from using signals for its time-outs, which a program with several threads
    // needs.
    curl.set_opt(CURLOPT_NOSIGNAL, 1L);
    curl.set_opt(CURLOPT_TCP_NODELAY, 1L);
    // With -1 the entries of libcurl's DNS cache never expire.
    curl.set_opt(CURLOPT_DNS_CACHE_TIMEOUT, -1L);
    // A transfer that ends while its host is being resolved (interrupted, or out of its time) otherwise joins the
    // resolver's thread, which waits for the name server as long as the system's resolver does (up to 30 s a try),
    // and holds the caller, a stop included, that long. Left to itself, the thread ends with its lookup and frees
    // only what it made (its copy of the host name, the answer, its end of a socket pair); it touches neither the
    // handle nor this client, and a later lookup on the handle starts a thread of its own. When the process exits
    // first, those few blocks are still reachable from the thread's stack, and the leak check at exit takes none for
    // a leak. Cleared by every reset, so set for each talk.
    curl.set_opt(CURLOPT_QUICK_EXIT, 1L);
    if (!server_credentials.empty() && server_auth_mode != 0) {
        curl.set_opt(CURLOPT_USERPWD, server_credentials.c_str());
        curl.set_opt(CURLOPT_HTTPAUTH, static_cast<long>(server_auth_mode));
    }
    // An empty proxy is a direct connection: the environment's proxy variables are not consulted.
    curl.set_opt(CURLOPT_PROXY, proxy.c_str());
    if (!proxy.empty() && !proxy_credentials.empty() && proxy_auth_mode != 0) {
        curl.set_opt(CURLOPT_PROXYUSERPWD, proxy_credentials.c_str());
        curl.set_opt(CURLOPT_PROXYAUTH, static_cast<long>(proxy_auth_mode));
    }
    curl.set_opt(CURLOPT_HTTP_VERSION, static_cast<long>(http_one ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_NONE));
    // Error statuses arrive as ordinary responses. The handling of 416, 400 and 5xx depends on it,
    // as otherwise libcurl would fail the transfer.
    curl.set_opt(CURLOPT_FAILONERROR, 0L);
    // A followed Location redirect stays within one perform call: each hop brings its own status
    // line and so runs begin_response again.
    curl.set_opt(CURLOPT_FOLLOWLOCATION, 1L);
    curl.set_opt(CURLOPT_MAXREDIRS, 5L);
    // A POST stays a POST after 301 and 302, where libcurl would otherwise switch to GET. 303 is
    // not listed, so it does switch.
    curl.set_opt(CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_301 | CURL_REDIR_POST_302));
    // One setting bounds two waits: connecting, and a transfer that stays below 1 byte a second
    // for that long. A slow but moving transfer is not cut off by it; that is left to the time
    // limit in start_attempt.
    const long seconds = whole_seconds(timeout);
    curl.set_opt(CURLOPT_CONNECTTIMEOUT, seconds);
    curl.set_opt(CURLOPT_LOW_SPEED_TIME, seconds);
    curl.set_opt(CURLOPT_LOW_SPEED_LIMIT, 1L);
}

void http_t::impl_t::reinit()
{
    KERN_CATCH_POINT();
    reset();
    start_pos = 0;
    if (dns_servers != nullptr && dns_servers[0] != '\0') {
        // A libcurl that cannot take the option, as when it is built without c-ares, is only
        // logged; the exchange goes on with its usual resolver.
        if (curl.set_opt_opt(CURLOPT_DNS_SERVERS, dns_servers))
            log_line(12, "[%s] DNS server list set to '%s'", tag, dns_servers);
        else
            log_line(12, "[%s] Unable to set DNS server list set to '%s' (libcurl is %s)", tag, dns_servers,
                     curl_version());
    }
    add_request_headers();
    set_options();
}

void http_t::impl_t::setup_post(lstr_t body, lstr_t content_type)
{
    curl.set_opt(CURLOPT_POST, 1L);
    // libcurl does not copy the body, so it must stay valid until the transfer ends. Its size is
    // given explicitly because the data may hold zero bytes and need not be terminated.
    curl.set_opt(CURLOPT_POSTFIELDS, body.data);
    curl.set_opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.length));
    curl.add_header("Content-Type: " + (content_type.empty() ? std::string("application/octet-stream")
                                                             : content_type.str()));
}

// With a progress record its attempts field decides and the client's own setting is ignored.
// Either way the result is at least 1.
int http_t::impl_t::attempt_count(info_t* info) const
{
    if (info == nullptr)
        return attempts < 1 ? 1 : attempts;
    info_hold_t hold(info);
    return info->attempts < 1 ? 1 : info->attempts;
}

// Whole milliseconds, at least 1; 0 without a time limit. Raises once the limit is used up. Rounded up: an attempt
// that libcurl ends a fraction of a millisecond early must not pass for the end of the exchange's limit.
long http_t::impl_t::time_left_ms() const
{
    if (time_limit.count() == 0)
        return 0;
    using std::chrono::milliseconds;
    // Rounding up also keeps 0.3 ms from becoming 0, which the caller and libcurl would both read
    // as no limit.
    const auto left = std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        KERN_RAISE(http_exception, "[HTTP] Exchange with %s ran out of its time limit of %lld ms", url.c_str(),
                   static_cast<long long>(time_limit.count()));
    return static_cast<long>(left.count());
}

// A POST and a restart after 416 always ask for the whole body. The attempt may take the time the exchange has
// left (0: no bound).
void http_t::impl_t::start_attempt(if_writer_t& writer, info_t* info, bool post, bool from_scratch, long time_left)
{
    curl.set_opt(CURLOPT_TIMEOUT_MS, time_left);
    // Decided anew for each attempt, since the sink may have taken more of the body since the last
    // one.
    start_pos = post || from_scratch ? 0 : writer.restart;
    if (info != nullptr) {
        info_hold_t hold(info);
        // A resumed attempt starts its progress at the bytes already held; begin_body takes them
        // back if the server does not resume there.
        info->expected = info->received = start_pos;
        info->elapsed = timegap_t(0, timegap_t::tick);
    }
    // A start of 500 asks for "500-", everything from that byte on. The null clears the range of
    // an earlier attempt, because the handle is not reset between attempts.
    if (start_pos != 0)
        curl.set_opt(CURLOPT_RANGE, (std::to_string(start_pos) + "-").c_str());
    else
        curl.set_opt(CURLOPT_RANGE, static_cast<const char*>(nullptr));
}

void http_t::impl_t::perform(if_writer_t& writer, info_t* info)
{
    curl.perform(
        url, [this, info, &writer](const char* data, size_t len) { return on_header(data, len, info, writer); },
        [this, info, &writer](const char* data, size_t len) { return on_message(data, len, info, writer); },
        [this](curl_infotype type, char* data, size_t size) { return on_debug(type, data, size, stat); });
}

// One exchange with up to n attempts. Returns once a response has come, whatever its status, or
// when interrupted before an attempt; when the attempts run out, the last one's exception passes
// to the caller.
void http_t::impl_t::talk(if_writer_t& writer, lstr_t host, lstr_t path, info_t* info, lstr_t body,
                          lstr_t content_type)
{
    KERN_CATCH_POINT();
    reinit();
    // A host that already begins with lstr_Proto is used as it stands, so the prefix is not
    // doubled.
    url = host.istarts_with(lstr_Proto.length, lstr_Proto.data) ? host.str() : lstr_Proto.str() + host.str();
    if (!path.empty() && path.data[0] != '/')
        url += '/';
    url.append(path.data, path.length);
    // The body alone decides the method, so a POST with an empty body cannot be asked for.
    const bool post = !body.empty();
    if (post)
        setup_post(body, content_type);
    const unsigned n = static_cast<unsigned>(attempt_count(info));
    const lstr_t via = proxy.empty() ? host : lstr_t(proxy);
    bool from_scratch = false;
    // i counts failed attempts and moves only in the handler below, so the repeat after a 416 uses
    // up none.
    for (unsigned i = 0;;) {
        // Called outside the try: running out of time ends the exchange at once and is not retried
        // as a failed attempt.
        const long time_left = time_left_ms();
        log_line(11, "[%s] Requesting #%u/%u http://%.*s%.*s (via %.*s as HTTP/1.%c)", tag, i + 1, n,
                 static_cast<int>(host.length), host.data, static_cast<int>(path.length), path.data,
                 static_cast<int>(via.length), via.data, http_one ? '0' : '1');
        try {
            // An interruption ends the exchange with a plain return and code -1, not an exception.
            // http_t::talk then leaves its loop and counts a failure.
            if (interrupt()) {
                response_code = -1;
                interrupted = true;
                return;
            }
            start_attempt(writer, info, post, from_scratch, time_left);
            // Holds for one attempt only, so if the fresh start fails part-way, the next attempt
            // may resume again.
            from_scratch = false;
            perform(writer, info);
            // The held part cannot be continued, so the whole body is asked for. The repeat runs
            // with start_pos 0 and cannot come back here, so this does not loop.
            if (response_code == 416 && start_pos != 0) {
                add_stat(stat, &stat_t::failed, 1);
                response_summary = format_response();
                log_line(11, "[%s] Response to %s is %s, will try from scratch", tag, url.c_str(),
                         response_summary.c_str());
                writer.restart_at(0);
                from_scratch = true;
                continue;
            }
            if (ok || !writer.ok_only)
                writer.complete();
            response_summary = format_response();
            return;
        } catch (const http_exception_shell_t& e) {
            // i becomes the number of the attempt that just failed, so the log line below prints
            // it without adding 1. With n at 5, the fifth failure is rethrown.
            if (++i >= n)
                throw;
            log_line(8, "[%s] Request http://%.*s%.*s #%u/%u (via %.*s) failed because of %s", tag,
                     static_cast<int>(host.length), host.data, static_cast<int>(path.length), path.data, i, n,
                     static_cast<int>(proxy.size()), proxy.data(), e.what());
            // A POST always asks for the whole body, so its sink goes back to the beginning.
            writer.restart_at(post ? 0 : static_cast<size_t>(-1));
        }
    }
}

// Runs for each status line, so an interim answer or a followed redirect is forgotten when the
// next response begins, and only the last one is left at the end.
void http_t::impl_t::begin_response(lstr_t status_line, info_t* info, if_writer_t& writer)
{
    response_code = -1;
    expected_length = static_cast<size_t>(-1);
    received_length = 0;
    response_text.clear();
    response_headers.clear();
    content_range = lstr_t();
    lstr_t rest = status_line;
    // The two splits drop the version and the code: "HTTP/1.1 404 Not Found" leaves "Not Found".
    rest.split_any(lstr_LWS, false);
    rest.split_any(lstr_LWS, false);
    // Kept as a log line may quote it: the server chooses its length and its bytes, and every use of it is a line
    // or an error text.
    response_text = quelt::ipc::Printable(rest.str());
    response_code = curl.response_code();
    ok = response_code >= 200 && response_code <= 299;
    log_line(12, "[%s] HTTP response is %s ('%u' -> '%s')", tag, ok ? "OK" : "ERROR",
             static_cast<unsigned>(response_code), response_text.c_str());
    if (info != nullptr) {
        info_hold_t hold(info);
        info->status = response_code;
    }
    // The sink is only marked here. Whether the body resumes depends on Content-Range, which is
    // known once the headers are complete.
    body_pending = ok || !writer.ok_only;
}

// The earlier bytes are kept only when the server resumes exactly where the
// attempt asked; any other answer starts the body over.
void http_t::impl_t::begin_body(if_writer_t& writer, info_t* info)
{
    body_pending = false;
    // With start_pos 500, a 206 for "bytes 500-999/1000" goes on at 500. A 200, or a 206 that
    // starts at 400, is written from 0.
    if (start_pos != 0 && !(response_code == 206 && range_starts_at(content_range, start_pos))) {
        start_pos = 0;
        if (info != nullptr) {
            info_hold_t hold(info);
            // Takes back the resumed bytes that start_attempt had counted.
            info->expected = info->received = 0;
        }
    }
    writer.received = 0;
    writer.set_pos(start_pos);
}

size_t http_t::impl_t::on_header(const char* data, size_t len, info_t* info, if_writer_t& writer)
{
    KERN_CATCH_POINT();
    lstr_t raw(static_cast<d_uint32_t>(len), data);
    raw.ltrim(lstr_LWS).rtrim(lstr_LWS);
    // The data is libcurl's and lasts only for this call, so the line is copied and the views
    // below are taken from the copy.
    header_lines.push_front(raw.str());
    const lstr_t line(header_lines.front());
    if (line.starts_with(lstr_HTTP.length, lstr_HTTP.data)) {
        // Trimming has removed the line end, so the blank line that closes the headers is empty
        // here. By then Content-Range has been seen and the sink can be positioned.
        begin_response(line, info, writer);
    } else if (line.empty()) {
        if (body_pending)
            begin_body(writer, info);
    } else {
        lstr_t value = line;
        const lstr_t name = value.split(':', true);
        if (!name.empty()) {
            value.ltrim(lstr_LWS);
            // "chunked" sets the flag, "identity" does not; only the first word of the value is
            // looked at.
            if (!no_length && name.iequals(lstr_TrEnc)) {
                lstr_t tokens = value;
                if (!tokens.split_any(lstr_LWS, false).iequals(lstr_Identity))
                    no_length = true;
            }
            if (name.iequals(lstr_content_range))
                content_range = value;
            // A repeated header keeps each of its values, in order of arrival.
            response_headers[name].push_back(value);
        }
    }
    // Any count other than len makes libcurl stop the transfer, which is how an interruption takes
    // effect here and in on_message.
    return interrupt() ? 0 : len;
}

// Called once for each body block. Without a length the expectation follows the data: from 500,
// blocks of 100 and 50 give 600 and then 650. Otherwise the first block fixes it: from 500 with a
// content length of 1000 it is 1500. received_length counts this response only, without the
// resumed part.
void http_t::impl_t::update_content_length(size_t len)
{
    if (no_length)
        expected_length = (expected_length == static_cast<size_t>(-1) ? start_pos : expected_length) + len;
    else if (expected_length == static_cast<size_t>(-1))
        expected_length = start_pos + curl.content_length();
    received_length += len;
}

// Needs a record; on_message checks for null. The elapsed time runs from the start set by
// http_t::talk, so it spans attempts and redirects.
void http_t::impl_t::update_info(info_t* info, size_t len) const
{
    info_hold_t hold(info);
    info->elapsed = timestamp_t() - info->started;
    info->expected = expected_length;
    info->received += len;
}

size_t http_t::impl_t::on_message(const char* data, size_t len, info_t* info, if_writer_t& writer)
{
    KERN_CATCH_POINT();
    // Does nothing when the blank line has already positioned the sink. It must come before the
    // length update, because begin_body may set start_pos back to 0.
    if (body_pending)
        begin_body(writer, info);
    update_content_length(len);
    if (expected_length == 0)
        return 0;
    // A destructor does the progress update, so it happens on every way out from here on, the
    // raise below included, and on the normal path only after the sink has its bytes.
    struct info_update_t {
        const impl_t* self;
        info_t* info;
        size_t len;
        ~info_update_t()
        {
            if (info != nullptr)
                self->update_info(info, len);
        }
    } info_update{this, info, len};
    // The body of an error response still counts towards the lengths, but a sink that wants only
    // good responses is not given it.
    if (ok || !writer.ok_only) {
        const lstr_t slice = writer.buf_get(len);
        // The sink must supply the whole block in one piece: a shorter one would be overrun by the
        // copy.
        if (slice.length != len)
            KERN_RAISE(http_exception, "[HTTP] Write-buffer allocated size does not match to requested size");
        std::memcpy(const_cast<char*>(slice.data), data, len);
        writer.buf_free(slice);
    }
    return interrupt() ? 0 : len;
}

void http_t::impl_t::split_out(const char* direction, lstr_t text)
{
    text.ltrim(lstr_LWS).rtrim(lstr_LWS);
    if (text.empty()) {
        log_line(12, "[%s] %5u bytes %s ''", tag, 0u, direction);
        return;
    }
    while (!text.empty()) {
        const lstr_t line = text.split_any(lstr_CRLF, false);
        // A header line is the server's to make as long as it likes, its bytes included.
        log_line(12, "[%s] %5lu bytes %s '%s'", tag, static_cast<unsigned long>(line.length), direction,
                 quelt::ipc::Printable(line.str()).c_str());
    }
}

// Counts traffic at any log level; the level decides only what is written to the log. Headers
// count as well as bodies, in both directions.
int http_t::impl_t::on_debug(curl_infotype type, char* data, size_t size, stat_t* statistics)
{
    const lstr_t text(static_cast<d_uint32_t>(size), data);
    switch (type) {
    case CURLINFO_TEXT:
        if (log_enabled(12)) {
            lstr_t trimmed = text;
            trimmed.ltrim(lstr_LWS).rtrim(lstr_LWS);
            log_line(12, "[%s] %.*s", tag, static_cast<int>(trimmed.length), trimmed.data);
        }
        break;
    case CURLINFO_HEADER_IN:
        if (log_enabled(12))
            split_out("in", text);
        add_stat(statistics, &stat_t::received, size);
        break;
    case CURLINFO_HEADER_OUT:
        if (log_enabled(12))
            split_out("out", text);
        add_stat(statistics, &stat_t::sent, size);
        break;
    case CURLINFO_DATA_IN:
        log_line(12, "[%s] %lu bytes of document body read", tag, static_cast<unsigned long>(size));
        add_stat(statistics, &stat_t::received, size);
        break;
    case CURLINFO_DATA_OUT:
        body_out = body_out || size != 0;
        log_line(12, "[%s] %lu bytes of posting document written", tag, static_cast<unsigned long>(size));
        add_stat(statistics, &stat_t::sent, size);
        break;
    // The remaining kinds, libcurl's TLS data, are neither logged nor counted.
    default:
        break;
    }
    // libcurl requires 0 from its debug callback.
    return 0;
}

// Replaces host and path with the place the response names. When it returns false both are
// unchanged.
bool http_t::impl_t::cdn_redirect(std::string& host, std::string& path, info_t* info)
{
    KERN_CATCH_POINT();
    const auto header = response_headers.find(lstr_cdn_location);
    if (header == response_headers.end()) {
        log_line(2, "[%s] Response to %s is CDN redirect, but redirect location header missed", tag, url.c_str());
        return false;
    }
    if (header->second.empty() || header->second.front().empty()) {
        log_line(2, "[%s] Response to %s is CDN redirect, but redirect location is empty", tag, url.c_str());
        return false;
    }
    // Of several location headers the first to arrive is used.
    const lstr_t location_text = header->second.front();
    const url_t location(location_text);
    const url_t request{lstr_t(host), lstr_t(path)};
    std::string new_path = location.path.str();
    if (!request.query.empty() && location.query.empty())
        new_path += request.query.str();
    // request was made from views of host and path, so they are overwritten only after its query
    // has been read.
    host = location.host.str();
    path = new_path;
    if (info != nullptr) {
        info_hold_t hold(info);
        info->location = location_text.str();
    }
    return true;
}

// Gives "(404 Not Found)", or "(404 NO MESSAGE)" when the status line had no reason text.
std::string http_t::impl_t::format_response() const
{
    return "(" + std::to_string(response_code) + " " + (response_text.empty() ? "NO MESSAGE" : response_text) + ")";
}

http_t::http_t(const interrupt_t& interrupt, stat_t* stat, const char* tag)
    : impl(new impl_t(interrupt, stat, tag))
{
    KERN_CATCH_POINT();
}

http_t::~http_t() = default;

// Only the pointer is kept, and each exchange reads it again, so the text must stay valid while
// the client is in use.
void http_t::set_dns_servers(const char* servers)
{
    KERN_CATCH_POINT();
    impl->dns_servers = servers;
}

// Bounds connecting and stalls, not the whole talk, for which there is set_time_limit. Zero or
// less restores the default of 180.
void http_t::set_timeout(int seconds)
{
    KERN_CATCH_POINT();
    impl->timeout = timegap_t(seconds > 0 ? seconds : default_timeout_seconds, timegap_t::second);
}

// Has no effect on a talk with a progress record, which brings its own number.
void http_t::set_attempts(int attempts)
{
    KERN_CATCH_POINT();
    impl->attempts = attempts > 0 ? attempts : default_attempts;
}

void http_t::set_time_limit(std::chrono::milliseconds limit)
{
    KERN_CATCH_POINT();
    impl->time_limit = limit.count() > 0 ? limit : std::chrono::milliseconds(0);
}

void http_t::use_cache(bool allow)
{
    KERN_CATCH_POINT();
    impl->allow_cache = allow;
}

void http_t::use_http_one(bool http_one)
{
    KERN_CATCH_POINT();
    impl->http_one = http_one;
}

bool http_t::is_http_one() const
{
    KERN_CATCH_POINT();
    return impl->http_one;
}

void http_t::user_agent(lstr_t text)
{
    KERN_CATCH_POINT();
    impl->user_agent_header = prefixed_line("User-Agent: ", text);
}

void http_t::accept_content(lstr_t text)
{
    KERN_CATCH_POINT();
    impl->accept_header = prefixed_line("Accept: ", text);
}

void http_t::if_modified_since(lstr_t text)
{
    KERN_CATCH_POINT();
    impl->if_modified_since_header = prefixed_line("If-Modified-Since: ", text);
}

// Lines add up over the client's life until clear_user_headers; an empty one is ignored.
void http_t::user_header(lstr_t line)
{
    KERN_CATCH_POINT();
    if (!line.empty())
        impl->user_headers.push_back(line.str());
}

void http_t::clear_user_headers()
{
    KERN_CATCH_POINT();
    impl->user_headers.clear();
}

void http_t::use_proxy(lstr_t proxy)
{
    KERN_CATCH_POINT();
    impl->proxy = proxy.str();
    // "proxy1" becomes "proxy1:3128". Any colon, that of a scheme included, counts as a port
    // already given. An empty text stays empty and means a direct connection.
    if (!proxy.empty() && !proxy.has_char(':'))
        impl->proxy += ":3128";
}

void http_t::proxy_auth(lstr_t credentials)
{
    KERN_CATCH_POINT();
    impl->proxy_credentials = credentials.str();
}

void http_t::proxy_auth(lstr_t user, lstr_t password)
{
    KERN_CATCH_POINT();
    impl->proxy_credentials = credentials_text(user, password);
}

void http_t::server_auth(lstr_t credentials)
{
    KERN_CATCH_POINT();
    impl->server_credentials = credentials.str();
}

void http_t::server_auth(lstr_t user, lstr_t password)
{
    KERN_CATCH_POINT();
    impl->server_credentials = credentials_text(user, password);
}

void http_t::proxy_auth_mode(unsigned long mode)
{
    KERN_CATCH_POINT();
    impl->proxy_auth_mode = auth_mode(mode);
}

void http_t::server_auth_mode(unsigned long mode)
{
    KERN_CATCH_POINT();
    impl->server_auth_mode = auth_mode(mode);
}

// Asks the interruption test now; it does not tell whether the last talk was interrupted.
bool http_t::interrupted()
{
    KERN_CATCH_POINT();
    return impl->interrupt();
}

bool http_t::body_sent() const
{
    return impl->body_out;
}

// Repeats the exchange until an answer is final. On an exception the response fields of the http_t
// keep what they held before the talk.
void http_t::talk(if_writer_t& writer, lstr_t host, lstr_t path, info_t* info, lstr_t body, lstr_t content_type)
{
    KERN_CATCH_POINT();
    // The fall-back to HTTP/1.0 lasts for this talk only: the old setting is restored on both ways
    // out.
    const bool http_one_before = impl->http_one;
    if (info != nullptr) {
        info_hold_t hold(info);
        info->host = host.str();
        // Copied because split cuts the view it works on; the record gets the path without its
        // query.
        lstr_t whole_path = path;
        info->path = whole_path.split('?', false).str();
        info->started = timestamp_t();
        info->location.clear();
    }
    // A single deadline covers all attempts, CDN redirects and the HTTP/1.0 repeat.
    impl->deadline = std::chrono::steady_clock::now() + impl->time_limit;
    impl->body_out = false;
    std::string current_host = host.str();
    std::string current_path = path.str();
    timestamp_t t0;
    try {
        for (int redirects = 0;;) {
            // Restarted in each round, so the speed logged at the end covers only the last
            // exchange.
            t0 = timestamp_t();
            impl->talk(writer, lstr_t(current_host), lstr_t(current_path), info, body, content_type);
            const int code = impl->response_code;
            // Happens at most once in a talk, because http_one is set from then on. The same
            // request, its body included, goes out again, and the next answer counts even if it is
            // an error too.
            if (!impl->http_one && (code == 400 || (code >= 500 && code <= 599))) {
                add_stat(impl->stat, &stat_t::failed, 1);
                log_line(10, "[%s] HTTP/1.1 response to %s is not OK %s, will try HTTP/1.0", impl->tag,
                         impl->url.c_str(), impl->response_summary.c_str());
                impl->http_one = true;
                continue;
            }
            if (code != 204)
                break;
            const std::string previous_url = impl->url;
            if (!impl->cdn_redirect(current_host, current_path, info)) {
                // A redirect that leads nowhere is reported as 503, so the caller does not take
                // the 204 for a success.
                impl->response_code = 503;
                break;
            }
            if (++redirects > max_cdn_redirects) {
                log_line(2, "[%s] Too many CDN redirects for %s", impl->tag, impl->url.c_str());
                impl->response_code = 503;
                break;
            }
            log_line(8, "[%s] Request %s redirected to %s/%s", impl->tag, previous_url.c_str(),
                     current_host.c_str(), current_path.c_str());
        }
    } catch (...) {
        add_stat(impl->stat, &stat_t::failed, 1);
        impl->http_one = http_one_before;
        throw;
    }
    // Must be read before the swaps below. Redirect statuses count as success, an interrupted talk
    // never does. The 416 and HTTP/1.0 repeats have added failures of their own, so one talk can
    // count several.
    const bool succeeded = !impl->interrupted && impl->response_code >= 0 && impl->response_code < 400;
    add_stat(impl->stat, succeeded ? &stat_t::succeeded : &stat_t::failed, 1);
    // impl_t is left with the values of the previous talk, which the next reset clears.
    std::swap(response_code, impl->response_code);
    std::swap(expected_length, impl->expected_length);
    std::swap(received_length, impl->received_length);
    std::swap(response_text, impl->response_text);
    std::swap(response_headers, impl->response_headers);
    if (response_code >= 200 && response_code <= 299) {
        // Less than one second counts as one, which avoids a division by zero: 3000 bytes in 0.4 s
        // are logged as 3000.
        const d_int64_t seconds = (timestamp_t() - t0).get(timegap_t::second, 0);
        log_line(8, "[%s] %s CPS for \"%s\"", impl->tag,
                 std::to_string(received_length / static_cast<size_t>(seconds < 1 ? 1 : seconds)).c_str(),
                 impl->url.c_str());
    }
    impl->http_one = http_one_before;
}

} // namespace net_n
