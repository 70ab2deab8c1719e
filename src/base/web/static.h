#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/web/context.h"

namespace web {

/// The file below root that the URL file path names, or nullopt when the path would
/// leave root (a ".." element, a NUL byte). Empty and "." elements are dropped.
std::optional<std::string> ResolveStaticPath(std::string_view root, std::string_view filepath);

/// The content type served for a file name, by its extension.
std::string_view ContentTypeFor(std::string_view filename);

/// Small files already served, kept with their metadata; an entry is used only while
/// a stat of the path still shows the same file unchanged. Safe for concurrent use.
class StaticCache {
 public:
  struct Entry {
    dev_t Dev = 0;
    ino_t Ino = 0;
    std::int64_t Size = 0;
    std::int64_t MtimeNs = 0, CtimeNs = 0;
    std::time_t Mtime = 0;
    std::string LastModified;
    std::string_view ContentType;
    std::string Content;
  };
  std::shared_ptr<const Entry> Find(const std::string& path) const;
  void Store(const std::string& path, std::shared_ptr<const Entry> entry);

 private:
  static constexpr std::int64_t kMaxBytes = 32 << 20;
  static constexpr std::size_t kMaxEntries = 4096;
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<const Entry>, std::less<>> entries_;
  std::int64_t bytes_ = 0;
};

/// Answers a GET or HEAD of filepath below the directory root: the file, a
/// directory's index.html, or 404. cache may be null.
void ServeStaticDir(Context& c, const std::string& root, std::string_view filepath,
                    StaticCache* cache = nullptr);

/// Answers a GET or HEAD with the file at path (conditional and range requests
/// included), or 404 when it is not a regular file. cache may be null.
void ServeStaticFile(Context& c, const std::string& path, StaticCache* cache = nullptr);

}  // namespace web
