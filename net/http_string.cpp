/*
 * Gathers a response body into a string through lent slices. set_pos fixes where the body starts,
 * then each buf_get lends room at pos + received and the matching buf_free advances received by
 * the slice's length. The two must alternate, because the next offset comes from received and a
 * resize may move the storage under an earlier slice. unpack works on the collected body
 * afterwards.
 */
#include "net/http_string.h"

#include "kern/exception.h"
#include "kern/req.h"
#include "net/compress.h"

namespace net_n {

http_string_writer_t::http_string_writer_t()
    : started(timestamp_t::from_ticks(0))
    , updated(timestamp_t::from_ticks(0))
{
    KERN_CATCH_POINT();
}

void http_string_writer_t::restart_at(size_t n)
{
    KERN_CATCH_POINT();
    // One held byte is asked for again, since a range starting at the full length can draw a 416:
    // 10 bytes give restart 9.
    if (n != static_cast<size_t>(-1))
        restart = n;
    else
        restart = body.empty() ? 0 : body.size() - 1;
}

size_t http_string_writer_t::held() const
{
    const d_uint64_t whole = pos + received;
    return whole < limit ? static_cast<size_t>(whole) : limit;
}

void http_string_writer_t::set_pos(size_t n)
{
    KERN_CATCH_POINT();
    pos = n;
    body.resize(n < limit ? n : limit, '\0');
    started = updated = timestamp_t();
}

lstr_t http_string_writer_t::buf_get(size_t n)
{
    KERN_CATCH_POINT();
    const size_t offset = static_cast<size_t>(pos + received);
    if (offset >= limit) {
        dropped_.resize(n);
        return lstr_t(static_cast<d_uint32_t>(n), &dropped_[0]);
    }
    // May pass the limit until buf_free trims it: with limit 100, offset 90 and n 20, body grows
    // to 110, then shrinks to 100.
    body.resize(offset + n, '\0');
    return lstr_t(static_cast<d_uint32_t>(n), &body[offset]);
}

void http_string_writer_t::buf_free(lstr_t slice)
{
    KERN_CATCH_POINT();
    received += slice.length;
    body.resize(held());
}

void http_string_writer_t::complete()
{
    KERN_CATCH_POINT();
    updated = timestamp_t();
    body.resize(held());
}

void http_string_writer_t::unpack()
{
    KERN_CATCH_POINT();
    const std::unique_ptr<if_compressor_t> compressor = if_compressor_t::create(2 * body.size());
    base_n::msg_queue_t input;
    input.push(new base_n::req_t(lstr_t(body), base_n::req_t::copy, 0));
    base_n::msg_queue_t output = compressor->expand(input, nullptr, nullptr);
    std::string expanded;
    try {
        expanded.reserve(static_cast<size_t>(queue_data_size(output.top())));
        while (base_n::msg_t* message = output.pop()) {
            const base_n::req_t* request = static_cast<const base_n::req_t*>(message);
            expanded.append(request->data, request->size);
            delete message;
        }
    } catch (...) {
        while (base_n::msg_t* message = output.pop())
            delete message;
        throw;
    }
    // body changes only here, once expansion has succeeded.
    body.swap(expanded);
}

} // namespace net_n
