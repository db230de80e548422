/*
 * Checks the deflate and inflate request filters against system zlib and against each other.
 * Strings are wrapped into request queues, passed through a filter, and the joined bytes of the
 * result are compared with the plain text. A filter carries one stream across calls, so batches
 * have to reach it in order, and a new stream needs a new filter and a new peer. Completion
 * callbacks are observed through vectors that collect the bool they receive.
 */
#include "net2/zlib_filter.h"
#include "tests/net2/queue_bytes.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using net2::request_queue;
typedef request_queue::request request;

using net2_test_n::bytes_of;

// Callers pass temporaries such as stream.substr(at, n), so the request must hold its own bytes
// once this returns. Without a callback argument the request carries an empty one, which matters
// to the deflate filter: it may then hold the bytes back.
request_queue cloned(const std::string& text, request_queue::callback_t callback = request_queue::callback_t()) {
  return request::create_cloned(text.data(), text.size(), std::move(callback));
}

// Text with the repetition of protocol lines, so that it compresses like the real traffic.
std::string text_like(size_t size, unsigned seed) {
  // The same size and seed give the same text again, which lets a test rebuild its expected value
  // instead of storing it.
  std::mt19937 rng(seed);
  static const char* words[] = {"CONFIG ", "app=", "component ", "value\n", "rights ", "42 ", "STAT ", "%20"};
  std::string out;
  while (out.size() < size) out += words[rng() % 8];
  // The loop can overshoot by part of a word, so the last word is cut to reach the exact size.
  out.resize(size);
  return out;
}

// Noise that deflate cannot shrink, for tests that need the compressed size to stay near the input
// size.
std::string random_bytes(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// System zlib as the independent peer: one inflate stream fed whatever it is given, never finishing.
class plain_inflater {
 public:
  plain_inflater() {
    // Zeroed allocator fields make zlib use its default allocation, and inflateInit also reads
    // next_in and avail_in.
    std::memset(&stream_, 0, sizeof stream_);
    inflateInit(&stream_);
  }
  ~plain_inflater() { inflateEnd(&stream_); }

  // Everything inflate yields for the bytes with Z_NO_FLUSH; fails the test on an error or a stream end.
  std::string feed(const std::string& bytes) {
    std::string out;
    // The cast only satisfies zlib's non-const next_in; inflate does not write to its input.
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream_.avail_in = static_cast<uInt>(bytes.size());
    do {
      Bytef area[4096];
      stream_.next_out = area;
      stream_.avail_out = sizeof area;
      const int code = inflate(&stream_, Z_NO_FLUSH);
      EXPECT_NE(code, Z_STREAM_END) << "the stream holds a final block";
      EXPECT_TRUE(code == Z_OK || code == Z_BUF_ERROR) << "zlib code " << code;
      out.append(reinterpret_cast<char*>(area), sizeof area - stream_.avail_out);
      // Z_BUF_ERROR only says that no progress was possible. If the output fills the 4096 byte
      // area exactly, the loop runs once more, gets this code with nothing new and stops here.
      if (code != Z_OK) break;
    } while (stream_.avail_out == 0 || stream_.avail_in != 0);
    return out;
  }

 private:
  z_stream stream_;
};

// System zlib deflating with a sync flush after each piece.
std::string plain_deflate(const std::vector<std::string>& pieces) {
  z_stream s;
  std::memset(&s, 0, sizeof s);
  deflateInit(&s, 6);
  std::string out;
  for (const std::string& piece : pieces) {
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    s.avail_in = static_cast<uInt>(piece.size());
    // A full area means that flushed output may still be pending, so the same flush is repeated
    // until some room is left. Z_FINISH is not used, so the resulting stream has no final block.
    do {
      Bytef area[1024];
      s.next_out = area;
      s.avail_out = sizeof area;
      deflate(&s, Z_SYNC_FLUSH);
      out.append(reinterpret_cast<char*>(area), sizeof area - s.avail_out);
    } while (s.avail_out == 0);
  }
  deflateEnd(&s);
  return out;
}

TEST(zlib_deflate_filter, each_callback_request_is_complete_at_the_peer_at_its_flush) {
  net2::zlib_deflate_filter filter;
  plain_inflater peer;
  std::vector<bool> completions;
  std::string delivered;
  std::string expected;
  // Filter and peer live across all six rounds, so this is one continuous stream, and delivered is
  // compared with the whole text so far.
  for (unsigned round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const std::string quiet = text_like(300 + round * 900, round);
    const std::string loud = text_like(50 + round * 40, round + 100);
    request_queue in = cloned(quiet);
    // Only the second request has a callback, so the quiet bytes before it must be readable by the
    // time its flush has been delivered.
    in.push_back(cloned(loud, [&](bool sent) { completions.push_back(sent); }));
    request_queue out = filter.transform(in);
    // The input keeps its requests and bytes; the callback moved onto the output's last request.
    EXPECT_EQ(bytes_of(in), quiet + loud);
    for (request& r : in) EXPECT_FALSE(r.callback());
    ASSERT_FALSE(out.empty());
    EXPECT_TRUE(out.back().callback());
    for (request& r : out) {
      if (&r != &out.back()) {
        EXPECT_FALSE(r.callback());
      }
    }
    // Fed request by request, the peer has every byte up to the callback's request once the last one arrives.
    for (request& r : out) delivered += peer.feed(bytes_of(r));
    expected += quiet + loud;
    EXPECT_EQ(delivered, expected);
    // Marking the output as sent is what makes the callback report true; the check after the loop
    // expects exactly one report per round.
    for (request& r : out) r.mark_as_send();
  }
  EXPECT_EQ(completions, std::vector<bool>(6, true));
}

TEST(zlib_deflate_filter, stream_starts_with_the_zlib_header_and_flush_after_flush_is_empty) {
  net2::zlib_deflate_filter filter;
  request_queue in = cloned("hello hello hello");
  request_queue out = filter.transform(in);
  // The input has no callback, so transform alone may keep bytes back; the explicit flush
  // completes the stream for the checks below.
  out.push_back(filter.flush());
  const std::string stream = bytes_of(out);
  ASSERT_GE(stream.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(stream[0]), 0x78);
  // The two header bytes, read as a big-endian number, must be a multiple of 31. For example 0x78
  // 0x9C is 30876, which is 31 times 996.
  EXPECT_EQ(((static_cast<unsigned char>(stream[0]) << 8) | static_cast<unsigned char>(stream[1])) % 31, 0);
  // A sync flush ends with the empty stored block marker.
  EXPECT_EQ(stream.substr(stream.size() - 4), std::string("\x00\x00\xff\xff", 4));
  EXPECT_TRUE(filter.flush().empty());
  plain_inflater peer;
  EXPECT_EQ(peer.feed(stream), "hello hello hello");
}

TEST(zlib_deflate_filter, output_comes_in_full_512_byte_requests_but_the_last) {
  net2::zlib_deflate_filter filter;
  const std::string noise = random_bytes(5000, 3);
  // The callback forces a flush at the end of the batch, so transform returns the whole compressed
  // text without a separate flush call.
  request_queue in = cloned(noise, [](bool) {});
  request_queue out = filter.transform(in);
  std::vector<size_t> sizes;
  for (request& r : out) sizes.push_back(static_cast<boost::asio::const_buffer>(r).size());
  // 5000 incompressible bytes fill nine requests of 512, which hold 4608, and need at least a
  // tenth for the rest.
  ASSERT_GE(sizes.size(), 10u);
  for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], 512u) << "request " << i;
  EXPECT_GT(sizes.back(), 0u);
  EXPECT_LE(sizes.back(), 512u);
  plain_inflater peer;
  EXPECT_EQ(peer.feed(bytes_of(out)), noise);
}

