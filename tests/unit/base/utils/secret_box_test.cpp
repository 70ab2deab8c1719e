/*
 * Checks SecretBox, which seals text under a key into "enc:v1:", a key fingerprint, a colon and
 * base64url data, and opens it again. Tests that need a known key use BoxOf; tests of key files
 * work in a TempDir. Load takes a data directory and creates the key on first use, while LoadFile
 * reads a file that must already exist, such as one made by CreateKeyFile. OpenStoredSecret is
 * tested with and without a box. Failures are compared by their text, which has to name the cause
 * without showing the secret.
 */
#include "base/utils/secret_box.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using utils::SecretBox;

// The same letter always gives the same key, so two boxes of one letter read each other's values,
// and another letter stands for a foreign key.
std::shared_ptr<const SecretBox> BoxOf(char fill) {
  auto box = SecretBox::FromKey(std::string(SecretBox::kKeyBytes, fill));
  EXPECT_TRUE(box.Ok());
  return *box;
}

// A directory of its own for each test, removed with its contents at the end of the scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this string must be writable.
    std::string tmpl = (std::filesystem::temp_directory_path() / "secretbox-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Cuts off the file type bits, leaving the permissions to compare with values such as 0600.
  return st.st_mode & 07777;
}

TEST(SecretBox, RoundTripTable) {
  auto box = BoxOf('k');
  // The length 3 is given explicitly because the text holds a zero byte; a plain C string would
  // end after the "a".
  const std::string secrets[] = {"p", "hunter2", "密码：含全角", std::string("a\0b", 3),
                                 std::string(5000, 'x')};
  for (const std::string& s : secrets) {
    auto sealed = box->Seal(s);
    ASSERT_TRUE(sealed.Ok());
    EXPECT_TRUE(sealed->starts_with("enc:v1:" + box->Fingerprint() + ":")) << *sealed;
    // A very short secret such as "p" can turn up in the base64 text by chance, so only longer
    // ones are searched for.
    if (s.size() > 4) {
      EXPECT_EQ(sealed->find(s), std::string::npos);
    }
    auto opened = box->Open(*sealed);
    ASSERT_TRUE(opened.Ok()) << opened.Failure().Text;
    EXPECT_EQ(*opened, s);
  }
  // A fresh nonce each time.
  EXPECT_NE(box->Seal("same").Value(), box->Seal("same").Value());
}

TEST(SecretBox, EmptyStaysEmptyAndPlainReadsAsItself) {
  auto box = BoxOf('k');
  // Empty text is not sealed, so a stored empty value still shows that nothing was set.
  EXPECT_EQ(box->Seal("").Value(), "");
  EXPECT_EQ(box->Open("").Value(), "");
  // Only the exact head "enc:v1:" marks a sealed value. Another version number, a capital letter
  // or a missing last colon makes it plain text, which Open returns unchanged.
  for (const char* legacy : {"root123", "enc:v2:whatever", "Enc:v1:abc", "enc:v1"}) {
    auto opened = box->Open(legacy);
    ASSERT_TRUE(opened.Ok()) << legacy;
    EXPECT_EQ(*opened, legacy);
  }
}

TEST(SecretBox, FingerprintIsEightHexAndDependsOnKey) {
  auto a = BoxOf('a');
  auto b = BoxOf('b');
  EXPECT_EQ(a->Fingerprint().size(), 8u);
  EXPECT_EQ(a->Fingerprint().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a->Fingerprint(), b->Fingerprint());
  // The fingerprint comes from the key alone, so a box built later from the same key recognises
  // old values.
  EXPECT_EQ(a->Fingerprint(), BoxOf('a')->Fingerprint());
}

TEST(SecretBox, FailuresTable) {
  auto box = BoxOf('k');
  const std::string sealed = box->Seal("hunter2").Value();
  const std::string fp = box->Fingerprint();
  const std::string other = BoxOf('o')->Seal("hunter2").Value();

  // Whole base64 groups dropped: still well encoded, but the tag is gone.
  const std::size_t b64Start = SecretBox::kPrefix.size() + fp.size() + 1;
  // Rounds the data down to whole groups of four and drops one more. With 63 characters, for
  // example, 63 / 4 * 4 - 4 leaves 56.
  const std::string cut = sealed.substr(0, b64Start + (sealed.size() - b64Start) / 4 * 4 - 4);
  std::string flipped = sealed;
  // The last character carries two zero padding bits: keep them zero.
  flipped.back() = flipped.back() == 'A' ? 'E' : 'A';
  std::string midFlip = sealed;
  // Half the length plus 10 lies beyond the 16 characters of the head, so the change hits the data
  // and not the fingerprint.
  char& mid = midFlip[midFlip.size() / 2 + 10];
  mid = mid == 'A' ? 'B' : 'A';

  struct Case {
    const char* name;
    std::string stored;
    // The start of the expected text; the message for another key goes on with both fingerprints.
    std::string error;
  };
  const Case cases[] = {
      {"other key", other, "encrypted with another key"},
      {"last character changed", flipped, "encrypted value does not authenticate"},
      {"ciphertext changed", midFlip, "encrypted value does not authenticate"},
      {"cut short", cut, "encrypted value does not authenticate"},
      {"only the head", "enc:v1:" + fp + ":", "malformed encrypted value: bad encoding"},
      {"not base64url", "enc:v1:" + fp + ":@@@@", "malformed encrypted value: bad encoding"},
      {"no fingerprint", "enc:v1:abc", "malformed encrypted value: no key fingerprint"},
  };
  for (const Case& c : cases) {
    auto opened = box->Open(c.stored);
    ASSERT_FALSE(opened.Ok()) << c.name;
    EXPECT_TRUE(opened.Failure().Text.starts_with(c.error))
        << c.name << ": " << opened.Failure().Text;
    EXPECT_EQ(opened.Failure().Text.find("hunter2"), std::string::npos);
  }
}

