/*
 * Tests file_io_t on plain and gzip files: saving and restoring whole files, reading, writing and
 * seeking in an open one, misuse, and failures of the system calls below it. Results are checked
 * from outside the class, with raw bytes or with zlib directly. A size limit, replaced standard
 * streams or a read that might block are tried in child processes, which report by exit status or
 * through a pipe. An object is opened or created once and then used, and the misuse tests show
 * that breaking this order raises BUG_exception.
 */
#include "kern/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <functional>

#include "file_layer_support.h"
#include "kern/fs.h"
#include "kern/zstream.h"

using file_layer_test::exists;
using file_layer_test::incompressible;
using file_layer_test::mode_of;
using file_layer_test::read_bytes;
using file_layer_test::scoped_capture_t;
using file_layer_test::scoped_umask_t;
using file_layer_test::temp_dir_t;
using file_layer_test::write_bytes;

namespace {

// What zlib itself makes of a gzip file, so that the test does not trust the code under test.
std::string gunzip(const std::string& path) {
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) return "<cannot open>";
  std::string out;
  char block[1024];
  // gzread returns 0 at the end and a negative number on an error. Both end the loop, so a damaged
  // file shows up as content that is too short.
  int got;
  while ((got = gzread(file, block, sizeof block)) > 0) out.append(block, static_cast<size_t>(got));
  gzclose(file);
  return out;
}

// The same content as a plain file and as a gzip file.
struct plain_and_packed_t {
  // The packed file is made by save itself, so tests that use this pair depend on the round trip
  // test, which checks save against zlib.
  plain_and_packed_t(const temp_dir_t& dir, const std::string& content) : plain(dir / "plain"), packed(dir / "packed") {
    write_bytes(plain, content);
    file_io_t::save(packed.c_str(), lstr_t(content), file_io_t::save_gzip);
  }
  std::string plain, packed;
};

bool is_gzip(const std::string& path) {
  std::string bytes = read_bytes(path);
  // A gzip file starts with the bytes 1f 8b. The casts matter where char is signed, since 8b would
  // then compare as a negative number. The size check keeps an empty file from being read past its
  // end.
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f && static_cast<unsigned char>(bytes[1]) == 0x8b;
}

TEST(file_io_t, save_and_restore_round_trip_plain_and_gzip) {
  temp_dir_t dir;
  // A fixed mask makes the expected 0644 independent of the user who runs the tests.
  scoped_umask_t mask(022);
  // The contents are an empty file, a single byte, exact multiples of 4096, and data that
  // compression cannot shrink.
  const std::string sizes_text[] = {"", "x", std::string(4096, 'a'), std::string(8192, 'b'), incompressible(10000)};
  struct case_t {
    int flags;
    mode_t mode;
  };
  const case_t cases[] = {
      {0, 0644},
      {file_io_t::save_private, 0600},
      {file_io_t::save_gzip, 0644},
      {file_io_t::save_gzip | file_io_t::save_private, 0600},
  };
  for (const case_t& c : cases) {
    for (const std::string& content : sizes_text) {
      SCOPED_TRACE("flags " + std::to_string(c.flags) + " size " + std::to_string(content.size()));
      std::string path = dir / "file";
      // The path stays the same for all rows, so every save after the first replaces a file, and
      // the mode must follow the new flags instead of the file already there.
      file_io_t::save(path.c_str(), lstr_t(content), c.flags);
      bool gzip = c.flags & file_io_t::save_gzip;
      EXPECT_EQ(gzip, is_gzip(path));
      EXPECT_EQ(content, gzip ? gunzip(path) : read_bytes(path));
      EXPECT_EQ(c.mode, mode_of(path));
      // The text already in the string shows that restore appends.
      std::string restored = "kept:";
      file_io_t::restore(path.c_str(), restored, gzip);
      EXPECT_EQ("kept:" + content, restored);
      // The file must be alone in the directory, so a temporary file left behind by the save would
      // fail here.
      EXPECT_EQ((std::set<std::string>{"file"}), dir.entries());
    }
  }
}

TEST(file_io_t, compressed_restore_reads_plain_files_unchanged) {
  temp_dir_t dir;
  std::string content = incompressible(5000);
  write_bytes(dir / "plain", content);
  std::string out;
  // The compressed flag allows gzip data but does not demand it: a file without the gzip header is
  // passed through as it is.
  file_io_t::restore((dir / "plain").c_str(), out, true);
  EXPECT_EQ(content, out);
}

