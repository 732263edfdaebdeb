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

// A client sends the first field of the first line that is not blank or a
// comment, so one file serves a server (scopes and all) and its clients.
TEST(CredentialsTest, TokenFileContent) {
  TempDir dir;
  const std::string path = dir.Sub("token");
  // `token` counts only when `result` is 0. A refused file is expected to leave the caller's
  // string as it was.
  struct Case {
    std::string content;
    int result;
    std::string token;
  } cases[] = {
      {"abc", 0, "abc"},
      {"abc\n", 0, "abc"},
      {"  \tabc-DEF_123.~!\r\n\n", 0, "abc-DEF_123.~!"},
      {"abc admin\n", 0, "abc"},
      {"# the mount's token\n\n  abc acct/1 ro\nother admin\n", 0, "abc"},
      {"wJal/rXU+tnF=EMI admin", 0, "wJal/rXU+tnF=EMI"},
      {std::string(kMaxTokenSize, 't'), 0, std::string(kMaxTokenSize, 't')},
      {std::string(kMaxTokenSize + 1, 't'), -EINVAL, ""},
      {"", -EINVAL, ""},
      {" \n\n", -EINVAL, ""},
      {"# only a comment\n", -EINVAL, ""},
      {"caf\xc3\xa9", -EINVAL, ""},
      {std::string("nul\0byte", 8), -EINVAL, ""},
  };
  for (const Case& c : cases) {
    WriteFile(path, c.content);
    // The token readers go through ReadPrivateFile, which refuses any group or other permission
    // bit with -EACCES before the content is looked at. Setting the mode here makes each result
    // depend on the content alone.
    chmod(path.c_str(), 0600);
    // A starting value that no row expects shows whether the output was written: ReadTokenFile
    // assigns *token only after the file was read and split without error.
    std::string token = "unchanged", error;
    EXPECT_EQ(c.result, ReadTokenFile(path, &token, &error)) << c.content;
    EXPECT_EQ(c.result == 0 ? c.token : "unchanged", token) << c.content;
    if (c.result != 0) {
      EXPECT_NE(std::string::npos, error.find(path)) << error;
      // The message never quotes what the file holds.
      if (c.content.size() > 3) {
        // The length guard is needed because an empty string is found in every message, and a very
        // short one could turn up in it by chance.
        EXPECT_EQ(std::string::npos, error.find(c.content)) << error;
      }
    }
  }
}

// A server's token file: each token with its scope, or a refusal naming the
// line (never the token).
TEST(CredentialsTest, TokenGrants) {
  TempDir dir;
  const std::string path = dir.Sub("tokens");
  struct Case {
    std::string content;
    std::string grants;  // "TOKEN=SCOPE;..." as read, or the error's tail
  } cases[] = {
      {"bare\n", "bare=admin;"},
      {"t1 admin\nt2 admin ro\nt3 acct\nt4 acct rw\nt5 acct ro\nt6 acct/1\nt7 acct/1 ro\n",
       "t1=admin;t2=admin ro;t3=acct;t4=acct;t5=acct ro;t6=acct/1;t7=acct/1 ro;"},
      {"# tokens\r\n\n\t t1   acct/c-2  \tro \r\n# end\n", "t1=acct/c-2 ro;"},
      {"", " holds no token"},
      {"# nothing\n", " holds no token"},
      {"t1 admin\nbare\n", ":2: a token without a scope may only stand alone"},
      {"bare\nt1 admin\n", ":1: a token without a scope may only stand alone"},
      {"t1 admin\nt1 acct\n", ":2: this token was given before"},
      {"t1 acct rx\n", ":1: expected \"TOKEN SCOPE [rw|ro]\""},
      {"t1 acct ro extra\n", ":1: expected"},
      {"t1 acct/\n", ":1: expected"},
      {"t1 /1\n", ":1: expected"},
      {"t1 acct/1/x\n", ":1: expected"},
      {"t1 admin\nt2 acct\xc3\xa9\n", ":2: only printable ASCII"},
      {"t1 " + std::string(kMaxTokenSize + 1, 'x') + "\n" + std::string(kMaxTokenSize + 1, 'y'),
       ":2: a token has at most"},
  };
  for (const Case& c : cases) {
    WriteFile(path, c.content);
    chmod(path.c_str(), 0600);
    std::vector<TokenGrant> grants;
    std::string error;
    const int r = ReadTokenGrants(path, &grants, &error);
    // An '=' marks a row that must succeed: "bare=admin;" has one, while none of the expected
    // error tails does.
    if (c.grants.find('=') != std::string::npos) {
      ASSERT_EQ(0, r) << c.content << ": " << error;
      std::string got;
      // Text() writes the scope back from its parsed fields. "rw" is the default and is not
      // written, so "t4 acct rw" comes back as "t4=acct".
      for (const TokenGrant& g : grants) got += g.token + "=" + g.scope.Text() + ";";
      EXPECT_EQ(c.grants, got) << c.content;
    } else {
      EXPECT_EQ(-EINVAL, r) << c.content;
      // Grants are gathered in a local vector and handed over only once every line has passed, so
      // a bad second line does not leave the first line's grant behind.
      EXPECT_TRUE(grants.empty());
      EXPECT_NE(std::string::npos, error.find(c.grants)) << error;
      EXPECT_EQ(0u, error.find(path)) << error;
      EXPECT_EQ(std::string::npos, error.find("t1")) << error;
    }
  }
}

