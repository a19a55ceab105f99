// Processor time of the relay's parse per update: each mix of the relay
// benchmark (BuildUpdate) is repeated in memory and followed through the
// client side's message loop as a relaying target connection runs it (a
// 1 MiB BufferedReader filled 128 KiB at a time, the publishing reader with payloads not kept),
// with two listener lists: the relay's alone, which wants neither bytes nor rectangle separators,
// and the relay's with a byte-consuming listener, as a recorder adds; beside them the same bytes
// read through the same buffer unparsed, so that the parse's own share is the difference.
//
// `--once=MIX/RUN [updates]` (RUN: copy, relay or bytes) parses that many
// updates (default 100) once, outside the benchmark library, for
// instruction counts: valgrind --tool=callgrind --toggle-collect='*Follow*'
// --toggle-collect='*CopyOnly*' (bench/glimra/parse_counts.sh).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/glimra/parse_conn.h"
#include "bench/glimra/synth_common.h"
#include "glimra/client/client_conn.h"
#include "glimra/encodings/encodings.h"
#include "glimra/logger/logger.h"

namespace {

// The relay's own listener: the bytes have gone to the viewer already.
class RelayListener : public glimra::SegmentConsumer {
 public:
  base::Status Consume(const glimra::RfbSegment&) override { return base::Status::Ok(); }
  bool WantsBytes() const override { return false; }
  bool WantsSeparators() const override { return false; }
};

// Takes every byte and no separators, as a recorder does; counts them.
class ByteListener : public glimra::SegmentConsumer {
 public:
  base::Status Consume(const glimra::RfbSegment& seg) override {
    if (seg.SegmentType == glimra::SegmentBytes) bytes += seg.Bytes.size();
    return base::Status::Ok();
  }
  bool WantsSeparators() const override { return false; }
  uint64_t bytes = 0;
};

// At most 128 KiB per read: about what one read of a streaming target
// brings the relay on the loopback.
class Slices : public glimra::ByteReader {
 public:
  explicit Slices(std::span<const uint8_t> data) : source_(data) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    return source_.Read(buf.first(std::min<size_t>(buf.size(), 128 << 10)));
  }

 private:
  glimra::SpanReader source_;
};

using Conn = bench_glimra::ParseConn;

std::vector<uint8_t> Stream(const std::string& mix, int updates) {
  const std::string one = synth::BuildUpdate(mix);
  std::vector<uint8_t> out;
  out.reserve(one.size() * updates);
  for (int i = 0; i < updates; ++i) out.insert(out.end(), one.begin(), one.end());
  return out;
}

// Follows `stream` to its end; false (with a message) if the parse stopped
// early or a byte-consuming listener missed bytes.
bool Follow(const std::vector<uint8_t>& stream, bool with_bytes) {
  Slices source(stream);
  glimra::BufferedReader buffered(source, 1 << 20);
  auto listeners = std::make_shared<glimra::MultiListener>();
  listeners->AddListener(std::make_shared<RelayListener>());
  auto bytes = std::make_shared<ByteListener>();
  if (with_bytes) listeners->AddListener(bytes);
  glimra::RfbReadHelper reader(buffered, listeners);
  reader.SetKeepPayloads(false);
  Conn conn;
  auto end = glimra::RunServerMessageLoop(buffered, reader, conn, {});
  if (!glimra::IsEof(end) || (with_bytes && bytes->bytes != stream.size())) {
    std::fprintf(stderr, "stream not followed to its end: %s\n", end.message().c_str());
    return false;
  }
  return true;
}

// The anchor: the same bytes through the same buffer, unparsed (what a
// relay pays to read them at all).
bool CopyOnly(const std::vector<uint8_t>& stream) {
  Slices source(stream);
  glimra::BufferedReader buffered(source, 1 << 20);
  size_t total = 0;
  while (buffered.Fill().ok()) {
    total += buffered.Buffered();
    benchmark::DoNotOptimize(buffered.Unread().data());
    buffered.Advance(buffered.Buffered());
  }
  return total == stream.size();
}

// Enough updates per run (at least 16, about 8 MB) that setting up the
// reader (its 1 MiB buffer) is no part of the figure.
int UpdatesPerRun(const std::string& mix) {
  return std::max<int>(16, (8 << 20) / synth::BuildUpdate(mix).size());
}

enum class Run { kCopy, kRelay, kBytes };

void BM_Parse(benchmark::State& state, const std::string& mix, Run run) {
  const int updates = UpdatesPerRun(mix);
  const auto stream = Stream(mix, updates);
  for (auto _ : state) {
    const bool ok = run == Run::kCopy ? CopyOnly(stream) : Follow(stream, run == Run::kBytes);
    if (!ok) {
      state.SkipWithError("parse failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  state.counters["us_per_update"] = benchmark::Counter(
      updates * 1e-6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

int RunOnce(std::string_view what, int updates) {
  const size_t slash = what.find('/');
  const std::string mix(what.substr(0, slash));
  const std::string_view listeners = slash == std::string_view::npos ? "" : what.substr(slash + 1);
  const auto stream = Stream(mix, updates);
  return (listeners == "copy" ? CopyOnly(stream) : Follow(stream, listeners == "bytes")) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  glimra::logger::SetLogLevel("fatal");
  if (argc > 1 && std::strncmp(argv[1], "--once=", 7) == 0) {
    return RunOnce(argv[1] + 7, argc > 2 ? std::atoi(argv[2]) : 100);
  }
  for (const char* mix : {"raw", "hextile", "zrle", "tight", "small"}) {
    for (auto [run, what] : {std::pair{Run::kCopy, "/copy"}, std::pair{Run::kRelay, "/relay"},
                             std::pair{Run::kBytes, "/bytes"}}) {
      const std::string name = std::string(mix) + what;
      benchmark::RegisterBenchmark(name.c_str(), BM_Parse, std::string(mix), run)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
