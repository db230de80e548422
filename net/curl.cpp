/*
 * Wraps one libcurl easy handle and its header list, and turns libcurl failures into
 * http_exception. perform stores the receivers in the object and gives libcurl static callbacks
 * with this as their user pointer, through which they reach the receivers. An exception thrown by
 * a receiver is parked in pending and thrown again by perform once libcurl has returned. Options,
 * headers and the abort test are set before perform; the response queries are for after it.
 */
#include "net/curl.h"

#include "kern/exception.h"
#include "net/net_exception.h"

#include <cstdint>
#include <cstdio>

namespace {

const int no_code = -1;

unsigned long pointer_bits(const void* value)
{
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(value));
}

} // namespace

curl_t::curl_t()
{
    KERN_CATCH_POINT();
    handle = curl_easy_init();
    if (handle == nullptr)
        raise_error("Failed to create http client", no_code);
}

curl_t::~curl_t()
{
    if (header_list != nullptr)
        curl_slist_free_all(header_list);
    if (handle != nullptr)
        curl_easy_cleanup(handle);
}

void curl_t::reset()
{
    KERN_CATCH_POINT();
    // The handle drops its pointer to the list before the list is freed. abort_fn is not cleared,
    // so a test set earlier still applies to later transfers.
    curl_easy_reset(handle);
    if (header_list != nullptr)
        curl_slist_free_all(header_list);
    header_list = nullptr;
}

void curl_t::add_header(const std::string& line)
{
    KERN_CATCH_POINT();
    // libcurl copies the line. On failure it returns null and leaves the old list valid, so
    // header_list is replaced only after the test; assigning the null would leak the list.
    curl_slist* appended = curl_slist_append(header_list, line.c_str());
    if (appended == nullptr)
        raise_error("Failed to add http client header '" + line + "'", no_code);
    header_list = appended;
}

void curl_t::raise_option_error(CURLoption option, unsigned long bits)
{
    char text[96];
    std::snprintf(text, sizeof(text), "Failed to set http client option #%d to '0x%08lX'", static_cast<int>(option),
                  bits);
    raise_error(text, no_code);
}

// curl_easy_setopt is variadic and reads the type that the option implies, so each overload fixes
// the type passed on. Number options need a long, hence the 0L and 1L in perform.
void curl_t::set_opt(CURLoption option, long value)
{
    KERN_CATCH_POINT();
    if (curl_easy_setopt(handle, option, value) != CURLE_OK)
        raise_option_error(option, static_cast<unsigned long>(value));
}

// An error shows the address of the text, not the text. libcurl does not copy data given with
// CURLOPT_POSTFIELDS, which must therefore live until the transfer is over.
void curl_t::set_opt(CURLoption option, const char* value)
{
    KERN_CATCH_POINT();
    if (curl_easy_setopt(handle, option, value) != CURLE_OK)
        raise_option_error(option, pointer_bits(value));
}

void curl_t::set_opt(CURLoption option, void* value)
{
    KERN_CATCH_POINT();
    if (curl_easy_setopt(handle, option, value) != CURLE_OK)
        raise_option_error(option, pointer_bits(value));
}

// libcurl keeps the pointer without copying the list, so the list must outlive the transfer.
void curl_t::set_opt(CURLoption option, curl_slist* value)
{
    KERN_CATCH_POINT();
    if (curl_easy_setopt(handle, option, value) != CURLE_OK)
        raise_option_error(option, pointer_bits(value));
}

void curl_t::set_opt(CURLoption option, curl_write_callback value)
{
    KERN_CATCH_POINT();
    if (curl_easy_setopt(handle, option, value) != CURLE_OK)
        raise_option_error(option, reinterpret_cast<uintptr_t>(value));
}

void curl_t::set_opt(CURLoption option, curl_debug_callback value)
{
    KERN_CATCH_POINT();
    if (curl_easy_setopt(handle, option, value) != CURLE_OK)
        raise_option_error(option, reinterpret_cast<uintptr_t>(value));
}

void curl_t::set_opt(CURLoption option, curl_xferinfo_callback value)
{
    KERN_CATCH_POINT();
    if (curl_easy_setopt(handle, option, value) != CURLE_OK)
        raise_option_error(option, reinterpret_cast<uintptr_t>(value));
}

void curl_t::set_abort_test(const abort_test_t& test)
{
    KERN_CATCH_POINT();
    abort_fn = test;
}

bool curl_t::set_opt_opt(CURLoption option, const char* value)
{
    KERN_CATCH_POINT();
    return curl_easy_setopt(handle, option, value) == CURLE_OK;
}

void curl_t::get_info(CURLINFO info, long* value)
{
    KERN_CATCH_POINT();
    if (curl_easy_getinfo(handle, info, value) != CURLE_OK)
        raise_error("Failed to get http client info #" + std::to_string(static_cast<int>(info)), no_code);
}

void curl_t::get_info(CURLINFO info, double* value)
{
    KERN_CATCH_POINT();
    if (curl_easy_getinfo(handle, info, value) != CURLE_OK)
        raise_error("Failed to get http client info #" + std::to_string(static_cast<int>(info)), no_code);
}

