// Multipart form bodies: any body parses or fails without fault and leaves no spilled
// file behind, and a form written by a client reads back as it was written.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/web/multipart.h"
#include "check.h"

namespace {

bool Exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

// Parses, checks what every outcome promises, and removes the spilled files.
utils::Err ParseChecked(std::string_view boundary, std::string_view body, std::int64_t limit,
                        web::MultipartForm& form) {
  utils::Err err = web::ParseMultipart(boundary, body, limit, "", form);
  if (err) {
    // A failure must leave both lists empty, so nothing is left for a caller to remove.
    fuzz::Check(form.Files.empty() && form.Values.empty(), "a failed parse fills nothing");
    return err;
  }
  for (const auto& f : form.Files) {
    fuzz::Check(f.Filename.find('/') == std::string::npos || f.Filename == "/",
                "a file name is its last path element");
    // An empty TempPath is what tells a kept file from a spilled one: Data holds the content of
    // the first kind and must be empty for the second.
    if (f.TempPath.empty()) {
      fuzz::Check(static_cast<std::int64_t>(f.Data.size()) == f.Size, "size of a kept file");
    } else {
      fuzz::Check(f.Data.empty() && Exists(f.TempPath), "a spilled file is on disk");
    }
  }
  return err;
}

void Cleanup(web::MultipartForm& form) {
  // The paths are copied first because the check below needs them after RemoveFormFiles has worked
  // on the form.
  std::vector<std::string> spilled;
  for (const auto& f : form.Files)
    if (!f.TempPath.empty()) spilled.push_back(f.TempPath);
  web::RemoveFormFiles(form);
  for (const auto& p : spilled) fuzz::Check(!Exists(p), "spilled files are removed");
}

// Maps each consumed byte onto 39 characters, so 'a' (97) gives 97 % 39 = 19, a 't'. None of them
// is a quote, slash or line break, so a token can stand unescaped in a header. An empty draw
// becomes "x", which leaves an empty Filename free to mean a plain value.
std::string Token(FuzzedDataProvider& in, std::size_t max) {
  std::string s = in.ConsumeRandomLengthString(max);
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    out += "abcdefghijklmnopqrstuvwxyz0123456789-_."[u % 39];
  }
  return out.empty() ? "x" : out;
}

struct Part {
  std::string Name, Filename, Content;
};

// Every part of the form reads back, and nothing else; memory stays within the limit.
void CheckReadsBack(const std::vector<Part>& parts, const web::MultipartForm& form,
                    std::int64_t limit) {
  std::size_t files = 0, values = 0;
  std::int64_t kept = 0;
  for (const auto& p : parts) {
    if (p.Filename.empty()) {
      auto range = form.Values.equal_range(p.Name);
      bool found = false;
      // Values are looked up by name, not by position, and parts may share a name, so one equal
      // entry is enough here; the count at the end catches a dropped duplicate.
      for (auto it = range.first; it != range.second; ++it) found |= it->second == p.Content;
      fuzz::Check(found, "a value reads back");
      ++values;
      continue;
    }
    fuzz::Check(files < form.Files.size(), "every file reads back");
    // Files are matched by position: the n-th part with a file name must be the n-th entry.
    const auto& f = form.Files[files++];
    fuzz::Check(f.FieldName == p.Name && f.Filename == p.Filename, "names of a file");
    fuzz::Check(f.Size == static_cast<std::int64_t>(p.Content.size()), "size of a file");
    if (f.TempPath.empty()) {
      fuzz::Check(f.Data == p.Content, "content of a kept file");
      // Only files left in memory count towards the limit; spilled files and plain values do not.
      kept += f.Size;
    }
  }
  fuzz::Check(files == form.Files.size() && values == form.Values.size(), "nothing extra");
  fuzz::Check(kept <= limit, "memory kept within the limit");
}

// Feeds the same body through a file and compares the values in full but the files only by number.
// With at most 8 parts, the caller's test lets forms of 3 or 6 through.
void CheckSpilled(const std::string& boundary, const std::string& body, std::int64_t limit,
                  const web::MultipartForm& form) {
  char path[] = "/tmp/devops-fuzz-body-XXXXXX";
  const int fd = ::mkstemp(path);
  fuzz::Check(fd >= 0, "temporary file");
  fuzz::Check(::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size()),
              "temporary file written");
  ::close(fd);
  web::MultipartForm fromFile;
  const utils::Err fileErr = web::ParseMultipartFile(boundary, path, limit, fromFile);
  // Removed before the comparison, so the body file is gone whatever that finds.
  std::remove(path);
  fuzz::Check(
      !fileErr && fromFile.Values == form.Values && fromFile.Files.size() == form.Files.size(),
      "a spilled body parses as the same body in memory");
  Cleanup(fromFile);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // The limit stops at 256 while a part may hold 512 bytes, so larger files have to spill and
  // smaller ones may stay in memory.
  const auto limit = in.ConsumeIntegralInRange<std::int64_t>(0, 256);
  if (in.ConsumeBool()) {
    const std::string contentType = in.ConsumeRandomLengthString(128);
    const std::string body = in.ConsumeRemainingBytesAsString();
    const std::string boundary = web::MultipartBoundary(contentType).value_or("b");
    fuzz::Check(!boundary.empty(), "a boundary is never empty");
    web::MultipartForm form;
    ParseChecked(boundary, body, limit, form);
    Cleanup(form);
    return 0;
  }

  // A well-formed form.
  const std::string boundary = Token(in, 70);
  const bool lf = in.ConsumeBool();
  const std::string nl = lf ? "\n" : "\r\n";
  std::vector<Part> parts;
  std::string body = in.ConsumeRandomLengthString(16);  // preamble
  // A preamble that holds the delimiter could open a part that is not in parts, so the input is
  // given up.
  if (body.find("--" + boundary) != std::string::npos) return 0;
  if (!body.empty()) body += nl;
  while (in.remaining_bytes() > 0 && parts.size() < 8) {
    Part p;
    p.Name = Token(in, 16);
    if (in.ConsumeBool()) p.Filename = Token(in, 16);
    p.Content = in.ConsumeRandomLengthString(512);
    // Content with the delimiter on a new line would end its own part early and could not read
    // back whole.
    if (p.Content.find(nl + "--" + boundary) != std::string::npos) return 0;
    body += "--" + boundary + nl;
    body += "Content-Disposition: form-data; name=\"" + p.Name + "\"";
    if (!p.Filename.empty()) body += "; filename=\"" + p.Filename + "\"";
    // The line break after the content belongs to the next delimiter: "hi" is followed by one in
    // the body, yet must read back as two bytes.
    body += nl + nl + p.Content + nl;
    parts.push_back(std::move(p));
  }
  body += "--" + boundary + "--" + nl;

  web::MultipartForm form;
  const utils::Err err = ParseChecked(boundary, body, limit, form);
  fuzz::Check(!err, "a well-formed form parses");
  CheckReadsBack(parts, form, limit);
  // The same body spilled to disk reads the same.
  if (!parts.empty() && parts.size() % 3 == 0) CheckSpilled(boundary, body, limit, form);
  Cleanup(form);
  return 0;
}
