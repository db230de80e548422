/*
 * Tests the unit that packs values into a buffer and reads them back from a connection. Add calls
 * mostly extend the buffer, which Push or Flush sends in one piece, while file contents go
 * directly to the connection after what is already buffered. Get calls read from the connection,
 * not from that buffer. The fixture puts the unit on one end of a socket pair and plays the peer
 * on the other; further tests cover missing connections, deadlines and limits on announced
 * lengths.
 */
#include "ipc/qu_ddp_unit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "ipc/qu_exception.h"
#include "ipc/qu_unix_socket.h"
#include "tests/ipc/ipc_log_capture.h"

using namespace quelt::ipc;
using quelt::base::QuDeadline;
using quelt::base::QuParameterError;
using quelt::base::QuSystemError;
using quelt::base::QuTimedOut;
using quelt::base::QuTimeout;

namespace {

// Builds the string one char at a time, so zero bytes are kept; a string made from a plain literal
// would stop at the first one.
std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int value : values) bytes += static_cast<char>(value);
  return bytes;
}

// A unix connection that records the size of every Send it is asked for.
class counting_socket_t : public QuUnixSocket {
 public:
  using QuUnixSocket::QuUnixSocket;
  // Notes the size and then really sends, so a test can check both how the data was divided and
  // what arrived.
  void Send(const boost::asio::const_buffer& buffer, const QuTimeout& timeout) override {
    sends.push_back(buffer.size());
    QuUnixSocket::Send(buffer, timeout);
  }
  std::vector<size_t> sends;
};

// A unit on one end of a socket pair; the test reads and writes the other end.
class ddp_unit : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    connection_.reset(new counting_socket_t(runner_));
    connection_->Assign(fds[0]);
    // Addresses made from empty paths, as a socket pair has none; they give the "*" texts checked
    // at the end.
    connection_->SetLocalAddress(boost::shared_ptr<QuIpcAddress>(new QuUnixSocketAddress(std::string())));
    connection_->SetRemoteAddress(boost::shared_ptr<QuIpcAddress>(new QuUnixSocketAddress(std::string())));
    peer_ = fds[1];
    unit_.SetConnection(connection_);
  }
  void TearDown() override { close(peer_); }

  void PeerWrite(const std::string& bytes) {
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(peer_, bytes.data(), bytes.size()));
  }
  std::string PeerRead(size_t size) {
    std::string bytes(size, '\0');
    size_t done = 0;
    // A stream may deliver fewer bytes than asked for, so reading goes on until the size is
    // reached. On end of stream or error the result is cut to what came, which then fails the
    // caller's comparison. If the peer's data is short but the stream stays open, this blocks.
    while (done < size) {
      const ssize_t got = read(peer_, &bytes[done], size - done);
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    bytes.resize(done);
    return bytes;
  }
  // What the peer has, without waiting for more.
  std::string PeerDrain() {
    std::string bytes;
    char piece[4096];
    ssize_t got;
    while ((got = recv(peer_, piece, sizeof(piece), MSG_DONTWAIT)) > 0) bytes.append(piece, got);
    return bytes;
  }

  ipc_log_capture_t log_;
  // Declared before connection_ and unit_, so it is destroyed after them.
  boost::shared_ptr<io_service_runner_t> runner_ = io_service_runner_t::create();
  boost::shared_ptr<counting_socket_t> connection_;
  int peer_ = -1;
  QuDdpUnit unit_;
};

