// RfbReadHelper: the reader through which every server message and
// rectangle payload is read. Every byte read from the source is published
// as SegmentBytes to `Listeners`, so whoever listens sees exactly the bytes
// of the stream, in order, in pieces of any size.
//
// Small reads are coalesced: their bytes are held back while the source
// still has more buffered (so the next read cannot block), and published in
// one segment when the source runs dry, when 64 KiB have gathered, before
// any other kind of segment, or on Flush. Large reads are published as
// they are. A consumer's error fails the read (or Flush) that publishes.
// Over a BufferedReader the held-back bytes are never copied: the segment
// points into the reader's buffer, which is published before it is
// refilled. Reads made on that BufferedReader around this helper (the
// reading loop's type byte) are noticed and not published by it.
//
// Memory: nothing is allocated on the strength of a length read from the
// stream before the bytes themselves arrive; kept payloads grow as data
// comes in and are refused above kMaxKeptBytes.
//
// Single-threaded: one reading thread owns a helper and the consumers it
// calls run on that thread.
#ifndef VELTO_GLIMRA_COMMON_RFB_READ_HELPER_H_
#define VELTO_GLIMRA_COMMON_RFB_READ_HELPER_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "glimra/common/segment.h"
#include "glimra/common/stream.h"
#include "lib/base/status.h"

namespace glimra {

// Tight pixel data shorter than this is sent without compression.
inline constexpr int TightMinToCompress = 12;

class RfbReadHelper : public ByteReader {
 public:
  // The largest payload (or collection) one read may keep in memory.
  static constexpr size_t kMaxKeptBytes = 256u << 20;

  // With a new, empty listener list.
  explicit RfbReadHelper(ByteReader& source);
  RfbReadHelper(ByteReader& source, std::shared_ptr<MultiListener> listeners);

  // The publishing read: one read of the source, collected and published.
  // A consumer's error fails the read.
  base::Result<size_t> Read(std::span<uint8_t> buf) override;

  // Exactly `count` bytes; more than kMaxKeptBytes is refused before
  // reading.
  base::Result<std::vector<uint8_t>> ReadBytes(size_t count);
  // Reads exactly `count` bytes, publishing them, without keeping them.
  // Where no consumer wants the bytes and nothing is collected, the rest of
  // a long run beyond what is buffered is left to the source to pass on
  // (ByteReader::Pass) and is never read here.
  base::Status Skip(uint64_t count) {
    if (InReady(count)) {
      TakeReady(static_cast<size_t>(count));
      return base::Status::Ok();
    }
    return SkipRead(count);
  }
  // The bytes already buffered and not yet read, for a caller that measures
  // a payload in place and then reads what it measured with Skip (one call
  // instead of one per field). Empty over an unbuffered source or when the
  // buffer has run dry; valid until the next read.
  base::Result<std::span<const uint8_t>> Peek();

  // The hot path of a caller that measures in place: the buffered bytes
  // that TakeReady may take with nothing else to do, no read of the source,
  // no publishing decision, no collection. Empty whenever the general reads
  // must be used: an unbuffered source, a collection under way, a read made
  // on the BufferedReader around this helper since its last take, a buffer
  // about to run dry. Never the last buffered byte (taking it publishes),
  // nor more than keeps the unpublished bytes below the coalescing limit.
  std::span<const uint8_t> Ready() const {
    if (!buffered_ || collecting_ || buffered_->Position() != last_pos_ ||
        buffered_->Fills() != last_fills_) {
      return {};
    }
    std::span<const uint8_t> avail = buffered_->Unread();
    const size_t held = last_pos_ - pub_;
    if (avail.empty() || held >= kCoalesceBytes) return {};
    return avail.first(std::min(avail.size() - 1, kCoalesceBytes - 1 - held));
  }
  bool InReady(uint64_t count) const {
    const std::span<const uint8_t> ready = Ready();
    return !ready.empty() && count <= ready.size();
  }
  // Takes the first `n` bytes of Ready(); they are published with the next
  // bytes that go out, as every small read's are.
  void TakeReady(size_t n) {
    buffered_->Advance(n);
    last_pos_ += n;
  }
  // Exactly buf.size() bytes into `buf`, publishing them.
  base::Status ReadInto(std::span<uint8_t> buf) {
    if (InReady(buf.size())) {
      std::memcpy(buf.data(), buffered_->Unread().data(), buf.size());
      TakeReady(buf.size());
      return base::Status::Ok();
    }
    return ReadIntoRead(buf);
  }
  base::Result<uint8_t> ReadUint8();
  base::Result<uint16_t> ReadUint16();
  base::Result<uint32_t> ReadUint32();
  // A Tight compact length (1 to 3 bytes, at most 4,194,303).
  base::Result<uint32_t> ReadCompactLen();
  // Tight pixel data of `size` uncompressed bytes: plain below
  // TightMinToCompress, else a compact length and that many bytes.
  base::Result<std::vector<uint8_t>> ReadTightData(size_t size);
  // As ReadTightData, publishing the bytes without keeping them.
  base::Status SkipTightData(size_t size);

