#pragma once

#include <cstdio>
#include <optional>
#include <string>

namespace admin {

/// One secret from in: on a terminal, asked for on the terminal without echo (twice
/// when confirm is set; a mismatch gives none); otherwise the first line, without its
/// line end. None when nothing could be read.
std::optional<std::string> ReadSecret(std::FILE* in, const char* prompt, bool confirm);

}  // namespace admin
