// The line reader against a real pipe, fed in awkward pieces by a writer thread, under each
// of its rules for a line over the bound.
#include "base/line_reader.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"

namespace vantiro {
namespace {

using Overlong = LineReader::Overlong;

// What the reader answers until End, one entry each: the line, "<too long>" or "<error: …>".
std::vector<std::string> answers_of(const std::vector<std::string>& pieces, size_t max_line = SIZE_MAX,
                                    Overlong overlong = Overlong::Stop) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]);
  std::thread writer([w = fds[1], pieces] {
    // A reader that stops at a long line closes its end while pieces remain: the write then
    // fails with EPIPE instead of the signal ending the test.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    UniqueFd write_end(w);
    for (const auto& p : pieces) {
      std::string_view left = p;
      while (!left.empty()) {
        ssize_t n = ::write(write_end.get(), left.data(), left.size());
        if (n <= 0) return;
        left.remove_prefix(static_cast<size_t>(n));
      }
    }
  });
  LineReader reader(read_end.get(), max_line, overlong);
  std::vector<std::string> answers;
  std::string line;
  for (;;) {
    auto got = reader.next(line);
    if (!got) {
      answers.push_back("<error: " + got.error() + ">");
      continue;
    }
    if (*got == LineReader::Got::End) break;
    answers.push_back(*got == LineReader::Got::TooLong ? "<too long>" : line);
  }
  // After the end, the end again.
  auto again = reader.next(line);
  EXPECT_TRUE(again && *again == LineReader::Got::End);
  read_end.reset();
  writer.join();
  return answers;
}

TEST(LineReader, Table) {
  const std::string big(20000, 'x');  // longer than the 8 KiB buffer
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
  } cases[] = {
      {{"a\nb\n"}, {"a", "b"}},
      {{"a\r\nb\r\n"}, {"a", "b"}},
      {{"a\r", "\nb"}, {"a", "b"}},          // the carriage return and line feed split
      {{"a\rb\n"}, {"a\rb"}},                // a lone carriage return stays
      {{"no line feed"}, {"no line feed"}},  // the output stops mid-line
      {{"cut after\r"}, {"cut after"}},      // ... after the carriage return of its line end
      {{"\n\n"}, {"", ""}},
      {{"\r\n"}, {""}},
      {{""}, {}},
      {{big.substr(0, 9000), big.substr(9000), "\nend\n"}, {big, "end"}},
      {{std::string("nul\0byte\n", 9)}, {std::string("nul\0byte", 8)}},
  };
  for (const auto& c : cases) {
    for (Overlong overlong : {Overlong::Stop, Overlong::Skip, Overlong::KeepTail}) {
      EXPECT_EQ(answers_of(c.pieces, SIZE_MAX, overlong), c.lines) << static_cast<int>(overlong);
    }
  }
}

// Each rule for a line over the bound of 50 bytes.
TEST(LineReader, ALineOverTheBoundStopsIsSkippedOrKeepsItsTail) {
  const std::string y50(50, 'y'), y51(51, 'y'), y100(100, 'y'), z9000(9000, 'z');
  // 40 two-byte characters: the last 51 bytes begin inside one.
  std::string e_acute;
  for (int i = 0; i < 40; ++i) e_acute += "\xC3\xA9";
  const std::string tail = "0123456789012345678901234567890123456789012345678Z";  // 50 bytes
  const std::string huge = std::string(200000, 'x') + tail;
  struct Case {
    const char* name;
    Overlong overlong;
    size_t max_line;
    std::vector<std::string> pieces;
    std::vector<std::string> answers;
  } cases[] = {
      // Stop: nothing after the long line is read.
      {"stop", Overlong::Stop, 50, {"short\n", y100 + "\n", "after\n"}, {"short", "<too long>"}},
      {"stop, one byte over", Overlong::Stop, 50, {y51 + "\n", "after\n"}, {"<too long>"}},
      {"stop, without end", Overlong::Stop, 50, {y100}, {"<too long>"}},
      // Exactly at the bound, with a carriage return, is still a line.
      {"stop, at the bound", Overlong::Stop, 50, {y50 + "\r\n", y50 + "\r"}, {y50, y50}},
      // Skip: the long line is read to its end and left out; the next one follows.
      {"skip", Overlong::Skip, 50, {"short\n", y100 + "\n", "after\n"}, {"short", "<too long>", "after"}},
      {"skip, one byte over", Overlong::Skip, 50, {y51 + "\n", "after\n"}, {"<too long>", "after"}},
      {"skip, at the bound", Overlong::Skip, 50, {y50 + "\r\n", y50 + "\n"}, {y50, y50}},
      {"skip, without end", Overlong::Skip, 50, {"first\n", y100}, {"first", "<too long>"}},
      {"skip, across buffers", Overlong::Skip, 50,
       {z9000, z9000 + "\nend\n"}, {"<too long>", "end"}},
      // KeepTail: the last bytes, from a character boundary.
      {"tail", Overlong::KeepTail, 50, {"short\n", y100 + "\n", "after\n"}, {"short", y50, "after"}},
      {"tail, at the bound", Overlong::KeepTail, 50, {y50 + "\r\n"}, {y50}},
      {"tail from a character", Overlong::KeepTail, 51, {e_acute + "\n"}, {e_acute.substr(30)}},
      {"tail of a huge line", Overlong::KeepTail, 50, {huge.substr(0, 100000), huge.substr(100000) + "\r\n", "end"},
       {tail, "end"}},
      {"tail without end", Overlong::KeepTail, 50, {y100 + "\r"}, {y50}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answers_of(c.pieces, c.max_line, c.overlong), c.answers) << c.name;
  }
}

TEST(LineReader, AReadErrorIsAnsweredInPlaceOfTheEnd) {
  // A folder opened for reading answers every read with EISDIR.
  UniqueFd folder(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  for (Overlong overlong : {Overlong::Stop, Overlong::Skip, Overlong::KeepTail}) {
    LineReader reader(folder.get(), 50, overlong);
    std::string line = "stale";
    auto got = reader.next(line);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Is a directory");
    EXPECT_EQ(line, "");
    got = reader.next(line);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, LineReader::Got::End);
  }
}

}  // namespace
}  // namespace vantiro
