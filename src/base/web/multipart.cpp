#include "base/web/multipart.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/web/temp_file.h"
#include "base/web/url.h"

namespace web {
namespace {

// Values (parts without a file name) are always kept in memory; beyond this much on
// top of the memory limit the form is refused.
constexpr std::int64_t kValueAllowance = 10 << 20;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A media type's parameters ("; key=value" or "; key=\"quoted\""), keys lower-cased.
struct MediaType {
  std::string Type;
  std::vector<std::pair<std::string, std::string>> Params;
  std::optional<std::string> Get(std::string_view key) const {
    for (const auto& [k, v] : Params)
      if (k == key) return v;
    return std::nullopt;
  }
};

MediaType ParseMediaType(std::string_view s) {
  MediaType mt;
  auto semi = s.find(';');
  mt.Type = Lower(Trim(s.substr(0, semi)));
  std::size_t i = semi == std::string_view::npos ? s.size() : semi + 1;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ';')) ++i;
    std::size_t keyStart = i;
    while (i < s.size() && s[i] != '=' && s[i] != ';') ++i;
    std::string key = Lower(Trim(s.substr(keyStart, i - keyStart)));
    if (i >= s.size() || s[i] != '=') continue;
    ++i;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::string value;
    if (i < s.size() && s[i] == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value.push_back(s[i]);
      }
      if (i < s.size()) ++i;
    } else {
      std::size_t vs = i;
      while (i < s.size() && s[i] != ';') ++i;
      value = std::string(Trim(s.substr(vs, i - vs)));
    }
    if (!key.empty() && key.back() == '*') {
      // Extended form: charset'language'percent-encoded (only UTF-8 and ASCII known).
      key.pop_back();
      auto q1 = value.find('\'');
      auto q2 = q1 == std::string::npos ? q1 : value.find('\'', q1 + 1);
      if (q2 == std::string::npos) continue;
      std::string charset = Lower(value.substr(0, q1));
      if (charset != "utf-8" && charset != "us-ascii") continue;
      value = PercentDecode(std::string_view(value).substr(q2 + 1), false);
      std::erase_if(mt.Params, [&](const auto& p) { return p.first == key; });
      mt.Params.emplace_back(std::move(key), std::move(value));
      continue;
    }
    if (!mt.Get(key)) mt.Params.emplace_back(std::move(key), std::move(value));
  }
  return mt;
}

