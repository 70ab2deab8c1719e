#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/utils/error.h"

namespace machine {

/// The header line of an asciicast v2 recording.
struct CastHeader {
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  std::int64_t Timestamp = 0;  // Unix seconds
  std::string Term;
  std::string Title;
};

/// The header as one JSON line, newline included.
std::string CastHeaderLine(const CastHeader& header);

/// One event as a JSON line, newline included: [seconds, "code", "data"].
std::string CastEventLine(double seconds, std::string_view code, std::string_view data);

/// Settings of one recording.
struct RecorderOptions {
  bool RecordInput = false;
  /// Events gathered and not yet written beyond this are dropped (and the recording
  /// marked short) rather than held in memory.
  std::size_t MaxPendingBytes = 16u << 20;
};

class RecordWriter;

/// One terminal's recording. The terminal only appends to memory; the writer's thread
/// writes. Thread-safe.
class Recorder {
 public:
  /// What the recording came to.
  struct Totals {
    std::int64_t OutputBytes = 0;     // bytes of output events
    std::int64_t RecordingBytes = 0;  // bytes of the file
    utils::Err Error;                 // why it is short or missing; none when it is whole
  };

  /// fd holds `written` bytes already (the header).
  Recorder(RecordWriter& writer, int fd, std::string path, RecorderOptions options,
           std::int64_t written);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  /// Text exactly as the browser got it.
  void Output(std::string_view text);
  /// Keystrokes; dropped unless the options record input.
  void Input(std::string_view text);
  void Resize(int cols, int rows);

  /// Takes no more events and waits (at most wait) until the writer has written the
  /// rest and closed the file.
  Totals Finish(std::chrono::milliseconds wait = std::chrono::seconds(5));

  /// On the writer's thread: writes what gathered; true once finished and closed.
  bool Drain();
  /// What waits to be written.
  std::size_t Pending() const;

 private:
  void append(std::string_view code, std::string_view data);
  void fail(const std::string& cause);

  RecordWriter& writer_;
  const std::string path_;
  const RecorderOptions options_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();

  mutable std::mutex mu_;
  std::condition_variable closedCv_;
  std::string pending_;
  int fd_;  // the writer's once opened; -1 when closed
  bool finished_ = false;
  bool closed_ = false;
  bool dropped_ = false;
  std::int64_t outputBytes_ = 0;
  std::int64_t written_ = 0;
  utils::Err error_;  // the first failure
};

/// The one thread that writes every recording: at least once per period, sooner when
/// much has gathered or a recording ends. Owned by the service; stops and joins on
/// destruction after writing what is left.
class RecordWriter {
 public:
  explicit RecordWriter(std::chrono::milliseconds period = std::chrono::seconds(1));
  ~RecordWriter();
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  /// Creates dir (0700, parents too) when missing and the file name in it (0600, which
  /// must not exist yet), writes the header and returns its recording.
  utils::Result<std::shared_ptr<Recorder>> Open(const std::string& dir, const std::string& name,
                                                const CastHeader& header,
                                                RecorderOptions options = {});

  /// Asks for a write soon (much gathered, or a recording ended).
  void Wake();

 private:
  void run();

  const std::chrono::milliseconds period_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Recorder>> recorders_;
  bool wake_ = false;
  bool stop_ = false;
  std::thread thread_;
};

/// Creates dir and its missing parents with mode 0700; an existing one is left as it is.
utils::Err MakePrivateDir(const std::string& dir);

}  // namespace machine