TEST(zlib_deflate_filter, a_request_without_callback_may_stay_in_the_compressor_until_a_flush) {
  net2::zlib_deflate_filter filter;
  plain_inflater peer;
  request_queue in = cloned("short");
  const std::string held = bytes_of(filter.transform(in));
  // The held bytes may be none at all or just the start of the stream; what counts is that the
  // peer can decode no text from them.
  EXPECT_EQ(peer.feed(held), "");
  EXPECT_EQ(peer.feed(bytes_of(filter.flush())), "short");
}

TEST(zlib_deflate_filter, an_empty_request_after_a_sync_flush_keeps_its_callback) {
  net2::zlib_deflate_filter filter;
  std::vector<bool> calls;
  // This callback makes the first batch end in a sync flush, so the compressor has nothing pending
  // when the empty request arrives.
  request_queue first = cloned("data", [](bool) {});
  request_queue sent = filter.transform(first);
  // Nothing new to compress: the sync flush yields no byte, yet the callback must travel with the batch.
  std::string nothing;
  request_queue empty = request::take(nothing, [&](bool s) { calls.push_back(s); });
  {
    // The inner block destroys the output before calls is checked, so the check covers both the
    // marking and the destruction of the requests.
    request_queue out = filter.transform(empty);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.data_size(), 0u);
    EXPECT_TRUE(out.back().callback());
    EXPECT_TRUE(calls.empty());
    for (request& r : out) r.mark_as_send();
  }
  EXPECT_EQ(calls, std::vector<bool>{true});
  // The callback has moved to the output, so clearing the input must not run it a second time.
  empty.clear();
  EXPECT_EQ(calls, std::vector<bool>{true});

  // A dropped batch completes it with false, once.
  std::vector<bool> dropped;
  request_queue again = request::take(nothing, [&](bool s) { dropped.push_back(s); });
  // The returned queue is discarded at once without being marked as sent, which completes the
  // callback with false. Clearing the input afterwards must not add another entry.
  filter.transform(again);
  again.clear();
  EXPECT_EQ(dropped, std::vector<bool>{false});
}

