// Shared pieces of the relay benchmark's synthetic target and viewer: socket
// helpers, the update mixes and a framebuffer-update parser that walks every
// rectangle the synthetic target can produce.
//
// Header-only, no shared state; each program uses it from one thread per
// connection.
#ifndef VELTO_BENCH_GLIMRA_SYNTH_COMMON_H_
#define VELTO_BENCH_GLIMRA_SYNTH_COMMON_H_

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace synth {

inline constexpr uint16_t kWidth = 1024;
inline constexpr uint16_t kHeight = 768;
inline constexpr int kBpp = 4;  // 32 bits per pixel, depth 24

inline void Die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

inline bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
inline bool WriteAll(int fd, std::string_view s) { return WriteAll(fd, s.data(), s.size()); }

inline void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

inline int Dial(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = res; a; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd >= 0) SetNoDelay(fd);
  return fd;
}

// Listens on loopback port `port`, prints "ready", then hands every
// connection it accepts to `serve`, which owns the descriptor.
template <typename Serve>
[[noreturn]] void ListenAndServe(const char* port, Serve serve) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
  if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 16) != 0)
    Die("listen");
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      Die("accept");
    }
    serve(fd);
  }
}

inline void Put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v));
}
inline void Put32(std::string& s, uint32_t v) {
  Put16(s, static_cast<uint16_t>(v >> 16));
  Put16(s, static_cast<uint16_t>(v));
}
inline void RectHeader(std::string& s, uint16_t x, uint16_t y, uint16_t w, uint16_t h,
                       int32_t enc) {
  Put16(s, x);
  Put16(s, y);
  Put16(s, w);
  Put16(s, h);
  Put32(s, static_cast<uint32_t>(enc));
}
inline void TightCompactLen(std::string& s, uint32_t n) {
  s.push_back(static_cast<char>((n & 0x7F) | (n > 0x7F ? 0x80 : 0)));
  if (n > 0x7F) {
    s.push_back(static_cast<char>(((n >> 7) & 0x7F) | (n > 0x3FFF ? 0x80 : 0)));
    if (n > 0x3FFF) s.push_back(static_cast<char>(n >> 14));
  }
}

inline std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// One whole FramebufferUpdate message for a mix: raw, hextile, zrle, tight
// or small (one 16x16 raw rectangle, for latency).
inline std::string BuildUpdate(const std::string& mix) {
  std::string body;
  uint16_t rects = 0;
  if (mix == "raw") {
    rects = 1;
    RectHeader(body, 0, 0, kWidth, kHeight, 0);
    body += RandomBytes(size_t{kWidth} * kHeight * kBpp, 1);
  } else if (mix == "small") {
    rects = 1;
    RectHeader(body, 100, 100, 16, 16, 0);
    body += RandomBytes(16 * 16 * kBpp, 2);
  } else if (mix == "hextile") {
    // A full screen of tiles, each with a background and 24 coloured
    // one-pixel subrectangles: many tiny reads for a parser.
    rects = 1;
    RectHeader(body, 0, 0, kWidth, kHeight, 5);
    std::string pix = RandomBytes(kBpp, 3);
    for (int t = 0; t < (kWidth / 16) * (kHeight / 16); ++t) {
      body.push_back(static_cast<char>(2 | 8 | 16));
      body += pix;
      body.push_back(24);
      for (int k = 0; k < 24; ++k) {
        body += pix;
        body.push_back(static_cast<char>((k % 16) << 4 | (k / 2 % 16)));
        body.push_back(0);
      }
    }
  } else if (mix == "zrle") {
    // 48 bands of 1024x16, each a zlib-sized opaque payload.
    for (int band = 0; band < kHeight / 16; ++band, ++rects) {
      RectHeader(body, 0, static_cast<uint16_t>(band * 16), kWidth, 16, 16);
      std::string data = RandomBytes(20000, 4 + band);
      Put32(body, static_cast<uint32_t>(data.size()));
      body += data;
    }
  } else if (mix == "tight") {
    // Bands alternating basic compression (copy filter) and solid fills.
    for (int band = 0; band < kHeight / 16; ++band) {
      RectHeader(body, 0, static_cast<uint16_t>(band * 16), kWidth, 8, 7);
      body.push_back(0x00);
      std::string data = RandomBytes(12000, 100 + band);
      TightCompactLen(body, static_cast<uint32_t>(data.size()));
      body += data;
      ++rects;
      for (int x = 0; x < kWidth; x += 64, ++rects) {
        RectHeader(body, static_cast<uint16_t>(x), static_cast<uint16_t>(band * 16 + 8), 64, 8, 7);
        body.push_back(static_cast<char>(0x80));
        body += RandomBytes(3, x);
      }
    }
  } else {
    std::fprintf(stderr, "unknown mix %s\n", mix.c_str());
    std::exit(2);
  }
  std::string msg;
  msg.push_back(0);
  msg.push_back(0);
  Put16(msg, rects);
  return msg + body;
}

