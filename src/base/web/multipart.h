#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/utils/error.h"
#include "base/web/context.h"

namespace web {

/// The boundary of a multipart/form-data content type; nullopt when the type is not
/// multipart/form-data or names no boundary.
std::optional<std::string> MultipartBoundary(std::string_view contentType);

/// Parses a multipart/form-data body held in memory. Parts with a file name go to
/// form.Files (to a temporary file of their own in tempDir, empty: TMPDIR, once the
/// files exceed memoryLimit), the others to form.Values. Returns the reason on failure
/// (Invalid for a body that is malformed or too large); then no temporary file is left
/// behind.
utils::Err ParseMultipart(std::string_view boundary, std::string_view body,
                          std::int64_t memoryLimit, std::string_view tempDir, MultipartForm& form);

/// The same for a body spilled to the file at path, read in blocks. A file part beyond
/// memoryLimit is not copied: it is the range [Offset, Offset + Size) of that file.
utils::Err ParseMultipartFile(std::string_view boundary, const std::string& path,
                              std::int64_t memoryLimit, MultipartForm& form);

/// Removes the temporary files that belong to a form's parts (not the spilled body
/// that large parts of a spilled form are views into).
void RemoveFormFiles(MultipartForm& form);

}  // namespace web
