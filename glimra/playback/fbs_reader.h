// FbsReader: reads an FBS 1.0 recording back as the RFB byte stream it
// holds, for playing a recorded session to a viewer.
//
// The reader is also the client-connection view the message readers need
// while a recorded message is copied: the pixel format comes from the
// recording's start and the encodings are a fixed list.
//
// Owns its file. Single-threaded: used only by the viewer connection's
// thread that plays the recording.
#ifndef VELTO_GLIMRA_PLAYBACK_FBS_READER_H_
#define VELTO_GLIMRA_PLAYBACK_FBS_READER_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "glimra/common/interfaces.h"
#include "glimra/common/rfb_types.h"
#include "glimra/common/stream.h"
#include "lib/base/status.h"
#include "lib/base/unique_fd.h"

namespace glimra {

// A recorded stream as playback sees it.
class VncStreamFileReader : public ByteReader, public IClientConn {
 public:
  virtual uint32_t CurrentTimestamp() const = 0;
  virtual base::Result<ServerInit> ReadStartSession() = 0;
};

struct FbsSegment {
  std::vector<uint8_t> bytes;  // the block's data, padding removed
  uint32_t timestamp = 0;
};

class FbsReader : public VncStreamFileReader {
 public:
  static base::Result<std::shared_ptr<FbsReader>> NewFbsReader(const std::string& fbs_file);

  // The file header and the start of the stream: version, security type,
  // size, pixel format and name. Both version texts are checked.
  base::Result<ServerInit> ReadStartSession() override;
  // The next block.
  base::Result<FbsSegment> ReadSegment();
  // The joined data of the blocks: loads one more block when fewer bytes
  // are buffered than asked for. Bytes still buffered are handed out even
  // when no further block can be loaded; only an empty buffer gives the
  // error.
  base::Result<size_t> Read(std::span<uint8_t> buf) override;

  uint32_t CurrentTimestamp() const override { return current_timestamp_; }
  PixelFormat CurrentPixelFormat() const override { return pixel_format_; }
  EncodingList Encodings() const override { return encodings_; }

 private:
  explicit FbsReader(base::UniqueFd fd);

  base::UniqueFd fd_;
  std::unique_ptr<ByteReader> file_;
  std::unique_ptr<BufferedReader> reader_;
  std::vector<uint8_t> buffer_;
  size_t buffer_pos_ = 0;
  uint32_t current_timestamp_ = 0;
  PixelFormat pixel_format_;
  EncodingList encodings_;
};

}  // namespace glimra

#endif  // VELTO_GLIMRA_PLAYBACK_FBS_READER_H_
