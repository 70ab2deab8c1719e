#include "base/web/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/utils/unique_fd.h"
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

// The body read forward in blocks: from memory, or from a file through pread so that
// only a block or two is ever held, whatever the size of the body.
class BodyWindow {
 public:
  static constexpr std::size_t kBlock = 64 << 10;

  explicit BodyWindow(std::string_view whole) : whole_(whole), memory_(true) {}
  explicit BodyWindow(int fd) : fd_(fd) { store_.reserve(2 * kBlock); }

  // The body from pos on: at least n bytes unless the body ends first, often more. The
  // view holds until the next call.
  std::string_view At(std::int64_t pos, std::size_t n) {
    if (memory_) {
      auto p = static_cast<std::size_t>(pos);
      return p >= whole_.size() ? std::string_view() : whole_.substr(p);
    }
    const std::int64_t stored = static_cast<std::int64_t>(store_.size());
    if (pos < base_ || pos > base_ + stored) {
      store_.clear();
      base_ = pos;
    }
    auto skip = static_cast<std::size_t>(pos - base_);
    if (store_.size() - skip < n && !end_) {
      store_.erase(0, skip);
      base_ = pos;
      skip = 0;
      while (store_.size() < n && !end_) Fill();
    }
    return std::string_view(store_).substr(skip);
  }

  int Byte(std::int64_t pos) {
    std::string_view v = At(pos, 1);
    return v.empty() ? -1 : static_cast<unsigned char>(v.front());
  }

  bool StartsWith(std::int64_t pos, std::string_view s) {
    std::string_view v = At(pos, s.size());
    return v.size() >= s.size() && v.substr(0, s.size()) == s;
  }

  // Exactly the n bytes of a spilled body at pos, read straight into out; false (with
  // Error() set) when the file ends or fails first.
  bool Read(std::int64_t pos, std::size_t n, std::string& out) {
    out.resize(n);
    for (std::size_t done = 0; done < n;) {
      ssize_t got =
          ::pread(fd_, out.data() + done, n - done, pos + static_cast<std::int64_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        error_ = utils::Error{got < 0 ? std::string("multipart: cannot read the spilled body: ") +
                                            std::strerror(errno)
                                      : std::string("multipart: the spilled body ended early")};
        std::string().swap(out);
        return false;
      }
      done += static_cast<std::size_t>(got);
    }
    return true;
  }

  // Why the body ended early; none when it ended because it was all read.
  const utils::Err& Error() const { return error_; }

 private:
  void Fill() {
    std::size_t have = store_.size();
    store_.resize(have + kBlock);
    ssize_t n;
    do {
      n = ::pread(fd_, store_.data() + have, kBlock, base_ + static_cast<std::int64_t>(have));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      error_ = utils::Error{std::string("multipart: cannot read the spilled body: ") +
                            std::strerror(errno)};
    }
    if (n <= 0) end_ = true;
    store_.resize(have + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  }

  std::string_view whole_;
  bool memory_ = false;
  int fd_ = -1;
  std::string store_;
  std::int64_t base_ = 0;  // body offset of store_[0]
  bool end_ = false;
  utils::Err error_;
};

class Parser {
 public:
  // spillPath names the file behind window when the body was spilled: large file parts
  // then stay where they are instead of being copied out. Otherwise they get files of
  // their own in tempDir.
  Parser(std::string_view boundary, BodyWindow& window, std::int64_t memoryLimit,
         std::string spillPath, std::string_view tempDir)
      : dash_("--" + std::string(boundary)),
        w_(window),
        spillPath_(std::move(spillPath)),
        tempDir_(tempDir),
        remaining_(memoryLimit),
        valueBudget_(memoryLimit + kValueAllowance) {}

  utils::Err Run(MultipartForm& form) {
    std::int64_t pos = 0;
    if (!FindFirstBoundary(pos))
      return Failure(utils::Invalid("multipart: no boundary found in the body"));
    for (;;) {
      std::int64_t p = pos + static_cast<std::int64_t>(dash_.size());
      if (w_.StartsWith(p, "--")) return {};
      p = SkipLineEnd(p);
      std::vector<std::pair<std::string, std::string>> headers;
      if (utils::Err err = ReadHeaders(p, headers)) return Failure(std::move(*err));
      Content content = Classify(headers);
      std::int64_t next = 0;
      if (!ScanContent(p, content, next)) {
        return Failure(content.Error ? std::move(*content.Error)
                                     : utils::Invalid("multipart: unexpected end of body, "
                                                      "final boundary missing"));
      }
      if (!AddPart(p, std::move(content), form)) {
        return Failure(utils::Error{"multipart: cannot read a part"});
      }
      pos = next + static_cast<std::int64_t>(nl_.size());
    }
  }

 private:
  // What one part's content becomes while it is scanned.
  struct Content {
    enum Kind { kSkip, kValue, kFile } Kind = kSkip;
    std::string Name, Filename, ContentType;
    std::string Data;
    std::int64_t Size = 0;
    bool Overflow = false;  // beyond the memory left: not in Data
    std::unique_ptr<TempFile> Own;
    utils::Err Error;
  };

