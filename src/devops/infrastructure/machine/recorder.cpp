/*
 * Terminal events become asciicast lines in memory, and a single background thread carries them to
 * disk, so a slow disk doesn't hold up the terminal. Recorder gathers lines in pending_ under its
 * own mutex; RecordWriter's loop calls Drain on each recorder, which swaps that buffer out and
 * writes it. A recording ends in two steps: Finish sets finished_, then a later Drain writes the
 * rest, closes the file and sets closed_, which releases Finish and lets the loop forget the
 * recorder. Recorders refer back to their writer, so it must outlive their use.
 */
#include "devops/infrastructure/machine/recorder.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/global/global.h"
#include "base/mlog/mlog.h"
#include "base/utils/json_writer.h"

namespace machine {

namespace {

// Gathered output beyond this is written without waiting for the period.
constexpr std::size_t kEagerBytes = 256u << 10;

std::string ErrnoText(int err) {
  return std::strerror(err);
}

// Writes all of data; the errno of the failure, else 0.
int WriteAll(int fd, std::string_view data) {
  // write may take only part of the data: if 6 of 10 bytes go out, the loop comes round with the
  // last 4.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal interrupted the call before it wrote anything, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

std::string CastHeaderLine(const CastHeader& header) {
  std::string out = "{\"version\": 2, \"width\": ";
  utils::json::AppendInteger(out, header.Width);
  out += ", \"height\": ";
  utils::json::AppendInteger(out, header.Height);
  out += ", \"timestamp\": ";
  utils::json::AppendInteger(out, header.Timestamp);
  out += ", \"env\": {\"TERM\": ";
  utils::json::AppendString(out, header.Term);
  out += "}, \"title\": ";
  utils::json::AppendString(out, header.Title);
  out += "}\n";
  return out;
}

// Seconds are printed with six fixed decimals, so a resize at 1.5 s gives [1.500000, "r",
// "80x24"].
std::string CastEventLine(double seconds, std::string_view code, std::string_view data) {
  std::string out = fmt::format("[{:.6f}, ", seconds);
  utils::json::AppendString(out, code);
  out += ", ";
  utils::json::AppendString(out, data);
  out += "]\n";
  return out;
}

utils::Err MakePrivateDir(const std::string& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  const std::filesystem::path parent = std::filesystem::path(dir).parent_path();
  // The recursion ends at a directory that exists, at an empty parent (a relative name) or at the
  // root, which is its own parent.
  if (!parent.empty() && parent != dir) {
    if (utils::Err err = MakePrivateDir(parent.string())) return err;
  }
  // EEXIST counts as success because someone else may create the directory after the check above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return utils::Error{"mkdir " + dir + ": " + ErrnoText(errno)};
  }
  return {};
}

// ---- Recorder

Recorder::Recorder(RecordWriter& writer, int fd, std::string path, RecorderOptions options,
                   std::int64_t written)
    : writer_(writer), path_(std::move(path)), options_(options), fd_(fd), written_(written) {}

// Closes the file only if Drain hasn't; events still pending are not written here.
Recorder::~Recorder() {
  if (fd_ >= 0) ::close(fd_);
}

void Recorder::Output(std::string_view text) {
  if (text.empty()) return;
  append("o", text);
}

void Recorder::Input(std::string_view text) {
  if (!options_.RecordInput || text.empty()) return;
  append("i", text);
}

void Recorder::Resize(int cols, int rows) {
  append("r", fmt::format("{}x{}", cols, rows));
}

void Recorder::append(std::string_view code, std::string_view data) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (finished_ || closed_) return;
    // Taken under the lock, so events stand in the file in the order of their times.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::string line = CastEventLine(seconds, code, data);
    // A line that brings the buffer exactly to the limit is still kept. After a drop, later events
    // are taken again once Drain has emptied the buffer, but the error stays.
    if (pending_.size() + line.size() > options_.MaxPendingBytes) {
      // The disk is behind: the terminal goes on, the recording comes out short.
      if (!dropped_) {
        dropped_ = true;
        if (!error_) error_ = utils::Error{"recording fell behind the terminal: events dropped"};
        global::Log->Error("terminal recording " + path_ + ": " + error_->Text);
      }
      return;
    }
    // Counts the raw text before JSON escaping, and only for events that were kept.
    if (code == "o") outputBytes_ += static_cast<std::int64_t>(data.size());
    // Only the line that crosses kEagerBytes (262144) wakes the writer: going from 262000 to
    // 262200 does, the next line doesn't. The call waits until mu_ is released, so the two mutexes
    // are never held together here.
    const bool wasSmall = pending_.size() < kEagerBytes;
    pending_ += line;
    wake = wasSmall && pending_.size() >= kEagerBytes;
  }
  if (wake) writer_.Wake();
}

