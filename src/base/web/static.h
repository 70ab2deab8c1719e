#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/web/context.h"

namespace web {

/// The file below root that the URL file path names, or nullopt when the path would
/// leave root (a ".." element, a NUL byte). Empty and "." elements are dropped.
std::optional<std::string> ResolveStaticPath(std::string_view root, std::string_view filepath);

/// The content type served for a file name, by its extension.
std::string_view ContentTypeFor(std::string_view filename);

/// Answers a GET or HEAD of filepath below the directory root: the file, a
/// directory's index.html, or 404.
void ServeStaticDir(Context& c, const std::string& root, std::string_view filepath);

/// Answers a GET or HEAD with the file at path (conditional and range requests
/// included), or 404 when it is not a regular file.
void ServeStaticFile(Context& c, const std::string& path);

}  // namespace web
