#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/web/context.h"

namespace web {

/// The boundary of a multipart/form-data content type; nullopt when the type is not
/// multipart/form-data or names no boundary.
std::optional<std::string> MultipartBoundary(std::string_view contentType);

/// Parses a multipart/form-data body held in memory. Parts with a file name go to
/// form.Files (to a temporary file of their own when larger than memoryLimit), the
/// others to form.Values. Returns an empty text on success, else the reason; on
/// failure no temporary file is left behind.
std::string ParseMultipart(std::string_view boundary, std::string_view body,
                           std::int64_t memoryLimit, MultipartForm& form);

/// The same for a body spilled to the file at path.
std::string ParseMultipartFile(std::string_view boundary, const std::string& path,
                               std::int64_t memoryLimit, MultipartForm& form);

/// Removes the temporary files of a form's parts.
void RemoveFormFiles(MultipartForm& form);

}  // namespace web