int curl_t::response_code()
{
    KERN_CATCH_POINT();
    long code = -1;
    get_info(CURLINFO_RESPONSE_CODE, &code);
    return static_cast<int>(code);
}

size_t curl_t::content_length()
{
    KERN_CATCH_POINT();
    curl_off_t length = -1;
    get_info(CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // libcurl gives -1 when the length is unknown; it becomes the largest size_t, which callers
    // must test for before using the value.
    return length < 0 ? static_cast<size_t>(-1) : static_cast<size_t>(length);
}

void curl_t::perform(const std::string& url, const receiver_t& header, const receiver_t& message,
                     const trace_receiver_t& debug)
{
    KERN_CATCH_POINT();
    header_fn = header;
    message_fn = message;
    debug_fn = debug;
    set_opt(CURLOPT_HEADERFUNCTION, header_fn ? &curl_t::header_callback : curl_write_callback(nullptr));
    if (header_fn)
        set_opt(CURLOPT_HEADERDATA, static_cast<void*>(this));
    set_opt(CURLOPT_WRITEFUNCTION, message_fn ? &curl_t::message_callback : curl_write_callback(nullptr));
    if (message_fn)
        set_opt(CURLOPT_WRITEDATA, static_cast<void*>(this));
    set_opt(CURLOPT_DEBUGFUNCTION, debug_fn ? &curl_t::debug_callback : curl_debug_callback(nullptr));
    if (debug_fn)
        set_opt(CURLOPT_DEBUGDATA, static_cast<void*>(this));
    // libcurl calls the debug callback only in verbose mode, and the progress callback only with
    // CURLOPT_NOPROGRESS at 0, so each switch follows its function.
    set_opt(CURLOPT_VERBOSE, debug_fn ? 1L : 0L);
    set_opt(CURLOPT_XFERINFOFUNCTION, abort_fn ? &curl_t::progress_callback : curl_xferinfo_callback(nullptr));
    if (abort_fn)
        set_opt(CURLOPT_XFERINFODATA, static_cast<void*>(this));
    set_opt(CURLOPT_NOPROGRESS, abort_fn ? 0L : 1L);
    set_opt(CURLOPT_URL, url.c_str());
    if (header_list != nullptr)
        set_opt(CURLOPT_HTTPHEADER, header_list);
    pending = nullptr;
    const CURLcode code = curl_easy_perform(handle);
    // A parked exception goes before the code, which would only say that a callback stopped the
    // transfer. An error of the debug receiver is thrown here even when the transfer itself
    // succeeded.
    if (pending) {
        std::exception_ptr error = pending;
        pending = nullptr;
        std::rethrow_exception(error);
    }
    if (code != CURLE_OK)
        raise_error("Failed to perform http client operation", code);
}

void curl_t::raise_error(const std::string& text, int code)
{
    std::string message = "[HTTP] " + text;
    if (code != no_code) {
        message += " because of ";
        message += curl_easy_strerror(static_cast<CURLcode>(code));
        message += " (error #" + std::to_string(code) + ")";
    }
    // The text goes in as an argument, not as the format, because parts of it, such as a header
    // line, may contain percent signs.
    KERN_RAISE(http_exception, "%s", message.c_str());
}

// libcurl's frames cannot carry an error: it is kept and the transfer refused.
size_t curl_t::deliver(const receiver_t& receiver, const char* data, size_t size)
{
    // libcurl fails the transfer when the count returned is not the count given, so 0 refuses the
    // data, and a receiver can stop the transfer by returning less. Without a receiver the data
    // counts as taken.
    if (pending || !receiver)
        return pending ? 0 : size;
    try {
        return receiver(data, size);
    } catch (...) {
        pending = std::current_exception();
        return 0;
    }
}

size_t curl_t::header_callback(char* data, size_t size, size_t count, void* user)
{
    const size_t total = size * count;
    curl_t* self = static_cast<curl_t*>(user);
    return self == nullptr ? total : self->deliver(self->header_fn, data, total);
}

size_t curl_t::message_callback(char* data, size_t size, size_t count, void* user)
{
    const size_t total = size * count;
    curl_t* self = static_cast<curl_t*>(user);
    return self == nullptr ? total : self->deliver(self->message_fn, data, total);
}

// A result other than 0 aborts the transfer. When abort_fn returns true, perform raises
// http_exception with libcurl's code for an abort; when it throws, perform throws that exception
// instead.
int curl_t::progress_callback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    curl_t* self = static_cast<curl_t*>(user);
    if (self == nullptr)
        return 0;
    if (self->pending)
        return 1;
    try {
        return self->abort_fn() ? 1 : 0;
    } catch (...) {
        self->pending = std::current_exception();
        return 1;
    }
}

int curl_t::debug_callback(CURL*, curl_infotype type, char* data, size_t size, void* user)
{
    curl_t* self = static_cast<curl_t*>(user);
    if (self == nullptr || !self->debug_fn || self->pending)
        return 0;
    try {
        return self->debug_fn(type, data, size);
    } catch (...) {
        // The 0 lets the transfer go on; the next data or progress callback that runs sees pending
        // and stops it.
        self->pending = std::current_exception();
        return 0;
    }
}
