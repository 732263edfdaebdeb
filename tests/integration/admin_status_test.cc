// zelkfs-admin status against a real server, store and kernel mounts: what
// it says of a filesystem, its usage and the machines that mount it, and
// how it fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/integration/mount_fixture.h"

namespace zelkfs {
namespace testing {
namespace {

constexpr char kUrl[] = "NS/acct/fs1";

// GoogleTest builds a new fixture object for each test, so every test has its own cluster and a
// newly made filesystem. Mounts are locals of the test body and are destroyed before the cluster
// they use.
class AdminStatusTest : public ::testing::Test {
 protected:
  void SetUp() override { cluster.Mkfs(kUrl); }

  RunResult Admin(std::vector<std::string> args) {
    args.insert(args.begin(), BuiltBinary("admin/zelkfs-admin"));
    // The qualifier is needed: inside a fixture, a bare Run would find the member of GoogleTest's
    // Test class first.
    return testing::Run(args, cluster.process_options());
  }

  FuseMount::Options MountOptions() const {
    FuseMount::Options options;
    options.url = kUrl;
    return options;
  }

  Cluster cluster;
};

TEST_F(AdminStatusTest, NamesEveryMountAndTheBytesStored) {
  // Two mounts of the same filesystem, so the report must list both, and later drop just the one
  // that ended.
  FuseMount a(cluster, MountOptions());
  FuseMount b(cluster, MountOptions());
  ASSERT_TRUE(a.mounted() && b.mounted());
  const std::string content(5000, 'x');
  // Closing the file stores its object: the usage counts it.
  ASSERT_EQ(0, WritePath(a.Path("f"), content, O_WRONLY | O_CREAT));

  RunResult json = Admin({"status", "-s", cluster.server_address(), "--json", kUrl});
  ASSERT_EQ(0, json.code) << json.err;
  EXPECT_NE(std::string::npos, json.out.find("\"filesystem\":\"NS/acct/fs1\"")) << json.out;
  EXPECT_NE(std::string::npos, json.out.find("\"server\":\"" + cluster.server_address() + "\""))
      << json.out;
  for (FuseMount* m : {&a, &b}) {
    EXPECT_NE(std::string::npos, json.out.find("\"mount_point\":\"" + m->path() + "\""))
        << json.out;
    // The comma ends the number, so pid 123 is not found inside 1234.
    EXPECT_NE(std::string::npos,
              json.out.find("\"pid\":" + std::to_string(m->daemon().pid()) + ","))
        << json.out;
  }
  // The root and the file.
  EXPECT_NE(std::string::npos, json.out.find("\"inodes\":2,")) << json.out;
  const size_t used = json.out.find("\"used_bytes\":");
  ASSERT_NE(std::string::npos, used) << json.out;
  // The key with its quotes and colon is 13 characters long, so the substring starts at the
  // digits, and stoull stops at the first character after them. The usage is held only to a lower
  // bound, the 5000 bytes written.
  EXPECT_GE(std::stoull(json.out.substr(used + 13)), content.size()) << json.out;

  // The text form says the same for people; a mount that ends leaves it.
  ASSERT_EQ(0, b.UnmountWithFusermount());
  // Uses the long spelling of -s, so both forms of the server option are exercised.
  RunResult text = Admin({"status", "--zelkfs-server", cluster.server_address(), kUrl});
  ASSERT_EQ(0, text.code) << text.err;
  EXPECT_NE(std::string::npos, text.out.find("mounts: 1\n")) << text.out;
  EXPECT_NE(std::string::npos, text.out.find(":" + a.path() + " pid ")) << text.out;
  EXPECT_EQ(std::string::npos, text.out.find(b.path())) << text.out;
}

TEST_F(AdminStatusTest, RefusesBadCallsAndSaysWhatIsMissing) {
  const std::string server = cluster.server_address();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // The exit status. A process passes on only the low eight bits, so a negated errno value
    // appears as 256 minus the errno: -EINVAL, -22 on Linux, arrives as 234. Mistakes in the
    // command line itself give 1.
    int code;
    const char* says;  // in standard error
  };
  const Case cases[] = {
      {"no command", {}, 1, ""},
      {"unknown command", {"stats", kUrl}, 1, "Unknown command: stats"},
      {"no URL", {"status", "-s", server}, 1, "Missing argument CONTAINER_URL"},
      {"extra operand", {"status", "-s", server, kUrl, "more"}, 1, "Unexpected argument: more"},
      {"misspelt option", {"status", "--jsn", "-s", server, kUrl}, 1, "unrecognized option"},
      {"bad URL", {"status", "-s", server, "NS"}, 256 - EINVAL, ""},
      {"no filesystem",
       {"status", "-s", server, "NS/acct/none"},
       256 - ENODEV,
       "No filesystem in NS/acct/none"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, as the checks are shared by all rows.
    SCOPED_TRACE(c.name);
    RunResult r = Admin(c.args);
    EXPECT_EQ(c.code, r.code) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
  }
  // Help needs neither a server nor a URL, succeeds, and is looked for on standard output, where
  // the errors above are looked for on standard error.
  RunResult help = Admin({"status", "--help"});
  EXPECT_EQ(0, help.code);
  EXPECT_NE(std::string::npos, help.out.find("Usage: ")) << help.out;
}

}  // namespace
}  // namespace testing
}  // namespace zelkfs
