/*
 * Runs queues of request buffers through two zlib streams that live as long as the compressor.
 * compress and expand differ only in the stream and the member function they hand to a pass_t,
 * which sorts the queue, sizes the output buffers, feeds the data in pieces and collects what zlib
 * writes. Input and output sit in owning queues during the pass, so a raise frees them; on success
 * the result is released to the caller. The streams carry state between calls, so the order of
 * calls matters.
 */
#include "net/compress.h"

#include "kern/exception.h"

#include <algorithm>
#include <memory>

namespace net_n {

namespace {

const size_t max_piece = 0xfffff;
const size_t min_chunk = 4096;

// Owns the messages of a queue until they are handed on with release.
class owned_queue_t {
public:
    owned_queue_t() = default;
    ~owned_queue_t()
    {
        while (base_n::msg_t* message = queue.pop())
            delete message;
    }
    owned_queue_t(const owned_queue_t&) = delete;
    owned_queue_t& operator=(const owned_queue_t&) = delete;

    void push(base_n::msg_t* message) { queue.push(message); }
    base_n::msg_t* pop() { return queue.pop(); }
    // The queue is replaced by an empty one; otherwise the destructor would delete the messages
    // the caller now holds.
    base_n::msg_queue_t release()
    {
        base_n::msg_queue_t result = queue;
        queue = base_n::msg_queue_t();
        return result;
    }

    base_n::msg_queue_t queue;
};

typedef int (base_n::z_stream_t::*z_operation_t)(int);

// A small total keeps the buffer small, and an eighth is added: 100 bytes give 112; a million
// bytes with a chunk of 1000 give 4096 + 512 = 4608. The result is at least 16, even for a total
// of 0.
size_t output_buffer_size(size_t total, size_t chunk)
{
    const size_t m = std::min(total, std::max(chunk, min_chunk));
    return m > 15 ? m + m / 8 : 16;
}

// Z_BUF_ERROR with no input left is no failure: feed_piece calls zlib again after a buffer came
// out exactly full, and there may be nothing more to write. The end of the stream is accepted only
// when expanding, as no pass asks deflate to finish.
bool passes(int code, const base_n::z_stream_t& stream, const z_stream_s& record)
{
    switch (code) {
    case Z_OK:
        return true;
    case Z_STREAM_END:
        return !stream.is_deflating();
    case Z_BUF_ERROR:
        return record.avail_in == 0;
    default:
        return false;
    }
}

// One pass of a stream over a queue; see if_compressor_t for the contract.
class pass_t {
public:
    pass_t(base_n::z_stream_t& stream, z_operation_t operation, size_t chunk)
        : stream_(stream), record_(stream.record()), operation_(operation), chunk_(chunk)
    {
    }

    base_n::msg_queue_t run(base_n::msg_queue_t& input, size_t* produced, size_t* consumed)
    {
        owned_queue_t data;
        owned_queue_t empty;
        size_t total = 0;
        sort_input(input, data, empty, total);
        buffer_size_ = output_buffer_size(total, chunk_);
        while (base_n::msg_t* message = data.pop()) {
            // sort_input let only req_t into data, so the cast needs no test. The request is
            // deleted at the end of each round, when zlib has taken its bytes.
            std::unique_ptr<base_n::req_t> request(static_cast<base_n::req_t*>(message));
            feed(*request, data.queue.empty());
        }
        finish_output();
        // The counts are added only after the whole pass has succeeded; a raise leaves the
        // caller's numbers as they were.
        if (produced != nullptr)
            *produced += produced_;
        if (consumed != nullptr)
            *consumed += consumed_;
        return result_.release();
    }

private:
    static void sort_input(base_n::msg_queue_t& input, owned_queue_t& data, owned_queue_t& empty, size_t& total)
    {
        while (base_n::msg_t* message = input.pop()) {
            base_n::req_t* request = dynamic_cast<base_n::req_t*>(message);
            if (request != nullptr && request->size != 0) {
                total += request->size;
                data.push(request);
            } else {
                empty.push(message);
            }
        }
    }

    void feed(const base_n::req_t& request, bool last_message)
    {
        // A request of 2500000 bytes goes in as 1048575, 1048575 and 402850 bytes. Only the last
        // piece of the last message is sync flushed, so zlib may hold earlier output back until
        // then.
        size_t offset = 0;
        while (offset < request.size) {
            const size_t piece = std::min(request.size - offset, max_piece);
            const bool last_piece = last_message && offset + piece == request.size;
            feed_piece(request, request.data + offset, piece, last_piece ? Z_SYNC_FLUSH : Z_NO_FLUSH);
            offset += piece;
        }
    }

