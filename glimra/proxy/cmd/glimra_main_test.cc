// The Glimra program run as a child process: option checks, exit statuses
// and what is printed, the first-connection timer, and the end of the
// target connection (which must leave a complete recording behind).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "glimra/proxy/test_process.h"
#include "glimra/recorder/fbs_format.h"
#include "lib/testing/test_pki.h"
#include "lib/testing/test_util.h"

namespace {

using testing_util::TempDir;

using glimra_test::Child;
using glimra_test::DialLoopback;
using glimra_test::ReadN;

Child Start(const TempDir& dir, std::vector<std::string> args, const std::string& cwd = "") {
  args.insert(args.begin(), testing_util::BinPath("Glimra"));
  return Child::Start(args, dir.File("glimra"), cwd);
}

TEST(GlimraMainTest, OptionChecksAndTheirStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_has, out_lacks, err_has;
  } cases[] = {
      {{}, 1, "[Error] no listening port defined\n", "", "Usage of Glimra:"},
      {{"-logLevel", "fatal"}, 1, "Log level set to:  fatal\n", "[Error]", "-preTimeout int"},
      {{"-wsPort", "6080"},
       1,
       "[Error] no target vnc server host/port or socket defined",
       "",
       "-wsPort"},
      {{"-logLevel=verbose"}, 1, "Log level set to:  verbose\n[Error] no listening port", "", ""},
      {{"-bogus", "1"}, 2, "", "Log level", "Usage of Glimra:"},
      {{"-tcpPort", "1", "-preTimeout", "abc"}, 2, "", "Log level", "preTimeout"},
      {{"-h"}, 2, "", "Log level", "Usage of Glimra:"},
      {{"-help"}, 2, "", "Log level", "set time out whait first connection (default 600)"},
      {{"-tcpPort", "1", "-replay", "/nonexistent.rbs"},
       1,
       "[Error] cannot replay /nonexistent.rbs:",
       "",
       ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Child child = Start(dir, c.args);
    std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(child.Wait(std::chrono::seconds(10)), c.status) << what;
    EXPECT_NE(child.Out().find(c.out_has), std::string::npos) << what << ": " << child.Out();
    if (!c.out_lacks.empty()) {
      EXPECT_EQ(child.Out().find(c.out_lacks), std::string::npos) << what << ": " << child.Out();
    }
    EXPECT_NE(child.Err().find(c.err_has), std::string::npos) << what << ": " << child.Err();
  }
}

// TLS files that cannot serve end the program before it listens, with a line
// naming the file; a good pair serves.
TEST(GlimraMainTest, WebSocketCertificateAndKeyChecks) {
  testing_util::TestPki pki;
  ASSERT_TRUE(pki.ok()) << pki.error();
  ASSERT_TRUE(pki.Issue("n1"));
  const std::string cert = pki.server_cert(), key = pki.server_key();
  struct Case {
    std::string name, cert, key, out_has;
  } cases[] = {
      {"missing certificate", "/nonexistent.pem", key,
       "-wsCert /nonexistent.pem: cannot load the certificate"},
      {"key as certificate", key, key, "-wsCert " + key + ": cannot load the certificate"},
      {"unreadable key", cert, "/nonexistent.key",
       "-wsKey /nonexistent.key: cannot load the private key"},
      {"another certificate's key", cert, pki.node_key("n1"),
       "-wsKey " + pki.node_key("n1") + ": the key does not match -wsCert"},
      {"certificate alone", cert, "", "-wsCert and -wsKey go together"},
  };
  const std::string port = std::to_string(testing_util::PickFreePort());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> args = {"-wsPort",       port,      "-target",
                                     "/run/vnc.sock", "-wsCert", c.cert};
    if (!c.key.empty()) args.insert(args.end(), {"-wsKey", c.key});
    Child child = Start(dir, args);
    EXPECT_EQ(child.Wait(std::chrono::seconds(10)), 1);
    EXPECT_NE(child.Out().find("[Error] " + c.out_has), std::string::npos) << child.Out();
  }
  TempDir dir;
  Child child = Start(dir, {"-wsPort", port, "-target", "/run/vnc.sock", "-wsCert", cert, "-wsKey",
                            key, "-preTimeout", "0"});
  EXPECT_EQ(child.Wait(std::chrono::seconds(10)), 0);
  EXPECT_NE(child.Out().find("https://0.0.0.0:" + port + "/"), std::string::npos) << child.Out();
}

TEST(GlimraMainTest, ZeroTimeoutEndsAtOnceWithStatusZero) {
  TempDir dir;
  const std::string port = std::to_string(testing_util::PickFreePort());
  Child child = Start(dir, {"-wsPort", port, "-target", "/run/vnc.sock", "-preTimeout", "0"});
  EXPECT_EQ(child.Wait(std::chrono::seconds(10)), 0);
  EXPECT_NE(child.Out().find("[Warn ] proxy will have no password"), std::string::npos);
}