TEST(zlib_inflate_filter, a_plain_zlib_stream_split_anywhere_inflates_to_the_same_bytes) {
  std::vector<std::string> pieces;
  std::string plain;
  for (unsigned i = 0; i < 8; ++i) {
    // Sizes run from 100 to 5000 bytes of compressible text, followed by a block of noise, so the
    // stream mixes well and badly compressed parts.
    pieces.push_back(text_like(100 + i * 700, i));
    plain += pieces.back();
  }
  pieces.push_back(random_bytes(3000, 9));
  plain += pieces.back();
  const std::string stream = plain_deflate(pieces);

  net2::zlib_inflate_filter whole;
  request_queue one = cloned(stream);
  EXPECT_EQ(bytes_of(whole.transform(one)), plain);
  EXPECT_FALSE(one.empty()) << "the input stays with the caller";

  std::mt19937 rng(11);
  for (unsigned trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(trial);
    net2::zlib_inflate_filter filter;
    std::string out;
    size_t at = 0;
    while (at < stream.size()) {
      // Several requests per call, each cut at a random point, some empty.
      request_queue in;
      for (int k = 0; k < 3 && at < stream.size(); ++k) {
        // The cut is 0 to 699 bytes, limited to what is left. A zero gives an empty request, and
        // the outer loop simply goes on with the next cuts.
        const size_t n = std::min<size_t>(rng() % 700, stream.size() - at);
        in.push_back(cloned(stream.substr(at, n)));
        at += n;
      }
      for (const request& r : filter.transform(in)) {
        const size_t size = static_cast<boost::asio::const_buffer>(r).size();
        EXPECT_GT(size, 0u);
        EXPECT_LE(size, 512u);
        out += bytes_of(r);
      }
    }
    EXPECT_EQ(out, plain);
  }
}

TEST(zlib_inflate_filter, our_deflate_and_inflate_filters_round_trip) {
  net2::zlib_deflate_filter deflater;
  net2::zlib_inflate_filter inflater;
  std::string plain;
  std::string got;
  for (unsigned i = 0; i < 10; ++i) {
    const std::string piece = text_like(1 + i * 613, i + 40);
    plain += piece;
    // With the callback each piece ends in a flush, so the inflater can return it completely in
    // the same round and got can be compared inside the loop.
    request_queue in = cloned(piece, [](bool) {});
    request_queue compressed = deflater.transform(in);
    got += bytes_of(inflater.transform(compressed));
    EXPECT_EQ(got, plain);
  }
}

// Each sync flush ends a unit: its output comes whole once the flush's last byte is taken, never before, and no
// byte past that is taken, however the stream is cut into reads.
TEST(zlib_inflate_filter, a_unit_ends_with_each_sync_flush_and_takes_no_byte_past_it) {
  net2::zlib_deflate_filter deflater;
  // The middle unit is longer than one 512 byte output request, so a unit has to be gathered from
  // several requests.
  const std::vector<std::string> units = {"0 AUTHORIZE OK 1A2B3C4D 0\r\n", text_like(3000, 7), "1 PING x\r\n"};
  std::string wire;
  std::vector<size_t> ends;
  for (const std::string& unit : units) {
    request_queue in = cloned(unit, [](bool) {});
    wire += bytes_of(deflater.transform(in));
    // Records the offset just past this unit's flush, where the inflater is expected to stop.
    ends.push_back(wire.size());
  }
  struct case_t {
    const char* name;
    size_t read;
  };
  const case_t cases[] = {{"all at once", wire.size()}, {"byte by byte", 1}, {"7 bytes a read", 7}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    net2::zlib_inflate_filter inflater;
    std::vector<std::string> got;
    std::vector<size_t> got_at;
    for (size_t offset = 0; offset < wire.size();) {
      // A read offers up to c.read bytes from the current offset. In the first case the opening
      // read holds all three units, yet only the bytes up to ends[0] may be taken; the rest is
      // offered again.
      const std::string read = wire.substr(offset, c.read);
      request_queue in = cloned(read);
      size_t taken = 0;
      const std::string out = bytes_of(inflater.transform_unit(in, taken));
      EXPECT_EQ(bytes_of(in), read);
      // Without progress the same bytes would be offered forever, so the test is aborted. Output
      // with nothing taken still counts as progress.
      ASSERT_TRUE(taken > 0 || !out.empty()) << "no progress at " << offset;
      offset += taken;
      // No output means that the unit is still incomplete; the bytes taken so far stay in the
      // inflater's state.
      if (out.empty()) continue;
      got.push_back(out);
      got_at.push_back(offset);
    }
    EXPECT_EQ(got, units);
    EXPECT_EQ(got_at, ends);
  }
}

