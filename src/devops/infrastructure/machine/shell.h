#pragma once

#include <string>

#include "base/utils/error.h"

namespace machine {

/// The text of the script file name + ".sh" in the directory of `server.shell-dir`
/// (default "./machine/shell", relative to the working directory), read once per name and then
/// served from shellCache (an empty file is read again each time). Fails with the operator's
/// text "获取shell文件失败" and the reason as its Cause (logged already) when the file cannot
/// be read. Thread-safe.
utils::Result<std::string> getShellContent(const std::string& name);

}  // namespace machine
