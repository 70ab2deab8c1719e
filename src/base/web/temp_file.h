#pragma once

#include <string>
#include <string_view>

namespace web {

/// A temporary file made with mkstemp (mode 0600) in a given directory, or under TMPDIR
/// (or /tmp) when none is given. The file is removed when the object ends unless Keep()
/// was called; the descriptor is always closed.
class TempFile {
 public:
  TempFile() = default;
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  /// Creates the file in dir (empty: TMPDIR); false (and errno set) when it cannot be
  /// made.
  bool Create(std::string_view dir, std::string_view prefix);
  /// Appends all bytes; false on a write error.
  bool Write(std::string_view bytes);
  /// Closes the descriptor and hands the path over to the caller, who removes it.
  std::string Keep();
  const std::string& Path() const { return path_; }
  bool Open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace web