TEST(SecretBox, OtherKeyErrorNamesBothFingerprints) {
  auto mine = BoxOf('k');
  auto theirs = BoxOf('o');
  auto opened = mine->Open(theirs->Seal("x").Value());
  ASSERT_FALSE(opened.Ok());
  EXPECT_EQ(opened.Failure().Text, "encrypted with another key (value's key " +
                                       theirs->Fingerprint() + ", current key " +
                                       mine->Fingerprint() + ")");
}

TEST(SecretBox, FingerprintInHeadIsAuthenticated) {
  // Relabelling a value with the current key's fingerprint does not make it readable.
  auto mine = BoxOf('k');
  auto theirs = BoxOf('o');
  std::string relabelled = theirs->Seal("x").Value();
  // Once the label matches, comparing fingerprints can no longer refuse the value, so the failure
  // has to come from the decryption.
  relabelled.replace(SecretBox::kPrefix.size(), 8, mine->Fingerprint());
  EXPECT_FALSE(mine->Open(relabelled).Ok());
}

TEST(SecretBox, KeyLengthChecked) {
  // One byte too few and one too many: a key is neither padded nor cut to fit.
  EXPECT_FALSE(SecretBox::FromKey(std::string(31, 'k')).Ok());
  EXPECT_FALSE(SecretBox::FromKey(std::string(33, 'k')).Ok());
}

TEST(SecretBox, LoadGeneratesKeyFileOnceWithTightModes) {
  TempDir tmp;
  // Not created beforehand, so Load has to make the directory as well as the key file.
  const std::string dataDir = tmp.Path() + "/data";
  auto first = SecretBox::Load(dataDir);
  ASSERT_TRUE(first.Ok()) << first.Failure().Text;
  EXPECT_TRUE((*first)->Generated());
  EXPECT_EQ((*first)->KeyFile(), dataDir + "/secret.key");
  EXPECT_EQ(ModeOf(dataDir), 0700u);
  EXPECT_EQ(ModeOf(dataDir + "/secret.key"), 0600u);

  std::ifstream in(dataDir + "/secret.key");
  std::string line;
  std::getline(in, line);
  // 32 key bytes as two hex digits each; getline has already removed the newline.
  EXPECT_EQ(line.size(), 64u);
  EXPECT_EQ(line.find_first_not_of("0123456789abcdef"), std::string::npos);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dataDir),
                          std::filesystem::directory_iterator()),
            1);

  const std::string sealed = (*first)->Seal("hunter2").Value();
  // The second load must read the existing file. A new key would make everything sealed before
  // unreadable.
  auto second = SecretBox::Load(dataDir);
  ASSERT_TRUE(second.Ok());
  EXPECT_FALSE((*second)->Generated());
  EXPECT_EQ((*second)->Fingerprint(), (*first)->Fingerprint());
  EXPECT_EQ((*second)->Open(sealed).Value(), "hunter2");
}

TEST(SecretBox, LoadRefusesABadKeyFile) {
  TempDir tmp;
  // The last row has the right number of bytes for a raw key, but the file must hold hex digits.
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"short", std::string(63, 'a') + "\n"},
      {"not hex", std::string(64, 'z') + "\n"},
      {"raw bytes", std::string(32, '\x01')},
  };
  for (const auto& c : cases) {
    const std::string dir = tmp.Path() + "/" + c.name;
    std::filesystem::create_directory(dir);
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before Load reads it.
    std::ofstream(dir + "/secret.key") << c.content;
    auto box = SecretBox::Load(dir);
    ASSERT_FALSE(box.Ok()) << c.name;
    EXPECT_EQ(box.Failure().Text,
              "key file " + dir + "/secret.key does not hold a key of 64 hex digits")
        << c.name;
  }
}

TEST(SecretBox, LoadFailsWhenDataDirIsAFile) {
  TempDir tmp;
  const std::string file = tmp.Path() + "/plain";
  std::ofstream(file) << "x";
  auto box = SecretBox::Load(file);
  ASSERT_FALSE(box.Ok());
  EXPECT_EQ(box.Failure().Text, "data directory " + file + " is not a directory");
}

