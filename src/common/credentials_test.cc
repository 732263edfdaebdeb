// The rules on the metadata service's credential files, on real files.
#include "common/credentials.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/util/test_util.h"

namespace zelkfs {
namespace {

using testing::TempDir;
using testing::WriteFile;

TEST(CredentialsTest, TokenFileContent) {
  TempDir dir;
  const std::string path = dir.Sub("token");
  struct Case {
    std::string content;
    int result;
    std::string token;
  } cases[] = {
      {"abc", 0, "abc"},
      {"abc\n", 0, "abc"},
      {"  \tabc-DEF_123.~!\r\n\n", 0, "abc-DEF_123.~!"},
      {std::string(kMaxTokenSize, 't'), 0, std::string(kMaxTokenSize, 't')},
      {std::string(kMaxTokenSize + 1, 't'), -EINVAL, ""},
      {"", -EINVAL, ""},
      {" \n\n", -EINVAL, ""},
      {"two words", -EINVAL, ""},
      {"line\nline", -EINVAL, ""},
      {"caf\xc3\xa9", -EINVAL, ""},
      {std::string("nul\0byte", 8), -EINVAL, ""},
  };
  for (const Case& c : cases) {
    WriteFile(path, c.content);
    chmod(path.c_str(), 0600);
    std::string token = "unchanged", error;
    EXPECT_EQ(c.result, ReadTokenFile(path, &token, &error)) << c.content;
    EXPECT_EQ(c.result == 0 ? c.token : "unchanged", token) << c.content;
    if (c.result != 0) {
      EXPECT_NE(std::string::npos, error.find(path)) << error;
      // The message never quotes what the file holds.
      if (c.content.size() > 3) {
        EXPECT_EQ(std::string::npos, error.find(c.content)) << error;
      }
    }
  }
}

TEST(CredentialsTest, SecretFilesAreForTheirOwnerOnly) {
  TempDir dir;
  const std::string path = dir.Sub("secret");
  WriteFile(path, "key material");
  struct Case {
    mode_t mode;
    int private_result;
  } cases[] = {
      {0600, 0},       {0400, 0},       {0700, 0},       {0200, -EIO},
      {0640, -EACCES}, {0604, -EACCES}, {0620, -EACCES}, {0602, -EACCES},
      {0610, -EACCES}, {0601, -EACCES}, {0666, -EACCES},
  };
  for (const Case& c : cases) {
    chmod(path.c_str(), c.mode);
    std::string content, error;
    int r = ReadPrivateFile(path, &content, &error);
    if (c.mode == 0200 && geteuid() == 0) {
      EXPECT_EQ(0, r);  // root reads a file without read permission
    } else {
      EXPECT_EQ(c.private_result, r) << std::oct << c.mode << " " << error;
    }
    // Certificates are public: any mode that can be read.
    chmod(path.c_str(), c.mode | 0444);
    EXPECT_EQ(0, ReadPublicFile(path, &content, &error)) << std::oct << c.mode << " " << error;
    EXPECT_EQ("key material", content);
  }
  std::string content, error;
  EXPECT_EQ(-EACCES, ReadPrivateFile(dir.path(), &content, &error));
  EXPECT_NE(std::string::npos, error.find("not a regular file")) << error;
  EXPECT_EQ(-EIO, ReadPublicFile(dir.path(), &content, &error));
  EXPECT_EQ(-EIO, ReadPrivateFile(dir.Sub("missing"), &content, &error));
  EXPECT_NE(std::string::npos, error.find(dir.Sub("missing"))) << error;
  WriteFile(path, std::string((1 << 20) + 1, 'x'));
  chmod(path.c_str(), 0600);
  EXPECT_EQ(-EIO, ReadPrivateFile(path, &content, &error));
}

TEST(CredentialsTest, SameSecret) {
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"Bearer abc", "Bearer abc", true},
      {"", "", true},
      {"Bearer abc", "Bearer abd", false},
      {"Bearer abc", "Bearer ab", false},
      {"Bearer abc", "Bearer abcd", false},
      {"", "x", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.same, SameSecret(c.a, c.b)) << c.a << " / " << c.b;
    EXPECT_EQ(c.same, SameSecret(c.b, c.a)) << c.a << " / " << c.b;
  }
  EXPECT_EQ("Bearer t0k", BearerValue("t0k"));
}

}  // namespace
}  // namespace zelkfs
