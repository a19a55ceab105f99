#include "glimra/logger/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace glimra::logger {
namespace {

// Captures the console lines through a pipe for one test.
class Capture {
 public:
  Capture() {
    EXPECT_EQ(pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0);
    SetOutputFdForTesting(fds_[1]);
  }
  ~Capture() {
    SetOutputFdForTesting(STDOUT_FILENO);
    close(fds_[0]);
    close(fds_[1]);
  }
  std::string Take() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, n);
    return out;
  }

 private:
  int fds_[2];
};

void EmitAll() {
  Tracef("t%d", 1);
  Debug("d", 1);
  Debugf("d%d", 1);
  Info("i", 1);
  Infof("i%d", 1);
  Warn("w", 1);
  Error("e", 1);
  Errorf("e%d", 1);
}

TEST(LoggerTest, LevelsFilterAndTagsAreExact) {
  Capture cap;
  SetLogLevel("trace");
  EmitAll();
  EXPECT_EQ(cap.Take(),
            "Log level set to:  trace\n[Trace] t1\n[Debug] d 1\n[Debug] d1\n"
            "[Info ] i 1\n[Info ] i1\n[Warn ] w 1\n[Error] e 1\n[Error] e1\n");
  SetLogLevel("warn");
  EmitAll();
  EXPECT_EQ(cap.Take(), "Log level set to:  warn\n[Warn ] w 1\n[Error] e 1\n[Error] e1\n");
  SetLogLevel("fatal");
  EmitAll();
  EXPECT_EQ(cap.Take(), "Log level set to:  fatal\n");
  // Unknown and differently cased names fall back to info.
  for (const char* name : {"verbose", "DEBUG"}) {
    SetLogLevel(name);
    EXPECT_EQ(GetLogLevel(), LogLevelInfo);
    EXPECT_EQ(cap.Take(), std::string("Log level set to:  ") + name + "\n");
  }
}

TEST(LoggerTest, ListFormKeepsTrailingBlankBeforeNextValue) {
  Capture cap;
  SetLogLevel("debug");
  cap.Take();
  Debug("text ", 5);
  Error("Error in encoding while saving bytes: ", base::Status::Error("boom"));
  EXPECT_EQ(cap.Take(), "[Debug] text  5\n[Error] Error in encoding while saving bytes:  boom\n");
  SetLogLevel("info");
}

TEST(LoggerTest, FormatVerbs) {
  std::vector<uint8_t> bytes = {1, 2, 255};
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%v|%d|%s", 7, -3, "x"), "7|-3|x"},
      {Sprintf("%v", bytes), "[1 2 255]"},
      {Sprintf("%#v", bytes), "[]byte{0x1, 0x2, 0xff}"},
      {Sprintf("%x %X %#x", 255, 255, 255), "ff FF 0xff"},
      {Sprintf("%05d|%-3d|%3d", 42, 1, 2), "00042|1  |  2"},
      {Sprintf("%s", base::Status::Error("bad")), "bad"},
      {Sprintf("%v", base::Status::Ok()), "<nil>"},
      {Sprintf("%d%%", 50), "50%"},
      {Sprintf("%v %v", true, 'c'), "true c"},
      {Sprintf("%d", static_cast<uint8_t>(200)), "200"},
      {Sprintf("%q", std::string("a\"b")), "\"a\\\"b\""},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("x", 1), "x%!(EXTRA 1)"},
      {Sprint("a ", 1, "b"), "a  1 b"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A type whose text form would be expensive: it must not be produced when
// the level is off.
struct Costly {
  int* calls;
  std::string String() const {
    ++*calls;
    return "costly";
  }
};

TEST(LoggerTest, DisabledLevelFormatsNothing) {
  Capture cap;
  SetLogLevel("info");
  cap.Take();
  int calls = 0;
  Debugf("%v", Costly{&calls});
  Debug(Costly{&calls});
  EXPECT_EQ(calls, 0);
  Infof("%v", Costly{&calls});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(cap.Take(), "[Info ] costly\n");
}

TEST(LoggerTest, DiagnosticLineHasDateAndTime) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  SetDiagFdForTesting(fds[1]);
  DiagPrintf("listening on %d", 5900);
  SetDiagFdForTesting(STDERR_FILENO);
  char buf[256];
  ssize_t n = read(fds[0], buf, sizeof buf);
  ASSERT_GT(n, 0);
  std::string line(buf, n);
  close(fds[0]);
  close(fds[1]);
  // "YYYY/MM/DD HH:MM:SS listening on 5900\n"
  ASSERT_EQ(line.size(), 20u + 18u);
  EXPECT_EQ(line[4], '/');
  EXPECT_EQ(line[7], '/');
  EXPECT_EQ(line[13], ':');
  EXPECT_EQ(line.substr(20), "listening on 5900\n");
}

}  // namespace
}  // namespace glimra::logger