TEST_F(ddp_unit, encodings) {
  struct case_t {
    const char* name;
    std::function<void(QuDdpUnit&)> add;
    // Numbers go out with the highest byte first: 8195 is 0x2003, hence 00 00 20 03. A bool takes
    // a whole int32, and strings and buffers carry an int32 length. The vector {"a", ""} is its
    // count 2, then length 1 with 'a', then length 0, 13 bytes in all. Raw text and nested units
    // get no prefix. A local file is its path and a zero, and the file need not exist.
    std::string bytes;
  } cases[] = {
      {"int32 8195", [](QuDdpUnit& u) { u.AddInt32(8195); }, Bytes({0, 0, 0x20, 0x03})},
      {"int32 -1", [](QuDdpUnit& u) { u.AddInt32(-1); }, Bytes({0xFF, 0xFF, 0xFF, 0xFF})},
      {"int64 1", [](QuDdpUnit& u) { u.AddInt64(1); }, Bytes({0, 0, 0, 0, 0, 0, 0, 1})},
      {"int64 high half first", [](QuDdpUnit& u) { u.AddInt64(0x0102030405060708LL); },
       Bytes({1, 2, 3, 4, 5, 6, 7, 8})},
      {"int64 -2", [](QuDdpUnit& u) { u.AddInt64(-2); }, Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE})},
      {"bool", [](QuDdpUnit& u) { u.AddBool(true), u.AddBool(false); }, Bytes({0, 0, 0, 1, 0, 0, 0, 0})},
      {"empty string", [](QuDdpUnit& u) { u.AddString(""); }, Bytes({0, 0, 0, 0})},
      {"string", [](QuDdpUnit& u) { u.AddString(std::string("a\0b", 3)); }, Bytes({0, 0, 0, 3, 'a', 0, 'b'})},
      {"buffer", [](QuDdpUnit& u) { u.AddBuffer("xy", 2); }, Bytes({0, 0, 0, 2, 'x', 'y'})},
      {"empty vector", [](QuDdpUnit& u) { u.AddVector({}); }, Bytes({0, 0, 0, 0})},
      {"vector",
       [](QuDdpUnit& u) {
         u.AddVector({"a", ""});
       },
       Bytes({0, 0, 0, 2, 0, 0, 0, 1, 'a', 0, 0, 0, 0})},
      {"raw", [](QuDdpUnit& u) { u.AddRaw("raw"), u.AddRaw("!?", 1); }, "raw!"},
      {"unit",
       [](QuDdpUnit& u) {
         QuDdpUnit other;
         other.AddInt32(7);
         u.AddUnit(other);
       },
       Bytes({0, 0, 0, 7})},
      {"local file", [](QuDdpUnit& u) { u.AddFile("/no/such", true); },
       Bytes({0, 0, 0, 8}) + "/no/such" + Bytes({0, 0, 0, 0})},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    // A unit without a connection is enough, since these calls only fill the buffer.
    QuDdpUnit unit;
    c.add(unit);
    EXPECT_EQ(c.bytes, unit.GetData());
  }
}

TEST_F(ddp_unit, push_sends_the_buffer_once_and_empties_it_even_when_empty) {
  unit_.Push();
  unit_.AddInt32(1);
  unit_.AddString("hi");
  unit_.Flush();
  // The first Push sends even though nothing is buffered, giving size 0. The int32 and the string
  // then leave together: 4 + 4 + 2 = 10 bytes in one Send.
  EXPECT_EQ((std::vector<size_t>{0, 10}), connection_->sends);
  EXPECT_TRUE(unit_.GetData().empty());
  EXPECT_EQ(Bytes({0, 0, 0, 1, 0, 0, 0, 2, 'h', 'i'}), PeerRead(10));
}

