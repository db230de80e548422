/*
 * Runs message queues through the network compressor and expander and compares bytes, counters,
 * tags and buffer sizes. Plain lists of buffers are turned into queues on the way in and drained
 * back into lists on the way out, so the checks work on ordinary strings. A sender and a receiver
 * are separate objects, each keeping its own stream state, and the receiver has to get the packed
 * data in the order it was produced. The error cases feed an expander data that no compressor of
 * this kind would produce.
 */
#include "net/compress.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

struct buffer_t {
    std::string bytes;
    int tag;
};

base_n::msg_queue_t queue_of(const std::vector<buffer_t>& buffers)
{
    // The messages are allocated on the heap because whoever pops one has to delete it, as drain
    // does.
    base_n::msg_queue_t queue;
    for (const buffer_t& buffer : buffers)
        queue.push(new base_n::req_t(lstr_t(buffer.bytes), base_n::req_t::copy, buffer.tag));
    return queue;
}

// Empties the queue into a list of buffers, destroying its messages.
std::vector<buffer_t> drain(base_n::msg_queue_t queue)
{
    std::vector<buffer_t> buffers;
    while (base_n::msg_t* message = queue.pop()) {
        // The cast is unchecked, so only queues made up of req_t messages may be drained here.
        const base_n::req_t* request = static_cast<const base_n::req_t*>(message);
        // The bytes are copied out first, because the request must not be read after the delete.
        buffers.push_back({std::string(request->data, request->size), request->tag});
        delete message;
    }
    return buffers;
}

std::string joined(const std::vector<buffer_t>& buffers)
{
    // Message boundaries are dropped on purpose: packing and expanding may cut the data at other
    // places than the input did.
    std::string all;
    for (const buffer_t& buffer : buffers)
        all += buffer.bytes;
    return all;
}

std::string random_bytes(size_t size, unsigned seed)
{
    // A fixed seed gives the same bytes in each run, so a failure can be repeated.
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator() & 0xff);
    return bytes;
}

std::string text_bytes(size_t size)
{
    std::string bytes;
    // Each line carries its own offset, so the text compresses well without being one repeated
    // pattern. The final resize cuts the last line to the exact size.
    while (bytes.size() < size)
        bytes += "virus base record " + std::to_string(bytes.size()) + "\n";
    bytes.resize(size);
    return bytes;
}

TEST(compress, round_trip_gives_back_the_input_in_one_or_several_messages)
{
    struct case_t {
        const char* name;
        std::vector<buffer_t> input;
    };
    const case_t cases[] = {
        {"one text message", {{text_bytes(10000), 1}}},
        {"several messages", {{"abc", 1}, {text_bytes(5000), 2}, {random_bytes(3000, 7), 3}}},
        {"incompressible", {{random_bytes(70000, 3), 4}}},
        {"one byte", {{"x", 5}}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sender = net_n::if_compressor_t::create(0);
        const auto receiver = net_n::if_compressor_t::create(0);
        // The counters must start at zero, because the calls add to them.
        size_t produced = 0, consumed = 0;
        const std::vector<buffer_t> packed = drain(sender->compress(queue_of(c.input), &produced, &consumed));
        EXPECT_EQ(consumed, joined(c.input).size());
        EXPECT_EQ(produced, joined(packed).size());
        size_t expanded_size = 0, packed_size = 0;
        const std::vector<buffer_t> unpacked =
            drain(receiver->expand(queue_of(packed), &expanded_size, &packed_size));
        EXPECT_EQ(joined(unpacked), joined(c.input));
        EXPECT_EQ(expanded_size, joined(c.input).size());
        // What the expander read must equal what the compressor wrote, which ties the counters of
        // both sides together.
        EXPECT_EQ(packed_size, produced);
    }
}

TEST(compress, each_call_ends_at_a_sync_point_of_one_continuous_stream)
{
    const auto sender = net_n::if_compressor_t::create(0);
    const auto receiver = net_n::if_compressor_t::create(0);
    size_t produced = 0, consumed = 0;
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        // Message i has 100 + 1000 * i bytes plus one digit, so each round differs from the one
        // before in length and ending.
        const std::string message = text_bytes(100 + 1000 * i) + std::to_string(i);
        const std::vector<buffer_t> packed = drain(sender->compress(queue_of({{message, i}}), &produced, &consumed));
        const std::string tail = joined(packed).substr(joined(packed).size() - 4);
        // A sync flush ends with an empty stored block, whose last four bytes are these. The
        // explicit length 4 is needed because the literal starts with zero bytes.
        EXPECT_EQ(tail, std::string("\0\0\xff\xff", 4)) << "sync flush marker";
        // Expanding right after each call shows that the whole message can be read without waiting
        // for later data. Null counters are accepted.
        EXPECT_EQ(joined(drain(receiver->expand(queue_of(packed), nullptr, nullptr))), message);
    }
    // The sum is 500 for the fixed parts, 1000 * (0 + 1 + 2 + 3 + 4) for the growing parts and 5
    // for the digits, 10505 in all.
    EXPECT_EQ(consumed, static_cast<size_t>(5 * 100 + 1000 * 10 + 5)) << "counters accumulate";
}

