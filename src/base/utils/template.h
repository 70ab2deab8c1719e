#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/utils/error.h"

namespace utils {

/// Fills a script template (named "tmpl") with parameters: {{.name}} is replaced by the
/// value exactly as given, "<no value>" when it is not given; {{if .name}} ... {{else}}
/// ... {{end}} chooses by whether the value is given and not empty; {{/* */}} comments
/// and the trim markers "{{- " and " -}}" as in Go's text/template. Text outside the
/// actions is copied unchanged. A template that does not parse gives an error
/// "template: tmpl:LINE: MESSAGE" and no text.
Result<std::string> TemplateParse(std::string_view text,
                                  const std::map<std::string, std::string>& params);

}  // namespace utils