    void feed_piece(const base_n::req_t& request, char* bytes, size_t piece, int flush)
    {
        record_.next_in = reinterpret_cast<Bytef*>(bytes);
        record_.avail_in = static_cast<uInt>(piece);
        stream_.input_count() += static_cast<d_uint32_t>(piece);
        // A full buffer may mean that zlib holds more output, so the call is repeated with a new
        // buffer and the same flush until space is left over. A buffer with space left stays open
        // for the next piece and keeps the tag it was started with.
        for (;;) {
            if (!output_)
                start_output(request.tag);
            const int code = (stream_.*operation_)(flush);
            if (!passes(code, stream_, record_))
                base_n::z_stream_t::check(code, stream_.name(), record_.msg, stream_.input_count(),
                                          record_.avail_in);
            if (record_.avail_out == 0) {
                hand_over_output();
                continue;
            }
            // Space left and input left together mean that zlib stopped early, for example at the
            // end of a compressed stream with more bytes behind it.
            if (record_.avail_in != 0)
                KERN_RAISE(compress_exception, "%s BUG avail_out=%d avail_in=%d flush=%d", stream_.name(),
                           static_cast<int>(record_.avail_out), static_cast<int>(record_.avail_in), flush);
            consumed_ += piece;
            return;
        }
    }

    // A new pass has no output_, so next_out is set here before zlib runs and does not point into
    // a buffer of an earlier call.
    void start_output(int tag)
    {
        output_.reset(new base_n::req_t(buffer_size_, tag));
        record_.next_out = reinterpret_cast<Bytef*>(output_->data);
        record_.avail_out = static_cast<uInt>(buffer_size_);
    }

    void hand_over_output()
    {
        produced_ += output_->size;
        result_.push(output_.release());
    }

    void finish_output()
    {
        if (!output_)
            return;
        // Only the last buffer is cut to what was written; one opened after an exactly full buffer
        // may hold nothing and is dropped.
        output_->size = buffer_size_ - record_.avail_out;
        if (output_->size != 0)
            hand_over_output();
        else
            output_.reset();
    }

    base_n::z_stream_t& stream_;
    z_stream_s& record_;
    z_operation_t operation_;
    size_t chunk_;
    size_t buffer_size_ = 0;
    std::unique_ptr<base_n::req_t> output_;
    owned_queue_t result_;
    size_t produced_ = 0;
    size_t consumed_ = 0;
};

class impl_compressor_t : public if_compressor_t {
public:
    explicit impl_compressor_t(size_t chunk) : chunk_(chunk), deflater_(true), inflater_(false) {}

    base_n::msg_queue_t compress(base_n::msg_queue_t queue, size_t* produced, size_t* consumed) override
    {
        KERN_CATCH_POINT();
        return for_each(queue, deflater_, &base_n::z_stream_t::deflate, produced, consumed);
    }

    base_n::msg_queue_t expand(base_n::msg_queue_t queue, size_t* produced, size_t* consumed) override
    {
        KERN_CATCH_POINT();
        return for_each(queue, inflater_, &base_n::z_stream_t::inflate, produced, consumed);
    }

private:
    base_n::msg_queue_t for_each(base_n::msg_queue_t& queue, base_n::z_stream_t& stream, z_operation_t operation,
                                 size_t* produced, size_t* consumed)
    {
        KERN_CATCH_POINT();
        pass_t pass(stream, operation, chunk_);
        return pass.run(queue, produced, consumed);
    }

    size_t chunk_;
    base_n::z_stream_t deflater_;
    base_n::z_stream_t inflater_;
};

} // namespace

std::unique_ptr<if_compressor_t> if_compressor_t::create(size_t chunk)
{
    KERN_CATCH_POINT();
    return std::unique_ptr<if_compressor_t>(new impl_compressor_t(chunk));
}

} // namespace net_n

d_uint64_t queue_data_size(const base_n::msg_t* first)
{
    KERN_CATCH_POINT();
    d_uint64_t total = 0;
    for (const base_n::msg_t* message = first; message != nullptr;) {
        if (const base_n::req_t* request = dynamic_cast<const base_n::req_t*>(message))
            total += request->size;
        const base_n::msg_t* next = message->link();
        // A message linked to itself has been counted once by now and ends the walk.
        if (next == message)
            break;
        message = next;
    }
    return total;
}
