#include "glimra/recorder/recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>

#include "glimra/common/interfaces.h"
#include "glimra/common/stream.h"
#include "glimra/logger/logger.h"
#include "glimra/recorder/fbs_format.h"
#include "lib/base/syscall.h"

namespace glimra {

namespace {

// Every recorder that may still hold unwritten bytes. Leaked on purpose:
// the program's exit routine uses it while other threads still run.
struct Registry {
  base::Mutex mu;
  base::CondVar cv{&mu};
  // An entry whose pointer has expired is a recorder whose destructor is
  // still finishing its file; the destructor removes the entry at its end.
  struct Entry {
    const Recorder* raw;
    std::weak_ptr<Recorder> recorder;
  };
  std::vector<Entry> entries GUARDED_BY(mu);
  // CloseAll has begun: no recording starts any more.
  bool closed GUARDED_BY(mu) = false;
};

Registry& TheRegistry() {
  static Registry* r = new Registry;
  return *r;
}

// False once CloseAll has begun: a recording started then would be cut off
// by the process's end before it had anything whole.
bool Register(const std::shared_ptr<Recorder>& r) {
  Registry& reg = TheRegistry();
  base::MutexLock lock(&reg.mu);
  if (reg.closed) return false;
  reg.entries.push_back({r.get(), r});
  return true;
}

void Unregister(const Recorder* r) {
  Registry& reg = TheRegistry();
  {
    base::MutexLock lock(&reg.mu);
    std::erase_if(reg.entries, [r](const Registry::Entry& e) { return e.raw == r; });
  }
  reg.cv.SignalAll();
}

void AppendPixelFormat13(std::vector<uint8_t>& out, const PixelFormat& pf) {
  out.push_back(pf.BPP);
  out.push_back(pf.Depth);
  out.push_back(pf.BigEndian);
  out.push_back(pf.TrueColor);
  PutU16(out, pf.RedMax);
  PutU16(out, pf.GreenMax);
  PutU16(out, pf.BlueMax);
  out.push_back(pf.RedShift);
  out.push_back(pf.GreenShift);
  out.push_back(pf.BlueShift);
}

std::string InitText(const ServerInit& s) {
  return logger::Sprintf(
      "{FBWidth:%d FBHeight:%d PixelFormat:%v NameLength:%d NameText:%s}", s.FBWidth, s.FBHeight,
      s.PixelFormat, s.NameLength,
      std::string_view(reinterpret_cast<const char*>(s.NameText.data()), s.NameText.size()));
}

}  // namespace

int64_t getNowMillisec() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

base::Result<std::shared_ptr<Recorder>> Recorder::NewRecorder(const std::string& save_path) {
  return NewRecorder(save_path, Options{});
}

base::Result<std::shared_ptr<Recorder>> Recorder::NewRecorder(const std::string& save_path,
                                                              Options options) {
  if (!options.now_ms) options.now_ms = getNowMillisec;
  ::unlink(save_path.c_str());
  int fd = ::open(save_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    base::Status err = base::Status::FromErrno("open " + save_path, errno);
    logger::Errorf("unable to open file: %s, error: %v", save_path, err);
    return err;
  }
  const bool start = options.start_task;
  std::shared_ptr<Recorder> r(new Recorder(save_path, base::UniqueFd(fd), std::move(options)));
  if (!Register(r)) {
    ::unlink(save_path.c_str());
    return base::Status::Error("the process is ending: no new recording");
  }
  if (start) r->task_ = std::thread([raw = r.get()] { raw->Run(); });
  return r;
}

Recorder::Recorder(std::string path, base::UniqueFd fd, Options options)
    : path_(std::move(path)),
      fd_(std::move(fd)),
      now_ms_(std::move(options.now_ms)),
      start_time_(now_ms_()) {}

Recorder::~Recorder() {
  Close();
  Unregister(this);
}

Recorder::Item Recorder::ToItem(const RfbSegment& seg) {
  Item item;
  item.type = seg.SegmentType;
  item.upcoming = seg.UpcomingObjectType;
  item.bytes.assign(seg.Bytes.begin(), seg.Bytes.end());
  item.server_init = seg.ServerInitMsg;
  if (seg.SegmentType == SegmentFullyParsedClientMessage && seg.ClientMsg) {
    item.set_pixel_format = RequestedPixelFormat(*seg.ClientMsg);
  }
  return item;
}

base::Status Recorder::Consume(const RfbSegment& seg) {
  Item item = ToItem(seg);
  base::MutexLock lock(&queue_mu_);
  while (!closing_ && queue_.size() >= kQueueCapacity) queue_cv_.Wait();
  if (closing_) return base::Status::Ok();
  queue_.push_back(std::move(item));
  queue_cv_.SignalAll();
  return base::Status::Ok();
}

base::Status Recorder::HandleRfbSegment(const RfbSegment& seg) {
  HandleCaught(ToItem(seg));
  return base::Status::Ok();
}

void Recorder::Run() {
  for (;;) {
    Item item;
    {
      base::MutexLock lock(&queue_mu_);
      while (!closing_ && queue_.empty()) queue_cv_.Wait();
      if (queue_.empty()) break;  // closing, and everything handled
      item = std::move(queue_.front());
      queue_.pop_front();
      queue_cv_.SignalAll();
    }
    HandleCaught(item);
  }
  base::MutexLock lock(&queue_mu_);
  task_done_ = true;
}

void Recorder::HandleCaught(const Item& item) {
  // The segment's bytes may be partly buffered when it throws: the whole
  // message goes, so that the stream on disk stays one a viewer can parse.
  try {
    Handle(item);
  } catch (const std::exception& e) {
    Fault(std::string("handling a segment: ") + e.what());
  } catch (...) {
    Fault("handling a segment: unknown exception");
  }
}

void Recorder::Handle(const Item& item) {
  switch (item.type) {
    case SegmentServerInitMessage:
      if (item.server_init) server_init_ = *item.server_init;
      break;
    case SegmentFullyParsedClientMessage:
      if (item.set_pixel_format) {
        logger::Debugf("Recorder.HandleRfbSegment: client message %v", *item.set_pixel_format);
        server_init_.PixelFormat = *item.set_pixel_format;
      }
      break;
    case SegmentMessageStart: {
      skipping_ = false;
      if (!session_start_written_) {
        logger::Debugf("Recorder.HandleRfbSegment: writing start session segment: %v",
                       InitText(server_init_));
        writeStartSession(server_init_);
      }
      switch (item.upcoming) {
        case FramebufferUpdate:
          logger::Debug("Recorder.HandleRfbSegment: saving FramebufferUpdate segment");
          break;
        case SetColourMapEntries:
        case Bell:
        case ServerCutText:
          break;
        default:
          // The type travels as a signed byte; log it as it is on the wire.
          logger::Warn("Recorder.HandleRfbSegment: unknown message type:" +
                       std::to_string(static_cast<uint8_t>(item.upcoming)));
      }
      break;
    }
    case SegmentBytes:
      if (skipping_) break;
      logger::Debug("Recorder.HandleRfbSegment: writing bytes, len:", item.bytes.size());
      if (buffer_.size() + item.bytes.size() > kFbsMaxBlockData && !writeToDisk()) break;
      buffer_.insert(buffer_.end(), item.bytes.begin(), item.bytes.end());
      break;
    case SegmentRectSeparator:
      logger::Debug("Recorder.HandleRfbSegment: writing rect");
      break;
    case SegmentConnectionClosed:
      writeToDisk();  // a failure is handled as a fault inside
      break;
    case SegmentMessageEnd:
      // Each whole update is a block of its own, stamped when it ended:
      // playback then keeps the recorded pace (a block's stamp is when all
      // of it may be played), and the file is never more than one update
      // behind the screen. This also covers what the target side is still
      // parsing after the viewer left.
      if (!skipping_ && writeToDisk()) {
        file_whole_ = file_size_;
        buffer_whole_ = 0;
      }
      break;
    default:
      break;
  }
}

void Recorder::writeStartSession(const ServerInit& init) {
  // Built aside and then added whole: a failure half way leaves no part of
  // a start in the stream.
  std::vector<uint8_t> start(kFbsRfbVersion.begin(), kFbsRfbVersion.end());
  PutU32(start, static_cast<uint32_t>(kFbsSecTypeNone));
  PutU16(start, init.FBWidth);
  PutU16(start, init.FBHeight);
  AppendPixelFormat13(start, init.PixelFormat);
  start.insert(start.end(), 3, 0);
  PutU32(start, static_cast<uint32_t>(init.NameText.size()));
  start.insert(start.end(), init.NameText.begin(), init.NameText.end());
  buffer_.insert(buffer_.end(), start.begin(), start.end());
  buffer_whole_ = buffer_.size();
  session_start_written_ = true;
}

bool Recorder::writeToDisk() {
  const int64_t now = now_ms_();
  if (buffer_.empty() || !fd_.valid()) return true;
  // One write per block instead of four: same bytes, fewer system calls.
  // The first block carries the file's header.
  std::string block = file_size_ == 0 ? std::string(kFbsFileVersion) : std::string();
  block += EncodeFbsBlock(
      std::string_view(reinterpret_cast<const char*>(buffer_.data()), buffer_.size()),
      static_cast<uint32_t>(now - start_time_));
  base::Status s = base::WriteAll(fd_.get(), block);
  if (!s.ok()) {
    Fault("writing: " + s.message());
    return false;
  }
  file_size_ += static_cast<off_t>(block.size());
  buffer_.clear();
  buffer_whole_ = 0;
  return true;
}

bool Recorder::CutBackToWhole() {
  buffer_.resize(buffer_whole_);
  if (!fd_.valid()) return false;
  // Also past file_size_: a write that failed part way left a torn block.
  if (::ftruncate(fd_.get(), file_whole_) != 0 ||
      ::lseek(fd_.get(), file_whole_, SEEK_SET) != file_whole_) {
    // A file that cannot be cut back would keep a torn block: it ends here.
    logger::Errorf("Recorder: %s: cutting the file back failed (%s): recording stops", path_,
                   std::strerror(errno));
    fd_.Reset();
    return false;
  }
  file_size_ = file_whole_;
  // The session's start went out with the blocks just cut: it goes out
  // again with the next message.
  if (file_size_ == 0 && buffer_whole_ == 0) session_start_written_ = false;
  return true;
}

void Recorder::Fault(const std::string& what) {
  skipping_ = true;
  if (!CutBackToWhole()) return;
  logger::Errorf(
      "Recorder: %s: %s; the message in progress is dropped, recording goes on "
      "from the next one",
      path_, what);
}

void Recorder::Close() {
  std::call_once(close_once_, [this] {
    {
      base::MutexLock lock(&queue_mu_);
      closing_ = true;
      queue_cv_.SignalAll();
    }
    if (task_.joinable()) {
      if (task_.get_id() == std::this_thread::get_id()) {
        task_.detach();
        return;
      }
      task_.join();
    } else {
      // No thread of its own: handle what was queued here.
      std::deque<Item> left;
      {
        base::MutexLock lock(&queue_mu_);
        left.swap(queue_);
      }
      for (const Item& item : left) HandleCaught(item);
    }
    // A message that its target connection stopped short of can never be
    // completed now: the file ends on the last whole one, so that it plays
    // to its end.
    if (CutBackToWhole()) writeToDisk();  // a failure is handled as a fault inside
    fd_.Reset();
  });
}

void Recorder::CloseAll() {
  Registry& reg = TheRegistry();
  std::vector<std::shared_ptr<Recorder>> open;
  {
    base::MutexLock lock(&reg.mu);
    reg.closed = true;
    for (auto& e : reg.entries)
      if (auto r = e.recorder.lock()) open.push_back(std::move(r));
  }
  for (auto& r : open) r->Close();
  open.clear();
  // Recorders being destroyed on other threads are finishing their files
  // right now; the process must not end under them. Bounded, so that a
  // stuck disk cannot hold the end back for ever.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  base::MutexLock lock(&reg.mu);
  while (std::any_of(reg.entries.begin(), reg.entries.end(),
                     [](const Registry::Entry& e) { return e.recorder.expired(); }) &&
         reg.cv.WaitUntil(deadline)) {
  }
}

}  // namespace glimra
