#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/utils/error.h"

namespace web {

/// One uploaded file of a multipart form: small ones stay in memory; a large one is
/// the byte range [Offset, Offset + Size) of the file at TempPath (the request's spilled
/// body, or a temporary file of its own), which is removed when the request ends.
struct FormFile {
  std::string FieldName;
  std::string Filename;
  std::string ContentType;
  std::int64_t Size = 0;
  std::string Data;           // the content when kept in memory
  std::string TempPath;       // the file holding the content when not in memory; else empty
  std::int64_t Offset = 0;    // where the content starts in TempPath
  bool OwnsTempPath = false;  // TempPath is this part's own file, removed with the form
};

/// A parsed multipart/form-data body.
struct MultipartForm {
  std::multimap<std::string, std::string> Values;
  std::vector<FormFile> Files;
};

/// The multipart side of a request body: the temporary file a large body was spilled
/// to, and the form parsed on first use from it or from the body in memory. Removes the
/// form's temporary files, then the spilled body, when destroyed. One thread only.
class FormBody {
 public:
  FormBody() = default;
  ~FormBody();
  FormBody(const FormBody&) = delete;
  FormBody& operator=(const FormBody&) = delete;

  /// The form, parsed on the first call from the spilled file when there is one, else
  /// from body; nullptr when contentType is not multipart/form-data or the body cannot
  /// be parsed (then Error() says why: Invalid for a body that is not a well-formed form).
  /// Later calls return the first answer.
  const MultipartForm* Parse(std::string_view contentType, std::string_view body);
  const utils::Err& Error() const { return error_; }

  /// The file a large body was spilled to; it is removed with this object.
  void SetSpilled(std::string tempPath) { spilled_ = std::move(tempPath); }
  const std::string& Spilled() const { return spilled_; }
  /// Parts of the form larger than this go to temporary files.
  void SetMemoryLimit(std::int64_t bytes) { memoryLimit_ = bytes; }
  /// The directory of those files; empty: TMPDIR.
  void SetTempDir(std::string dir) { tempDir_ = std::move(dir); }

 private:
  std::string spilled_;
  std::unique_ptr<MultipartForm> form_;
  bool parsed_ = false;
  utils::Err error_;
  std::int64_t memoryLimit_ = 8 << 20;
  std::string tempDir_;
};

}  // namespace web