TEST(GlimraMainTest, ATcpViewerDoesNotStopTheFirstConnectionTimer) {
  TempDir dir;
  const int tcp = testing_util::PickFreePort();
  const int ws = testing_util::PickFreePort();
  auto start = std::chrono::steady_clock::now();
  Child child = Start(dir, {"-tcpPort", std::to_string(tcp), "-wsPort", std::to_string(ws),
                            "-target", dir.File("none.sock"), "-preTimeout", "1"});
  ASSERT_TRUE(testing_util::WaitForPort(tcp));
  int v = DialLoopback(tcp);
  char version[12];
  EXPECT_EQ(read(v, version, sizeof version), 12);
  EXPECT_EQ(child.Wait(std::chrono::seconds(10)), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  close(v);
}

void WriteS(int fd, const std::string& s) { ASSERT_TRUE(glimra_test::WriteAll(fd, s)); }

// A viewer on Glimra's TCP port joined to a scripted target on a Unix
// socket, through the whole handshake and one update request, with
// recording on into dir/rec (given relative to the working directory).
struct RecordedSession {
  int lfd = -1;  // the target's listening socket
  int v = -1;    // the viewer
  int t = -1;    // the target
  Child child;
  ~RecordedSession() {
    for (int fd : {v, t, lfd}) {
      if (fd >= 0) close(fd);
    }
  }
};

void OpenRecordedSession(const TempDir& dir, const std::vector<std::string>& extra,
                         RecordedSession& s) {
  std::filesystem::create_directory(dir.File("rec"));
  const std::string sock = dir.File("t.sock");
  s.lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
  ASSERT_EQ(bind(s.lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s.lfd, 1), 0);

  const int tcp = testing_util::PickFreePort();
  std::vector<std::string> args = {"-tcpPort", std::to_string(tcp), "-target",
                                   sock,       "-recDir",           "rec"};
  args.insert(args.end(), extra.begin(), extra.end());
  s.child = Start(dir, args, dir.path());
  ASSERT_TRUE(testing_util::WaitForPort(tcp));
  s.v = DialLoopback(tcp);
  int v = s.v;
  EXPECT_EQ(ReadN(v, 12), "RFB 003.008\n");
  WriteS(v, "RFB 003.008\n");
  EXPECT_EQ(ReadN(v, 2), std::string("\x01\x01", 2));
  WriteS(v, std::string("\x01", 1));
  EXPECT_EQ(ReadN(v, 4), std::string(4, '\0'));
  WriteS(v, std::string("\x01", 1));  // ClientInit: shared

  // The target's side of the handshake.
  s.t = accept4(s.lfd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(s.t, 0);
  int t = s.t;
  glimra_test::SetReadDeadline(t);
  WriteS(t, "RFB 003.008\n");
  EXPECT_EQ(ReadN(t, 12), "RFB 003.008\n");
  WriteS(t, std::string("\x01\x01", 2));
  EXPECT_EQ(ReadN(t, 1), std::string("\x01", 1));
  WriteS(t, std::string("\0\0\0\0", 4));
  EXPECT_EQ(ReadN(t, 1), std::string("\x01", 1));  // the viewer's shared flag
  WriteS(t, std::string(
                "\x00\x10\x00\x10\x20\x18\x00\x01\x00\xff\x00\xff\x00\xff\x10\x08\x00\x00\x00\x00"
                "\x00\x00\x00\x01x",
                25));
  EXPECT_EQ(ReadN(v, 24 + 8).substr(24), "workDesk");
  WriteS(v, std::string("\x03\x00\x00\x00\x00\x00\x00\x10\x00\x10", 10));  // an update request
}

// The one recording in dir/rec.
std::string OnlyRecording(const TempDir& dir) {
  std::vector<std::filesystem::path> files;
  for (auto& e : std::filesystem::directory_iterator(dir.File("rec"))) files.push_back(e.path());
  EXPECT_EQ(files.size(), 1u);
  return files.empty() ? "" : testing_util::ReadFile(files[0]);
}

// The recorded stream of a valid recording: the header, then whole blocks
// only (length, data padded to 4, timestamp), their data joined. Fails the
// test for anything else.
std::string RecordedStream(const std::string& file) {
  EXPECT_EQ(file.substr(0, 12), "FBS 001.000\n");
  std::string stream;
  size_t at = 12;
  while (at + 4 <= file.size()) {
    const uint32_t n = glimra::LoadBigEndian32(file.data() + at);
    stream += file.substr(at + 4, n);
    at += 8 + glimra::FbsPaddedLength(n);
  }
  EXPECT_EQ(at, std::max<size_t>(file.size(), 12));
  return stream;
}

const std::string kBellAndCutText = std::string("\x02\x03\x00\x00\x00\x00\x00\x00\x02hi", 11);

// The target ends while the viewer is still there: status 2, and the bytes
// recorded so far are in the file although the viewer never left. A
// relative recording directory lands under the working directory.
void RecordUntilTheTargetEnds(const TempDir& dir, RecordedSession& s) {
  ASSERT_NO_FATAL_FAILURE(OpenRecordedSession(dir, {}, s));
  WriteS(s.t, kBellAndCutText);
  EXPECT_EQ(ReadN(s.v, kBellAndCutText.size()), kBellAndCutText);
  close(s.t);
  s.t = -1;
  EXPECT_EQ(s.child.Wait(std::chrono::seconds(10)), 2);
}

TEST(GlimraMainTest, TargetEndEndsWithStatusTwoAndCompletesTheRecording) {
  TempDir dir;
  RecordedSession s;
  ASSERT_NO_FATAL_FAILURE(RecordUntilTheTargetEnds(dir, s));
  EXPECT_NE(s.child.Out().find("[Warn ] ClientConn.MainLoop: exiting!"), std::string::npos)
      << s.child.Out();
  EXPECT_NE(s.child.Out().find("writing to dir:  " + dir.File("rec")), std::string::npos)
      << s.child.Out();

  EXPECT_NE(RecordedStream(OnlyRecording(dir)).find(kBellAndCutText), std::string::npos);
}

// The first-connection timer ends the process (status 0) while a TCP viewer
// is still being recorded: what was recorded is in the file all the same.
TEST(GlimraMainTest, TimeoutExitCompletesTheRecordingOfATcpViewer) {
  TempDir dir;
  RecordedSession s;
  ASSERT_NO_FATAL_FAILURE(OpenRecordedSession(
      dir, {"-wsPort", std::to_string(testing_util::PickFreePort()), "-preTimeout", "2"}, s));
  WriteS(s.t, kBellAndCutText);
  EXPECT_EQ(ReadN(s.v, kBellAndCutText.size()), kBellAndCutText);
  EXPECT_EQ(s.child.Wait(std::chrono::seconds(15)), 0);
  EXPECT_NE(RecordedStream(OnlyRecording(dir)).find(kBellAndCutText), std::string::npos);
}

// A recording made through Glimra played back by -replay: the recorded
// size in the ServerInit, one recorded message per update request, and one
// warning for a viewer that asks for a pixel format the recording is not in.
TEST(GlimraMainTest, ReplayServesTheRecording) {
  TempDir dir;
  {
    RecordedSession s;
    ASSERT_NO_FATAL_FAILURE(RecordUntilTheTargetEnds(dir, s));
  }
  std::string recording;
  for (auto& e : std::filesystem::directory_iterator(dir.File("rec"))) recording = e.path();
  const int tcp = testing_util::PickFreePort();
  Child child =
      Start(dir, {"-tcpPort", std::to_string(tcp), "-replay", recording, "-recDir", "rec"});
  ASSERT_TRUE(testing_util::WaitForPort(tcp)) << child.Out();
  for (int round = 0; round < 2; ++round) {  // every viewer gets the whole recording
    int v = DialLoopback(tcp);
    EXPECT_EQ(ReadN(v, 12), "RFB 003.008\n");
    WriteS(v, "RFB 003.008\n");
    EXPECT_EQ(ReadN(v, 2), std::string("\x01\x01", 2));
    WriteS(v, std::string("\x01", 1));
    EXPECT_EQ(ReadN(v, 4), std::string(4, '\0'));
    WriteS(v, std::string("\x01", 1));
    const std::string init = ReadN(v, 24 + 8);
    EXPECT_EQ(init.substr(0, 4), std::string("\x00\x10\x00\x10", 4));
    EXPECT_EQ(init.substr(24), "workDesk");
    const std::string spf16(
        "\x00\x00\x00\x00\x10\x10\x00\x01\x00\x1f\x00\x3f\x00\x1f\x0b\x05\x00\x00\x00\x00", 20);
    const std::string fbur("\x03\x00\x00\x00\x00\x00\x00\x10\x00\x10", 10);
    WriteS(v, spf16 + spf16 + fbur + fbur);
    EXPECT_EQ(ReadN(v, kBellAndCutText.size()), kBellAndCutText);
    close(v);
  }
  EXPECT_TRUE(child.Running());
  const std::string out = child.Out();
  EXPECT_NE(out.find("[Warn ] FBS recording is turned off while replaying"), std::string::npos)
      << out;
  const std::string warning = "but the recording is in";
  const size_t first = out.find(warning);
  EXPECT_NE(first, std::string::npos) << out;
  // One line per viewer, not one per message.
  const size_t second = out.find(warning, first + 1);
  EXPECT_NE(second, std::string::npos) << out;
  EXPECT_EQ(out.find(warning, second + 1), std::string::npos) << out;
}

// SIGTERM (a service stop), SIGINT and SIGHUP mid-session: the recording
// is finished as a valid file holding what was relayed, and the process
// still ends by the signal.
TEST(GlimraMainTest, EndSignalsFinishTheRecordingFirst) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    RecordedSession s;
    ASSERT_NO_FATAL_FAILURE(OpenRecordedSession(dir, {}, s));
    WriteS(s.t, kBellAndCutText);
    EXPECT_EQ(ReadN(s.v, kBellAndCutText.size()), kBellAndCutText);
    s.child.Signal(sig);
    EXPECT_EQ(s.child.Wait(std::chrono::seconds(10)), -1);
    EXPECT_EQ(s.child.KilledBy(), sig);
    EXPECT_NE(RecordedStream(OnlyRecording(dir)).find(kBellAndCutText), std::string::npos)
        << s.child.Out();
  }
}

}  // namespace
