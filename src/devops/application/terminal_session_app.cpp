/*
 * Keeps a database row per terminal session and, when enabled, a recording file beside it. A
 * session goes through Begin, StartRecording and End in that order, because the file is named
 * after the row's id and End collects the recorder's totals. At start, CloseLeftOpen ends the rows
 * of an interrupted service, and a daily sweep then removes old rows and files. Names are checked
 * by PlainName before a stored or listed file is touched.
 */
#include "devops/application/terminal_session_app.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/global/global.h"
#include "base/mlog/mlog.h"
#include "devops/infrastructure/machine/recorder.h"
#include "devops/infrastructure/persistence/terminal_session_repo.h"

namespace application {

namespace {

constexpr int kBatch = 500;
constexpr std::chrono::milliseconds kSweepPeriod = std::chrono::hours(24);

// Without a configured directory, a dataDir of "./data" gives "./data/recordings".
std::string RecordDirOf(const config::Terminal& settings, const std::string& dataDir) {
  if (!settings.RecordDir.empty()) return settings.RecordDir;
  return (std::filesystem::path(dataDir) / "recordings").string();
}

// Names we write: "session-<id>.cast", nothing that could leave the directory.
bool PlainName(std::string_view name) {
  // "session-12.cast" passes; "../a.cast" fails on the slash and ".cast" on the leading dot. The
  // empty check comes first because front() on an empty view is undefined.
  return !name.empty() && name.find('/') == std::string_view::npos && name.front() != '.' &&
         name.ends_with(".cast");
}

// Starts from the current time so that the fields other than UnixMicros are filled in too, then
// replaces the instant.
utils::DateTime FromUnix(std::int64_t seconds) {
  utils::DateTime t = utils::DateTime::Now(true);
  t.UnixMicros = seconds * 1000000;
  return t;
}

std::unique_ptr<TerminalSessions>& Instance() {
  static std::unique_ptr<TerminalSessions> instance;
  return instance;
}

}  // namespace

TerminalSessions::TerminalSessions(const config::Terminal& settings, const std::string& dataDir,
                                   const repository::TerminalSession& repo)
    : settings_(settings),
      dir_(RecordDirOf(settings, dataDir)),
      repo_(repo),
      writer_(std::make_unique<machine::RecordWriter>()) {}

TerminalSessions::~TerminalSessions() = default;

std::optional<entity::TerminalSession> TerminalSessions::Begin(const entity::Machine& host,
                                                               const TerminalOpener& opener) const {
  entity::TerminalSession row;
  row.MachineId = host.Id;
  row.MachineName = host.Name;
  row.MachineAddress = host.Ip;
  row.AccountId = opener.AccountId;
  row.AccountName = opener.AccountName;
  row.ClientAddress = opener.ClientAddress;
  row.StartTime = utils::DateTime::Now(true);
  if (utils::Err err = repo_.Create(row)) {
    global::Log->Error("写入终端会话记录失败 [machineId: " + std::to_string(host.Id) +
                       "]: " + err->Text);
    return std::nullopt;
  }
  return row;
}

// The row must come from Begin, since its Id makes the file name unique. Null means that nothing
// is recorded, either by configuration or because the file could not be opened; in the latter case
// the reason is stored in the row.
std::shared_ptr<machine::Recorder> TerminalSessions::StartRecording(
    entity::TerminalSession& row, const machine::CastHeader& header) {
  if (!settings_.Record) return nullptr;
  const std::string name = "session-" + std::to_string(row.Id) + ".cast";
  machine::RecorderOptions options;
  options.RecordInput = settings_.RecordInput;
  auto recorder = writer_->Open(dir_, name, header, options);
  entity::TerminalSession update;
  update.Id = row.Id;
  if (!recorder) {
    global::Log->Error("终端会话录制失败 [sessionId: " + std::to_string(row.Id) +
                       "]: " + recorder.Failure().Text);
    update.RecordingError = recorder.Failure().Text;
  } else {
    update.RecordingFile = name;
  }
  if (utils::Err err = repo_.UpdateById(update)) {
    global::Log->Error("更新终端会话记录失败 [sessionId: " + std::to_string(row.Id) +
                       "]: " + err->Text);
  }
  // The caller's row is brought up to date even when the database update failed.
  row.RecordingFile = update.RecordingFile;
  row.RecordingError = update.RecordingError;
  return recorder ? *recorder : nullptr;
}

void TerminalSessions::End(entity::TerminalSession& row, std::string_view reason,
                           std::optional<int> exitStatus, machine::Recorder* recorder) const {
  entity::TerminalSession update;
  update.Id = row.Id;
  update.EndTime = utils::DateTime::Now(true);
  update.EndReason = std::string(reason);
  update.ExitStatus = exitStatus;
  // A session without a recording passes null and its totals stay unset. Otherwise Finish is
  // called before the update, so the row gets the final byte counts.
  if (recorder) {
    const machine::Recorder::Totals totals = recorder->Finish();
    update.OutputBytes = totals.OutputBytes;
    update.RecordingBytes = totals.RecordingBytes;
    update.RecordingError = totals.Error ? totals.Error->Text : std::string();
  }
  if (utils::Err err = repo_.UpdateById(update)) {
    global::Log->Error("更新终端会话记录失败 [sessionId: " + std::to_string(row.Id) +
                       "]: " + err->Text);
  }
}

// Closes open rows in portions of 500: 1200 rows take rounds of 500, 500 and 200. The first failed
// update ends the whole run, because that row would stay open and be listed again in the next
// round, without end.
void TerminalSessions::CloseLeftOpen() const {
  for (;;) {
    auto open = repo_.ListOpen(kBatch);
    if (!open) {
      global::Log->Error("读取未结束的终端会话失败: " + open.Failure().Text);
      return;
    }
    for (entity::TerminalSession& row : *open) {
      entity::TerminalSession update;
      update.Id = row.Id;
      update.EndReason = std::string(entity::end_reason::kShutdown);
      // The fallback when no recording tells more: the session then ends at its own start time, or
      // now if it has none.
      update.EndTime = row.StartTime ? *row.StartTime : utils::DateTime::Now(true);
      // The recording's last write is when the service last saw the terminal.
      if (auto path = RecordingPath(row)) {
        struct stat st {};
        if (::stat(path->c_str(), &st) == 0) {
          update.RecordingBytes = st.st_size;
          update.EndTime = FromUnix(st.st_mtime);
        }
      }
      if (utils::Err err = repo_.UpdateById(update)) {
        global::Log->Error("更新终端会话记录失败 [sessionId: " + std::to_string(row.Id) +
                           "]: " + err->Text);
        return;
      }
    }
    if (open->size() < static_cast<std::size_t>(kBatch)) return;
  }
}

int TerminalSessions::Sweep(const utils::DateTime& now) const {
  utils::DateTime cutoff = now;
  cutoff.UnixMicros -= settings_.RecordRetentionDays * 86400LL * 1000000LL;
  // Counts deleted files, not rows: an expired session without a recording loses its row but adds
  // nothing here.
  int removed = 0;
  for (;;) {
    auto old = repo_.ListEndedBefore(cutoff, kBatch);
    if (!old) {
      global::Log->Error("读取过期的终端会话失败: " + old.Failure().Text);
      return removed;
    }
    // Tells whether this round deleted a row. If a full portion of 500 all failed, the next
    // listing could return the same rows, so the loop stops instead of spinning.
    bool progress = false;
    for (const entity::TerminalSession& row : *old) {
      if (auto path = RecordingPath(row)) {
        if (::unlink(path->c_str()) == 0) {
          ++removed;
        } else if (errno != ENOENT) {
          global::Log->Error("删除终端会话录像失败 " + *path + ": " + std::strerror(errno));
          continue;  // the row stays, so the file is tried again next time
        }
      }
      if (utils::Err err = repo_.Delete(row.Id)) {
        global::Log->Error("删除终端会话记录失败 [sessionId: " + std::to_string(row.Id) +
                           "]: " + err->Text);
        continue;
      }
      progress = true;
    }
    if (old->size() < static_cast<std::size_t>(kBatch) || !progress) break;
  }

  // Recordings whose row is gone (removed by hand, or a failed delete above).
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return removed;
  // File times are compared in whole seconds, so the cutoff is brought down from microseconds.
  const std::int64_t cutoffSeconds = cutoff.UnixMicros / 1000000;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (!PlainName(name)) continue;
    const std::string path = (std::filesystem::path(dir_) / name).string();
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link is not followed; links, directories and
    // other special entries are skipped.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // The last write alone decides here: with 30 days of retention, a file written 31 days ago
    // goes and one written 29 days ago stays.
    if (st.st_mtime >= cutoffSeconds) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

void TerminalSessions::SweepAndReport() const {
  const int removed = Sweep(utils::DateTime::Now(true));
  if (removed > 0) global::Log->Info("已删除过期的终端会话录像: " + std::to_string(removed));
}

void TerminalSessions::StartSweeper() {
  sweeper_.Start([this] { SweepAndReport(); }, kSweepPeriod);
}

model::PageResult<entity::TerminalSession> TerminalSessions::GetPageList(
    const entity::TerminalSession& condition, const model::PageParam& page,
    const std::vector<std::uint64_t>* onlyHosts) const {
  return repo_.GetPageList(condition, page, onlyHosts);
}

std::optional<entity::TerminalSession> TerminalSessions::GetById(std::uint64_t id) const {
  return repo_.GetById(id);
}

std::optional<std::string> TerminalSessions::RecordingPath(
    const entity::TerminalSession& row) const {
  // The name comes from the database, so it is checked before it is joined to the directory. An
  // empty name, as in a session without a recording, gives no path.
  if (!PlainName(row.RecordingFile)) return std::nullopt;
  return (std::filesystem::path(dir_) / row.RecordingFile).string();
}

TerminalSessions* TerminalSessionService() {
  return Instance().get();
}

// Has to run before the first terminal opens, since CloseLeftOpen ends whatever is open. It also
// precedes the sweep, so that interrupted sessions have an end time by which their age can be
// judged.
void InitTerminalSessions(const config::Config& conf) {
  const std::string dataDir = conf.Server ? conf.Server->DataDir : "./data";
  Instance() =
      std::make_unique<TerminalSessions>(conf.Terminal, dataDir, persistence::TerminalSessionDao);
  Instance()->CloseLeftOpen();
  Instance()->StartSweeper();
}

}  // namespace application
