/*
 * Answers requests for files on disk. A URL path is resolved to a name below the root, then
 * ServePath finds the file, either as a cached copy that a fresh stat still confirms or by opening
 * it, and describes it in a Source. Answer turns that Source into a 304, a whole or partial body,
 * or an error, reading the conditional and range headers on the way. Given a cache, small files
 * are kept in it; threads share it under a reader-writer lock, and its entries stay unchanged once
 * stored.
 */
#include "base/web/static.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/utils/parse.h"
#include "base/utils/unique_fd.h"
#include "base/web/http_date.h"
#include "base/web/url.h"

namespace web {
namespace {

// Files up to this size are read whole and sent with the headers in one write.
constexpr std::int64_t kInlineLimit = 64 << 10;

void NotFound(Context& c) {
  c.Write(404, "text/plain", "404 page not found");
}

struct ByteRange {
  std::int64_t First = 0;
  std::int64_t Count = 0;
};

std::optional<std::int64_t> ParseNumber(std::string_view s) {
  const auto v = utils::ParseInt<std::int64_t>(s);
  if (!v || *v < 0) return std::nullopt;
  return v;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

enum class RangeResult { kWhole, kPart, kUnsatisfiable };

// One "bytes=a-b", "bytes=a-" or "bytes=-n". Several ranges are answered with the
// whole file; a malformed or non-overlapping one is unsatisfiable.
RangeResult ParseRange(std::string_view header, std::int64_t size, ByteRange& out) {
  header = TrimBlanks(header);
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) return RangeResult::kUnsatisfiable;
  std::string_view ranges = TrimBlanks(header.substr(kPrefix.size()));
  if (ranges.find(',') != std::string_view::npos) return RangeResult::kWhole;
  auto dash = ranges.find('-');
  if (dash == std::string_view::npos) return RangeResult::kUnsatisfiable;
  std::string_view a = TrimBlanks(ranges.substr(0, dash)), b = TrimBlanks(ranges.substr(dash + 1));
  if (a.empty()) {
    // The last n bytes: of 1000, "bytes=-200" gives First 800 and Count 200, and "bytes=-5000" is
    // cut to the whole 1000. Zero bytes or an empty file leave nothing to send.
    auto n = ParseNumber(b);
    if (!n || *n == 0 || size == 0) return RangeResult::kUnsatisfiable;
    out.Count = std::min(*n, size);
    out.First = size - out.Count;
    return RangeResult::kPart;
  }
  auto first = ParseNumber(a);
  if (!first || *first >= size) return RangeResult::kUnsatisfiable;
  // An open or too large end stops at the last byte: with size 1000, "bytes=900-2000" gives last
  // 999 and Count 100, and "bytes=500-" gives Count 500.
  std::int64_t last = size - 1;
  if (!b.empty()) {
    auto l = ParseNumber(b);
    if (!l || *l < *first) return RangeResult::kUnsatisfiable;
    last = std::min(*l, size - 1);
  }
  out.First = *first;
  out.Count = last - *first + 1;
  return RangeResult::kPart;
}

// pread may return fewer bytes than asked, hence the loop. False also when the file ends before
// count bytes, as when it shrank after its size was taken; out is then only partly filled.
bool ReadAt(int fd, std::int64_t offset, std::int64_t count, std::string& out) {
  out.resize(static_cast<std::size_t>(count));
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done, offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// What an answer needs of a file: its metadata and either its bytes (small files)
// or an open descriptor.
struct Source {
  std::int64_t size = 0;
  std::time_t mtime = 0;
  // Views of text held elsewhere, partly in a cache entry, so that entry must outlive the Answer
  // call.
  std::string_view contentType;
  std::string_view lastModified;
  const std::string* content = nullptr;  // the whole file when held in memory
  int fd = -1;
};

void Answer(Context& c, const Source& src) {
  // If-None-Match takes precedence by the HTTP rules, so its mere presence turns this check off. A
  // date that doesn't parse is ignored. Whole seconds are compared, since an HTTP date holds
  // nothing finer.
  if (auto ims = c.Header("If-Modified-Since"); ims && !c.Header("If-None-Match")) {
    auto since = ParseHttpDate(TrimBlanks(*ims));
    if (since && src.mtime <= *since) {
      c.SetHeader("Last-Modified", std::string(src.lastModified));
      c.Write(304, "", "");
      return;
    }
  }
  c.SetHeader("Accept-Ranges", "bytes");
  c.SetHeader("Last-Modified", std::string(src.lastModified));

  int status = 200;
  ByteRange range{0, src.size};
  auto rangeHeader = c.Header("Range");
  if (auto ifRange = c.Header("If-Range"); rangeHeader && ifRange) {
    // Without entity tags only an exact date keeps the range valid.
    auto date = ParseHttpDate(TrimBlanks(*ifRange));
    if (!date || *date != src.mtime) rangeHeader.reset();
  }
  if (rangeHeader) {
    switch (ParseRange(*rangeHeader, src.size, range)) {
      case RangeResult::kWhole:
        range = {0, src.size};
        break;
      case RangeResult::kPart:
        status = 206;
        // Content-Range names the last byte inclusively: First 900 and Count 100 of 1000 bytes
        // give "bytes 900-999/1000".
        c.SetHeader("Content-Range", "bytes " + std::to_string(range.First) + "-" +
                                         std::to_string(range.First + range.Count - 1) + "/" +
                                         std::to_string(src.size));
        break;
      case RangeResult::kUnsatisfiable:
        c.SetHeader("Content-Range", "bytes */" + std::to_string(src.size));
        c.Write(416, "text/plain", "416 requested range not satisfiable");
        return;
    }
  }

  std::string type(src.contentType);
  if (src.content != nullptr) {
    c.Write(status, std::move(type),
            src.content->substr(static_cast<std::size_t>(range.First),
                                static_cast<std::size_t>(range.Count)));
    return;
  }
  // The length of the range counts here, not that of the file, so 100 bytes of a large file are
  // still read into memory and sent without streaming.
  if (range.Count <= kInlineLimit) {
    std::string body;
    if (!ReadAt(src.fd, range.First, range.Count, body)) {
      c.Write(500, "text/plain", "500 internal server error");
      return;
    }
    c.Write(status, std::move(type), std::move(body));
    return;
  }
  // StartStream takes no content type, so it has to be set as a header beforehand.
  c.SetHeader("Content-Type", std::move(type));
  if (c.StartStream(status, range.Count)) c.StreamFile(src.fd, range.First, range.Count);
}

// Size and mtime alone would miss some changes: a file put in place by rename has another inode,
// and ctime moves even when a program sets mtime back.
bool SameFile(const StaticCache::Entry& e, const struct stat& st) {
  return e.Dev == st.st_dev && e.Ino == st.st_ino && e.Size == st.st_size &&
         e.MtimeNs == st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec &&
         e.CtimeNs == st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
}

// Computes the nanosecond times just as SameFile does; if the two differed, cached entries would
// stop matching. Content is left for the caller to fill.
void FillEntry(StaticCache::Entry& e, const struct stat& st, std::string_view path) {
  e.Dev = st.st_dev;
  e.Ino = st.st_ino;
  e.Size = st.st_size;
  e.MtimeNs = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  e.CtimeNs = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
  e.Mtime = st.st_mtim.tv_sec;
  e.LastModified = HttpDate(e.Mtime);
  e.ContentType = ContentTypeFor(path);
}

// Tries the cache, then opens path and decides by fstat on the descriptor, so type and size belong
// to the file actually read even if the name is replaced meanwhile. allowDir permits one step from
// a directory to its index.html; that call passes false, which ends the recursion.
void ServePath(Context& c, const std::string& path, bool allowDir, StaticCache* cache) {
  struct stat st {};
  if (cache != nullptr && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // A small file seen before and unchanged since is answered without opening it.
    if (auto hit = cache->Find(path); hit && SameFile(*hit, st)) {
      // hit keeps the entry alive for the whole answer, even if another thread clears the cache
      // meanwhile.
      Answer(c, Source{hit->Size, hit->Mtime, hit->ContentType, hit->LastModified, &hit->Content});
      return;
    }
  }
  utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) {
    if (errno == EACCES)
      c.Write(403, "text/plain", "403 Forbidden");
    else
      NotFound(c);
    return;
  }
  if (::fstat(fd.Get(), &st) != 0) {
    NotFound(c);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    // No listings: a directory is served only through its index page.
    if (allowDir)
      ServePath(c, path + "/index.html", false, cache);
    else
      NotFound(c);
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    NotFound(c);
    return;
  }
  auto entry = std::make_shared<StaticCache::Entry>();
  // The metadata is taken before the bytes are read. If a write in between changes the file's
  // times, the next SameFile check rejects the entry.
  FillEntry(*entry, st, path);
  if (cache != nullptr && st.st_size <= kInlineLimit &&
      ReadAt(fd.Get(), 0, st.st_size, entry->Content)) {
    // Store may empty the cache at once, this entry included; the local pointer still holds the
    // content for the answer.
    cache->Store(path, entry);
    Answer(c, Source{entry->Size, entry->Mtime, entry->ContentType, entry->LastModified,
                     &entry->Content});
    return;
  }
  Answer(c, Source{entry->Size, entry->Mtime, entry->ContentType, entry->LastModified, nullptr,
                   fd.Get()});
}

}  // namespace

// Root "/srv/www/" with "css//./a.css" gives "/srv/www/css/a.css". A ".." is refused outright,
// even where it would stay below root, as in "a/../b".
std::optional<std::string> ResolveStaticPath(std::string_view root, std::string_view filepath) {
  if (filepath.find('\0') != std::string_view::npos) return std::nullopt;
  std::string out(root);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out.empty()) out = ".";
  while (!filepath.empty()) {
    auto slash = filepath.find('/');
    std::string_view seg = filepath.substr(0, slash);
    filepath = slash == std::string_view::npos ? std::string_view() : filepath.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") return std::nullopt;
    if (out.back() != '/') out += '/';
    out += seg;
  }
  return out;
}