TEST(OpenStoredSecret, OpensSealedReadsPlainAndNamesTheFailure) {
  const auto box = BoxOf('a');
  const auto other = BoxOf('b');
  const std::string sealed = *box->Seal("s3cret");
  struct Case {
    std::string stored;
    // Null stands for having no key; plain and empty values must still be readable then.
    const SecretBox* box;
    bool ok;
    std::string want;  // the secret, or the error's start
  };
  const Case cases[] = {
      {sealed, box.get(), true, "s3cret"},
      {"plain text", box.get(), true, "plain text"},
      {"plain text", nullptr, true, "plain text"},
      {"", nullptr, true, ""},
      {sealed, nullptr, false, "no key here"},
      {sealed, other.get(), false, "unreadable here: encrypted with another key ("},
  };
  for (const Case& c : cases) {
    // The third argument is the error for a sealed value without a box. The fourth is put in front
    // of the reason when the box cannot open the value.
    auto opened = utils::OpenStoredSecret(c.stored, c.box, "no key here", "unreadable here");
    ASSERT_EQ(opened.Ok(), c.ok) << c.want;
    if (c.ok) {
      EXPECT_EQ(*opened, c.want);
    } else {
      // rfind from position 0 matches at the start alone, so this is a prefix check.
      EXPECT_EQ(opened.Failure().Text.rfind(c.want, 0), 0u) << opened.Failure().Text;
      EXPECT_EQ(opened.Failure().Text.find("s3cret"), std::string::npos);
    }
  }
}

}  // namespace

TEST(SecretBox, CreateKeyFileThenLoadFile) {
  TempDir tmp;
  const std::string file = tmp.Path() + "/replicas.key";
  // The result is an optional error, so an empty one means success.
  ASSERT_FALSE(SecretBox::CreateKeyFile(file)) << file;
  EXPECT_EQ(ModeOf(file), 0600u);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(text.size(), 65u);
  EXPECT_EQ(text.back(), '\n');
  // The first character that is no hex digit is the newline at index 64, so all 64 before it are
  // digits.
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), 64u);

  auto box = SecretBox::LoadFile(file);
  ASSERT_TRUE(box.Ok()) << box.Failure().Text;
  EXPECT_FALSE((*box)->Generated());
  EXPECT_EQ((*box)->KeyFile(), file);
  // Two loads of one file read each other's values, as two replicas do.
  auto twin = SecretBox::LoadFile(file);
  ASSERT_TRUE(twin.Ok());
  EXPECT_EQ((*twin)->Open((*box)->Seal("hunter2").Value()).Value(), "hunter2");

  // An existing file is never replaced.
  auto again = SecretBox::CreateKeyFile(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Text, "key file " + file + " already exists");
  std::ifstream after(file);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), std::istreambuf_iterator<char>()),
            text);
  // Still one entry, so neither the creation nor the refused second attempt left a temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.Path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(SecretBox, LoadFileRefusesTable) {
  TempDir tmp;
  const std::string good = std::string(64, 'a') + "\n";
  const struct {
    const char* name;
    std::string content;  // no file when "-"
    // A single permission bit for group or others is enough for refusal, even execute alone as in
    // 0601.
    mode_t mode;
    std::string error;  // after "key file <path> "
  } cases[] = {
      {"missing", "-", 0600, "does not exist"},
      {"group-readable", good, 0640,
       "is open to group or others (mode 0640); allow its owner "
       "only (chmod 600)"},
      {"world-readable", good, 0644,
       "is open to group or others (mode 0644); allow its owner "
       "only (chmod 600)"},
      {"group-writable", good, 0620,
       "is open to group or others (mode 0620); allow its owner "
       "only (chmod 600)"},
      {"other-executable", good, 0601,
       "is open to group or others (mode 0601); allow its owner "
       "only (chmod 600)"},
      {"empty", "", 0600, "does not hold a key of 64 hex digits"},
      {"short", std::string(62, 'a') + "\n", 0600, "does not hold a key of 64 hex digits"},
      {"long", std::string(66, 'a') + "\n", 0600, "does not hold a key of 64 hex digits"},
      {"not hex", std::string(64, 'g') + "\n", 0600, "does not hold a key of 64 hex digits"},
      {"raw bytes", std::string(32, '\x07'), 0600, "does not hold a key of 64 hex digits"},
  };
  for (const auto& c : cases) {
    const std::string file = tmp.Path() + "/" + c.name;
    if (c.content != "-") {
      std::ofstream(file) << c.content;
      // Sets the mode outright, because the one given at creation depends on the umask.
      ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    }
    auto box = SecretBox::LoadFile(file);
    ASSERT_FALSE(box.Ok()) << c.name;
    EXPECT_EQ(box.Failure().Text, "key file " + file + " " + c.error) << c.name;
    // Nothing is made in its place.
    EXPECT_EQ(std::filesystem::exists(file), c.content != "-") << c.name;
  }
  // A directory is no key file.
  const std::string dir = tmp.Path() + "/dir";
  std::filesystem::create_directory(dir);
  ::chmod(dir.c_str(), 0700);
  // Mode 0700 gives nothing to group or others, so the refusal here must come from the file type.
  auto box = SecretBox::LoadFile(dir);
  ASSERT_FALSE(box.Ok());
  EXPECT_EQ(box.Failure().Text, "key file " + dir + " is not a regular file");
}
