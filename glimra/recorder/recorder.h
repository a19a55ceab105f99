// Recorder: writes what the target shows one viewer into an FBS 1.0 file.
//
// The recorder sits first on the listener lists of both the viewer
// connection and its target connection. Consume only copies the segment
// into a queue of 100 (blocking the calling connection while the queue is
// full, so a slow disk slows the relay instead of losing data); the
// recorder's own thread handles the segments in arrival order. Only the
// target's bytes are stored; the viewer's SetPixelFormat messages are used
// to record the pixel format in force when the stream starts.
//
// Lifetime: the end of every framebuffer update writes what is buffered as
// a block stamped with that moment (a longer update is cut into blocks of
// at most 65531 bytes on the way), and so does the viewer's end. The file
// header goes out with the first block, so a file is either empty or a
// header followed by whole blocks whose stream begins with the session's
// start. The file stays open until Close, which handles everything still
// queued, writes the buffered bytes as a final block and closes the file;
// a message still unfinished then (its target gone mid-way, or the process
// ending) is cut off, so the stream ends on a whole message.
// Every recorder registers itself so that CloseAll (which the program's exit
// routine runs) completes each recording whichever way the process ends;
// a recorder made once CloseAll has begun records nothing.
//
// Faults: a failed write, or an exception while a segment is handled, drops
// the message in progress: the file is cut back to the end of the last
// whole message and recording goes on from the next message, with an error
// logged. The file thus stays a valid recording, one message short.
//
// Threads: Consume may be called from any thread; HandleRfbSegment is meant
// for the recorder's thread (tests call it directly on a recorder made with
// StartTask = false). Close and CloseAll from any thread except the
// recorder's own.
#ifndef VELTO_GLIMRA_RECORDER_RECORDER_H_
#define VELTO_GLIMRA_RECORDER_RECORDER_H_

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "glimra/common/rfb_types.h"
#include "glimra/common/segment.h"
#include "lib/base/mutex.h"
#include "lib/base/status.h"
#include "lib/base/unique_fd.h"

namespace glimra {

class Recorder : public SegmentConsumer {
 public:
  static constexpr size_t kQueueCapacity = 100;

  struct Options {
    // Milliseconds since the Unix epoch; tests fix the clock.
    std::function<int64_t()> now_ms;
    bool start_task = true;
  };

  // Removes any file at `save_path`, creates it (0644) and starts the
  // recorder's thread. Fails once CloseAll has begun: the process is ending.
  static base::Result<std::shared_ptr<Recorder>> NewRecorder(const std::string& save_path);
  static base::Result<std::shared_ptr<Recorder>> NewRecorder(const std::string& save_path,
                                                             Options options);
  ~Recorder() override;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Queues a copy of the segment; never fails. After Close it drops the
  // segment.
  base::Status Consume(const RfbSegment& seg) override;
  // A recording is made of whole updates; the rectangles within are not
  // its concern.
  bool WantsSeparators() const override { return false; }
  // Handles one segment at once.
  base::Status HandleRfbSegment(const RfbSegment& seg);
  // Drains the queue, writes the final block and closes the file. Safe to
  // call more than once.
  void Close();
  // Closes every recorder still open, and waits (up to 5 s) for those that
  // other threads are destroying, and so closing, right now.
  static void CloseAll();

 private:
  // A segment as the recorder keeps it: its own copy of the bytes, and of
  // the pixel format of a SetPixelFormat message.
  struct Item {
    SegmentType type = SegmentBytes;
    int upcoming = 0;
    std::vector<uint8_t> bytes;
    std::shared_ptr<const ServerInit> server_init;
    std::optional<PixelFormat> set_pixel_format;
  };

  Recorder(std::string path, base::UniqueFd fd, Options options);
  static Item ToItem(const RfbSegment& seg);
  void Run();
  // Handle, with any exception it throws taken as a fault.
  void HandleCaught(const Item& item);
  void Handle(const Item& item);
  void writeStartSession(const ServerInit& init);
  // Writes the buffered bytes as one block; false (after the fault's
  // handling) when the write failed.
  bool writeToDisk();
  // Drops the bytes of the message in progress, buffered and written,
  // back to the end of the last whole message. False when there is no file
  // (any more: one that cannot be cut back is closed).
  bool CutBackToWhole();
  // CutBackToWhole, and the rest of the message is skipped: the next
  // message start resumes recording.
  void Fault(const std::string& what);

  const std::string path_;
  base::UniqueFd fd_;
  std::function<int64_t()> now_ms_;
  const int64_t start_time_;

  // Touched only by the recorder's thread (or by Close once it has ended).
  std::vector<uint8_t> buffer_;
  // The front of buffer_ that ends on a message boundary: the session's
  // start until its first block is out.
  size_t buffer_whole_ = 0;
  // What the file holds, and how much of it ends on a message boundary.
  off_t file_size_ = 0;
  off_t file_whole_ = 0;
  // After a fault, until the next message starts.
  bool skipping_ = false;
  ServerInit server_init_;
  bool session_start_written_ = false;

  base::Mutex queue_mu_;
  base::CondVar queue_cv_{&queue_mu_};
  std::deque<Item> queue_ GUARDED_BY(queue_mu_);
  bool closing_ GUARDED_BY(queue_mu_) = false;
  bool task_done_ GUARDED_BY(queue_mu_) = false;
  std::thread task_;
  std::once_flag close_once_;
};

// The current time in whole milliseconds since the Unix epoch.
int64_t getNowMillisec();

}  // namespace glimra

#endif  // VELTO_GLIMRA_RECORDER_RECORDER_H_
