/*
 * Tests the descriptor readers against real pipes, /dev/zero and a directory, and runs one shared
 * table of lines through FdReader, StringReader and the base Reader's whole-stream ReadLine. Each
 * Pipe starts a thread that writes its text and then closes the write end. A test reads from
 * readEnd, and drain then counts the bytes left unread, which shows how far a reader went past its
 * limit. The destructor drains before it joins, so a writer blocked on a full pipe can finish and
 * close before the read end is closed.
 */
#include "cli/internal/platform/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace zelk::platform {
namespace {

// A pipe whose write end a thread feeds with text and then closes, as a
// shell's pipeline does.
class Pipe {
 public:
  explicit Pipe(std::string text) {
    EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0);
    // The thread owns its moved copy of the text. A failed or zero-byte write ends the loop, and
    // the write end is still closed, so the reader always sees the end of the stream.
    writer_ = std::thread([this, text = std::move(text)] {
      size_t done = 0;
      while (done < text.size()) {
        ssize_t n = ::write(fds_[1], text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(fds_[1]);
    });
  }
  // Reads what is left, so that the writer never meets a closed pipe.
  size_t drain() {
    size_t left = 0;
    char buf[4096];
    // Stops at the end of the stream (0) or at an error (negative).
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) left += static_cast<size_t>(n);
    return left;
  }
  ~Pipe() {
    drain();
    writer_.join();
    ::close(fds_[0]);
  }
  int readEnd() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
  std::thread writer_;
};

struct LineCase {
  std::string text;
  size_t limit;
  bool ok;
  std::string line;  // or the error
};

// With limit 10, "0123456789\r\n" passes because the line is cut at the line feed and only then
// loses its carriage return. "0123456789\rx" fails because its \r is not at the line's end, which
// leaves a 12-byte line.
const LineCase kLineCases[] = {
    {"tok\n", 10, true, "tok"},
    {"tok", 10, true, "tok"},
    {"tok\r\nsecond\n", 10, true, "tok"},
    {"\n", 10, true, ""},
    {"", 10, true, ""},
    {" \ttok \n", 10, true, " \ttok "},  // no trimming
    {"a\rb\n", 10, true, "a\rb"},         // a carriage return inside the line stays
    {"0123456789\n", 10, true, "0123456789"},
    {"0123456789\r\n", 10, true, "0123456789"},
    {"0123456789", 10, true, "0123456789"},
    {"0123456789x\n", 10, false, "larger than the 10-byte limit"},
    {"0123456789x", 10, false, "larger than the 10-byte limit"},
    {"0123456789\rx", 10, false, "larger than the 10-byte limit"},
    {std::string(70000, 'x'), 64 * 1024, false, "larger than the 64 KiB limit"},
    {"tok\n" + std::string(70000, 'x'), 64 * 1024, true, "tok"},
};

TEST(ReaderTest, ReadLineFromAPipe) {
  for (const LineCase& c : kLineCases) {
    Pipe p(c.text);
    FdReader r(p.readEnd());
    // The "stale" start checks that ReadLine replaces the output instead of appending to it.
    std::string line = "stale", err;
    EXPECT_EQ(r.ReadLine(&line, &err, c.limit), c.ok) << c.text.substr(0, 20);
    EXPECT_EQ(c.ok ? line : err, c.line) << c.text.substr(0, 20);
    if (!c.ok) {
      EXPECT_EQ(line, "");
    }
  }
}

TEST(ReaderTest, ReadLineFromAString) {
  for (const LineCase& c : kLineCases) {
    StringReader r(c.text);
    std::string line = "stale", err;
    EXPECT_EQ(r.ReadLine(&line, &err, c.limit), c.ok) << c.text.substr(0, 20);
    EXPECT_EQ(c.ok ? line : err, c.line) << c.text.substr(0, 20);
  }
}

TEST(ReaderTest, ReadLineOfAReaderThatOnlyReadsWholeStreams) {
  struct WholeOnly : Reader {
    explicit WholeOnly(std::string t) : text(std::move(t)) {}
    bool ReadAll(std::string* out, std::string* err, size_t maxBytes) override {
      return StringReader(text).ReadAll(out, err, maxBytes);
    }
    std::string text;
  };
  for (const LineCase& c : kLineCases) {
    // The default ReadLine asks ReadAll for limit + 2 bytes of the whole stream. A stream longer
    // than that fails even when its first line fits, so the cases that expect success are left
    // out.
    if (c.text.size() > c.limit + 2 && c.ok) continue;  // this reader needs the whole stream within bounds
    WholeOnly r(c.text);
    std::string line = "stale", err;
    EXPECT_EQ(r.ReadLine(&line, &err, c.limit), c.ok) << c.text.substr(0, 20);
    EXPECT_EQ(c.ok ? line : err, c.line) << c.text.substr(0, 20);
  }
}

TEST(ReaderTest, ReadLineStopsReadingPastTheLimit) {
  // An endless stream without a line feed is not read to its end.
  Pipe p(std::string(100000, 'x'));
  FdReader r(p.readEnd());
  std::string line, err;
  EXPECT_FALSE(r.ReadLine(&line, &err, 100));
  EXPECT_EQ(err, "larger than the 100-byte limit");
  // FdReader asks for at most limit + 2 = 102 bytes and then refuses, so at least 100000 - 102
  // bytes are still in the pipe.
  EXPECT_GE(p.drain(), 100000u - 102);

  int zero = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(zero, 0);
  FdReader endless(zero);
  // /dev/zero never ends and holds no line feed, so only the cap ends the loop. 65536 divides
  // evenly into KiB.
  EXPECT_FALSE(endless.ReadLine(&line, &err, 64 * 1024));
  EXPECT_EQ(err, "larger than the 64 KiB limit");
  ::close(zero);
}

// Each case expects min(length, kMax + 1) bytes back and the rest still in the pipe: 3 * kMax
// gives 100001 read and 199999 drained. Hints of 0, 5 and 10 start from a tiny buffer, and without
// a hint it starts at 4096 bytes, so 65537 bytes take several doublings.
TEST(ReaderTest, ReadAtMostReadsOneBytePastTheLimitAndNoFurther) {
  constexpr size_t kMax = 100000;
  struct Case {
    size_t length;    // of the stream
    size_t expected;  // the size hint given
  } cases[] = {
      {0, SIZE_MAX},          {0, 0},
      {1, SIZE_MAX},          {kMax - 1, SIZE_MAX},
      {kMax, SIZE_MAX},       {kMax, kMax},
      {kMax, 10},             {kMax + 1, SIZE_MAX},
      {kMax + 1, kMax},       {3 * kMax, SIZE_MAX},
      {3 * kMax, 5},          {(64u << 10) + 1, SIZE_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " bytes, hint " + std::to_string(c.expected));
    Pipe p(std::string(c.length, 'x'));
    std::string got = "stale";
    EXPECT_EQ(ReadAtMost(p.readEnd(), kMax, &got, c.expected), 0);
    EXPECT_EQ(got, std::string(std::min(c.length, kMax + 1), 'x'));
    EXPECT_EQ(p.drain(), c.length - got.size());
  }
}

TEST(ReaderTest, ReadAtMostGivesTheErrorOfAFailedRead) {
  int dir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  std::string got = "stale";
  // Reading a directory descriptor fails with EISDIR; the output is cut back to the zero bytes
  // read before the failure.
  EXPECT_EQ(ReadAtMost(dir, 100, &got), EISDIR);
  EXPECT_EQ(got, "");
  ::close(dir);
}

TEST(ReaderTest, ReadLineReportsAFailedRead) {
  int dir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  FdReader r(dir);
  std::string line = "stale", err;
  EXPECT_FALSE(r.ReadLine(&line, &err, 100));
  EXPECT_EQ(err, "is a directory");
  EXPECT_EQ(line, "");
  ::close(dir);
}

}  // namespace
}  // namespace zelk::platform
