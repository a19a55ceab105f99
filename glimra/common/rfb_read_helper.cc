#include "glimra/common/rfb_read_helper.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "glimra/common/byte_order.h"
#include "glimra/logger/logger.h"

namespace glimra {
namespace {

// Kept payloads grow by at most this much ahead of the bytes that arrived.
constexpr size_t kGrowStep = 1 << 20;

base::Status ShortRead(size_t got, size_t want) {
  logger::Errorf("RfbReadHelper.ReadBytes unable to read bytes: lengthRead=%d, countExpected=%d",
                 got, want);
  return base::Status::Error("RfbReadHelper.ReadBytes unable to read bytes");
}

}  // namespace

base::Status TooLargeError(const char* what, uint64_t size) {
  return base::Status::Error(logger::Sprintf("%s: %d bytes exceed the limit of %d bytes", what,
                                             size, RfbReadHelper::kMaxKeptBytes));
}

RfbReadHelper::RfbReadHelper(ByteReader& source)
    : RfbReadHelper(source, std::make_shared<MultiListener>()) {}

RfbReadHelper::RfbReadHelper(ByteReader& source, std::shared_ptr<MultiListener> listeners)
    : source_(source),
      buffered_(dynamic_cast<BufferedReader*>(&source)),
      listeners_(std::move(listeners)) {
  if (buffered_) {
    pub_ = last_pos_ = buffered_->Position();
    last_fills_ = buffered_->Fills();
  }
}

void RfbReadHelper::Refresh() {
  // The generation is read before the list, so a change in between shows
  // as a stale generation and the next look takes the list again.
  consumers_generation_ = listeners_->Generation();
  consumers_ = listeners_->Snapshot();
  wants_bytes_ = std::any_of(consumers_->begin(), consumers_->end(),
                             [](const auto& c) { return c->WantsBytes(); });
  wants_separators_ = std::any_of(consumers_->begin(), consumers_->end(),
                                  [](const auto& c) { return c->WantsSeparators(); });
}

bool RfbReadHelper::ConsumersWantBytes() {
  if (!listeners_) return false;
  Consumers();
  return wants_bytes_;
}

base::Status RfbReadHelper::Deliver(const RfbSegment& seg) {
  if (!listeners_) return base::Status::Ok();
  if (ConsumersWantBytes() || !pending_.empty()) {
    if (auto s = Flush(); !s.ok()) return s;
  } else if (buffered_) {
    // No bytes to publish (a relay's rectangle separators): only the
    // account of what was taken, as Flush keeps it.
    pub_ = last_pos_ = buffered_->Position();
    last_fills_ = buffered_->Fills();
  }
  return ConsumeAll(Consumers(), seg);
}

base::Status RfbReadHelper::DeliverBytes(std::span<const uint8_t> bytes) {
  if (!listeners_ || bytes.empty()) return base::Status::Ok();
  const MultiListener::List& consumers = Consumers();
  // Bytes no consumer wants (a relay's, which has sent them already) are
  // not handed round.
  if (!wants_bytes_) return base::Status::Ok();
  logger::Debugf("RfbReadHelper.Read: publishing bytes, bytes:%v", bytes);
  RfbSegment seg;
  seg.SegmentType = SegmentBytes;
  seg.Bytes = bytes;
  return ConsumeAll(consumers, seg);
}

base::Status RfbReadHelper::Sync() {
  if (!buffered_) return base::Status::Ok();
  const size_t pos = buffered_->Position();
  const uint64_t fills = buffered_->Fills();
  if (pos == last_pos_ && fills == last_fills_) return base::Status::Ok();
  base::Status s;
  // Bytes taken before the outside read are still in the buffer unless it
  // was refilled, and a refill only happens once the buffer ran dry, after
  // they were published.
  if (fills == last_fills_) s = FlushRegion();
  pub_ = last_pos_ = pos;
  last_fills_ = fills;
  return s;
}

base::Status RfbReadHelper::FlushRegion() {
  if (!buffered_ || pub_ == last_pos_) return base::Status::Ok();
  std::span<const uint8_t> region(buffered_->Data() + pub_, last_pos_ - pub_);
  pub_ = last_pos_;
  return DeliverBytes(region);
}

base::Status RfbReadHelper::Flush() {
  if (auto s = Sync(); !s.ok()) return s;
  if (auto s = FlushRegion(); !s.ok()) return s;
  if (pending_.empty()) return base::Status::Ok();
  auto s = DeliverBytes(pending_);
  pending_.clear();
  return s;
}

base::Status RfbReadHelper::Publish(std::span<const uint8_t> bytes) {
  if (!ConsumersWantBytes()) return base::Status::Ok();
  const bool dry = source_.Buffered() == 0;
  if (pending_.empty() && (dry || bytes.size() >= kCoalesceBytes)) return DeliverBytes(bytes);
  if (bytes.size() >= kCoalesceBytes) {
    if (auto s = Flush(); !s.ok()) return s;
    return DeliverBytes(bytes);
  }
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  if (dry || pending_.size() >= kCoalesceBytes) return Flush();
  return base::Status::Ok();
}

base::Status RfbReadHelper::Collect(std::span<const uint8_t> bytes) {
  if (!collecting_) return base::Status::Ok();
  if (collection_.size() + bytes.size() > kMaxKeptBytes) {
    return TooLargeError("RfbReadHelper.Read: collected payload",
                         collection_.size() + bytes.size());
  }
  collection_.insert(collection_.end(), bytes.begin(), bytes.end());
  return base::Status::Ok();
}

base::Result<size_t> RfbReadHelper::TakeBuffered(std::span<uint8_t> out, size_t want) {
  if (auto s = Sync(); !s.ok()) return s;
  if (buffered_->Buffered() == 0) {
    // The region is empty here: it is published whenever the buffer runs dry.
    if (!out.empty() && want >= buffered_->Capacity()) {
      // Large reads skip the buffer and are published from the caller's.
      auto n = buffered_->Read(out.first(want));
      if (!n.ok()) return n.status();
      std::span<const uint8_t> got(out.data(), *n);
      if (auto s = Collect(got); !s.ok()) return s;
      if (auto s = DeliverBytes(got); !s.ok()) return s;
      return *n;
    }
    if (auto s = buffered_->Fill(); !s.ok()) return s;
    pub_ = last_pos_ = buffered_->Position();
    last_fills_ = buffered_->Fills();
  }
  auto avail = buffered_->Unread();
  const size_t n = std::min(want, avail.size());
  if (auto s = Collect(avail.first(n)); !s.ok()) return s;
  if (!out.empty()) std::memcpy(out.data(), avail.data(), n);
  buffered_->Advance(n);
  last_pos_ += n;
  if (buffered_->Buffered() == 0 || last_pos_ - pub_ >= kCoalesceBytes) {
    if (auto s = FlushRegion(); !s.ok()) return s;
  }
  return n;
}

base::Result<size_t> RfbReadHelper::Read(std::span<uint8_t> buf) {
  if (buffered_) return TakeBuffered(buf, buf.size());
  auto n = source_.Read(buf);
  if (!n.ok()) return n.status();
  std::span<const uint8_t> got(buf.data(), *n);
  if (auto s = Collect(got); !s.ok()) return s;
  if (auto s = Publish(got); !s.ok()) return s;
  return *n;
}

base::Status RfbReadHelper::ReadIntoRead(std::span<uint8_t> buf) {
  if (InBuffer(buf.size())) {
    auto avail = buffered_->Unread().first(buf.size());
    if (auto s = Collect(avail); !s.ok()) return s;
    std::memcpy(buf.data(), avail.data(), buf.size());
    buffered_->Advance(buf.size());
    last_pos_ += buf.size();
    return base::Status::Ok();
  }
  size_t got = 0;
  while (got < buf.size()) {
    auto n = Read(buf.subspan(got));
    if (!n.ok()) {
      // A failing consumer or an oversized collection is reported as is;
      // a short stream gets the reader's own message.
      if (IsEof(n.status()) || got > 0) return ShortRead(got, buf.size());
      return n.status();
    }
    got += *n;
  }
  return base::Status::Ok();
}

base::Result<std::vector<uint8_t>> RfbReadHelper::ReadBytes(size_t count) {
  std::vector<uint8_t> out;
  if (count == 0) return out;
  if (count > kMaxKeptBytes) return TooLargeError("RfbReadHelper.ReadBytes", count);
  size_t got = 0;
  while (got < count) {
    size_t target = std::min(count, std::max(got * 2, got + kGrowStep));
    target = std::min(target, got + kGrowStep * 16);
    out.resize(target);
    while (got < target) {
      auto n = Read(std::span<uint8_t>(out.data() + got, target - got));
      if (!n.ok()) {
        if (IsEof(n.status()) || got > 0) return ShortRead(got, count);
        return n.status();
      }
      got += *n;
    }
  }
  return out;
}

base::Status RfbReadHelper::SkipRead(uint64_t count) {
  if (InBuffer(count)) {
    auto avail = buffered_->Unread().first(static_cast<size_t>(count));
    if (auto s = Collect(avail); !s.ok()) return s;
    buffered_->Advance(avail.size());
    last_pos_ += avail.size();
    return base::Status::Ok();
  }
  std::array<uint8_t, 16384> scratch;
  uint64_t left = count;
  // Whether the source may move the rest on unread; asked once, when the
  // buffered part is used up.
  std::optional<bool> may_pass;
  while (left > 0) {
    base::Result<size_t> n = size_t{0};
    std::optional<base::Result<size_t>> passed;
    if (left >= kPassFrom && source_.Buffered() == 0) {
      if (!may_pass) may_pass = !collecting_ && !ConsumersWantBytes();
      if (*may_pass) {
        // What was taken before goes out first, as every byte does in order.
        if (auto s = Flush(); !s.ok()) return s;
        passed = source_.Pass(static_cast<size_t>(std::min<uint64_t>(left, SIZE_MAX)));
        if (!passed) may_pass = false;
      }
    }
    if (passed) {
      n = std::move(*passed);
    } else if (buffered_) {
      n = TakeBuffered({}, static_cast<size_t>(std::min<uint64_t>(left, SIZE_MAX)));
    } else {
      size_t want = static_cast<size_t>(std::min<uint64_t>(left, scratch.size()));
      n = Read(std::span<uint8_t>(scratch.data(), want));
    }
    if (!n.ok()) {
      if (IsEof(n.status()) || left != count) return ShortRead(count - left, count);
      return n.status();
    }
    left -= std::min<uint64_t>(*n, left);
  }
  return base::Status::Ok();
}

base::Result<std::span<const uint8_t>> RfbReadHelper::Peek() {
  if (!buffered_) return std::span<const uint8_t>();
  if (InBuffer(0)) return buffered_->Unread();
  if (auto s = Sync(); !s.ok()) return s;
  return buffered_->Unread();
}

base::Result<uint8_t> RfbReadHelper::ReadUint8() {
  uint8_t b[1];
  if (auto s = ReadInto(b); !s.ok()) return s;
  return b[0];
}

base::Result<uint16_t> RfbReadHelper::ReadUint16() {
  uint8_t b[2];
  if (auto s = ReadInto(b); !s.ok()) return s;
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

base::Result<uint32_t> RfbReadHelper::ReadUint32() {
  uint8_t b[4];
  if (auto s = ReadInto(b); !s.ok()) return s;
  return LoadBigEndian32(b);
}

base::Result<uint32_t> RfbReadHelper::ReadCompactLen() {
  auto b0 = ReadUint8();
  if (!b0.ok()) return b0.status();
  uint32_t len = *b0 & 0x7f;
  if (*b0 & 0x80) {
    auto b1 = ReadUint8();
    if (!b1.ok()) return b1.status();
    len += static_cast<uint32_t>(*b1 & 0x7f) << 7;
    if (*b1 & 0x80) {
      auto b2 = ReadUint8();
      if (!b2.ok()) return b2.status();
      len += static_cast<uint32_t>(*b2) << 14;
    }
  }
  return len;
}

base::Result<std::vector<uint8_t>> RfbReadHelper::ReadTightData(size_t size) {
  if (size < TightMinToCompress) return ReadBytes(size);
  auto len = ReadCompactLen();
  if (!len.ok()) return len.status();
  logger::Debugf("RfbReadHelper.ReadTightData: compactlen=%d", *len);
  return ReadBytes(*len);
}

base::Status RfbReadHelper::SkipTightData(size_t size) {
  if (size < TightMinToCompress) return Skip(size);
  auto len = ReadCompactLen();
  if (!len.ok()) return len.status();
  logger::Debugf("RfbReadHelper.ReadTightData: compactlen=%d", *len);
  return Skip(*len);
}

base::Status RfbReadHelper::PublishBytes(std::span<const uint8_t> bytes) {
  if (!buffered_) return Publish(bytes);
  if (auto s = Flush(); !s.ok()) return s;
  return DeliverBytes(bytes);
}

base::Status RfbReadHelper::SendMessageStart(int type) {
  RfbSegment seg;
  seg.SegmentType = SegmentMessageStart;
  seg.UpcomingObjectType = type;
  return Deliver(seg);
}

base::Status RfbReadHelper::DeliverSeparator(int type) {
  RfbSegment seg;
  seg.SegmentType = SegmentRectSeparator;
  seg.UpcomingObjectType = type;
  return Deliver(seg);
}

base::Status RfbReadHelper::SendMessageEnd(int type) {
  RfbSegment seg;
  seg.SegmentType = SegmentMessageEnd;
  seg.UpcomingObjectType = type;
  return Deliver(seg);
}

std::vector<uint8_t> RfbReadHelper::EndByteCollection() {
  std::vector<uint8_t> out;
  EndByteCollection(out);
  return out;
}

}  // namespace glimra
