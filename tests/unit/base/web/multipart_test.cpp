/*
 * Checks both ways of parsing a multipart body: ParseMultipart for one in memory,
 * ParseMultipartFile for one already spilled to a file. Part builds the pieces, Flatten makes a
 * form comparable, and Spilled writes a body to disk. Both parsers take a memory limit. A file
 * part above it goes to a temporary file of its own in the first case, and becomes an offset and
 * size into the spilled body in the second. RemoveFormFiles must delete the former and leave the
 * latter alone.
 */
#include "base/web/multipart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/web/temp_file.h"

namespace web {
namespace {

TEST(Multipart, Boundary) {
  struct Case {
    std::string contentType;
    std::optional<std::string> boundary;
  };
  // Case does not matter in the type or the parameter name, and quotes are not part of the value.
  // The dashes of "----x" are, since the parser adds its own two in front. An empty boundary
  // counts as none.
  const Case cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data;boundary=\"a b:c\"", "a b:c"},
      {"multipart/form-data; charset=utf-8; BOUNDARY=----x", "----x"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(MultipartBoundary(tc.contentType), tc.boundary) << tc.contentType;
}

std::string Part(std::string_view disposition, std::string_view content,
                 std::string_view extra = "") {
  // The line end after the content belongs to the next delimiter, not to the content, so a caller
  // must append another part or "--B--". Lines passed in extra bring their own line ends, because
  // the empty line that closes the headers follows directly.
  std::string out = "--B\r\nContent-Disposition: ";
  out += disposition;
  out += "\r\n";
  out += extra;
  out += "\r\n";
  out += content;
  out += "\r\n";
  return out;
}

// The failure's text; empty for success.
std::string Text(const utils::Err& err) {
  return err ? err->Text : std::string();
}

// Malformed or oversized bodies are the client's fault; failures of the server's own
// files are not.
void ExpectKind(const utils::Err& err, utils::ErrorKind kind, const std::string& name) {
  // A fatal assertion needs a function that returns void, and it leaves just this helper: err is
  // not dereferenced when empty, but the calling test goes on.
  ASSERT_TRUE(err) << name;
  EXPECT_EQ(err->Kind, kind) << name << ": " << err->Text;
}

// Values as "name=value" and files as "field:filename:type:content", in order.
std::vector<std::string> Flatten(const MultipartForm& f) {
  std::vector<std::string> out;
  // Values are listed before files, whatever their order in the body.
  for (const auto& [k, v] : f.Values) out.push_back(k + "=" + v);
  for (const auto& file : f.Files) {
    // Holds for files kept in memory. One moved to disk has a size but empty Data, so Flatten fits
    // forms below the memory limit.
    EXPECT_EQ(file.Size, static_cast<std::int64_t>(file.Data.size()));
    out.push_back(file.FieldName + ":" + file.Filename + ":" + file.ContentType + ":" + file.Data);
  }
  return out;
}

TEST(Multipart, ParsesBodies) {
  struct Case {
    std::string name, body;
    std::vector<std::string> want;  // empty with err set: a failure
    std::string err;
  };
  // "--B" ends a part when a line end or "--" follows, so "--Bnot" and "--B-x" remain content. A
  // body that breaks off gives an empty form even if earlier parts were whole, as a=1 is in the
  // case without a final boundary.
  const Case cases[] = {
      {"value and file",
       Part("form-data; name=\"path\"", "/tmp") +
           Part("form-data; name=\"file\"; filename=\"a.txt\"", "hi\r\nthere",
                "Content-Type: text/plain\r\n") +
           "--B--\r\n",
       {"path=/tmp", "file:a.txt:text/plain:hi\r\nthere"},
       ""},
      {"preamble and epilogue ignored",
       "preamble\r\n" + Part("form-data; name=a", "1") + "--B--\r\nepilogue",
       {"a=1"},
       ""},
      {"final boundary without line end", Part("form-data; name=a", "1") + "--B--", {"a=1"}, ""},
      {"empty part content", Part("form-data; name=a", "") + "--B--", {"a="}, ""},
      {"content holding the delimiter text",
       Part("form-data; name=a", "x\r\n--Bnot\r\n--B-x") + "--B--",
       {"a=x\r\n--Bnot\r\n--B-x"},
       ""},
      {"bare line feeds",
       "--B\nContent-Disposition: form-data; name=\"a\"\n\nv\n--B--\n",
       {"a=v"},
       ""},
      {"file name reduced to its last element",
       Part("form-data; name=\"file\"; filename=\"../../x.sh\"", "echo") + "--B--",
       {"file:x.sh::echo"},
       ""},
      {"extended file name",
       Part("form-data; name=\"file\"; filename*=UTF-8''%E6%96%87.txt", "z") + "--B--",
       {"file:\xE6\x96\x87.txt::z"},
       ""},
      {"quoted name with escapes",
       Part("form-data; name=\"a\\\"b\"", "1") + "--B--",
       {"a\"b=1"},
       ""},
      {"part without name skipped",
       Part("form-data", "x") + Part("form-data; name=b", "2") + "--B--",
       {"b=2"},
       ""},
      {"no parts", "--B--\r\n", {}, ""},
      {"missing final boundary",
       Part("form-data; name=a", "1") + "--B\r\nContent-Disposition: form-data; name=b\r\n\r\n2",
       {},
       "multipart: unexpected end of body, final boundary missing"},
      {"truncated headers",
       "--B\r\nContent-Disposition: form-data; name=a\r\n",
       {},
       "multipart: unexpected end of body in part headers"},
      {"no boundary at all", "just text", {}, "multipart: no boundary found in the body"},
      {"empty body", "", {}, "multipart: no boundary found in the body"},
  };
  for (const auto& tc : cases) {
    MultipartForm form;
    // The limit of 8 MiB is far above these bodies, so nothing needs a temporary file or a
    // directory for it.
    const utils::Err err = ParseMultipart("B", tc.body, 8 << 20, "", form);
    EXPECT_EQ(Text(err), tc.err) << tc.name;
    if (!tc.err.empty()) ExpectKind(err, utils::ErrorKind::Invalid, tc.name);
    EXPECT_EQ(Flatten(form), tc.want) << tc.name;
  }
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Multipart, LargeFilePartGoesToItsOwnTempFile) {
  std::string big(1000, 'x');
  std::string body = Part("form-data; name=\"small\"; filename=\"s\"", "tiny") +
                     Part("form-data; name=\"big\"; filename=\"b\"", big) + "--B--";
  char dir[] = "/tmp/mp-own-XXXXXX";
  // The test has a directory to itself, so the rmdir at the end, which works on an empty directory
  // alone, shows that nothing was left in it.
  ASSERT_NE(mkdtemp(dir), nullptr);
  MultipartForm form;
  // With a limit of 100 bytes, the 4 bytes of the first file stay in memory and the 1000 of the
  // second go to disk.
  ASSERT_EQ(Text(ParseMultipart("B", body, 100, dir, form)), "");
  ASSERT_EQ(form.Files.size(), 2u);
  EXPECT_EQ(form.Files[0].Data, "tiny");
  EXPECT_TRUE(form.Files[0].TempPath.empty());
  const FormFile& f = form.Files[1];
  EXPECT_TRUE(f.Data.empty());
  EXPECT_EQ(f.Size, 1000);
  ASSERT_FALSE(f.TempPath.empty());
  // In the directory it was given, readable by the service only.
  EXPECT_EQ(f.TempPath.rfind(std::string(dir) + "/", 0), 0u) << f.TempPath;
  struct stat st {};
  ASSERT_EQ(::stat(f.TempPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadAll(f.TempPath), big);
  // Copied, because f refers into the form that the next call works on.
  std::string path = f.TempPath;
  RemoveFormFiles(form);
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  EXPECT_EQ(::rmdir(dir), 0);
}

std::string ReadRange(const std::string& path, std::int64_t offset, std::int64_t size) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(offset);
  std::string out(static_cast<std::size_t>(size), '\0');
  in.read(out.data(), size);
  // If the file ends early, the result shrinks to what was read, so a wrong offset or size shows
  // up as a mismatch and not as padding.
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

// A body written to a temporary file, as the server spills one.
struct Spilled {
  TempFile file;
  explicit Spilled(std::string_view body) {
    // Fatal assertions cannot be used in a constructor, so a failure here is recorded and the test
    // runs on.
    EXPECT_TRUE(file.Create("", "mp-test"));
    EXPECT_TRUE(file.Write(body));
  }
  const std::string& Path() const { return file.Path(); }
};

TEST(Multipart, LargePartOfSpilledBodyIsAViewIntoIt) {
  const std::string big(300, 'y');
  // Ends exactly where the file content starts, which makes its length the offset expected below.
  // Any change to these headers moves both together.
  const std::string head = Part("form-data; name=\"path\"", "/d") +
                           "--B\r\nContent-Disposition: form-data; name=\"file\"; "
                           "filename=\"f.bin\"\r\n\r\n";
  const std::string body = head + big + "\r\n" +
                           Part("form-data; name=\"s\"; filename=\"s.txt\"", "small") + "--B--\r\n";
  Spilled spilled(body);
  MultipartForm form;
  // The limit of 100 lies between the two files: 300 bytes become a view, the 5 of "small" are
  // held in memory.
  ASSERT_EQ(Text(ParseMultipartFile("B", spilled.Path(), 100, form)), "");
  ASSERT_EQ(form.Files.size(), 2u);
  EXPECT_EQ(form.Values.find("path")->second, "/d");
  const FormFile& f = form.Files[0];
  EXPECT_EQ(f.Filename, "f.bin");
  EXPECT_EQ(f.TempPath, spilled.Path());
  EXPECT_EQ(f.Offset, static_cast<std::int64_t>(head.size()));
  EXPECT_EQ(f.Size, 300);
  EXPECT_TRUE(f.Data.empty());
  EXPECT_EQ(ReadRange(f.TempPath, f.Offset, f.Size), big);
  // What still fits the memory limit stays in memory.
  EXPECT_EQ(form.Files[1].Data, "small");
  EXPECT_TRUE(form.Files[1].TempPath.empty());
  // The spilled body belongs to the request, not to the form.
  RemoveFormFiles(form);
  EXPECT_EQ(::access(spilled.Path().c_str(), F_OK), 0);
}

// Content made of delimiter look-alikes, so every block edge cuts through one.
std::string LookAlikes(std::size_t n) {
  // Each look-alike fails by a detail: a letter after "--B", one dash instead of two, or a
  // carriage return followed by another and not by a line feed.
  static const std::string kPiece = "\r\n--Bx\r\n--B-\n--B\r\r\n-";
  std::string out;
  while (out.size() < n) out += kPiece;
  out.resize(n);
  return out;
}

TEST(Multipart, SpilledBodySplitAcrossReadBlocks) {
  // The seams are hit only if this equals the block size the parser reads with. With another size
  // the test would still pass but no longer check them.
  constexpr std::size_t kBlock = 64 << 10;
  const std::string valuePart = Part("form-data; name=\"v\"", "val");
  const std::string fileHead =
      "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n";
  // Content ends (and the delimiter starts) at each position around two block edges.
  for (std::size_t edge : {kBlock, 2 * kBlock}) {
    // For the first edge, 65536, the content ends at each offset from 65526 to 65546, so the
    // delimiter is split at each of its bytes in turn.
    for (std::size_t end = edge - 10; end <= edge + 10; ++end) {
      // What is left after the value part and the file's headers, so that the content ends exactly
      // at offset end of the body.
      const std::size_t size = end - valuePart.size() - fileHead.size();
      std::string content = LookAlikes(size);
      content.back() = 'e';  // content ending in "\r\n--B" would itself end the part
      const std::string body = valuePart + fileHead + content + "\r\n--B--\r\n";
      Spilled spilled(body);
      // The large limit keeps the content in Data, the small one turns it into a view of the
      // spilled body. Both ways must find the same end of the part, so the check below reads
      // whichever was used.
      for (std::int64_t memory : {std::int64_t{8} << 20, std::int64_t{1000}}) {
        MultipartForm form;
        ASSERT_EQ(Text(ParseMultipartFile("B", spilled.Path(), memory, form)), "") << end;
        ASSERT_EQ(form.Files.size(), 1u) << end;
        const FormFile& f = form.Files[0];
        EXPECT_EQ(f.Size, static_cast<std::int64_t>(size)) << end;
        EXPECT_EQ(f.TempPath.empty() ? f.Data : ReadRange(f.TempPath, f.Offset, f.Size), content)
            << end << " memory " << memory;
        EXPECT_EQ(form.Values.find("v")->second, "val") << end;
      }
    }
  }
  // Headers of a part cut by a block edge.
  for (std::size_t cut = 1; cut < fileHead.size(); cut += 7) {
    // Text before the first boundary is skipped, so its length can shift the rest. The file
    // headers start at kBlock - cut + 2, which puts the block edge cut - 2 bytes into them: six
    // bytes for a cut of 8.
    const std::string filler(kBlock - cut - valuePart.size(), 'p');
    const std::string body = filler + "\r\n" + valuePart + fileHead + "abc\r\n--B--";
    Spilled spilled(body);
    MultipartForm form;
    ASSERT_EQ(Text(ParseMultipartFile("B", spilled.Path(), 8 << 20, form)), "") << cut;
    ASSERT_EQ(form.Files.size(), 1u) << cut;
    EXPECT_EQ(form.Files[0].ContentType, "application/octet-stream") << cut;
    EXPECT_EQ(form.Files[0].Data, "abc") << cut;
  }
}

TEST(Multipart, SpilledBodyErrors) {
  struct Case {
    std::string name, body, err;
  };
  // Bodies of 200 KiB span more than three blocks of 64 KiB, so these errors have to be found
  // after earlier blocks were already consumed. The endless header has a proper final boundary, so
  // its size alone is the reason to refuse it.
  const Case cases[] = {
      {"final boundary missing after a large part",
       Part("form-data; name=\"f\"; filename=\"b\"", LookAlikes(200 << 10)),
       "multipart: unexpected end of body, final boundary missing"},
      {"headers without end", "--B\r\nContent-Disposition: form-data; name=a\r\n",
       "multipart: unexpected end of body in part headers"},
      {"endless header line",
       "--B\r\nContent-Disposition: form-data; name=a; x=" + std::string(100 << 10, 'h') +
           "\r\n\r\nv\r\n--B--",
       "multipart: part headers too large"},
      {"no boundary", std::string(200 << 10, 'n'), "multipart: no boundary found in the body"},
  };
  for (const auto& tc : cases) {
    Spilled spilled(tc.body);
    MultipartForm form;
    const utils::Err err = ParseMultipartFile("B", spilled.Path(), 100, form);
    EXPECT_EQ(Text(err), tc.err) << tc.name;
    ExpectKind(err, utils::ErrorKind::Invalid, tc.name);
    // The large part had been read before the end was found missing, yet it must not stay in the
    // form.
    EXPECT_TRUE(form.Files.empty()) << tc.name;
  }
  MultipartForm form;
  // Here no body can be read at all, so the text ends with the system's reason and the kind is not
  // Invalid.
  const utils::Err err = ParseMultipartFile("B", "/nonexistent/body", 100, form);
  EXPECT_EQ(Text(err), "multipart: cannot open the spilled body: No such file or directory");
  ExpectKind(err, utils::ErrorKind::Failed, "no spilled body");
}

TEST(Multipart, LargeValueRefused) {
  // A plain value has no file to move to, so it must be refused when too long. Its 10485861 bytes
  // are one more than 10 MiB plus the limit of 100 passed below.
  const std::string body =
      Part("form-data; name=\"v\"", std::string((10 << 20) + 101, 'v')) + "--B--";
  Spilled spilled(body);
  MultipartForm form;
  // Both parsers run while the list is built, before the first check, and they share one form.
  for (const utils::Err& err : {ParseMultipartFile("B", spilled.Path(), 100, form),
                                ParseMultipart("B", body, 100, "", form)}) {
    EXPECT_EQ(Text(err), "multipart: message too large");
    ExpectKind(err, utils::ErrorKind::Invalid, "large value");
  }
}

TEST(Multipart, FailureLeavesNoTempFile) {
  char dir[] = "/tmp/mp-fail-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // The first part is above the limit of 10 and reaches the disk before the second turns out
  // unfinished. A failed call leaves no entry in the form for RemoveFormFiles to find, so the
  // parser has to delete the file itself.
  std::string body = Part("form-data; name=\"f\"; filename=\"b\"", std::string(500, 'z')) +
                     "--B\r\nContent-Disposition: form-data; name=x\r\n\r\nunfinished";
  MultipartForm form;
  EXPECT_NE(Text(ParseMultipart("B", body, 10, dir, form)), "");
  EXPECT_TRUE(form.Files.empty());
  EXPECT_EQ(::rmdir(dir), 0) << "temporary files left behind";
}

}  // namespace
}  // namespace web