// Looks at the last path element only, so the dot in "v1.2/README" doesn't count, and at its last
// dot, so "a.tar.gz" is gzip. The result points to string literals and may be kept after filename
// is gone.
std::string_view ContentTypeFor(std::string_view filename) {
  auto slash = filename.rfind('/');
  if (slash != std::string_view::npos) filename.remove_prefix(slash + 1);
  auto dot = filename.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(filename.substr(dot + 1));
  for (char& ch : ext)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"xml", "text/xml; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/x-icon"},
      {"wasm", "application/wasm"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"eot", "application/vnd.ms-fontobject"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"mp3", "audio/mpeg"},
  };
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

void ServeStaticDir(Context& c, const std::string& root, std::string_view filepath,
                    StaticCache* cache) {
  auto path = ResolveStaticPath(root, filepath);
  if (!path) {
    NotFound(c);
    return;
  }
  ServePath(c, *path, true, cache);
}

void ServeStaticFile(Context& c, const std::string& path, StaticCache* cache) {
  ServePath(c, path, false, cache);
}

std::shared_ptr<const StaticCache::Entry> StaticCache::Find(const std::string& path) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(path);
  return it == entries_.end() ? nullptr : it->second;
}

void StaticCache::Store(const std::string& path, std::shared_ptr<const Entry> entry) {
  std::unique_lock lock(mutex_);
  // A new path gets a null slot here. For a known one the old size comes off first: replacing 10
  // bytes by 12 raises bytes_ by 2.
  auto& slot = entries_[path];
  if (slot) bytes_ -= static_cast<std::int64_t>(slot->Content.size());
  bytes_ += static_cast<std::int64_t>(entry->Content.size());
  slot = std::move(entry);
  // Bounded: when full, start again rather than track use.
  if (bytes_ > kMaxBytes || entries_.size() > kMaxEntries) {
    entries_.clear();
    bytes_ = 0;
  }
}

}  // namespace web