  base::Status PublishBytes(std::span<const uint8_t> bytes);
  // Publishes the bytes held back, if any.
  base::Status Flush();
  base::Status SendMessageStart(int type);
  // Whether any consumer takes rectangle separators; SendRectSeparator
  // sends nothing otherwise.
  bool WantsSeparators() {
    if (!listeners_) return false;
    Consumers();
    return wants_separators_;
  }
  base::Status SendRectSeparator(int type) {
    if (!WantsSeparators()) return base::Status::Ok();
    return DeliverSeparator(type);
  }
  base::Status SendMessageEnd(int type);

  // Whether the encodings keep the rectangle payloads they read (true by
  // default). A reader that only follows the stream (a relay, whose
  // listeners get every byte anyway) turns it off: payloads are then
  // skipped in place, never copied, and collections stay empty.
  void SetKeepPayloads(bool keep) { keep_payloads_ = keep; }
  bool KeepPayloads() const { return keep_payloads_; }

  // Collection of every byte the publishing read delivers, for payloads
  // whose length is only known after parsing. Does not nest. Collection
  // beyond kMaxKeptBytes fails the read. Without KeepPayloads nothing is
  // collected.
  void StartByteCollection() {
    collection_.clear();
    collecting_ = keep_payloads_;
  }
  std::vector<uint8_t> EndByteCollection();
  // Ends collection, swapping the collected bytes into `into`; the buffer
  // given up is reused by the next collection, so repeated collections
  // allocate nothing once warm.
  void EndByteCollection(std::vector<uint8_t>& into) {
    if (!collecting_) {
      into.clear();  // what a collection of nothing leaves
      return;
    }
    into.swap(collection_);
    collection_.clear();
    collecting_ = false;
  }
  bool Collecting() const { return collecting_; }

  const std::shared_ptr<MultiListener>& Listeners() const { return listeners_; }

 private:
  // The consumers, refreshed when the list has changed since the last
  // look, and whether any of them wants the bytes, and the separators.
  const MultiListener::List& Consumers() {
    if (!consumers_ || listeners_->Generation() != consumers_generation_) Refresh();
    return *consumers_;
  }
  void Refresh();
  // The general paths of Skip and ReadInto.
  base::Status SkipRead(uint64_t count);
  base::Status ReadIntoRead(std::span<uint8_t> buf);
  base::Status DeliverSeparator(int type);
  bool ConsumersWantBytes();
  base::Status Deliver(const RfbSegment& seg);
  base::Status DeliverBytes(std::span<const uint8_t> bytes);
  // Holds `bytes` back, or publishes them when the source has run dry.
  base::Status Publish(std::span<const uint8_t> bytes);
  base::Status Collect(std::span<const uint8_t> bytes);
  // The BufferedReader path: takes up to `want` bytes (copied to `out`
  // unless it is empty), publishing by the rules above.
  base::Result<size_t> TakeBuffered(std::span<uint8_t> out, size_t want);
  // Accounts for reads made on the BufferedReader around this helper.
  base::Status Sync();
  // Publishes the consumed, unpublished part of the BufferedReader's buffer.
  base::Status FlushRegion();
  // The common case of a small field or payload that is wholly buffered and
  // leaves the buffer non-empty, with no read made around this helper since
  // its last take: no source read, no publishing decision to make.
  bool InBuffer(uint64_t count) const {
    return buffered_ && buffered_->Position() == last_pos_ && buffered_->Fills() == last_fills_ &&
           buffered_->Buffered() > count && last_pos_ - pub_ + count < kCoalesceBytes;
  }

  ByteReader& source_;
  BufferedReader* buffered_;  // source_, when it is one
  size_t pub_ = 0;            // start of the unpublished region in its buffer
  size_t last_pos_ = 0;       // its read position after this helper's last take
  uint64_t last_fills_ = 0;
  std::shared_ptr<MultiListener> listeners_;
  std::shared_ptr<const MultiListener::List> consumers_;
  uint64_t consumers_generation_ = 0;
  bool wants_bytes_ = false;
  bool wants_separators_ = false;
  static constexpr size_t kCoalesceBytes = 64 * 1024;
  // Below this a read, which brings what follows too, costs less than
  // passing the bytes on.
  static constexpr size_t kPassFrom = 16 * 1024;
  std::vector<uint8_t> pending_;
  bool keep_payloads_ = true;
  bool collecting_ = false;
  std::vector<uint8_t> collection_;
};

// Wraps an error of a kept payload that exceeds kMaxKeptBytes.
base::Status TooLargeError(const char* what, uint64_t size);

}  // namespace glimra

#endif  // VELTO_GLIMRA_COMMON_RFB_READ_HELPER_H_