TEST(zlib_inflate_filter, damaged_streams_raise_a_filter_error_naming_the_zlib_error) {
  std::string dictionary_stream;
  {
    z_stream s;
    std::memset(&s, 0, sizeof s);
    deflateInit(&s, 6);
    // Set before the first deflate call, the dictionary is announced in the zlib header, so an
    // inflater without it has to stop and ask for it.
    deflateSetDictionary(&s, reinterpret_cast<const Bytef*>("dict"), 4);
    Bytef area[256];
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>("dict dict"));
    s.avail_in = 9;
    s.next_out = area;
    s.avail_out = sizeof area;
    deflate(&s, Z_SYNC_FLUSH);
    dictionary_stream.assign(reinterpret_cast<char*>(area), sizeof area - s.avail_out);
    deflateEnd(&s);
  }
  const std::string good = plain_deflate({"fine"});
  std::string corrupt_body = good;
  // Index 2 is the first byte after the two header bytes. Its lowest bit marks a final block and
  // the next two hold the block type, so 0xff gives type 3.
  corrupt_body[2] = static_cast<char>(0xff);  // a reserved block type

  struct case_t {
    const char* name;
    std::string stream;
    const char* error;
  };
  // The HTTP line fails in the header: 'G' and 'E' read as 0x4745, or 18245, which leaves 17 when
  // divided by 31.
  const case_t cases[] = {
      {"foreign bytes", "GET / HTTP/1.0\r\n", "ZLIB inflation filter: Z_DATA_ERROR (incorrect header check)"},
      {"bad block", corrupt_body, "ZLIB inflation filter: Z_DATA_ERROR (invalid block type)"},
      {"preset dictionary", dictionary_stream, "ZLIB inflation filter: Z_NEED_DICT (need dictionary)"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    net2::zlib_inflate_filter filter;
    request_queue in = cloned(c.stream);
    try {
      filter.transform(in);
      ADD_FAILURE() << "no error";
    } catch (const net2::incoming_filter_error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(zlib_inflate_filter, bytes_after_the_end_of_the_stream_are_a_violation_not_a_silent_loss) {
  std::string finished;
  {
    z_stream s;
    std::memset(&s, 0, sizeof s);
    deflateInit(&s, 6);
    Bytef area[256];
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>("last words"));
    s.avail_in = 10;
    s.next_out = area;
    s.avail_out = sizeof area;
    // The area is large enough for the whole result, so a single Z_FINISH call writes the final
    // block and the checksum.
    deflate(&s, Z_FINISH);
    finished.assign(reinterpret_cast<char*>(area), sizeof area - s.avail_out);
    deflateEnd(&s);
  }
  {
    net2::zlib_inflate_filter filter;
    request_queue in = cloned(finished);
    // Reaching the end of the stream is not an error in itself; only the further bytes in the next
    // batch are.
    EXPECT_EQ(bytes_of(filter.transform(in)), "last words");
    request_queue more = cloned("tail");
    EXPECT_THROW(filter.transform(more), net2::incoming_filter_error);
  }
  net2::zlib_inflate_filter filter;
  // Here the surplus bytes share a request with the end of the stream, and the call must throw
  // although the text before them is intact.
  request_queue joined = cloned(finished + "tail");
  EXPECT_THROW(filter.transform(joined), net2::incoming_filter_error);
}

TEST(zlib_inflate_filter, no_progress_is_not_an_error) {
  const std::string stream = plain_deflate({text_like(2000, 5)});
  net2::zlib_inflate_filter filter;
  std::string nothing;
  request_queue empty = request::take(nothing, {});
  EXPECT_TRUE(filter.transform(empty).empty());
  // These two bytes are just the zlib header, so they are consumed without yielding output.
  request_queue header = cloned(stream.substr(0, 2));
  EXPECT_TRUE(filter.transform(header).empty());
  EXPECT_TRUE(filter.flush().empty());
  request_queue rest = cloned(stream.substr(2));
  // The rest decodes only if the earlier calls, flush included, kept the header already read and
  // left the stream state intact.
  EXPECT_EQ(bytes_of(filter.transform(rest)), text_like(2000, 5));
}

}  // namespace