TEST(file_io_t, save_creates_missing_directories_only_when_asked) {
  temp_dir_t dir;
  struct case_t {
    int flags;
    mode_t dir_mode;
  };
  const case_t cases[] = {
      {file_io_t::save_gzip | file_io_t::save_create_dirs, 0755},
      {file_io_t::save_gzip | file_io_t::save_create_dirs | file_io_t::save_private, 0700},
      {file_io_t::save_create_dirs, 0755},
  };
  int n = 0;
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.flags);
    // Each row gets a top directory of its own, so both levels are missing when the save starts
    // and both modes checked below come from it.
    std::string top = dir / ("top" + std::to_string(n++));
    std::string path = top + "/sub/file";
    file_io_t::save(path.c_str(), lstr_t("data"), c.flags);
    EXPECT_EQ("data", (c.flags & file_io_t::save_gzip) ? gunzip(path) : read_bytes(path));
    EXPECT_EQ(c.dir_mode, mode_of(top));
    EXPECT_EQ(c.dir_mode, mode_of(top + "/sub"));
  }
  // Without save_create_dirs the missing directory is an error, and its text names the path the
  // caller gave.
  std::string missing = dir / "missing/file";
  try {
    file_io_t::save(missing.c_str(), lstr_t("data"), file_io_t::save_gzip);
    FAIL() << "no error";
  } catch (creat_io_error_exception_shell_t& e) {
    EXPECT_EQ("cannot create file \"" + missing + "\" because of No such file or directory (errno=2)",
              std::string(e.what()));
  }
}

TEST(file_io_t, save_replaces_an_existing_file_and_leaves_its_other_links_alone) {
  temp_dir_t dir;
  for (int flags : {0, static_cast<int>(file_io_t::save_gzip)}) {
    SCOPED_TRACE(flags);
    std::string path = dir / "file";
    write_bytes(path, "old content");
    // A hard link gives the old content a second name. Writing into the existing file would change
    // both names, so the old text under the other one proves that the path now leads to a new
    // file.
    ASSERT_EQ(0, link(path.c_str(), (dir / "other").c_str()));
    file_io_t::save(path.c_str(), lstr_t("new"), flags);
    std::string restored;
    // A compressed restore reads both kinds of file, so one call serves the plain and the gzip
    // row.
    file_io_t::restore(path.c_str(), restored, true);
    EXPECT_EQ("new", restored);
    EXPECT_EQ("old content", read_bytes(dir / "other"));
    // The link must go before the next round, because link fails when the name already exists.
    unlink((dir / "other").c_str());
  }
}

// A full file system, made by a file size limit in a child: the write fails part way (plain: at a write; gzip:
// at a write or at the final close, when zlib flushes). Either way the save must raise and the old file must
// stay whole, with no temporary file left.
TEST(file_io_t, a_failed_save_keeps_the_old_file) {
  temp_dir_t dir;
  struct case_t {
    const char* what;
    int flags;
    size_t size;
  };
  const case_t cases[] = {
      {"plain, large", 0, 200000},
      {"gzip, large", file_io_t::save_gzip, 200000},
      {"gzip, failing only at the final close", file_io_t::save_gzip, 3000},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = dir / "file";
    write_bytes(path, "old content");
    // Data that cannot be compressed keeps the gzip output above the limit of 1024 bytes as well.
    std::string data = incompressible(c.size);
    // The limit applies to the child only. Its status is 0 for the expected error, 1 when the save
    // did not raise, and 2 when the error had another text.
    int status = file_layer_test::run_with_file_size_limit(1024, [&] {
      try {
        file_io_t::save(path.c_str(), lstr_t(data), c.flags);
        return 1;
      } catch (io_error_exception_shell_t& e) {
        return std::string(e.what()).find("File too large (errno=27)") != std::string::npos ? 0 : 2;
      }
    });
    EXPECT_EQ(0, status);
    EXPECT_EQ("old content", read_bytes(path));
    EXPECT_EQ((std::set<std::string>{"file"}), dir.entries());
  }
}

