/*
 * Checks the in-memory sink for an HTTP body by calling it directly, in the order a transfer
 * would: a restart position is chosen, set_pos() fits the body to the place where the answer
 * starts, buf_get() lends room for a chunk, buf_free() takes back what was filled, and complete()
 * ends the body. No network is involved; the chunks are copied in by hand. The last case unpacks a
 * zlib body in place.
 */
#include "net/http_string.h"

#include "kern/zstream.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(http_string_writer, restart_asks_again_for_the_last_byte_held)
{
    net_n::http_string_writer_t sink;
    sink.restart_at(static_cast<size_t>(-1));
    EXPECT_EQ(sink.restart, 0u);
    // With 100 bytes held the highest index is 99, so that is where the restart lands; an empty
    // body has no last byte and gives 0.
    sink.body.assign(100, 'x');
    sink.restart_at(static_cast<size_t>(-1));
    EXPECT_EQ(sink.restart, 99u);
    sink.restart_at(0);
    EXPECT_EQ(sink.restart, 0u);
}

TEST(http_string_writer, positioning_cuts_or_zero_extends_the_body)
{
    struct case_t {
        size_t pos;
        std::string expected;
    };
    const case_t cases[] = {{10, std::string("abcd") + std::string(6, '\0')}, {2, "ab"}, {4, "abcd"}, {0, ""}};
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.pos);
        net_n::http_string_writer_t sink;
        sink.body = "abcd";
        sink.set_pos(c.pos);
        EXPECT_EQ(sink.body, c.expected);
        EXPECT_EQ(sink.pos, c.pos);
        EXPECT_NE(sink.started.ticks, 0);
    }
}

TEST(http_string_writer, chunks_land_after_the_position_and_count_what_was_handed_back)
{
    net_n::http_string_writer_t sink;
    sink.body = "0123456";
    sink.set_pos(3);
    lstr_t slice = sink.buf_get(5);
    ASSERT_EQ(slice.length, 5u);
    EXPECT_EQ(slice.data, sink.body.data() + 3);
    std::memcpy(const_cast<char*>(slice.data), "abcde", 5);
    sink.buf_free(slice);
    EXPECT_EQ(sink.body, "012abcde");
    EXPECT_EQ(sink.received, 5u);

    slice = sink.buf_get(4);
    std::memcpy(const_cast<char*>(slice.data), "wxyz", 4);
    // Only 2 of the 4 bytes lent are handed back, so the body must end after wx, and received goes
    // from 5 to 7, not to 9.
    sink.buf_free(lstr_t(2, slice.data));
    EXPECT_EQ(sink.body, "012abcdewx");
    EXPECT_EQ(sink.received, 7u);
}

// Bytes beyond the limit are read into a chunk of the sink's own and dropped; the body never grows past the limit
// and one chunk, whatever the answer's length.
TEST(http_string_writer, a_limit_keeps_the_first_bytes_and_drops_the_rest)
{
    net_n::http_string_writer_t sink;
    sink.limit = 8;
    sink.set_pos(0);
    // The 13 bytes cross the limit of 8 inside the second chunk: abcde fits whole, fgh of the next
    // one is kept, and klm is dropped entirely. received still counts all 13.
    const char* const chunks[] = {"abcde", "fghij", "klm"};
    for (const char* chunk : chunks) {
        SCOPED_TRACE(chunk);
        const size_t n = std::strlen(chunk);
        const lstr_t slice = sink.buf_get(n);
        ASSERT_EQ(slice.length, n);
        EXPECT_LE(sink.body.size(), 8 + n);
        std::memcpy(const_cast<char*>(slice.data), chunk, n);
        sink.buf_free(slice);
    }
    EXPECT_EQ(sink.body, "abcdefgh");
    EXPECT_EQ(sink.received, 13u);
    sink.complete();
    EXPECT_EQ(sink.body, "abcdefgh");

    sink.set_pos(100);
    EXPECT_EQ(sink.body.size(), 8u) << "a position past the limit is not zero-filled up to";
}

TEST(http_string_writer, complete_without_chunks_leaves_the_position)
{
    net_n::http_string_writer_t sink;
    sink.body = "keep-this";
    sink.set_pos(4);
    sink.complete();
    EXPECT_EQ(sink.body, "keep");
}

TEST(http_string_writer, unpack_expands_a_zlib_body_and_keeps_a_broken_one)
{
    const std::string plain = "statistics body, statistics body, statistics body";
    // compress2() takes the room available in size and replaces it with the length used, so the
    // buffer is cut to that afterwards.
    uLongf size = compressBound(plain.size());
    std::string packed(size, '\0');
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(&packed[0]), &size, reinterpret_cast<const Bytef*>(plain.data()),
                        plain.size(), 9),
              Z_OK);
    packed.resize(size);
    net_n::http_string_writer_t sink;
    sink.body = packed;
    sink.unpack();
    EXPECT_EQ(sink.body, plain);

    sink.body = "not compressed";
    EXPECT_THROW(sink.unpack(), zstream_error_exception_shell_t);
    EXPECT_EQ(sink.body, "not compressed");
}

} // namespace
