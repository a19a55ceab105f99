// Synthetic VNC viewer for the relay benchmark: keeps one full update request
// outstanding, parses every update it gets and reports bytes, updates and
// request-to-update round-trip times.
//
// usage: glimra_synth_viewer tcp|ws HOST PORT SECONDS
// Prints one line: "bytes=B updates=U seconds=S mbps=M rtt_med_us=R rtt_p99_us=P".
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench/glimra/synth_common.h"

namespace {

struct Conn {
  int fd = -1;
  bool ws = false;
  std::string raw;     // undecoded WebSocket bytes
  uint64_t bytes = 0;  // RFB bytes received
};

bool RecvSome(int fd, std::string& out) {
  char buf[262144];
  ssize_t n;
  do {
    n = ::recv(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  out.append(buf, static_cast<size_t>(n));
  return true;
}

// Appends the payloads of every complete WebSocket frame in c.raw to `out`.
bool FillWs(Conn& c, std::string& out) {
  size_t before = out.size();
  while (out.size() == before) {
    size_t pos = 0;
    for (;;) {
      if (c.raw.size() - pos < 2) break;
      auto b0 = static_cast<uint8_t>(c.raw[pos]), b1 = static_cast<uint8_t>(c.raw[pos + 1]);
      uint64_t len = b1 & 0x7F;
      size_t hdr = 2;
      if (len == 126) {
        if (c.raw.size() - pos < 4) break;
        len = uint64_t{static_cast<uint8_t>(c.raw[pos + 2])} << 8 |
              static_cast<uint8_t>(c.raw[pos + 3]);
        hdr = 4;
      } else if (len == 127) {
        if (c.raw.size() - pos < 10) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = len << 8 | static_cast<uint8_t>(c.raw[pos + 2 + i]);
        hdr = 10;
      }
      if (b1 & 0x80) hdr += 4;  // servers never mask; tolerate it anyway
      if (c.raw.size() - pos < hdr + len) break;
      int op = b0 & 0x0F;
      if (op == 8) return false;
      if (op == 0 || op == 1 || op == 2) out.append(c.raw, pos + hdr, len);
      pos += hdr + len;
    }
    c.raw.erase(0, pos);
    if (out.size() == before && !RecvSome(c.fd, c.raw)) return false;
  }
  return true;
}

bool Fill(void* ctx, std::string& out) {
  auto* c = static_cast<Conn*>(ctx);
  size_t before = out.size();
  bool ok = c->ws ? FillWs(*c, out) : RecvSome(c->fd, out);
  c->bytes += out.size() - before;
  return ok;
}

bool Send(Conn& c, const std::string& msg) {
  if (!c.ws) return synth::WriteAll(c.fd, msg);
  std::string f;
  f.push_back(static_cast<char>(0x82));
  if (msg.size() < 126) {
    f.push_back(static_cast<char>(0x80 | msg.size()));
  } else {
    f.push_back(static_cast<char>(0x80 | 126));
    synth::Put16(f, static_cast<uint16_t>(msg.size()));
  }
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(mask, 4);
  for (size_t i = 0; i < msg.size(); ++i) f.push_back(static_cast<char>(msg[i] ^ mask[i % 4]));
  return synth::WriteAll(c.fd, f);
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "viewer: %s\n", what);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s tcp|ws HOST PORT SECONDS\n", argv[0]);
    return 2;
  }
  Conn c;
  c.ws = std::string(argv[1]) == "ws";
  c.fd = synth::Dial(argv[2], argv[3]);
  if (c.fd < 0) Fail("connect failed");
  if (c.ws) {
    std::string req = std::string("GET /websockify HTTP/1.1\r\nHost: ") + argv[2] + ":" + argv[3] +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                      "Origin: http://localhost\r\n\r\n";
    if (!synth::WriteAll(c.fd, req)) Fail("handshake write");
    size_t end;
    while ((end = c.raw.find("\r\n\r\n")) == std::string::npos)
      if (!RecvSome(c.fd, c.raw)) Fail("handshake read");
    if (c.raw.find(" 101 ") == std::string::npos) Fail("handshake refused");
    c.raw.erase(0, end + 4);
  }
  synth::Reader r(Fill, &c);
  std::string version, tmp;
  if (!r.Bytes(version, 12) || !Send(c, "RFB 003.008\n")) Fail("version");
  uint8_t ntypes;
  if (!r.U8(ntypes) || !r.Bytes(tmp, ntypes)) Fail("security types");
  if (tmp.find('\x01') == std::string::npos) Fail("no None security type");
  uint32_t result;
  if (!Send(c, std::string("\x01", 1)) || !r.U32(result) || result != 0) Fail("security result");
  if (!Send(c, std::string("\x01", 1))) Fail("client init");
  uint32_t name_len;
  if (!r.Bytes(tmp, 20) || !r.U32(name_len) || !r.Bytes(tmp, name_len)) Fail("server init");
  // Encodings the synthetic target uses, as a real viewer would ask for them.
  std::string enc("\x02\x00", 2);
  const int32_t wanted[] = {16, 7, 5, 0};
  synth::Put16(enc, 4);
  for (int32_t e : wanted) synth::Put32(enc, static_cast<uint32_t>(e));
  if (!Send(c, enc)) Fail("set encodings");
  std::string request("\x03\x00", 2);
  synth::Put16(request, 0);
  synth::Put16(request, 0);
  synth::Put16(request, synth::kWidth);
  synth::Put16(request, synth::kHeight);

  using Clock = std::chrono::steady_clock;
  const auto limit = std::chrono::duration<double>(std::atof(argv[4]));
  std::vector<double> rtts;
  const auto start = Clock::now();
  uint64_t updates = 0;
  while (Clock::now() - start < limit) {
    auto t0 = Clock::now();
    if (!Send(c, request)) Fail("request");
    uint8_t type;
    if (!r.U8(type) || type != 0 || !synth::ParseUpdateBody(r)) Fail("update");
    rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    ++updates;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const uint64_t bytes = c.bytes;
  std::sort(rtts.begin(), rtts.end());
  double med = rtts.empty() ? 0 : rtts[rtts.size() / 2];
  double p99 = rtts.empty() ? 0 : rtts[std::min(rtts.size() - 1, rtts.size() * 99 / 100)];
  std::printf("bytes=%llu updates=%llu seconds=%.3f mbps=%.1f rtt_med_us=%.1f rtt_p99_us=%.1f\n",
              static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(updates),
              secs, bytes / secs / 1e6, med, p99);
  close(c.fd);
  return 0;
}
