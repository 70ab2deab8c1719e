/*
 * Parses a multipart body at most once and ties the files behind it to this object's lifetime.
 */
#include "base/web/form_body.h"

#include <cstdio>
#include <utility>

#include "base/web/multipart.h"

namespace web {

FormBody::~FormBody() {
  if (form_) RemoveFormFiles(*form_);
  if (!spilled_.empty()) std::remove(spilled_.c_str());
}

const MultipartForm* FormBody::Parse(std::string_view contentType, std::string_view body) {
  if (parsed_) return form_.get();
  // Set before the work, so a failure is remembered too: later calls return the null form_.
  parsed_ = true;
  auto boundary = MultipartBoundary(contentType);
  if (!boundary) {
    error_ = utils::Invalid("request Content-Type isn't multipart/form-data");
    return nullptr;
  }
  // Built aside, so form_ stays null unless parsing succeeds.
  auto form = std::make_unique<MultipartForm>();
  error_ = spilled_.empty() ? ParseMultipart(*boundary, body, memoryLimit_, tempDir_, *form)
                            : ParseMultipartFile(*boundary, spilled_, memoryLimit_, *form);
  if (error_) return nullptr;
  form_ = std::move(form);
  return form_.get();
}

}  // namespace web