TEST(file_io_t, the_failure_at_the_final_close_names_the_file) {
  temp_dir_t dir;
  std::string path = dir / "file";
  // So little data stays in zlib's buffers while it is written, so the limit is first hit when
  // closing flushes them. That is why the catch below names the close error and not the general
  // I/O error.
  std::string data = incompressible(3000);
  std::string text;
  int status = file_layer_test::run_with_file_size_limit(1024, [&] {
    try {
      file_io_t::save(path.c_str(), lstr_t(data), file_io_t::save_gzip);
      return 1;
    } catch (close_io_error_exception_shell_t& e) {
      std::string expected = "cannot close compresed file \"" + path + "\" because of File too large (errno=27)";
      return expected == e.what() ? 0 : 2;
    }
  });
  EXPECT_EQ(0, status);
  // There was no file at this path before, so the failed save must not leave a partial one.
  EXPECT_FALSE(exists(path));
}

TEST(file_io_t, plain_reads_report_short_counts_and_close_at_the_end) {
  temp_dir_t dir;
  std::string path = dir / "data";
  write_bytes(path, "0123456789");
  file_io_t file(path);
  file.open(false);
  char buffer[8];
  // Passing a count allows a short read and reports its size. With a null pointer, as in the next
  // test, too few bytes are an error.
  size_t count = 0;
  file.read_data(buffer, 4, &count);
  EXPECT_EQ(4u, count);
  // Asking for nothing gives a count of 0 but is not taken for the end of the file, since the next
  // read still works.
  file.read_data(buffer, 0, &count);
  EXPECT_EQ(0u, count);
  // Only 6 of the 10 bytes are left, so 8 cannot be filled. The short count marks the end and
  // closes the file, which makes the read after it a misuse.
  file.read_data(buffer, 8, &count);
  EXPECT_EQ(6u, count);
  EXPECT_EQ("456789", std::string(buffer, 6));
  try {
    file.read_data(buffer, 1, &count);
    FAIL() << "no error";
  } catch (BUG_exception_shell_t& e) {
    EXPECT_EQ("cannot read from closed plain file \"" + path + "\"", std::string(e.what()));
  }
}

TEST(file_io_t, exact_reads_past_the_end_raise_eof_and_close) {
  temp_dir_t dir;
  plain_and_packed_t files(dir, "abc");
  struct case_t {
    std::string path;
    bool compressed;
    std::string eof_text, closed_text;
  };
  // The content has 3 bytes. The first read takes 2, the second wants 2 with 1 left and raises,
  // and the third finds the file closed by that failure. Both texts are formats that receive the
  // path.
  const case_t cases[] = {
      {files.plain, false, "unexpected end of plain file \"%s\" during read", "cannot read from closed plain file \"%s\""},
      {files.packed, true, "unexpected end of compresed file \"%s\" during read",
       "cannot read from closed compresed file \"%s\""},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.path);
    file_io_t file(c.path);
    file.open(c.compressed);
    char buffer[8];
    file.read_data(buffer, 2, nullptr);
    EXPECT_EQ("ab", std::string(buffer, 2));
    try {
      file.read_data(buffer, 2, nullptr);
      ADD_FAILURE() << "no error";
    } catch (eof_io_exception_shell_t& e) {
      EXPECT_EQ(str_format(c.eof_text.c_str(), c.path.c_str()), e.what());
    }
    try {
      file.read_data(buffer, 1, nullptr);
      ADD_FAILURE() << "no error";
    } catch (BUG_exception_shell_t& e) {
      EXPECT_EQ(str_format(c.closed_text.c_str(), c.path.c_str()), e.what());
    }
  }
}

