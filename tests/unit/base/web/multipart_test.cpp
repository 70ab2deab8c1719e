#include "base/web/multipart.h"

#include <gtest/gtest.h>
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
  std::string out = "--B\r\nContent-Disposition: ";
  out += disposition;
  out += "\r\n";
  out += extra;
  out += "\r\n";
  out += content;
  out += "\r\n";
  return out;
}

// Values as "name=value" and files as "field:filename:type:content", in order.
std::vector<std::string> Flatten(const MultipartForm& f) {
  std::vector<std::string> out;
  for (const auto& [k, v] : f.Values) out.push_back(k + "=" + v);
  for (const auto& file : f.Files) {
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
    std::string err = ParseMultipart("B", tc.body, 8 << 20, form);
    EXPECT_EQ(err, tc.err) << tc.name;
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
  MultipartForm form;
  ASSERT_EQ(ParseMultipart("B", body, 100, form), "");
  ASSERT_EQ(form.Files.size(), 2u);
  EXPECT_EQ(form.Files[0].Data, "tiny");
  EXPECT_TRUE(form.Files[0].TempPath.empty());
  const FormFile& f = form.Files[1];
  EXPECT_TRUE(f.Data.empty());
  EXPECT_EQ(f.Size, 1000);
  ASSERT_FALSE(f.TempPath.empty());
  EXPECT_EQ(ReadAll(f.TempPath), big);
  std::string path = f.TempPath;
  RemoveFormFiles(form);
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST(Multipart, ParsesSpilledBodyFile) {
  std::string body = Part("form-data; name=\"path\"", "/d") +
                     Part("form-data; name=\"file\"; filename=\"f.bin\"", std::string(300, 'y')) +
                     "--B--\r\n";
  TempFile spilled;
  ASSERT_TRUE(spilled.Create("mp-test"));
  ASSERT_TRUE(spilled.Write(body));
  MultipartForm form;
  ASSERT_EQ(ParseMultipartFile("B", spilled.Path(), 100, form), "");
  ASSERT_EQ(form.Files.size(), 1u);
  EXPECT_EQ(form.Values.find("path")->second, "/d");
  EXPECT_EQ(ReadAll(form.Files[0].TempPath), std::string(300, 'y'));
  RemoveFormFiles(form);
}

TEST(Multipart, FailureLeavesNoTempFile) {
  char dir[] = "/tmp/mp-fail-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  setenv("TMPDIR", dir, 1);
  std::string body = Part("form-data; name=\"f\"; filename=\"b\"", std::string(500, 'z')) +
                     "--B\r\nContent-Disposition: form-data; name=x\r\n\r\nunfinished";
  MultipartForm form;
  EXPECT_NE(ParseMultipart("B", body, 10, form), "");
  EXPECT_TRUE(form.Files.empty());
  if (old)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
  EXPECT_EQ(::rmdir(dir), 0) << "temporary files left behind";
}

}  // namespace
}  // namespace web
