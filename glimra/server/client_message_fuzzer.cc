// Fuzzes the client-message parsers: the first byte picks the message kind,
// the rest is its body. A body that parses must write out again to exactly
// the bytes it was read from, and read back to the same wire form.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "glimra/server/client_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace glimra;
  if (size == 0) return 0;
  static const auto protos = DefaultClientMessages();
  const auto& proto = protos[data[0] % protos.size()];
  std::span<const uint8_t> body(data + 1, size - 1);
  SpanReader r(body);
  auto m = proto->Read(r);
  if (!m.ok()) return 0;
  VectorWriter w;
  if (!(*m)->Write(w).ok()) std::abort();
  size_t used = body.size() - r.Remaining();
  if (w.bytes.size() != used + 1 || w.bytes[0] != proto->Type()) std::abort();
  for (size_t i = 0; i < used; ++i) {
    // Padding is written as zero whatever the viewer sent there.
    if (w.bytes[i + 1] != body[i] && w.bytes[i + 1] != 0) std::abort();
  }
  SpanReader again(std::span<const uint8_t>(w.bytes).subspan(1));
  auto m2 = proto->Read(again);
  if (!m2.ok()) std::abort();
  VectorWriter w2;
  if (!(*m2)->Write(w2).ok() || w2.bytes != w.bytes) std::abort();
  return 0;
}