TEST(file_io_t, misuse_is_a_bug_with_its_text) {
  temp_dir_t dir;
  std::string path = dir / "data";
  write_bytes(path, "abc");
  struct case_t {
    const char* text;
    std::function<void(file_io_t&)> misuse;
  };
  char buffer[4];
  // The first four rows use an object that was not opened, and their texts differ from those for a
  // file closed after use. One row opens again after a close and is still told that the file is
  // opened already, so an object serves for one opening only.
  const case_t cases[] = {
      {"attempt to write to closed file \"%s\"", [](file_io_t& f) { f.write_data("x", 1); }},
      {"attempt to read from closed file \"%s\"", [&](file_io_t& f) { f.read_data(buffer, 1, nullptr); }},
      {"cannot seek file \"%s\" because of it is closed already", [](file_io_t& f) { f.seek(0, SEEK_SET); }},
      {"cannot close file \"%s\" because of it is closed already", [](file_io_t& f) { f.close(false); }},
      {"attempt to write to read only file \"%s\"", [](file_io_t& f) { f.open(false).write_data("x", 1); }},
      {"file \"%s\" is opened already", [](file_io_t& f) { f.open(false).open(false); }},
      {"file \"%s\" is opened already", [](file_io_t& f) { f.open(false).close(false); f.open(false); }},
      {"file \"%s\" is created already", [](file_io_t& f) { f.open(false); f.create(false, 0644); }},
      {"cannot seek from SEEK_END on compresed file \"%s\"", [](file_io_t& f) { f.open(true).seek(0, SEEK_END); }},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.text);
    // Each row gets a fresh object, since the state left by one misuse would change the error of
    // the next.
    file_io_t file(path);
    try {
      c.misuse(file);
      ADD_FAILURE() << "no error";
    } catch (BUG_exception_shell_t& e) {
      EXPECT_EQ(str_format(c.text, path.c_str()), e.what());
    }
  }
  // The attempts to write must not have reached the file on disk.
  EXPECT_EQ("abc", read_bytes(path));
}

TEST(file_io_t, reading_a_created_file_or_writing_a_closed_one_is_a_bug) {
  temp_dir_t dir;
  std::string path = dir / "out";
  struct case_t {
    const char* text;
    bool compressed;
    std::function<void(file_io_t&)> misuse;
  };
  char buffer[1];
  // Once closed, the object still knows whether it was created as compressed, and the text of the
  // error depends on that.
  const case_t cases[] = {
      {"attempt to read from write only file \"%s\"", false, [&](file_io_t& f) { f.read_data(buffer, 1, nullptr); }},
      {"cannot write into closed file \"%s\"", false, [](file_io_t& f) { f.close(false); f.write_data("x", 1); }},
      {"cannot write into closed compresed file \"%s\"", true,
       [](file_io_t& f) { f.close(false); f.write_data("x", 1); }},
      {"cannot seek closed plain file \"%s\"", false, [](file_io_t& f) { f.close(false); f.seek(0, SEEK_SET); }},
      {"cannot seek closed compresed file \"%s\"", true, [](file_io_t& f) { f.close(false); f.seek(0, SEEK_SET); }},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.text);
    file_io_t file(path);
    // Creating works again for each row although the file of the row before is still there, as the
    // state under test belongs to the object.
    file.create(c.compressed, 0644);
    try {
      c.misuse(file);
      ADD_FAILURE() << "no error";
    } catch (BUG_exception_shell_t& e) {
      EXPECT_EQ(str_format(c.text, path.c_str()), e.what());
    }
  }
}

TEST(file_io_t, seeks_move_the_read_position) {
  temp_dir_t dir;
  plain_and_packed_t files(dir, "0123456789");
  for (const auto& entry : {std::make_pair(files.plain, false), std::make_pair(files.packed, true)}) {
    SCOPED_TRACE(entry.first);
    file_io_t file(entry.first);
    file.open(entry.second);
    char buffer[2];
    // From position 3 the read returns "34" and stops at 5. Skipping 2 leads to 7, where the next
    // read returns "78". For the gzip file these positions count uncompressed bytes.
    file.seek(3, SEEK_SET);
    file.read_data(buffer, 2, nullptr);
    EXPECT_EQ("34", std::string(buffer, 2));
    file.seek(2, SEEK_CUR);
    file.read_data(buffer, 2, nullptr);
    EXPECT_EQ("78", std::string(buffer, 2));
  }
  // Seeking from the end is tried on the plain file only, as the compressed kind refuses it with
  // an error.
  file_io_t file(files.plain);
  file.open(false);
  EXPECT_NO_THROW(file.seek(0, SEEK_END));
}

TEST(file_io_t, create_writes_a_stream_and_a_gzip_stream) {
  temp_dir_t dir;
  // The mask takes bits off the requested mode: 0666 without 027 leaves 0640, while 0600 has none
  // of those bits and stays.
  scoped_umask_t mask(027);
  {
    // Both objects are destroyed at the end of this block, which closes the files. The checks have
    // to wait for that, because compressed data may stay in zlib's buffers until the close.
    file_io_t file(dir / "plain");
    file.create(false, 0666).write_data("plain", 5);
    file_io_t packed(dir / "packed");
    packed.create(true, 0600).write_data("packed", 6);
  }
  EXPECT_EQ("plain", read_bytes(dir / "plain"));
  EXPECT_EQ(0640u, mode_of(dir / "plain"));
  EXPECT_EQ("packed", gunzip(dir / "packed"));
  EXPECT_EQ(0600u, mode_of(dir / "packed"));
}

