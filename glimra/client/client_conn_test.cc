#include "glimra/client/client_conn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "glimra/client/server_messages.h"
#include "glimra/client/write_to.h"
#include "glimra/common/vnc_auth.h"
#include "glimra/encodings/encodings.h"
#include "gtest/gtest.h"
#include "lib/base/syscall.h"

namespace glimra {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The server end of a socket pair, driven by the test.
struct FakeServer {
  FakeServer() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    client = std::make_shared<FdStream>(base::UniqueFd(sv[0]));
    fd.Reset(sv[1]);
  }
  void Send(const Bytes& b) {
    ASSERT_TRUE(base::WriteAll(fd.get(),
                               std::string_view(reinterpret_cast<const char*>(b.data()), b.size()))
                    .ok());
  }
  Bytes Receive(size_t n) {
    Bytes out(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = read(fd.get(), out.data() + got, n - got);
      if (r <= 0) break;
      got += r;
    }
    out.resize(got);
    return out;
  }
  void CloseServer() { fd.Reset(); }
  std::shared_ptr<FdStream> client;
  base::UniqueFd fd;
};

Bytes ServerInitBytes(std::string_view name) {
  PixelFormat pf = NewPixelFormat(32);
  auto wire = pf.Wire();
  Bytes out(wire.begin(), wire.end());
  out.insert(out.begin(), {0x01, 0x00, 0x00, 0xc8});  // 256 x 200
  PutU32(out, static_cast<uint32_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  return out;
}

// Collects every byte and the segment kinds handed to it.
class Sink : public SegmentConsumer {
 public:
  base::Status Consume(const RfbSegment& seg) override {
    std::lock_guard<std::mutex> lock(mu);
    kinds.push_back(seg.SegmentType);
    if (seg.SegmentType == SegmentBytes)
      bytes.insert(bytes.end(), seg.Bytes.begin(), seg.Bytes.end());
    if (seg.SegmentType == SegmentServerInitMessage) init = seg.ServerInitMsg;
    if (seg.SegmentType == SegmentMessageEnd) ends.push_back(seg.UpcomingObjectType);
    return base::Status::Ok();
  }
  std::mutex mu;
  std::vector<SegmentType> kinds;
  std::vector<int> ends;
  Bytes bytes;
  std::shared_ptr<const ServerInit> init;
};

struct Session {
  explicit Session(std::vector<std::shared_ptr<ClientAuth>> auth = {}) {
    config = std::make_shared<ClientConfig>();
    config->Auth = std::move(auth);
    config->Exclusive = true;
    config->OnLoopExit = [this] { ended = true; };
    conn = std::make_unique<ClientConn>(server.client, config);
    sink = std::make_shared<Sink>();
    conn->Listeners()->AddListener(sink);
  }
  FakeServer server;
  std::shared_ptr<ClientConfig> config;
  std::unique_ptr<ClientConn> conn;
  std::shared_ptr<Sink> sink;
  std::atomic<bool> ended{false};
};

bool testing_wait(const std::function<bool()>& pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Runs Connect against a server that offers `version` and `types`.
base::Status ConnectWith(Session& s, std::string_view version, Bytes types, Bytes rest) {
  s.server.Send(Cat({Text(version), types, rest}));
  return s.conn->Connect();
}

TEST(ClientHandshakeTest, VersionRules) {
  struct Case {
    std::string version;
    std::string error;  // empty: accepted
  } cases[] = {
      {"RFB 003.003\n", "unsupported minor version, less than 8: 3"},
      {"RFB 002.009\n", "unsupported major version, less than 3: 2"},
      {"RFB 004.000\n", "unsupported minor version, less than 8: 0"},
      {"XYZ 003.008\n", "error parsing ProtocolVersion."},
      {"RFB 003.008X", "newline in format does not match input"},
      {"RFB 003.889\n", ""},
      {"RFB 005.010\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    Session s;
    auto st = ConnectWith(s, c.version, {1, 1}, Cat({{0, 0, 0, 0}, ServerInitBytes("d")}));
    if (c.error.empty()) {
      ASSERT_TRUE(st.ok()) << st.message();
      EXPECT_EQ(s.server.Receive(12), Text("RFB 003.008\n"));
      EXPECT_EQ(s.server.Receive(2), (Bytes{1, 0}));  // type 1, exclusive
    } else {
      EXPECT_EQ(st.message(), c.error);
      // A failed handshake closes the stream.
      EXPECT_EQ(s.server.Receive(1), Bytes{});
    }
  }
}

TEST(ClientHandshakeTest, SecurityChoiceAndResults) {
  auto proxy_auth = [] {
    return std::vector<std::shared_ptr<ClientAuth>>{std::make_shared<PasswordAuth>("pw"),
                                                    std::make_shared<ClientAuthNone>()};
  };
  {
    // The client's order decides: 2 although the server lists 1 first.
    Session s(proxy_auth());
    std::array<uint8_t, 16> challenge{};
    challenge[3] = 42;
    auto expected = VncAuthResponse("pw", challenge);
    s.server.Send(Cat({Text("RFB 003.008\n"),
                       {2, 1, 2},
                       Bytes(challenge.begin(), challenge.end()),
                       {0, 0, 0, 2},
                       ServerInitBytes("desk")}));
    ASSERT_TRUE(s.conn->Connect().ok());
    EXPECT_EQ(s.server.Receive(12 + 1 + 16 + 1),
              Cat({Text("RFB 003.008\n"), {2}, Bytes(expected.begin(), expected.end()), {0}}));
    EXPECT_EQ(s.conn->DesktopName, "desk");
    EXPECT_EQ(s.conn->FrameBufferWidth, 256);
    EXPECT_EQ(s.conn->FrameBufferHeight, 200);
    EXPECT_EQ(s.conn->CurrentPixelFormat(), NewPixelFormat(32));
    ASSERT_TRUE(testing_wait([&] { return s.sink->init != nullptr; }));
    EXPECT_EQ(s.sink->init->NameLength, 4u);
    EXPECT_EQ(s.sink->init->NameText, Text("desk"));
    // Nothing of the handshake is published as bytes.
    EXPECT_TRUE(s.sink->bytes.empty());
  }
  struct Case {
    Bytes types_and_rest;
    std::string error;
  } cases[] = {
      {{1, 16}, "no suitable auth schemes found. server supported: []byte{0x10}"},
      {{0, 0, 0, 0, 3, 'n', 'o', 'p'}, "Error: no security types: nop"},
      {{0, 0, 0, 0, 9, 'a'}, "Error: no security types: <error>"},
      {{2, 1, 16, 0, 0, 0, 1, 0, 0, 0, 3, 'b', 'a', 'd'}, "security handshake failed: bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Session s(proxy_auth());
    s.server.Send(Cat({Text("RFB 003.008\n"), c.types_and_rest}));
    // A reason cut short by the end of the stream.
    if (c.error == "Error: no security types: <error>") shutdown(s.server.fd.get(), SHUT_WR);
    EXPECT_EQ(s.conn->Connect().message(), c.error);
  }
}

// A connected session whose loop is running.
void Connected(Session& s) {
  ASSERT_TRUE(
      ConnectWith(s, "RFB 003.008\n", {1, 1}, Cat({{0, 0, 0, 0}, ServerInitBytes("d")})).ok());
  s.server.Receive(14);
  s.conn->SetEncodings(NewDefaultEncodings());
}

Bytes RectHeader(uint16_t x, uint16_t y, uint16_t w, uint16_t h, int32_t enc) {
  Bytes out;
  PutU16(out, x);
  PutU16(out, y);
  PutU16(out, w);
  PutU16(out, h);
  PutU32(out, static_cast<uint32_t>(enc));
  return out;
}

TEST(ClientLoopTest, PublishesEveryByteOfEveryMessage) {
  Session s;
  Connected(s);
  Bytes stream = Cat({
      // Update: raw 1x1 at 32 bpp, DesktopSize pseudo, cursor, LastRect,
      // then two announced rectangles that never come.
      {0, 0, 0, 6},
      RectHeader(0, 0, 1, 1, EncRaw),
      {1, 2, 3, 4},
      RectHeader(0, 0, 300, 200, EncDesktopSizePseudo),
      RectHeader(0, 0, 1, 1, EncCursorPseudo),
      {9, 9, 9, 9, 0x80},
      RectHeader(0, 0, 0, 0, EncLastRectPseudo),
      // Bell, colour map (one colour), cut text, fence with empty payload.
      {2},
      {1, 0, 0, 5, 0, 1, 0, 1, 0, 2, 0, 3},
      {3, 0, 0, 0, 0, 0, 0, 2, 'h', 'i'},
      {248, 0, 0, 0, 0, 0, 0, 1, 0},
      // Name change and screen layout, as real servers send them.
      {0, 0, 0, 2},
      RectHeader(0, 0, 0, 0, EncDesktopNamePseudo),
      {0, 0, 0, 1, 'x'},
      RectHeader(0, 0, 640, 480, EncExtendedDesktopSizePseudo),
      {1, 0, 0, 0},
      Bytes(16, 0),
  });
  s.server.Send(stream);
  ASSERT_TRUE(testing_wait([&] {
    std::lock_guard<std::mutex> lock(s.sink->mu);
    return s.sink->ends.size() == 6;
  }));
  {
    std::lock_guard<std::mutex> lock(s.sink->mu);
    EXPECT_EQ(s.sink->bytes, stream);
    EXPECT_EQ(s.sink->ends, (std::vector<int>{0, 2, 1, 3, -8, 0}));
  }
  EXPECT_FALSE(s.ended);
  s.server.CloseServer();
  s.conn->Wait();
  EXPECT_TRUE(s.ended);
}

TEST(ClientLoopTest, FatalStreams) {
  // Each ends the loop (and so the process, outside tests).
  Bytes cases[] = {
      {4},                                                      // bad message type
      Cat({{0, 0, 0, 1}, RectHeader(0, 0, 1, 1, EncZlibHex)}),  // unsupported encoding
      Cat({{0, 0, 0, 1}, RectHeader(0, 0, 1, 1, 3)}),           // unknown, not pseudo
      {3, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 'a'},                // cut text beyond the bound
      Cat({{0, 0, 0, 1}, RectHeader(0, 0, 0xffff, 0xffff, EncRaw), {1}}),  // short raw
  };
  for (const auto& stream : cases) {
    Session s;
    Connected(s);
    s.server.Send(stream);
    s.conn->Wait();
    EXPECT_TRUE(s.ended);
  }
}

// A sink whose peer has gone: every write of at least one byte fails.
struct BrokenWriter : ByteWriter {
  base::Status Write(std::span<const uint8_t> data) override {
    return data.empty() ? base::Status::Ok() : base::Status::Error("broken pipe");
  }
};

TEST(ClientLoopTest, AFailedWriteToTheViewerEndsTheLoop) {
  // The target stays connected: the loop must end on the viewer's failed
  // write alone, whether the bytes go out at once or held back to the end
  // of the message.
  Bytes cases[] = {
      {2},                                                                // bell
      Cat({{0, 0, 0, 1}, RectHeader(0, 0, 1, 1, EncRaw), {1, 2, 3, 4}}),  // update
  };
  for (const auto& stream : cases) {
    Session s;
    BrokenWriter broken;
    s.conn->Listeners()->AddListener(std::make_shared<WriteTo>(broken, "viewer"));
    Connected(s);
    s.server.Send(stream);
    EXPECT_TRUE(testing_wait([&] { return s.ended.load(); }));
    s.server.CloseServer();
    s.conn->Wait();
  }
}

// The loop reports the target's end to its owner and leaves the process to
// it: the program decides the exit status.
TEST(ClientLoopTest, EndOfTheTargetIsReportedAndTheProcessGoesOn) {
  Session s;
  Connected(s);
  s.server.CloseServer();
  s.conn->Wait();
  EXPECT_TRUE(s.ended);
}

TEST(ClientLoopTest, LastRectEndsTheUpdate) {
  Bytes body = Cat({{0, 0, 5},
                    RectHeader(0, 0, 0, 0, EncCopyRect),
                    {0, 1, 0, 1},
                    RectHeader(0, 0, 0, 0, EncDesktopSizePseudo),
                    RectHeader(0, 0, 0, 0, EncLastRectPseudo),
                    {0xee}});
  SpanReader src(body);
  RfbReadHelper r(src);
  struct Conn : IClientConn {
    PixelFormat CurrentPixelFormat() const override { return NewPixelFormat(32); }
    EncodingList Encodings() const override { return NewDefaultEncodings(); }
  } conn;
  MsgFramebufferUpdate reader;
  auto msg = reader.Read(conn, r);
  ASSERT_TRUE(msg.ok());
  auto* update = static_cast<MsgFramebufferUpdate*>(msg->get());
  EXPECT_EQ(update->Announced, 5);
  ASSERT_EQ(update->Rectangles.size(), 3u);
  EXPECT_EQ(update->Rectangles[1].Enc->Type(), EncDesktopSizePseudo);
  EXPECT_EQ(update->Rectangles[2].Enc->Type(), EncLastRectPseudo);
  EXPECT_EQ(src.Remaining(), 1u);
  EXPECT_EQ(update->String(),
            "MsgFramebufferUpdate (type=0) Rects: (0,0) (width: 0, height: 0), Enc= 1\n"
            "(0,0) (width: 0, height: 0), Enc= -223\n(0,0) (width: 0, height: 0), Enc= -224\n");
}

TEST(ClientLoopTest, RectanglesTakenWholeFromTheBufferAreThoseReadFieldByField) {
  // A relay's reader (payloads not kept) takes rectangles that lie wholly in
  // its buffer in one step unless a consumer wants separators; the update
  // read must not change with it.
  Bytes body = Cat({{0, 0xff, 0xff},
                    RectHeader(0, 0, 64, 8, EncTight),
                    {0x80, 1, 2, 3},
                    RectHeader(0, 8, 16, 16, EncTight),
                    {0x00, 0x85, 0x01},
                    Bytes(133, 7),
                    RectHeader(0, 0, 16, 16, EncZRLE),
                    {0, 0, 0, 3, 9, 9, 9},
                    RectHeader(0, 0, 20, 16, EncHextile),
                    {2 | 8 | 16, 1, 2, 3, 4, 1, 5, 6, 7, 8, 0x11, 0x22, 2, 1, 2, 3, 4},
                    RectHeader(4, 4, 1, 2, EncRaw),
                    Bytes(8, 5),
                    RectHeader(0, 0, 2, 2, EncCopyRect),
                    {0, 1, 0, 1},
                    RectHeader(0, 0, 0, 0, EncLastRectPseudo),
                    {0xee}});
  struct Conn : IClientConn {
    PixelFormat CurrentPixelFormat() const override { return NewPixelFormat(32); }
    EncodingList Encodings() const override { return NewDefaultEncodings(); }
  } conn;
  struct Listener : SegmentConsumer {
    explicit Listener(bool separators) : separators(separators) {}
    base::Status Consume(const RfbSegment&) override { return base::Status::Ok(); }
    bool WantsBytes() const override { return false; }
    bool WantsSeparators() const override { return separators; }
    const bool separators;
  };
  std::string read[2];
  for (bool separators : {true, false}) {
    SCOPED_TRACE(separators ? "field by field" : "taken whole");
    SpanReader src(body);
    BufferedReader buffered(src);
    auto listeners = std::make_shared<MultiListener>();
    listeners->AddListener(std::make_shared<Listener>(separators));
    RfbReadHelper r(buffered, listeners);
    r.SetKeepPayloads(false);
    MsgFramebufferUpdate reader;
    auto msg = reader.Read(conn, r);
    ASSERT_TRUE(msg.ok()) << msg.status().message();
    EXPECT_EQ(static_cast<MsgFramebufferUpdate*>(msg->get())->Rectangles.size(), 7u);
    EXPECT_EQ(buffered.Buffered(), 1u);
    read[separators] = (*msg)->String();
  }
  EXPECT_EQ(read[0], read[1]);
}

TEST(ServerMessageTest, CopyToWritesExactlyTheBody) {
  struct Conn : IClientConn {
    PixelFormat CurrentPixelFormat() const override { return NewPixelFormat(16); }
    EncodingList Encodings() const override { return NewDefaultEncodings(); }
  } conn;
  struct Case {
    std::shared_ptr<ServerMessage> msg;
    Bytes body;
    size_t copied;
  } cases[] = {
      {std::make_shared<MsgServerCutText>(), {0, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c'}, 10},
      {std::make_shared<MsgSetColorMapEntries>(), {0, 0, 0, 0, 1, 1, 1, 2, 2, 3, 3}, 11},
      {std::make_shared<MsgFramebufferUpdate>(),
       Cat({{0, 0, 1}, RectHeader(1, 1, 2, 1, EncRaw), {1, 2, 3, 4}}), 19},
      {std::make_shared<MsgBell>(), {}, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.msg->Type());
    Bytes in = Cat({c.body, {0xee}});
    SpanReader src(in);
    VectorWriter out;
    ASSERT_TRUE(c.msg->CopyTo(src, out, conn).ok());
    EXPECT_EQ(out.bytes, Bytes(c.body.begin(), c.body.begin() + c.copied));
  }
}

TEST(ClientConnTest, SetPixelFormatWritesMessageOnly) {
  Session s;
  Connected(s);
  s.conn->colorMap[3].R = 7;
  ASSERT_TRUE(s.conn->SetPixelFormat(NewPixelFormat(16)).ok());
  auto wire = NewPixelFormat(16).Wire();
  EXPECT_EQ(s.server.Receive(20), Cat({{0, 0, 0, 0}, Bytes(wire.begin(), wire.end())}));
  EXPECT_EQ(s.conn->colorMap[3].R, 0);
  EXPECT_EQ(s.conn->CurrentPixelFormat(), NewPixelFormat(32));
}

TEST(FollowableTest, FiltersWhatTheClientSideCannotFollow) {
  std::vector<EncodingType> asked = {EncTight,
                                     50 /* H.264 */,
                                     EncJPEG,
                                     EncExtendedDesktopSizePseudo,
                                     EncDesktopNamePseudo,
                                     EncVMWDefineCursor,
                                     EncXvpPseudo,
                                     EncFencePseudo,
                                     EncContinuousUpdatesPseudo,
                                     -1063131698,
                                     EncZlibHex,
                                     -26,
                                     -250,
                                     EncLastRectPseudo,
                                     EncCursorPseudo};
  EXPECT_EQ(FilterFollowable(asked),
            (std::vector<EncodingType>{EncTight, EncExtendedDesktopSizePseudo, EncDesktopNamePseudo,
                                       -26, -250, EncLastRectPseudo, EncCursorPseudo}));
}

TEST(WriteToTest, WritesBytesAndClientMessages) {
  struct Msg : ClientMessage {
    base::Result<std::shared_ptr<ClientMessage>> Read(ByteReader&) override {
      return base::Status::Error("unused");
    }
    ClientMessageType Type() const override { return KeyEventMsgType; }
    base::Status Write(ByteWriter& w) const override { return w.Write(Bytes{4, 1}); }
  };
  VectorWriter out;
  WriteTo sink(out, "test");
  Bytes data = {9, 8};
  RfbSegment bytes;
  bytes.Bytes = data;
  ASSERT_TRUE(sink.Consume(bytes).ok());
  RfbSegment msg;
  msg.SegmentType = SegmentFullyParsedClientMessage;
  msg.ClientMsg = std::make_shared<Msg>();
  ASSERT_TRUE(sink.Consume(msg).ok());
  RfbSegment other;
  other.SegmentType = SegmentMessageEnd;
  ASSERT_TRUE(sink.Consume(other).ok());
  EXPECT_EQ(out.bytes, (Bytes{9, 8, 4, 1}));

  BrokenWriter broken;
  WriteTo gone(broken, "gone");
  EXPECT_FALSE(gone.Consume(bytes).ok());
  EXPECT_FALSE(gone.Consume(msg).ok());
}

}  // namespace
}  // namespace glimra
