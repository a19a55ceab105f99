// Cost of following a target's stream: each update mix is built in memory,
// then read through the client side's message loop (buffered reader,
// publishing reads, encodings) with one consumer that appends every
// published byte to a relay buffer, as a relay does. The anchor is a plain
// copy of the same bytes in 64 KiB pieces into the same kind of buffer.
// Prints one line per mix: MB/s of both and their ratio.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/glimra/parse_conn.h"
#include "glimra/client/client_conn.h"
#include "glimra/encodings/encodings.h"
#include "glimra/logger/logger.h"

namespace {

using glimra::PutU16;
using glimra::PutU32;
using Bytes = std::vector<uint8_t>;

void Rect(Bytes& out, int x, int y, int w, int h, int32_t enc) {
  PutU16(out, x);
  PutU16(out, y);
  PutU16(out, w);
  PutU16(out, h);
  PutU32(out, static_cast<uint32_t>(enc));
}

void UpdateHead(Bytes& out, int rects) {
  out.push_back(0);
  out.push_back(0);
  PutU16(out, rects);
}

std::mt19937 rng(7);

Bytes RawFull() {
  Bytes out;
  UpdateHead(out, 1);
  Rect(out, 0, 0, 1024, 768, glimra::EncRaw);
  for (int i = 0; i < 1024 * 768 * 4; ++i) out.push_back(rng());
  return out;
}

// Every 16x16 tile with 24 coloured sub-rectangles, at 32 bpp.
Bytes HextileSubrects() {
  Bytes out;
  UpdateHead(out, 1);
  Rect(out, 0, 0, 1024, 768, glimra::EncHextile);
  for (int t = 0; t < 64 * 48; ++t) {
    out.push_back(2 | 8 | 16);
    for (int i = 0; i < 4; ++i) out.push_back(rng());
    out.push_back(24);
    for (int s = 0; s < 24; ++s) {
      for (int i = 0; i < 4; ++i) out.push_back(rng());
      out.push_back(rng());
      out.push_back(rng());
    }
  }
  return out;
}

Bytes Zrle() {
  Bytes out;
  UpdateHead(out, 1);
  Rect(out, 0, 0, 1024, 768, glimra::EncZRLE);
  const int len = 400000;
  PutU32(out, len);
  for (int i = 0; i < len; ++i) out.push_back(rng());
  return out;
}

// Many small Tight rectangles: fills, two-colour palettes and compressed
// copies, with a LastRect at the end.
Bytes TightMix() {
  Bytes out;
  UpdateHead(out, 0xffff);
  for (int r = 0; r < 3000; ++r) {
    Rect(out, (r % 64) * 16, (r / 64 % 48) * 16, 16, 16, glimra::EncTight);
    switch (r % 3) {
      case 0:
        out.insert(out.end(), {0x80, 1, 2, 3});
        break;
      case 1:
        out.insert(out.end(), {0x40, 1, 1, 1, 2, 3, 4, 5, 6});
        out.push_back(32);  // (16 + 7) / 8 * 16 = 32 bytes, compact length
        for (int i = 0; i < 32; ++i) out.push_back(rng());
        break;
      default:
        out.push_back(0x00);
        out.insert(out.end(), {0xc8, 0x01});  // 200 compressed bytes
        for (int i = 0; i < 200; ++i) out.push_back(rng());
    }
  }
  Rect(out, 0, 0, 0, 0, glimra::EncLastRectPseudo);
  return out;
}

Bytes SmallUpdate() {
  Bytes out;
  UpdateHead(out, 1);
  Rect(out, 100, 100, 16, 16, glimra::EncRaw);
  for (int i = 0; i < 16 * 16 * 4; ++i) out.push_back(rng());
  return out;
}

class RelayBuffer : public glimra::SegmentConsumer {
 public:
  base::Status Consume(const glimra::RfbSegment& seg) override {
    if (seg.SegmentType == glimra::SegmentBytes) Append(seg.Bytes.data(), seg.Bytes.size());
    return base::Status::Ok();
  }
  void Append(const uint8_t* p, size_t n) {
    if (used + n > buf.size()) used = 0;  // "flush"
    std::memcpy(buf.data() + used, p, n);
    used += n;
    total += n;
  }
  Bytes buf = Bytes(1 << 20);
  size_t used = 0;
  size_t total = 0;
};

using Conn = bench_glimra::ParseConn;

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  glimra::logger::SetLogLevel("fatal");
  const size_t target_mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 400;
  // An optional mix name runs that mix alone (for profiling).
  const std::string only = argc > 2 ? argv[2] : "";
  struct Mix {
    const char* name;
    Bytes one;
  } mixes[] = {{"raw", RawFull()},
               {"hextile-subrects", HextileSubrects()},
               {"zrle", Zrle()},
               {"tight-small-rects", TightMix()},
               {"small-16x16", SmallUpdate()}};
  std::printf("%-18s %10s %12s %12s %7s\n", "mix", "updates", "copy MB/s", "parse MB/s", "ratio");
  for (auto& m : mixes) {
    if (!only.empty() && only != m.name) continue;
    const size_t reps = std::max<size_t>(1, (target_mb << 20) / m.one.size());
    Bytes stream;
    stream.reserve(reps * m.one.size());
    for (size_t i = 0; i < reps; ++i) stream.insert(stream.end(), m.one.begin(), m.one.end());
    const double mb = stream.size() / 1048576.0;

    // Best of three runs of each, the machine being shared.
    double copy_s = 1e9, parse_s = 1e9;
    for (int run = 0; run < 3; ++run) {
      RelayBuffer copy;
      auto t0 = std::chrono::steady_clock::now();
      for (size_t off = 0; off < stream.size(); off += 65536) {
        copy.Append(stream.data() + off, std::min<size_t>(65536, stream.size() - off));
      }
      copy_s = std::min(copy_s, Seconds(std::chrono::steady_clock::now() - t0));

      glimra::SpanReader source(stream);
      glimra::BufferedReader buffered(source);
      auto relay = std::make_shared<RelayBuffer>();
      auto listeners = std::make_shared<glimra::MultiListener>();
      listeners->AddListener(relay);
      glimra::RfbReadHelper reader(buffered, listeners);
      Conn conn;
      t0 = std::chrono::steady_clock::now();
      auto end = glimra::RunServerMessageLoop(buffered, reader, conn, {});
      parse_s = std::min(parse_s, Seconds(std::chrono::steady_clock::now() - t0));
      // The loop ends at the end of the stream; anything else is a fault.
      if (!glimra::IsEof(end) || relay->total != stream.size()) {
        std::fprintf(stderr, "%s: stream not followed to its end (%s)\n", m.name,
                     end.message().c_str());
        return 1;
      }
    }
    std::printf("%-18s %10zu %12.0f %12.0f %7.2f\n", m.name, reps, mb / copy_s, mb / parse_s,
                (mb / parse_s) / (mb / copy_s));
  }
  return 0;
}