// In a child whose standard input and output are files: "-" must use them and must not touch a file named "-".
TEST(file_io_t, dash_names_standard_input_and_output) {
  temp_dir_t dir;
  write_bytes(dir / "in", "input");
  write_bytes(dir / "-", "a file named dash");
  // Descriptors 0 and 1 belong to the whole process, so they are replaced in a child and the
  // output of the test program stays intact.
  pid_t child = fork();
  if (child == 0) {
    // Inside this directory the plain name "-" would lead to the decoy file, so a wrong open would
    // read or overwrite it.
    file_layer_test::scoped_chdir_t inside(dir.path());
    int in = ::open("in", O_RDONLY);
    int out = ::open("out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Status 2 stands for a failed setup and 1 for an error raised by file_io_t. _exit ends the
    // child without running the exit handlers or flushing the stdio buffers copied from the
    // parent.
    if (in < 0 || out < 0 || dup2(in, 0) != 0 || dup2(out, 1) != 1) _exit(2);
    try {
      char buffer[5];
      file_io_t reader("-");
      // The buffer has exactly the 5 bytes of "input", and the null count turns a shorter read
      // into an error.
      reader.open(false).read_data(buffer, sizeof buffer, nullptr);
      file_io_t writer("-");
      // The writer is destroyed when the try block ends, before _exit, which would not run its
      // destructor.
      writer.create(false, 0644).write_data(buffer, sizeof buffer);
    } catch (d_exception_t_shell_t&) {
      _exit(1);
    }
    _exit(0);
  }
  int status = -1;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ("input", read_bytes(dir / "out"));
  EXPECT_EQ("a file named dash", read_bytes(dir / "-"));
}

TEST(file_io_t, a_failing_close_is_logged_at_level_one_and_not_raised) {
  temp_dir_t dir;
  std::string path = dir / "data";
  write_bytes(path, "abc");
  file_io_t file(path);
  file.open(false);
  // Close the file's descriptor behind the object's back.
  int descriptor = file_layer_test::descriptor_of(path);
  ASSERT_GE(descriptor, 0);
  ::close(descriptor);
  // Capturing starts just before the close, so the list holds the lines of this report alone.
  scoped_capture_t capture;
  EXPECT_NO_THROW(file.close(false));
  // One report, cut at " because of " into lines.
  std::vector<std::pair<int, std::string>> expected = {
      {1, "cannot close plain file \"" + path + "\" because of "},
      {1, "  Bad file descriptor (errno=9)"},
  };
  EXPECT_EQ(expected, capture.lines());
}

// zlib reports a truncated stream only through gzerror: the read must fail instead of ending early.
TEST(file_io_t, a_truncated_gzip_file_fails_to_restore) {
  temp_dir_t dir;
  std::string path = dir / "broken.gz";
  file_io_t::save(path.c_str(), lstr_t(incompressible(20000)), file_io_t::save_gzip);
  std::string bytes = read_bytes(path);
  // Half of the file ends inside the compressed data, so the stream has a valid start but no end.
  write_bytes(path, bytes.substr(0, bytes.size() / 2));
  std::string out;
  try {
    file_io_t::restore(path.c_str(), out, true);
    FAIL() << "no error";
  } catch (io_error_exception_shell_t& e) {
    EXPECT_EQ("cannot read data from file \"" + path + "\"", std::string(e.what()));
  }
  // Restore gives a general text, while a direct read gives zlib's own reason with the file named
  // in parentheses. Both paths must fail on the same broken file.
  file_io_t file(path);
  file.open(true);
  // The buffer is as large as the full content, so the read is sure to run into the cut.
  std::string buffer(20000, '\0');
  try {
    file.read_data(&buffer[0], buffer.size(), nullptr);
    FAIL() << "no error";
  } catch (compress_exception_shell_t& e) {
    // zlib's text names the descriptor ("<fd:N>: ") before the cause.
    std::string text = e.what();
    // Position 0 means that the message starts with this text. The check after it compares the
    // last possible place of the ending, so the descriptor number between the two is left open.
    EXPECT_EQ(0u, text.find("no inflate progress is possible (cannot read data from compresed file \"" + path +
                            "\" because of "));
    EXPECT_EQ(text.size() - strlen("unexpected end of file)"), text.rfind("unexpected end of file)"));
  }
}

TEST(file_io_t, restore_of_a_missing_file_names_it) {
  temp_dir_t dir;
  std::string path = dir / "missing";
  std::string out;
  // The error kind is checked on the plain path and the text on the compressed one, so both ways
  // of opening report a missing file.
  EXPECT_THROW(file_io_t::restore(path.c_str(), out, false), noent_exception_shell_t);
  try {
    file_io_t::restore(path.c_str(), out, true);
    FAIL() << "no error";
  } catch (open_io_error_exception_shell_t& e) {
    EXPECT_EQ("cannot open file \"" + path + "\" because of No such file or directory (errno=2)",
              std::string(e.what()));
  }
}

// What the read gives in a child process: the content, the error text, or "<held>" when the read was still waiting
// after a bound far past what reading a small file takes. A held read must show as a failure, not hang the suite.
std::string read_outcome(const std::function<std::string()>& call) {
  // The child writes its result into one end and the parent reads from the other until the child
  // is gone.
  int ends[2];
  if (pipe(ends) != 0) return "<no pipe>";
  const pid_t child = fork();
  if (child == 0) {
    close(ends[0]);
    // The alarm signal ends a process that does not handle it, so a child stuck in the read is
    // killed after 20 seconds and does not count as a normal exit.
    alarm(20);
    std::string text;
    try {
      text = call();
    } catch (const std::exception& e) {
      text = std::string("error: ") + e.what();
    }
    // A write that does not take the whole text ends with status 1, so the parent does not accept
    // a partial result.
    const bool written = write(ends[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    _exit(written ? 0 : 1);
  }
  // The parent's copy of the write end must be closed, otherwise its own read would wait forever
  // for an end of data.
  close(ends[1]);
  std::string text;
  char block[256];
  // The pipe is emptied before waitpid, so a child with a long text cannot block on a full pipe
  // while the parent waits for it.
  ssize_t got;
  while ((got = read(ends[0], block, sizeof block)) > 0) text.append(block, static_cast<size_t>(got));
  close(ends[0]);
  int status = 0;
  // A failed fork, a killed child and a non-zero status all give the same answer, which matches no
  // expected outcome in the table.
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "<held>";
  return text;
}

TEST(file_io_t, only_a_regular_file_is_read_and_nothing_else_holds_the_read) {
  temp_dir_t dir;
  write_bytes(dir / "regular", "content");
  // Opening a fifo for reading normally waits for a writer, and this one gets none, so a reader
  // that opened it like a regular file would hang.
  ASSERT_EQ(0, mkfifo((dir / "fifo").c_str(), 0600));
  ASSERT_EQ(0, mkdir((dir / "dir").c_str(), 0700));
  const std::string refused = "error: cannot open file \"%s\": not a regular file";
  struct case_t {
    std::string path;
    std::string outcome;  // with %s for the path
  };
  const case_t cases[] = {
      {dir / "regular", "content"},
      {dir / "fifo", refused},
      {dir / "dir", refused},
  };
  // Three ways lead to the content of a file, and each must refuse the same paths with the same
  // text.
  const std::pair<const char*, std::function<std::string(const char*)>> readers[] = {
      {"read_file",
       [](const char* path) {
         std::string out;
         read_file(str_memreader_t(&out), path, 0, whole_file);
         return out;
       }},
      {"plain restore",
       [](const char* path) {
         std::string out;
         file_io_t::restore(path, out, false);
         return out;
       }},
      {"compressed restore",
       [](const char* path) {
         std::string out;
         file_io_t::restore(path, out, true);
         return out;
       }},
  };
  for (const auto& reader : readers) {
    for (const case_t& c : cases) {
      SCOPED_TRACE(std::string(reader.first) + " of " + c.path);
      const std::string outcome = read_outcome([&] { return reader.second(c.path.c_str()); });
      // The expected outcome serves as a format. "content" has no placeholder, so the path is
      // ignored in that row.
      EXPECT_EQ(str_format(c.outcome.c_str(), c.path.c_str()), outcome);
    }
  }
}

}  // namespace
