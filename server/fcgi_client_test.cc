#include "server/fcgi_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "lib/base/unique_fd.h"
#include "lib/testing/test_util.h"

namespace {

using server::FcgiConnection;
using server::FcgiEndpoint;

// One record as the wire has it, written out by hand so that the client's
// own encoder is not what checks it.
std::string Record(int type, std::string_view content, int padding = 0, int id = 1,
                   int version = 1) {
  std::string r;
  r.push_back(static_cast<char>(version));
  r.push_back(static_cast<char>(type));
  r.push_back(static_cast<char>(id >> 8));
  r.push_back(static_cast<char>(id & 0xff));
  r.push_back(static_cast<char>(content.size() >> 8));
  r.push_back(static_cast<char>(content.size() & 0xff));
  r.push_back(static_cast<char>(padding));
  r.push_back(0);
  r.append(content);
  r.append(static_cast<size_t>(padding), 'P');
  return r;
}

std::string End(int protocol_status = 0) {
  return Record(
      3, std::string("\0\0\0\0", 4) + static_cast<char>(protocol_status) + std::string(3, '\0'));
}

// A stand-in FastCGI application on a Unix socket: for each request it
// checks the framing, keeps the parameters and answers with the next of
// `replies` (raw bytes); after the last it closes the connection.
class StandIn {
 public:
  explicit StandIn(std::vector<std::string> replies) : replies_(std::move(replies)) {
    endpoint_.unix_path = dir_.File("app.sock");
    listener_.Reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::strcpy(sun.sun_path, endpoint_.unix_path.c_str());
    EXPECT_EQ(bind(listener_.get(), reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
    EXPECT_EQ(listen(listener_.get(), 4), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~StandIn() { thread_.join(); }
  const FcgiEndpoint& endpoint() const { return endpoint_; }
  // Parameters of each request, as decoded here; framing faults as text.
  std::vector<server::FcgiParams> requests;
  std::string faults;

 private:
  bool ReadN(int fd, std::string& out, size_t n) {
    out.resize(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = read(fd, out.data() + got, n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  void Serve() {
    base::UniqueFd conn(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    for (const std::string& reply : replies_) {
      std::string params, h, body;
      bool begun = false;
      while (true) {
        if (!ReadN(conn.get(), h, 8)) return;
        auto u = [&](int i) { return static_cast<unsigned char>(h[i]); };
        size_t len = (u(4) << 8) | u(5);
        if (!ReadN(conn.get(), body, len + u(6))) return;
        if (u(0) != 1 || u(2) != 0 || u(3) != 1) faults += "bad header;";
        if ((len + u(6)) % 8 != 0) faults += "unpadded;";
        if (u(1) == 1) {
          begun = true;
          if (len != 8 || body[1] != 1 || body[2] != 1) faults += "not a keep-conn responder;";
        } else if (u(1) == 4) {
          params.append(body, 0, len);
        } else if (u(1) == 5 && len == 0) {
          break;
        } else {
          faults += "unexpected type " + std::to_string(u(1)) + ";";
        }
      }
      if (!begun) faults += "no begin;";
      auto parsed = server::ParseFcgiPairs(params);
      if (!parsed.ok()) faults += parsed.status().message();
      requests.push_back(parsed.ok() ? *parsed : server::FcgiParams{});
      if (write(conn.get(), reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
        return;
    }
  }

  testing_util::TempDir dir_;
  FcgiEndpoint endpoint_;
  base::UniqueFd listener_;
  std::vector<std::string> replies_;
  std::thread thread_;
};

server::FcgiClock::time_point Soon() { return server::FcgiClock::now() + std::chrono::seconds(5); }

TEST(FcgiClientTest, KeepsTheConnectionAcrossRequestsAndSendsLongParameters) {
  const std::string long_value(70000, 'v');  // 4-byte length, params over two records
  StandIn app(
      {Record(6, "Status: 200 OK\r\n\r\nfirst", 3) + Record(7, "warn") + Record(6, "") + End(),
       Record(6, "\n\nsecond") + End()});
  auto conn = FcgiConnection::Open(app.endpoint(), Soon());
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  auto r1 =
      conn->Call({{"SCRIPT_FILENAME", "/x.php"}, {"LONG", long_value}, {"E", ""}}, {}, Soon());
  ASSERT_TRUE(r1.ok()) << r1.status().message();
  EXPECT_EQ(r1->out, "Status: 200 OK\r\n\r\nfirst");
  EXPECT_EQ(r1->err, "warn");
  ASSERT_TRUE(conn->Usable());
  auto r2 = conn->Call({{"A", "b"}}, {}, Soon());
  ASSERT_TRUE(r2.ok()) << r2.status().message();
  EXPECT_EQ(r2->out, "\n\nsecond");
  // The stand-in closes after its last reply: the idle check notices.
  EXPECT_TRUE(testing_util::WaitUntil([&] { return !conn->Usable(); }));
  EXPECT_EQ(app.faults, "");
  ASSERT_EQ(app.requests.size(), 2u);
  EXPECT_EQ(app.requests[0],
            (server::FcgiParams{{"SCRIPT_FILENAME", "/x.php"}, {"LONG", long_value}, {"E", ""}}));
  EXPECT_EQ(app.requests[1], (server::FcgiParams{{"A", "b"}}));
}

TEST(FcgiClientTest, HostileRepliesFailTheCallAndCloseTheConnection) {
  struct Case {
    const char* name;
    std::string reply;
    const char* error;
  };
  const std::string big(60000, 'o');
  const Case cases[] = {
      {"unknown type", Record(11, std::string(8, '\0')) + End(), "unexpected record type 11"},
      {"other request", Record(6, "x", 0, 2) + End(), "record for request 2"},
      {"other version", Record(6, "x", 0, 1, 2) + End(), "record of version 2"},
      {"header cut short", std::string("\1\6\0\1", 4), "connection closed"},
      {"content cut short", Record(6, "abcdef").substr(0, 11), "connection closed"},
      {"padding cut short", Record(6, "abc", 5).substr(0, 13), "connection closed"},
      {"no end of request", Record(6, "abc"), "connection closed"},
      {"output past the bound", Record(6, big) + Record(6, big) + End(),
       "output past 100000 bytes"},
      {"error output past the bound", Record(7, big) + End(), "error output past 1000 bytes"},
      {"short end record", Record(3, "\0\0\0\0"), "malformed end of request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn app({c.reply});
    auto conn = FcgiConnection::Open(app.endpoint(), Soon());
    ASSERT_TRUE(conn.ok());
    auto r = conn->Call({{"A", "b"}}, {.max_stdout = 100000, .max_stderr = 1000}, Soon());
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.status().message().find(c.error), std::string::npos) << r.status().message();
    EXPECT_FALSE(conn->Usable());
  }
}

TEST(FcgiClientTest, RefusedRequestFailsButKeepsTheConnection) {
  StandIn app({End(2), Record(6, "\r\n\r\nok") + End()});
  auto conn = FcgiConnection::Open(app.endpoint(), Soon());
  ASSERT_TRUE(conn.ok());
  auto r = conn->Call({}, {}, Soon());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "fastcgi: request refused: overloaded");
  auto again = conn->Call({}, {}, Soon());
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_EQ(again->out, "\r\n\r\nok");
}

TEST(FcgiClientTest, SilentApplicationMeetsTheDeadline) {
  testing_util::TempDir dir;
  FcgiEndpoint ep;
  ep.unix_path = dir.File("silent.sock");
  base::UniqueFd l(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  std::strcpy(sun.sun_path, ep.unix_path.c_str());
  ASSERT_EQ(bind(l.get(), reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
  ASSERT_EQ(listen(l.get(), 4), 0);  // connections wait in the backlog, never answered
  auto conn = FcgiConnection::Open(ep, Soon());
  ASSERT_TRUE(conn.ok());
  auto r = conn->Call({}, {}, server::FcgiClock::now() + std::chrono::milliseconds(200));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().message().find("deadline"), std::string::npos);
  EXPECT_FALSE(conn->Usable());
  // Nothing listens on a removed socket.
  ep.unix_path = dir.File("none.sock");
  EXPECT_FALSE(FcgiConnection::Open(ep, Soon()).ok());
}

TEST(FcgiClientTest, CgiReplyHeaders) {
  struct Case {
    std::string out;
    bool ok;
    int status;
    std::string body;
  } cases[] = {
      {"Content-type: text/html\r\n\r\nhello\n", true, 200, "hello\n"},
      {"status: 503 Service Unavailable\n\nbusy", true, 503, "busy"},
      {"X: y\r\nStatus: 404\r\n\r\n", true, 404, ""},
      {"X: 1\r\n\r\nbody with: colon\r\n\r\n", true, 200, "body with: colon\r\n\r\n"},
      {"Content-type: text/html\r\n", false, 0, ""},
      {"no header line\r\n\r\n", false, 0, ""},
      {"Status: 5x\r\n\r\n", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    auto r = server::ParseCgiReply(c.out);
    ASSERT_EQ(r.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
}

}  // namespace