// Call with mu_ held. Each cause is logged, but error_ keeps the first.
void Recorder::fail(const std::string& cause) {
  if (!error_) error_ = utils::Error{cause};
  global::Log->Error("terminal recording " + path_ + ": " + cause);
}

bool Recorder::Drain() {
  std::unique_lock lock(mu_);
  if (closed_) return true;
  std::string batch;
  batch.swap(pending_);
  // Read under the same lock as the swap: if it is true, append already refuses events and this
  // batch is the last. A Finish that arrives during the write is left to the next pass.
  const bool finishing = finished_;
  const int fd = fd_;
  lock.unlock();

  // Written outside the lock: the terminal keeps appending meanwhile.
  int err = 0;
  if (fd >= 0 && !batch.empty()) err = WriteAll(fd, batch);

  lock.lock();
  if (err != 0) {
    fail("write: " + ErrnoText(err));
    ::close(fd_);
    fd_ = -1;
  } else {
    written_ += static_cast<std::int64_t>(batch.size());
  }
  // With the file gone nothing more can be written, so events gathered since are discarded instead
  // of piling up.
  if (fd_ < 0) pending_.clear();
  if (!finishing || !pending_.empty()) return false;
  if (fd_ >= 0) {
    // Some file systems report a failed write only at close.
    if (::close(fd_) != 0) fail("close: " + ErrnoText(errno));
    fd_ = -1;
  }
  closed_ = true;
  closedCv_.notify_all();
  return true;
}

std::size_t Recorder::Pending() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

Recorder::Totals Recorder::Finish(std::chrono::milliseconds wait) {
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  writer_.Wake();
  std::unique_lock lock(mu_);
  if (!closedCv_.wait_for(lock, wait, [&] { return closed_; })) {
    global::Log->Error("terminal recording " + path_ + ": still being written at the end");
  }
  Totals totals;
  totals.OutputBytes = outputBytes_;
  // pending_ is empty once the file is closed, so it adds to the sum only when the wait ran out.
  totals.RecordingBytes = written_ + static_cast<std::int64_t>(pending_.size());
  totals.Error = error_;
  return totals;
}

// ---- RecordWriter

RecordWriter::RecordWriter(std::chrono::milliseconds period) : period_(period) {
  // thread_ is the last member declared, so everything run uses is initialised before the thread
  // starts.
  thread_ = std::thread([this] { run(); });
}

RecordWriter::~RecordWriter() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

void RecordWriter::Wake() {
  {
    std::lock_guard lock(mu_);
    wake_ = true;
  }
  cv_.notify_one();
}

utils::Result<std::shared_ptr<Recorder>> RecordWriter::Open(const std::string& dir,
                                                            const std::string& name,
                                                            const CastHeader& header,
                                                            RecorderOptions options) {
  if (utils::Err err = MakePrivateDir(dir)) return *err;
  const std::string path = (std::filesystem::path(dir) / name).string();
  // O_EXCL makes an existing name an error, so no earlier recording is overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return utils::Error{"open " + path + ": " + ErrnoText(errno)};
  // The header goes at once, so a recording being read is never empty.
  const std::string head = CastHeaderLine(header);
  if (const int err = WriteAll(fd, head); err != 0) {
    ::close(fd);
    ::unlink(path.c_str());
    return utils::Error{"write " + path + ": " + ErrnoText(err)};
  }
  auto recorder =
      std::make_shared<Recorder>(*this, fd, path, options, static_cast<std::int64_t>(head.size()));
  {
    std::lock_guard lock(mu_);
    recorders_.push_back(recorder);
  }
  return recorder;
}

void RecordWriter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait_for(lock, period_, [&] { return wake_ || stop_; });
    // Cleared before the drains, so a Wake that comes during them makes the next wait return at
    // once.
    wake_ = false;
    // Read before the drains, so every listed recorder gets one more Drain after the stop is seen.
    const bool stopping = stop_;
    // The copy lets the disk work run without mu_, so Open and Wake don't wait for it.
    std::vector<std::shared_ptr<Recorder>> all = recorders_;
    lock.unlock();
    std::vector<Recorder*> done;
    for (const auto& r : all) {
      if (r->Drain()) done.push_back(r.get());
    }
    all.clear();
    lock.lock();
    std::erase_if(recorders_, [&](const std::shared_ptr<Recorder>& r) {
      return std::find(done.begin(), done.end(), r.get()) != done.end();
    });
    if (stopping) return;
  }
}

}  // namespace machine