TEST(CredentialsTest, TokenScopeCovers) {
  // With scope "acct" the fsid must begin with "NS/acct/", and what follows must be one non-empty
  // component. "NS/acctX/1" fails on the prefix, "NS/acct/" leaves nothing, and "NS/acct//1"
  // leaves "/1", which holds a slash. With "acct/1" the rest must equal "1", so "10" is not
  // covered.
  struct Case {
    std::string scope;  // as in a token file
    std::string fsid;
    bool covered;
  } cases[] = {
      {"admin", "NS/acct/1", true},
      {"admin", "anything at all", true},  // the service refuses foreign ids itself
      {"acct", "NS/acct/1", true},
      {"acct", "NS/acct/2", true},
      {"acct", "NS/other/1", false},
      {"acct", "NS/acctX/1", false},
      {"acct", "NS/acc/1", false},
      {"acct", "NS/acct", false},
      {"acct", "NS/acct/", false},
      {"acct", "NS/acct//1", false},
      {"acct", "NS/acct/1/obj", false},
      {"acct", "NS2/acct/1", false},
      {"acct", "N/acct/1", false},
      {"acct", "OTHER/acct/1", false},
      {"acct/1", "NS/acct/1", true},
      {"acct/1", "NS/acct/10", false},
      {"acct/1", "NS/acct/2", false},
      {"acct/1 ro", "NS/acct/1", true},
  };
  TempDir dir;
  const std::string path = dir.Sub("tokens");
  for (const Case& c : cases) {
    // The leading "t" is the token. Without it a lone "acct" would itself be taken for a bare
    // token and be granted admin.
    WriteFile(path, "t " + c.scope + "\n");
    chmod(path.c_str(), 0600);
    std::vector<TokenGrant> grants;
    std::string error;
    // This must stop the test on failure, since grants[0] below would then index an empty vector.
    ASSERT_EQ(0, ReadTokenGrants(path, &grants, &error)) << error;
    EXPECT_EQ(c.covered, grants[0].scope.Covers("NS", c.fsid)) << c.scope << " " << c.fsid;
  }
}

TEST(CredentialsTest, SecretFilesAreForTheirOwnerOnly) {
  TempDir dir;
  const std::string path = dir.Sub("secret");
  WriteFile(path, "key material");
  // Only the bits in 077 count against a secret, so 0700 passes while 0601 is refused. 0200 fails
  // earlier, when the file is opened, which gives -EIO and not -EACCES.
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
    // The public read skips both the mode and the owner check; 0640, refused above, becomes 0644
    // here and is read.
    EXPECT_EQ(0, ReadPublicFile(path, &content, &error)) << std::oct << c.mode << " " << error;
    EXPECT_EQ("key material", content);
  }
  std::string content, error;
  // A secret that another user owns could be replaced by them.
  if (geteuid() == 0) {
    // The loop leaves the file at 0666. The mode is checked before the owner, so without this the
    // refusal would be about the mode and the message expected below would not appear.
    chmod(path.c_str(), 0600);
    ASSERT_EQ(0, chown(path.c_str(), 65534, 65534));
    EXPECT_EQ(-EACCES, ReadPrivateFile(path, &content, &error));
    EXPECT_NE(std::string::npos, error.find(path + " belongs to user 65534")) << error;
    EXPECT_EQ(0, ReadPublicFile(path, &content, &error)) << error;
    ASSERT_EQ(0, chown(path.c_str(), 0, 0));
    EXPECT_EQ(0, ReadPrivateFile(path, &content, &error)) << error;
  }
  // A directory can be opened for reading, so it is the file type check that refuses it. That
  // check gives -EACCES for a secret and -EIO for a public file.
  EXPECT_EQ(-EACCES, ReadPrivateFile(dir.path(), &content, &error));
  EXPECT_NE(std::string::npos, error.find("not a regular file")) << error;
  EXPECT_EQ(-EIO, ReadPublicFile(dir.path(), &content, &error));
  EXPECT_EQ(-EIO, ReadPrivateFile(dir.Sub("missing"), &content, &error));
  EXPECT_NE(std::string::npos, error.find(dir.Sub("missing"))) << error;
  // One byte over the limit of 1048576; the size from fstat already refuses it, before anything is
  // read.
  WriteFile(path, std::string((1 << 20) + 1, 'x'));
  // Needed when the test does not run as root: the mode is then still 0666, which would give
  // -EACCES ahead of the size check.
  chmod(path.c_str(), 0600);
  EXPECT_EQ(-EIO, ReadPrivateFile(path, &content, &error));
}

TEST(CredentialsTest, SameSecret) {
  // The last row passes explicit lengths so that the strings keep their NUL byte. They differ only
  // after it, which shows that the digest covers the full size and does not stop at the NUL.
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
