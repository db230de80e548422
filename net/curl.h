#pragma once

// One libcurl easy handle for the HTTP client: owns the handle and the request
// header list, turns every libcurl failure into http_exception, and routes
// libcurl's header, body and trace callbacks to function objects. Every option
// is passed with the type libcurl reads for it. Used by one thread at a time.

#include <curl/curl.h>

#include <boost/function.hpp>

#include <cstddef>
#include <exception>
#include <string>

class curl_t {
public:
    typedef boost::function<size_t(const char*, size_t)> receiver_t;
    typedef boost::function<int(curl_infotype, char*, size_t)> trace_receiver_t;
    typedef boost::function<bool()> abort_test_t;

    // Raises http_exception "[HTTP] Failed to create http client" when libcurl gives no handle.
    curl_t();
    ~curl_t();
    curl_t(const curl_t&) = delete;
    curl_t& operator=(const curl_t&) = delete;

    // The handle back to libcurl's defaults; the header list is dropped.
    void reset();
    void add_header(const std::string& line);

    // Raise http_exception "[HTTP] Failed to set http client option #N to '0x...'" when refused.
    void set_opt(CURLoption option, long value);
    void set_opt(CURLoption option, const char* value);
    void set_opt(CURLoption option, void* value);
    void set_opt(CURLoption option, curl_slist* value);
    void set_opt(CURLoption option, curl_write_callback value);
    void set_opt(CURLoption option, curl_debug_callback value);
    void set_opt(CURLoption option, curl_xferinfo_callback value);
    // True when libcurl took the option; raises nothing.
    bool set_opt_opt(CURLoption option, const char* value);

    // Raise http_exception "[HTTP] Failed to get http client info #N" when refused.
    void get_info(CURLINFO info, long* value);
    void get_info(CURLINFO info, double* value);

    // Asked while every later transfer runs, about once a second even while no byte moves (a server that never
    // answers sends no header or chunk to ask at); true ends the transfer with libcurl's aborted error. An error
    // it raises ends the transfer as a receiver's does. An empty test is never asked.
    void set_abort_test(const abort_test_t& test);

    int response_code();
    // The length the current response announced, (size_t)-1 when none was.
    size_t content_length();

    // One transfer of url with the given receivers (an empty one is not
    // installed). An error raised by a receiver ends the transfer and is
    // raised again here once libcurl has returned; otherwise a failed transfer
    // raises "[HTTP] Failed to perform http client operation because of ..."
    void perform(const std::string& url, const receiver_t& header, const receiver_t& message,
                 const trace_receiver_t& debug);

    // Raises http_exception with "[HTTP] " + text and, unless code is -1,
    // " because of " + libcurl's text + " (error #code)".
    [[noreturn]] static void raise_error(const std::string& text, int code);

private:
    static size_t header_callback(char* data, size_t size, size_t count, void* user);
    static size_t message_callback(char* data, size_t size, size_t count, void* user);
    static int debug_callback(CURL* handle, curl_infotype type, char* data, size_t size, void* user);
    static int progress_callback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    [[noreturn]] static void raise_option_error(CURLoption option, unsigned long bits);
    size_t deliver(const receiver_t& receiver, const char* data, size_t size);

    CURL* handle = nullptr;
    curl_slist* header_list = nullptr;
    receiver_t header_fn;
    receiver_t message_fn;
    trace_receiver_t debug_fn;
    abort_test_t abort_fn;
    std::exception_ptr pending; // an error of a receiver, raised after the transfer
};
