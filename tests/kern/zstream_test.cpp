/*
 * Drives the zlib wrapper in both directions and pins down how its return codes become exceptions.
 * A shared helper feeds a whole string through one stream object and hands back the output and the
 * last zlib code. That code, with the stream's name, message and byte counts, is what the static
 * check turns into an exception type and text. The remaining tests call the check directly with
 * made-up codes, so they need no stream at all.
 */
#include "kern/zstream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using base_n::z_stream_t;

// Runs one direction over the whole input with the stream's own driver fields, the way the compressor does.
std::string run(z_stream_t& stream, int (z_stream_t::*step)(int), const std::string& input, int& last_code) {
  std::string output;
  // The block is much smaller than the packed or unpacked data, so the loop has to refill it many
  // times.
  std::vector<char> block(64);
  z_stream_s& record = stream.record();
  // zlib declares next_in without const but does not write through it, so the cast is harmless.
  // The input string must outlive the loop, because the record keeps a bare pointer into it.
  record.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  record.avail_in = static_cast<uInt>(input.size());
  // The count is advanced by hand because the error position is computed as bytes given minus
  // bytes left in avail_in.
  stream.input_count() += static_cast<d_uint32_t>(input.size());
  do {
    record.next_out = reinterpret_cast<Bytef*>(block.data());
    record.avail_out = static_cast<uInt>(block.size());
    // A sync flush pushes out all pending output without ending the stream, so a successful
    // deflate reports Z_OK and not Z_STREAM_END.
    last_code = (stream.*step)(Z_SYNC_FLUSH);
    // avail_out is what zlib left unused, so the difference is the number of bytes written in this
    // round.
    output.append(block.data(), block.size() - record.avail_out);
  } while (last_code == Z_OK && (record.avail_out == 0 || record.avail_in != 0));
  return output;
}

TEST(z_stream_t, deflate_and_inflate_round_trip_in_zlib_format) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + " of a text that compresses well\n";
  z_stream_t deflater(true);
  z_stream_t inflater(false);
  EXPECT_STREQ("deflate", deflater.name());
  EXPECT_STREQ("inflate", inflater.name());
  int code = Z_OK;
  std::string packed = run(deflater, &z_stream_t::deflate, text, code);
  EXPECT_EQ(Z_OK, code);
  ASSERT_GE(packed.size(), 2u);
  EXPECT_EQ(0x78, static_cast<unsigned char>(packed[0]));
  EXPECT_EQ(0xDA, static_cast<unsigned char>(packed[1]));  // zlib header of level 9
  EXPECT_LT(packed.size(), text.size() / 4);
  std::string unpacked = run(inflater, &z_stream_t::inflate, packed, code);
  EXPECT_EQ(text, unpacked);
}

TEST(z_stream_t, corrupt_input_is_a_data_error_with_its_position) {
  z_stream_t inflater(false);
  int code = Z_OK;
  // The first two bytes, "th", already fail zlib's header check, so the error comes before any
  // output.
  std::string garbage = "this is not zlib data";
  run(inflater, &z_stream_t::inflate, garbage, code);
  ASSERT_EQ(Z_DATA_ERROR, code);
  z_stream_s& record = inflater.record();
  try {
    z_stream_t::check(code, inflater.name(), record.msg, inflater.input_count(), record.avail_in);
    FAIL() << "no error";
  } catch (zstream_error_exception_shell_t& e) {
    std::string expected = std::string("inflate data stream error (") + record.msg + ", position #" +
                           std::to_string(garbage.size() - record.avail_in) + ")";
    EXPECT_EQ(expected, e.what());
  }
}

TEST(z_stream_t, check_maps_codes_to_kinds_and_texts) {
  char message[] = "detail";
  enum kind_t { stream_error, compress_error, bug };
  struct case_t {
    int code;
    const char* name;
    char* message;
    // The position is given minus left: 10 and 4 give #6, 3 and 3 give #0. Rows with 0 given and 1
    // left expect no position in the text.
    d_uint32_t given, left;
    kind_t kind;
    std::string text;
  };
  // Message and position are independent: the parentheses hold whichever of the two exist and
  // vanish when both are absent.
  const case_t cases[] = {
      {Z_DATA_ERROR, "inflate", message, 10, 4, stream_error, "inflate data stream error (detail, position #6)"},
      {Z_STREAM_END, "deflate", nullptr, 0, 1, stream_error, "deflate stream end"},
      {Z_STREAM_END, "deflate", message, 0, 1, stream_error, "deflate stream end (detail)"},
      {Z_NEED_DICT, "inflate", nullptr, 3, 3, stream_error, "inflate stream needs dictionary (position #0)"},
      {Z_STREAM_ERROR, "deflate", nullptr, 0, 1, stream_error, "deflate stream state is inconsistent"},
      {Z_MEM_ERROR, "deflate", nullptr, 0, 1, compress_error, "no enough memory for deflate init"},
      {Z_BUF_ERROR, "inflate", message, 5, 0, compress_error, "no inflate progress is possible (detail, position #5)"},
      {Z_VERSION_ERROR, "inflate", nullptr, 0, 1, bug, "inflate invalid library version"},
      {7, "inflate", nullptr, 0, 1, stream_error, "unknown inflate init return code 7"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.code);
    try {
      z_stream_t::check(c.code, c.name, c.message, c.given, c.left);
      // ADD_FAILURE records the failure and goes on, so the remaining rows still run.
      ADD_FAILURE() << "no error";
    } catch (zstream_error_exception_shell_t& e) {
      // Comparing the kind in each handler makes a row fail when the text is right but the
      // exception type is wrong.
      EXPECT_EQ(stream_error, c.kind);
      EXPECT_EQ(c.text, e.what());
    } catch (compress_exception_shell_t& e) {
      EXPECT_EQ(compress_error, c.kind);
      EXPECT_EQ(c.text, e.what());
    } catch (BUG_exception_shell_t& e) {
      EXPECT_EQ(bug, c.kind);
      EXPECT_EQ(c.text, e.what());
    }
  }
}

TEST(z_stream_t, check_of_errno_adds_the_system_error_text) {
  // The check reads errno itself, so nothing that could change it may come between this line and
  // the call.
  errno = ENOSPC;
  try {
    z_stream_t::check(Z_ERRNO, "deflate", nullptr, 0, 1);
    FAIL() << "no error";
  } catch (compress_exception_shell_t& e) {
    EXPECT_STREQ("deflate filesystem error, No space left on device (errno=28)", e.what());
  }
}

TEST(z_stream_t, check_of_ok_returns) { EXPECT_NO_THROW(z_stream_t::check(Z_OK, "inflate", nullptr, 0, 0)); }

// Both kinds can be caught as io_error_exception_shell_t, so one handler for I/O errors covers
// them.
TEST(z_stream_t, compressor_errors_are_io_errors) {
  EXPECT_THROW(z_stream_t::check(Z_BUF_ERROR, "deflate", nullptr, 0, 1), io_error_exception_shell_t);
  EXPECT_THROW(z_stream_t::check(Z_DATA_ERROR, "inflate", nullptr, 0, 1), io_error_exception_shell_t);
}

}  // namespace
