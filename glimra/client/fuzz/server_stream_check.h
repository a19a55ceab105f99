// A whole-stream check of the client side's message reading, shared by the
// fuzz target and the corpus replay test: the first byte picks a pixel
// format, the rest is a server stream after the handshake. Reading must end
// without a crash, and what was published must be exactly the bytes that
// were consumed, in order; a breach aborts.
#ifndef VELTO_GLIMRA_CLIENT_FUZZ_SERVER_STREAM_CHECK_H_
#define VELTO_GLIMRA_CLIENT_FUZZ_SERVER_STREAM_CHECK_H_

#include <cstddef>
#include <cstdint>

namespace glimra {

void CheckServerStream(const uint8_t* data, size_t size);

}  // namespace glimra

#endif  // VELTO_GLIMRA_CLIENT_FUZZ_SERVER_STREAM_CHECK_H_