  // A read failure of the spilled body outranks the symptom it caused.
  utils::Error Failure(utils::Error symptom) const {
    if (w_.Error()) return *w_.Error();
    return symptom;
  }

  // A boundary line: the delimiter, then "--" or optional blanks and a line end.
  bool IsBoundaryAt(std::int64_t pos) {
    if (!w_.StartsWith(pos, dash_)) return false;
    std::int64_t p = pos + static_cast<std::int64_t>(dash_.size());
    if (w_.StartsWith(p, "--")) return true;
    for (int b = w_.Byte(p); b == ' ' || b == '\t'; b = w_.Byte(++p)) {
    }
    return w_.StartsWith(p, "\r\n") || w_.Byte(p) == '\n';
  }

  bool FindFirstBoundary(std::int64_t& pos) {
    for (pos = 0;;) {
      if (IsBoundaryAt(pos)) {
        std::int64_t p = pos + static_cast<std::int64_t>(dash_.size());
        for (int b = w_.Byte(p); b == ' ' || b == '\t'; b = w_.Byte(++p)) {
        }
        // The first boundary line decides the line ends of the whole body.
        nl_ = w_.StartsWith(p, "\r\n") ? "\r\n" : "\n";
        return true;
      }
      if (!SkipPastLineFeed(pos)) return false;
    }
  }

  // Moves pos past the next line feed; false when there is none.
  bool SkipPastLineFeed(std::int64_t& pos) {
    for (;;) {
      std::string_view v = w_.At(pos, 1);
      if (v.empty()) return false;
      auto lf = v.find('\n');
      if (lf != std::string_view::npos) {
        pos += static_cast<std::int64_t>(lf + 1);
        return true;
      }
      pos += static_cast<std::int64_t>(v.size());
    }
  }

  std::int64_t SkipLineEnd(std::int64_t p) {
    for (int b = w_.Byte(p); b == ' ' || b == '\t'; b = w_.Byte(++p)) {
    }
    if (w_.StartsWith(p, "\r\n")) return p + 2;
    if (w_.Byte(p) == '\n') return p + 1;
    return p;
  }

  // Reads header lines from p up to the empty line; p ends at the content. Returns the
  // reason when there is no end to them.
  utils::Err ReadHeaders(std::int64_t& p,
                         std::vector<std::pair<std::string, std::string>>& headers) {
    std::size_t total = 0;
    for (;;) {
      std::string line;
      for (;;) {
        std::string_view v = w_.At(p, 1);
        if (v.empty()) return utils::Invalid("multipart: unexpected end of body in part headers");
        auto lf = v.find('\n');
        std::string_view piece = v.substr(0, lf);
        total += piece.size() + 1;
        if (total > kHeadersLimit) return utils::Invalid("multipart: part headers too large");
        line.append(piece);
        if (lf != std::string_view::npos) {
          p += static_cast<std::int64_t>(lf + 1);
          break;
        }
        p += static_cast<std::int64_t>(v.size());
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) return {};
      std::string_view l = line;
      auto colon = l.find(':');
      if (colon == std::string_view::npos) continue;
      headers.emplace_back(Lower(Trim(l.substr(0, colon))), std::string(Trim(l.substr(colon + 1))));
    }
  }

  Content Classify(const std::vector<std::pair<std::string, std::string>>& headers) const {
    std::string disposition, contentType;
    for (const auto& [k, v] : headers) {
      if (k == "content-disposition" && disposition.empty()) disposition = v;
      if (k == "content-type" && contentType.empty()) contentType = v;
    }
    Content c;
    MediaType cd = ParseMediaType(disposition);
    c.Name = cd.Get("name").value_or("");
    if (cd.Type != "form-data" || c.Name.empty()) return c;
    c.Filename = cd.Get("filename").value_or("");
    c.Kind = c.Filename.empty() ? Content::kValue : Content::kFile;
    c.ContentType = std::move(contentType);
    return c;
  }

  // Hands bytes of content to the part; false (with the reason) when it cannot take them.
  bool Take(Content& c, std::string_view bytes) {
    if (bytes.empty()) return true;
    c.Size += static_cast<std::int64_t>(bytes.size());
    switch (c.Kind) {
      case Content::kSkip:
        return true;
      case Content::kValue:
        valueBudget_ -= static_cast<std::int64_t>(bytes.size());
        if (valueBudget_ < 0) {
          c.Error = utils::Invalid("multipart: message too large");
          return false;
        }
        c.Data.append(bytes);
        return true;
      case Content::kFile:
        break;
    }
    // A part of a spilled body is already in a file: only its extent is noted now, and
    // one that fits the memory left is read in whole once its end is known. Gathering
    // it here would hold (and grow, by doubling) up to the memory limit for every
    // large upload.
    if (!spillPath_.empty()) {
      c.Overflow = c.Size > remaining_;
      return true;
    }
    if (!c.Overflow && c.Size <= remaining_) {
      c.Data.append(bytes);
      return true;
    }
    if (!c.Overflow) {
      c.Own = std::make_unique<TempFile>();
      if (!c.Own->Create(tempDir_, "multipart") || !c.Own->Write(c.Data)) return StoreFailed(c);
    }
    if (!c.Overflow) {
      c.Overflow = true;
      std::string().swap(c.Data);
    }
    if (c.Own && !c.Own->Write(bytes)) return StoreFailed(c);
    return true;
  }