// The last element of a client's file name, as browsers on any system may send a path.
std::string BaseName(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (name == "/") return "/";
  auto slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

class Parser {
 public:
  Parser(std::string_view boundary, std::string_view body, std::int64_t memoryLimit)
      : dash_("--" + std::string(boundary)),
        body_(body),
        remaining_(memoryLimit),
        valueBudget_(memoryLimit + kValueAllowance) {}

  std::string Run(MultipartForm& form) {
    std::size_t pos = FindFirstBoundary();
    if (pos == std::string_view::npos) return "multipart: no boundary found in the body";
    for (;;) {
      std::size_t p = pos + dash_.size();
      if (body_.substr(p, 2) == "--") return {};
      p = SkipLineEnd(p);
      std::size_t headersEnd;
      std::vector<std::pair<std::string, std::string>> headers;
      if (!ReadHeaders(p, headers, headersEnd))
        return "multipart: unexpected end of body in part headers";
      std::size_t next = FindDelimiter(headersEnd);
      if (next == std::string_view::npos)
        return "multipart: unexpected end of body, final boundary missing";
      std::string_view content = body_.substr(headersEnd, next - headersEnd);
      if (std::string err = AddPart(headers, content, form); !err.empty()) return err;
      pos = next + nl_.size();
    }
  }

 private:
  // A boundary line: the delimiter, then "--" or optional blanks and a line end.
  bool IsBoundaryAt(std::size_t pos) const {
    if (body_.compare(pos, dash_.size(), dash_) != 0) return false;
    std::size_t p = pos + dash_.size();
    if (body_.substr(p, 2) == "--") return true;
    while (p < body_.size() && (body_[p] == ' ' || body_[p] == '\t')) ++p;
    return body_.substr(p, 2) == "\r\n" || body_.substr(p, 1) == "\n";
  }

  std::size_t FindFirstBoundary() {
    for (std::size_t pos = 0; pos < body_.size();) {
      if (IsBoundaryAt(pos)) {
        std::size_t p = pos + dash_.size();
        while (p < body_.size() && (body_[p] == ' ' || body_[p] == '\t')) ++p;
        // The first boundary line decides the line ends of the whole body.
        nl_ = body_.substr(p, 2) == "\r\n" ? "\r\n" : "\n";
        return pos;
      }
      auto lf = body_.find('\n', pos);
      if (lf == std::string_view::npos) break;
      pos = lf + 1;
    }
    return std::string_view::npos;
  }

  std::size_t SkipLineEnd(std::size_t p) const {
    while (p < body_.size() && (body_[p] == ' ' || body_[p] == '\t')) ++p;
    if (body_.substr(p, 2) == "\r\n") return p + 2;
    if (body_.substr(p, 1) == "\n") return p + 1;
    return p;
  }

  bool ReadHeaders(std::size_t p, std::vector<std::pair<std::string, std::string>>& headers,
                   std::size_t& end) const {
    for (;;) {
      auto lf = body_.find('\n', p);
      if (lf == std::string_view::npos) return false;
      std::string_view line = body_.substr(p, lf - p);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      p = lf + 1;
      if (line.empty()) {
        end = p;
        return true;
      }
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      headers.emplace_back(Lower(Trim(line.substr(0, colon))),
                           std::string(Trim(line.substr(colon + 1))));
    }
  }

  // The line end before the next boundary line; content may contain the delimiter
  // text itself when it is not followed by what ends a boundary line.
  std::size_t FindDelimiter(std::size_t from) const {
    std::string needle = nl_ + dash_;
    for (std::size_t pos = from;;) {
      pos = body_.find(needle, pos);
      if (pos == std::string_view::npos) return pos;
      if (IsBoundaryAt(pos + nl_.size())) return pos;
      pos += 1;
    }
  }

  std::string AddPart(const std::vector<std::pair<std::string, std::string>>& headers,
                      std::string_view content, MultipartForm& form) {
    std::string disposition, contentType;
    for (const auto& [k, v] : headers) {
      if (k == "content-disposition" && disposition.empty()) disposition = v;
      if (k == "content-type" && contentType.empty()) contentType = v;
    }
    MediaType cd = ParseMediaType(disposition);
    std::string name = cd.Get("name").value_or("");
    if (cd.Type != "form-data" || name.empty()) return {};
    std::string filename = cd.Get("filename").value_or("");
    auto size = static_cast<std::int64_t>(content.size());
    if (filename.empty()) {
      valueBudget_ -= size;
      if (valueBudget_ < 0) return "multipart: message too large";
      form.Values.emplace(std::move(name), std::string(content));
      return {};
    }
    FormFile file;
    file.FieldName = std::move(name);
    file.Filename = BaseName(filename);
    file.ContentType = std::move(contentType);
    file.Size = size;
    if (size > remaining_) {
      TempFile tmp;
      if (!tmp.Create("multipart") || !tmp.Write(content))
        return std::string("multipart: cannot store an uploaded file: ") + std::strerror(errno);
      file.TempPath = tmp.Keep();
    } else {
      remaining_ -= size;
      file.Data = std::string(content);
    }
    form.Files.push_back(std::move(file));
    return {};
  }

  std::string dash_;
  std::string_view body_;
  std::string nl_ = "\r\n";
  std::int64_t remaining_;
  std::int64_t valueBudget_;
};

// A read-only mapping of a whole file.
class MappedFile {
 public:
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  std::string Open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return std::string("multipart: cannot open the spilled body: ") + std::strerror(errno);
    struct stat st {};
    std::string err;
    if (::fstat(fd, &st) != 0) {
      err = std::string("multipart: cannot stat the spilled body: ") + std::strerror(errno);
    } else if (st.st_size > 0) {
      void* p =
          ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        err = std::string("multipart: cannot map the spilled body: ") + std::strerror(errno);
      } else {
        data_ = p;
        size_ = static_cast<std::size_t>(st.st_size);
      }
    }
    ::close(fd);
    return err;
  }
  std::string_view View() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

std::optional<std::string> MultipartBoundary(std::string_view contentType) {
  MediaType mt = ParseMediaType(contentType);
  if (mt.Type != "multipart/form-data") return std::nullopt;
  auto b = mt.Get("boundary");
  if (!b || b->empty()) return std::nullopt;
  return b;
}

std::string ParseMultipart(std::string_view boundary, std::string_view body,
                           std::int64_t memoryLimit, MultipartForm& form) {
  MultipartForm parsed;
  std::string err = Parser(boundary, body, memoryLimit).Run(parsed);
  if (!err.empty()) {
    RemoveFormFiles(parsed);
    return err;
  }
  form = std::move(parsed);
  return {};
}

std::string ParseMultipartFile(std::string_view boundary, const std::string& path,
                               std::int64_t memoryLimit, MultipartForm& form) {
  MappedFile file;
  if (std::string err = file.Open(path); !err.empty()) return err;
  return ParseMultipart(boundary, file.View(), memoryLimit, form);
}

void RemoveFormFiles(MultipartForm& form) {
  for (auto& f : form.Files) {
    if (!f.TempPath.empty()) std::remove(f.TempPath.c_str());
    f.TempPath.clear();
  }
}

}  // namespace web