TEST_F(ddp_unit, files_go_straight_from_the_file_after_the_buffer) {
  const std::string path = log_.dir().write("content", "file body");
  unit_.AddInt32(9);
  // False sends the content as well: path, size 9 and the 9 bytes of the file. The int32 added
  // before must arrive first, so the buffer has to be sent ahead of the content.
  unit_.AddFile(path, false);
  unit_.AddStringFromFile(path);
  const std::string expected = Bytes({0, 0, 0, 9}) + Bytes({0, 0, 0, static_cast<int>(path.size())}) + path +
                               Bytes({0, 0, 0, 9}) + "file body" + Bytes({0, 0, 0, 9}) + "file body";
  // There has been no Push in this test, yet all of it arrives: the file calls send by themselves.
  EXPECT_EQ(expected, PeerRead(expected.size()));
  unit_.AddString("file body");
  // The last 13 bytes are the length of 4 and the text of 9.
  EXPECT_EQ(std::string(expected.end() - 13, expected.end()), unit_.GetData());  // the same bytes as a String
  // Starts at offset 5, behind "file ", and sends 4 bytes. The string still in the buffer goes
  // first, so the peer gets 13 + 4 = 17 bytes.
  EXPECT_TRUE(unit_.SendFile(path, 5, 4));
  EXPECT_EQ(Bytes({0, 0, 0, 9}) + "file body" + "body", PeerRead(17));
}

TEST_F(ddp_unit, missing_file_is_logged_and_raised_with_the_path_already_buffered) {
  const std::string path = log_.dir() / "missing";
  try {
    unit_.AddFile(path, false);
    FAIL() << "no error";
  } catch (const QuSystemError& error) {
    EXPECT_EQ(ENOENT, error.Errno());
    EXPECT_EQ("AddFile(" + path + "): [2] " + std::strerror(ENOENT), error.what());
  }
  EXPECT_TRUE(log_.has("ERROR AddFile(" + path + " 0) - failed to stat file: " + std::strerror(ENOENT)));
  // The path is added before the file is looked up, so it stays in the buffer after the failure,
  // and a caller who wants to go on has to clear it.
  EXPECT_EQ(Bytes({0, 0, 0, static_cast<int>(path.size())}) + path, unit_.GetData());
  unit_.Clear();
  EXPECT_THROW(unit_.AddStringFromFile(path), QuSystemError);
  EXPECT_TRUE(log_.has("ERROR AddStringFromFile(" + path + ") - failed to stat file: " + std::strerror(ENOENT)));
  // Both lookups fail before anything is sent, so the peer does not see half a message.
  EXPECT_TRUE(PeerDrain().empty());
}

TEST_F(ddp_unit, file_too_large_for_an_int32_is_refused) {
  const std::string path = log_.dir() / "huge";
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  // 3 GiB is 3221225472, above the int32 maximum of 2147483647, so the size could not be written
  // in the length field.
  ASSERT_EQ(0, ftruncate(fd, 3LL * 1024 * 1024 * 1024));  // sparse: takes no disk space
  close(fd);
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      if (attempt == 0) {
        unit_.AddFile(path, false);
      } else {
        unit_.AddStringFromFile(path);
      }
      FAIL() << "accepted";
    } catch (const QuSystemError& error) {
      EXPECT_EQ(EFBIG, error.Errno());
    }
  }
  // This includes the path buffered by the first attempt: the size is refused before the buffer is
  // sent.
  EXPECT_TRUE(PeerDrain().empty());
}

