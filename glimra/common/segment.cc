#include "glimra/common/segment.h"

#include <algorithm>

namespace glimra {

std::string_view SegmentTypeName(SegmentType t) {
  switch (t) {
    case SegmentBytes:
      return "SegmentBytes";
    case SegmentMessageStart:
      return "SegmentMessageStart";
    case SegmentRectSeparator:
      return "SegmentRectSeparator";
    case SegmentFullyParsedClientMessage:
      return "SegmentFullyParsedClientMessage";
    case SegmentFullyParsedServerMessage:
      return "SegmentFullyParsedServerMessage";
    case SegmentServerInitMessage:
      return "SegmentServerInitMessage";
    case SegmentConnectionClosed:
      return "SegmentConnectionClosed";
    case SegmentMessageEnd:
      return "SegmentMessageEnd";
  }
  return "";
}

void MultiListener::AddListener(std::shared_ptr<SegmentConsumer> c) {
  base::MutexLock lock(&list_mu_);
  auto next = std::make_shared<List>(*list_);
  next->push_back(std::move(c));
  list_ = std::move(next);
  generation_.fetch_add(1, std::memory_order_release);
}

void MultiListener::RemoveListener(const SegmentConsumer* c) {
  base::MutexLock lock(&list_mu_);
  auto next = std::make_shared<List>(*list_);
  std::erase_if(*next, [c](const auto& p) { return p.get() == c; });
  list_ = std::move(next);
  generation_.fetch_add(1, std::memory_order_release);
}

size_t MultiListener::Size() const {
  base::MutexLock lock(&list_mu_);
  return list_->size();
}

std::shared_ptr<const MultiListener::List> MultiListener::Snapshot() const {
  base::MutexLock lock(&list_mu_);
  return list_;
}

base::Status ConsumeAll(const MultiListener::List& list, const RfbSegment& seg) {
  for (const auto& c : list) {
    if (auto s = c->Consume(seg); !s.ok()) return s;
  }
  return base::Status::Ok();
}

base::Status MultiListener::Consume(const RfbSegment& seg) { return ConsumeAll(*Snapshot(), seg); }

bool MultiListener::WantsBytes() const {
  std::shared_ptr<const List> list = Snapshot();
  return std::any_of(list->begin(), list->end(), [](const auto& c) { return c->WantsBytes(); });
}

bool MultiListener::WantsSeparators() const {
  std::shared_ptr<const List> list = Snapshot();
  return std::any_of(list->begin(), list->end(),
                     [](const auto& c) { return c->WantsSeparators(); });
}

}  // namespace glimra