  static bool StoreFailed(Content& c) {
    c.Error = utils::Error{std::string("multipart: cannot store an uploaded file: ") +
                           std::strerror(errno)};
    return false;
  }

  // Scans content from `from` to the line end before the next boundary line (at
  // `delim`); the content may hold the delimiter text when what follows does not end a
  // boundary line.
  bool ScanContent(std::int64_t from, Content& c, std::int64_t& delim) {
    const std::string needle = nl_ + dash_;
    for (std::int64_t pos = from;;) {
      std::string_view v = w_.At(pos, needle.size());
      if (v.size() < needle.size()) return false;
      const void* hit = ::memmem(v.data(), v.size(), needle.data(), needle.size());
      if (hit == nullptr) {
        // Keep the tail that may be the start of a delimiter split across blocks.
        std::size_t safe = v.size() - needle.size() + 1;
        if (!Take(c, v.substr(0, safe))) return false;
        pos += static_cast<std::int64_t>(safe);
        continue;
      }
      auto i = static_cast<std::size_t>(static_cast<const char*>(hit) - v.data());
      if (!Take(c, v.substr(0, i))) return false;
      pos += static_cast<std::int64_t>(i);
      if (IsBoundaryAt(pos + static_cast<std::int64_t>(nl_.size()))) {
        delim = pos;
        return true;
      }
      if (!Take(c, w_.At(pos, 1).substr(0, 1))) return false;
      pos += 1;
    }
  }

  // False when the content of a spilled part cannot be read back.
  bool AddPart(std::int64_t start, Content c, MultipartForm& form) {
    if (c.Kind == Content::kSkip) return true;
    if (c.Kind == Content::kValue) {
      form.Values.emplace(std::move(c.Name), std::move(c.Data));
      return true;
    }
    if (!spillPath_.empty() && !c.Overflow &&
        !w_.Read(start, static_cast<std::size_t>(c.Size), c.Data))
      return false;
    FormFile file;
    file.FieldName = std::move(c.Name);
    file.Filename = BaseName(c.Filename);
    file.ContentType = std::move(c.ContentType);
    file.Size = c.Size;
    if (!c.Overflow) {
      remaining_ -= c.Size;
      file.Data = std::move(c.Data);
    } else if (c.Own) {
      file.TempPath = c.Own->Keep();
      file.OwnsTempPath = true;
    } else {
      file.TempPath = spillPath_;
      file.Offset = start;
    }
    form.Files.push_back(std::move(file));
    return true;
  }

  // The headers of one part are a few short lines; a spilled body is never read whole
  // into them.
  static constexpr std::size_t kHeadersLimit = 64 << 10;

  std::string dash_;
  BodyWindow& w_;
  std::string spillPath_;
  std::string_view tempDir_;
  std::string nl_ = "\r\n";
  std::int64_t remaining_;
  std::int64_t valueBudget_;
};

utils::Err Parse(std::string_view boundary, BodyWindow& window, std::int64_t memoryLimit,
                 std::string spillPath, std::string_view tempDir, MultipartForm& form) {
  MultipartForm parsed;
  utils::Err err = Parser(boundary, window, memoryLimit, std::move(spillPath), tempDir).Run(parsed);
  if (err) {
    RemoveFormFiles(parsed);
    return err;
  }
  form = std::move(parsed);
  return {};
}

}  // namespace

std::optional<std::string> MultipartBoundary(std::string_view contentType) {
  MediaType mt = ParseMediaType(contentType);
  if (mt.Type != "multipart/form-data") return std::nullopt;
  auto b = mt.Get("boundary");
  if (!b || b->empty()) return std::nullopt;
  return b;
}

utils::Err ParseMultipart(std::string_view boundary, std::string_view body,
                          std::int64_t memoryLimit, std::string_view tempDir, MultipartForm& form) {
  BodyWindow window(body);
  return Parse(boundary, window, memoryLimit, {}, tempDir, form);
}

utils::Err ParseMultipartFile(std::string_view boundary, const std::string& path,
                              std::int64_t memoryLimit, MultipartForm& form) {
  utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) {
    return utils::Error{std::string("multipart: cannot open the spilled body: ") +
                        std::strerror(errno)};
  }
  ::posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  BodyWindow window(fd.Get());
  return Parse(boundary, window, memoryLimit, path, {}, form);
}

void RemoveFormFiles(MultipartForm& form) {
  // A part viewed inside the spilled body leaves that file to the request's context.
  for (auto& f : form.Files) {
    if (!f.OwnsTempPath) continue;
    std::remove(f.TempPath.c_str());
    f.TempPath.clear();
    f.OwnsTempPath = false;
  }
}

}  // namespace web