TEST(compress, empty_input_gives_empty_output_and_zero_counts)
{
    const auto compressor = net_n::if_compressor_t::create(0);
    // Odd starting values show that a call without data leaves the counters as they were, neither
    // raising nor clearing them.
    size_t produced = 3, consumed = 4;
    EXPECT_TRUE(drain(compressor->compress(base_n::msg_queue_t(), &produced, &consumed)).empty());
    // Messages of zero length count as no data: not even a sync marker comes out.
    EXPECT_TRUE(drain(compressor->compress(queue_of({{"", 1}, {"", 2}}), &produced, &consumed)).empty());
    EXPECT_EQ(produced, 3u);
    EXPECT_EQ(consumed, 4u);
}

TEST(compress, output_buffers_are_sized_from_the_input)
{
    struct case_t {
        size_t input;
        size_t chunk;
        size_t buffer;
    };
    // The larger rows are 9/8 of a block: 1000 gives 1125, 8192 gives 9216, and 4608 is 9/8 of
    // 4096. Ten bytes get 16, more than 9/8 would give.
    const case_t cases[] = {{10, 0, 16}, {100000, 0, 4608}, {100000, 8192, 9216}, {1000, 0, 1125}};
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.input);
        const auto compressor = net_n::if_compressor_t::create(c.chunk);
        const std::vector<buffer_t> output =
            drain(compressor->compress(queue_of({{random_bytes(c.input, 1), 9}}), nullptr, nullptr));
        ASSERT_FALSE(output.empty());
        // Only the last buffer may be partly filled. The tag of the input message is carried over
        // to each output buffer.
        for (size_t i = 0; i + 1 < output.size(); ++i)
            EXPECT_EQ(output[i].bytes.size(), c.buffer) << "full buffer " << i;
        EXPECT_LE(output.back().bytes.size(), c.buffer);
        for (const buffer_t& buffer : output)
            EXPECT_EQ(buffer.tag, 9);
    }
}

TEST(compress, a_message_over_one_megabyte_is_fed_in_pieces)
{
    const std::string big = text_bytes(3 * 1024 * 1024);
    const auto sender = net_n::if_compressor_t::create(0);
    const auto receiver = net_n::if_compressor_t::create(0);
    size_t consumed = 0;
    const std::vector<buffer_t> packed = drain(sender->compress(queue_of({{big, 1}}), nullptr, &consumed));
    // All 3145728 bytes must be counted once, however the message is split on its way into zlib.
    EXPECT_EQ(consumed, big.size());
    EXPECT_EQ(joined(drain(receiver->expand(queue_of(packed), nullptr, nullptr))), big);
}

TEST(compress, expanding_what_is_not_a_zlib_stream_is_a_data_error)
{
    const auto compressor = net_n::if_compressor_t::create(0);
    try {
        compressor->expand(queue_of({{"this is not zlib", 1}, {"more", 2}}), nullptr, nullptr);
        FAIL() << "no error raised";
    } catch (const zstream_error_exception_shell_t& e) {
        // rfind with position 0 tests for a prefix, since the rest of the text depends on zlib's
        // message and the position.
        EXPECT_EQ(std::string(e.what()).rfind("inflate data stream error", 0), 0u) << e.what();
    }
}

TEST(compress, data_after_the_end_of_a_stream_is_refused)
{
    const std::string plain = text_bytes(1000);
    // compressBound gives the worst case. compress2 then sets size to the real length, and the
    // string is cut to it before anything is appended.
    uLongf size = compressBound(plain.size());
    std::string finished(size, '\0');
    // compress2 writes a finished stream with an end mark, unlike the compressor, which only
    // flushes. The end mark is what makes the following bytes surplus.
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(&finished[0]), &size, reinterpret_cast<const Bytef*>(plain.data()),
                        plain.size(), 9),
              Z_OK);
    finished.resize(size);
    const auto compressor = net_n::if_compressor_t::create(0);
    try {
        compressor->expand(queue_of({{finished + "surplus", 1}}), nullptr, nullptr);
        FAIL() << "no error raised";
    } catch (const compress_exception_shell_t& e) {
        EXPECT_EQ(std::string(e.what()).rfind("inflate BUG avail_out=", 0), 0u) << e.what();
        // The seven unread bytes are the letters of "surplus", and 2 is the value of Z_SYNC_FLUSH.
        EXPECT_NE(std::string(e.what()).find("avail_in=7 flush=2"), std::string::npos) << e.what();
    }
}

TEST(compress, queue_data_size_sums_the_request_buffers)
{
    base_n::msg_queue_t queue = queue_of({{"abc", 1}, {"", 2}, {"defgh", 3}});
    // The sum follows the chain from the first message without removing any: 3 + 0 + 5.
    EXPECT_EQ(queue_data_size(queue.top()), 8u);
    EXPECT_EQ(queue_data_size(nullptr), 0u);
    // This request lives on the stack and must stay out of the queue, because drain deletes what
    // it pops.
    base_n::req_t alone(lstr_t("xyz"), base_n::req_t::copy, 0);
    EXPECT_EQ(queue_data_size(&alone), 3u);
    drain(queue);
}

} // namespace