TEST_F(ddp_unit, each_get_reads_exactly_its_value) {
  struct case_t {
    const char* name;
    std::string bytes;
    std::function<std::string(QuDdpUnit&)> get;
    std::string value;
  } cases[] = {
      {"int32", Bytes({0, 0, 0x20, 0x03}), [](QuDdpUnit& u) { return std::to_string(u.GetInt32()); }, "8195"},
      {"int32 -1", Bytes({0xFF, 0xFF, 0xFF, 0xFF}), [](QuDdpUnit& u) { return std::to_string(u.GetInt32()); }, "-1"},
      {"int64", Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}),
       [](QuDdpUnit& u) { return std::to_string(u.GetInt64()); }, "-2"},
      {"bool 2", Bytes({0, 0, 0, 2}), [](QuDdpUnit& u) { return std::string(u.GetBool() ? "true" : "false"); }, "true"},
      {"bool 0", Bytes({0, 0, 0, 0}), [](QuDdpUnit& u) { return std::string(u.GetBool() ? "true" : "false"); },
       "false"},
      {"string", Bytes({0, 0, 0, 3, 'a', 0, 'b'}), [](QuDdpUnit& u) { return u.GetString(); }, std::string("a\0b", 3)},
      {"empty string", Bytes({0, 0, 0, 0}), [](QuDdpUnit& u) { return u.GetString(); }, ""},
      {"vector", Bytes({0, 0, 0, 2, 0, 0, 0, 1, 'a', 0, 0, 0, 0}),
       [](QuDdpUnit& u) {
         // Filled beforehand to show that GetVector replaces the old content instead of appending;
         // "2a|" means two elements, "a" and an empty one.
         std::vector<std::string> values = {"old"};
         u.GetVector(values);
         return std::to_string(values.size()) + values[0] + "|" + values[1];
       },
       "2a|"},
      {"empty vector clears", Bytes({0, 0, 0, 0}),
       [](QuDdpUnit& u) {
         std::vector<std::string> values = {"old"};
         u.GetVector(values);
         return std::to_string(values.size());
       },
       "0"},
      {"buffer", "xyz",
       [](QuDdpUnit& u) {
         char buffer[3];
         u.GetBuffer(buffer, 3);
         return std::string(buffer, 3);
       },
       "xyz"},
      {"sized string buffer", "pq",
       [](QuDdpUnit& u) {
         std::string buffer(2, '\0');
         u.GetBuffer(buffer);
         return buffer;
       },
       "pq"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    // The extra Z lies directly behind the value. Reading too much would swallow it, and reading
    // too little would leave another byte in its place.
    PeerWrite(c.bytes + "Z");
    EXPECT_EQ(c.value, c.get(unit_));
    char marker = 0;
    // GetBuffer takes raw bytes without a length prefix, which makes it fit for reading a single
    // marker.
    unit_.GetBuffer(&marker, 1);
    EXPECT_EQ('Z', marker);
  }
}

// A suite name of its own, because googletest does not let TEST and TEST_F share one suite.
TEST(ddp_unit_texts, operations_without_a_connection) {
  QuDdpUnit unit;
  unit.AddInt32(5);
  const std::string tail = ": the 'connection' parameter contains invalid value 'null'";
  struct case_t {
    std::function<void()> call;
    // The text names the method that found the fault: GetBool reports GetInt32, through which it
    // reads. With both the buffer and the connection missing, GetBuffer names the buffer, so that
    // check comes first.
    std::string text;
  } cases[] = {
      {[&] { unit.Push(); }, "DdpUnit::Push" + tail},
      {[&] { unit.GetInt32(); }, "DdpUnit::GetInt32" + tail},
      {[&] { unit.GetBool(); }, "DdpUnit::GetInt32" + tail},
      {[&] { unit.GetInt64(); }, "DdpUnit::GetInt64" + tail},
      {[&] { unit.GetString(); }, "DdpUnit::GetString" + tail},
      {[&] {
         std::vector<std::string> values;
         unit.GetVector(values);
       },
       "DdpUnit::GetVector" + tail},
      {[&] { unit.GetLocalAddressAsString(); }, "DdpUnit::GetLocalAddressAsString" + tail},
      {[&] { unit.GetRemoteAddressAsString(); }, "DdpUnit::GetRemoteAddressAsString" + tail},
      {[&] {
         char buffer[12];
         unit.GetBuffer(buffer, 12);
       },
       "DdpUnit::GetBuffer(12)" + tail},
      {[&] { unit.GetBuffer(nullptr, 12); },
       "DdpUnit::GetBuffer(12): the 'buffer' parameter contains invalid value 'null'"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const QuParameterError& error) {
      EXPECT_EQ(c.text, error.what());
    }
  }
  EXPECT_EQ(Bytes({0, 0, 0, 5}), unit.GetData());  // a failed Push keeps the buffer
}