// A byte source with one-byte and n-byte reads over a buffered socket
// (or anything else that fills the buffer through `fill`).
class Reader {
 public:
  using Fill = bool (*)(void* ctx, std::string& out);
  Reader(Fill fill, void* ctx) : fill_(fill), ctx_(ctx) {}

  bool Need(size_t n) {
    while (buf_.size() - pos_ < n) {
      if (pos_ > 0) {
        buf_.erase(0, pos_);
        pos_ = 0;
      }
      if (!fill_(ctx_, buf_)) return false;
    }
    return true;
  }
  bool Skip(size_t n) {
    // Large payloads are dropped piecewise so the buffer stays small.
    while (n > 0) {
      if (pos_ == buf_.size() && !Need(1)) return false;
      size_t take = std::min(n, buf_.size() - pos_);
      pos_ += take;
      n -= take;
    }
    return true;
  }
  bool U8(uint8_t& v) {
    if (!Need(1)) return false;
    v = static_cast<uint8_t>(buf_[pos_++]);
    return true;
  }
  bool U16(uint16_t& v) {
    if (!Need(2)) return false;
    v = static_cast<uint16_t>(static_cast<uint8_t>(buf_[pos_]) << 8 |
                              static_cast<uint8_t>(buf_[pos_ + 1]));
    pos_ += 2;
    return true;
  }
  bool U32(uint32_t& v) {
    uint16_t a, b;
    if (!U16(a) || !U16(b)) return false;
    v = uint32_t{a} << 16 | b;
    return true;
  }
  bool Bytes(std::string& out, size_t n) {
    if (!Need(n)) return false;
    out.assign(buf_, pos_, n);
    pos_ += n;
    return true;
  }

 private:
  Fill fill_;
  void* ctx_;
  std::string buf_;
  size_t pos_ = 0;
};

inline bool TightLen(Reader& r, uint32_t& n) {
  uint8_t b;
  if (!r.U8(b)) return false;
  n = b & 0x7F;
  if (b & 0x80) {
    if (!r.U8(b)) return false;
    n |= uint32_t{b & 0x7Fu} << 7;
    if (b & 0x80) {
      if (!r.U8(b)) return false;
      n |= uint32_t{b} << 14;
    }
  }
  return true;
}

// Reads the body of one FramebufferUpdate (after its type byte). Knows the
// encodings the synthetic target sends. Returns false on a short stream.
inline bool ParseUpdateBody(Reader& r) {
  uint8_t pad;
  uint16_t n;
  if (!r.U8(pad) || !r.U16(n)) return false;
  for (int i = 0; i < n; ++i) {
    uint16_t x, y, w, h;
    uint32_t enc;
    if (!r.U16(x) || !r.U16(y) || !r.U16(w) || !r.U16(h) || !r.U32(enc)) return false;
    switch (static_cast<int32_t>(enc)) {
      case 0:
        if (!r.Skip(size_t{w} * h * kBpp)) return false;
        break;
      case 5:
        for (int ty = y; ty < y + h; ty += 16) {
          for (int tx = x; tx < x + w; tx += 16) {
            int tw = std::min(16, x + w - tx), th = std::min(16, y + h - ty);
            uint8_t e;
            if (!r.U8(e)) return false;
            if (e & 1) {
              if (!r.Skip(size_t(tw) * th * kBpp)) return false;
              continue;
            }
            if ((e & 2) && !r.Skip(kBpp)) return false;
            if ((e & 4) && !r.Skip(kBpp)) return false;
            if (e & 8) {
              uint8_t k;
              if (!r.U8(k) || !r.Skip(size_t{k} * ((e & 16) ? kBpp + 2 : 2))) return false;
            }
          }
        }
        break;
      case 16: {
        uint32_t len;
        if (!r.U32(len) || !r.Skip(len)) return false;
        break;
      }
      case 7: {
        uint8_t c;
        if (!r.U8(c)) return false;
        if ((c >> 4) == 8) {
          if (!r.Skip(3)) return false;
        } else {
          uint32_t len;
          if (!TightLen(r, len) || !r.Skip(len)) return false;
        }
        break;
      }
      default:
        std::fprintf(stderr, "viewer: unexpected encoding %d\n", static_cast<int32_t>(enc));
        return false;
    }
  }
  return true;
}

}  // namespace synth

#endif  // VELTO_BENCH_GLIMRA_SYNTH_COMMON_H_
