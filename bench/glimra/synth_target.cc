// Synthetic VNC server for the relay benchmark: answers every
// FramebufferUpdateRequest with one prebuilt update of the chosen mix.
//
// usage: glimra_synth_target PORT MIX   (MIX: raw, hextile, zrle, tight, small)
// Prints "ready" on standard output once it listens. One thread per viewer.

#include <string>
#include <thread>

#include "bench/glimra/synth_common.h"

namespace {

bool FillFromFd(void* ctx, std::string& out) {
  char buf[65536];
  ssize_t n = ::recv(*static_cast<int*>(ctx), buf, sizeof buf, 0);
  if (n <= 0) return false;
  out.append(buf, static_cast<size_t>(n));
  return true;
}

void Serve(int fd, const std::string* update) {
  synth::SetNoDelay(fd);
  synth::Reader r(FillFromFd, &fd);
  std::string version;
  if (!synth::WriteAll(fd, "RFB 003.008\n") || !r.Bytes(version, 12)) return close(fd), void();
  uint8_t choice, shared;
  if (!synth::WriteAll(fd, std::string("\x01\x01", 2)) || !r.U8(choice)) return close(fd), void();
  std::string init("\0\0\0\0", 4);
  if (!synth::WriteAll(fd, init) || !r.U8(shared)) return close(fd), void();
  std::string si;
  synth::Put16(si, synth::kWidth);
  synth::Put16(si, synth::kHeight);
  si += std::string("\x20\x18\x00\x01\x00\xff\x00\xff\x00\xff\x10\x08\x00\x00\x00\x00", 16);
  synth::Put32(si, 5);
  si += "synth";
  if (!synth::WriteAll(fd, si)) return close(fd), void();
  for (;;) {
    uint8_t type;
    if (!r.U8(type)) break;
    bool ok = true;
    switch (type) {
      case 0:
        ok = r.Skip(19);
        break;
      case 2: {
        uint8_t pad;
        uint16_t n;
        ok = r.U8(pad) && r.U16(n) && r.Skip(size_t{n} * 4);
        break;
      }
      case 3:
        ok = r.Skip(9) && synth::WriteAll(fd, *update);
        break;
      case 4:
        ok = r.Skip(7);
        break;
      case 5:
        ok = r.Skip(5);
        break;
      case 6: {
        uint32_t len;
        ok = r.Skip(3) && r.U32(len) && r.Skip(len);
        break;
      }
      default:
        ok = false;
    }
    if (!ok) break;
  }
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT MIX\n", argv[0]);
    return 2;
  }
  const std::string update = synth::BuildUpdate(argv[2]);
  synth::ListenAndServe(argv[1], [&](int fd) { std::thread(Serve, fd, &update).detach(); });
}