TEST_F(ddp_unit, deadline_passing_inside_a_string_raises_the_reads_time_out) {
  // Announces 10 bytes and sends 3, so the length is read at once and the wait happens inside the
  // text.
  PeerWrite(Bytes({0, 0, 0, 10}) + "abc");
  // A deadline is a fixed point in time shared by the reads that follow, not a new allowance for
  // each of them.
  unit_.SetDeadline(QuDeadline(QuTimeout(200, QuTimeout::kMilliseconds)));
  const auto start = std::chrono::steady_clock::now();
  try {
    unit_.GetString();
    FAIL() << "no time-out";
  } catch (const QuTimedOut& error) {
    EXPECT_EQ(0u, std::string(error.what()).find("a waiting of QuSocket::Receive: timed out (timeout="));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // A deadline that has passed keeps every later read at a zero time-out.
  PeerWrite("more");
  // The 4 bytes of "more" cannot make up the 8 of an int64, so the read has to time out even if it
  // takes what is there.
  EXPECT_THROW(unit_.GetInt64(), QuTimedOut);
}

// The highest resident size so far, in kilobytes on Linux. It never falls, so a difference shows
// only growth beyond the earlier peak.
long PeakRssKb() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST_F(ddp_unit, announced_lengths_and_counts_are_bounded_before_anything_is_allocated) {
  const long before = PeakRssKb();
  struct case_t {
    std::string bytes;
    bool vector;
  } cases[] = {
      {Bytes({0x7F, 0xFF, 0xFF, 0xFF}), false},
      {Bytes({0xFF, 0xFF, 0xFF, 0xFF}), false},
      {Bytes({0x01, 0x00, 0x00, 0x01}), false},  // 16 MiB + 1
      {Bytes({0x7F, 0xFF, 0xFF, 0xFF}), true},
      {Bytes({0x01, 0x00, 0x00, 0x01}), true},  // 16 Mi elements of at least 4 bytes: over 64 MiB
      {Bytes({0xFF, 0xFF, 0xFF, 0xFE}), true},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.vector ? "vector" : "string");
    unit_.Clear();
    // Just the four length bytes are sent, with nothing behind them. The refusal must therefore
    // come from the number itself, before any attempt to read the content.
    PeerWrite(c.bytes);
    std::vector<std::string> values;
    if (c.vector) {
      EXPECT_THROW(unit_.GetVector(values), QuIpcError);
    } else {
      // 0x01000001 is 16777217, one byte over the 16 MiB limit for a string. As a vector count it
      // means at least 16777217 * 4 = 67108868 bytes, just over 64 MiB, because even an empty
      // element needs its length field.
      EXPECT_THROW(unit_.GetString(), QuIpcError);
    }
  }
  // Far less than the smallest vector case would take if its elements were reserved up front.
  EXPECT_LT(PeakRssKb() - before, 32 * 1024);
}

TEST_F(ddp_unit, a_string_announced_but_not_sent_allocates_only_what_arrived) {
  const long before = PeakRssKb();
  // 0x00FFFFFF is 16777215, just inside the limit, so the length is accepted and the read begins.
  PeerWrite(Bytes({0x00, 0xFF, 0xFF, 0xFF}) + "abc");  // 16 MiB - 1 announced
  unit_.SetDeadline(QuDeadline(QuTimeout(100, QuTimeout::kMilliseconds)));
  EXPECT_THROW(unit_.GetString(), QuTimedOut);
  // Half of the announced size: reserving and filling the full 16 MiB at once would show here,
  // while growing with the 3 bytes received does not.
  EXPECT_LT(PeakRssKb() - before, 8 * 1024);
}

TEST_F(ddp_unit, address_texts_come_from_the_connection) {
  // An address with an empty path is written as "*".
  EXPECT_EQ("*", unit_.GetLocalAddressAsString());
  EXPECT_EQ("*", unit_.GetRemoteAddressAsString());
}

}  // namespace
