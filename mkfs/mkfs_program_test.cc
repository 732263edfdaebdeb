// zelkfs-mkfs as a process, against a real Redis, a real zelkfs-server and
// the local object store.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/util/cluster_fixture.h"
#include "zelksds.hpp"

namespace zelkfs {
namespace {

using testing::BuiltBinary;
using testing::Cluster;
using testing::RunResult;

// Runs zelkfs-mkfs as a child process and judges each run by its exit status and output, and
// mostly also by what it left behind: the keys in Redis, the container in the object store and the
// services linked in the directory. The fixture supplies the cluster and one helper for each of
// these views. Tests either force the server address with -s, which bypasses the directory, or
// first register the server so that the directory can link it. The refusal and failure tests also
// check that no container was created.
const char kUrl[] = "NS/acct/fs1";

// Has to match print_help in mkfs/main.cc exactly, tabs included. The single %s stands for the
// program name and is filled in by Help.
const char kHelp[] =
    "Usage: %s [OPTION]... CONTAINER_URL\n"
    "\nOptions:\n"
    "\t-h, --help              Print this help\n"
    "\t-v, --verbose           Log more (repeat for more detail)\n"
    "\t-V, --version           Print version information\n"
    "\t-s, --zelkfs-server      Force zelkfs server address\n"
    "\t-f, --force             Erase the filesystem if it exists\n"
    "\nExit status:\n"
    "\t0    the filesystem was created\n"
    "\t1    a refused option value, no CONTAINER_URL, or no zelkfs server could be\n"
    "\t     linked to the container\n"
    "\t256-E  failure with error number E, among them:\n"
    "\t     234 (EINVAL) invalid CONTAINER_URL\n"
    "\t     239 (EEXIST) the filesystem or its container exists (see --force)\n"
    "\t     243 (EACCES) the zelkfs server refused our credentials\n"
    "\t     251 (EIO) the zelkfs server or its store cannot be reached\n";

std::string Help(const std::string& prog) {
  std::string s = kHelp;
  s.replace(s.find("%s"), 2, prog);
  return s;
}

// The cluster member is built before the constructor body runs, so its configuration directory is
// already known there. The variable set there serves the storage calls made in this process; the
// child gets its environment from process_options() instead.
class MkfsTest : public ::testing::Test {
 protected:
  MkfsTest() {
    // The storage calls made by the test itself use the cluster's store.
    setenv("ZELK_CONF_DIR", cluster.conf_dir().c_str(), 1);
  }

  // The binary's path goes in front as the program name, which is why the usage text is expected
  // to show that full path.
  RunResult Mkfs(std::vector<std::string> args) {
    args.insert(args.begin(), BuiltBinary("mkfs/zelkfs-mkfs"));
    return testing::Run(args, cluster.process_options());
  }

  // Announces the cluster's server as up in the registry, so that the
  // directory can link it.
  void RegisterServer() {
    zelk::sds::Registry registry = zelk::sds::Registry::Open(cluster.ns());
    ASSERT_TRUE(registry);
    zelk::sds::Error err =
        registry.Register("zelkfs", {cluster.server_address(),
                                     cluster.server_address(),
                                     {{"tag.up", "true"}, {"stat.cpu", "90.000000"}}});
    // A fatal assertion only leaves this function, and gtest allows it only in functions returning
    // void. A calling test goes on after a failure here.
    ASSERT_TRUE(err.ok()) << err.Message();
  }

  // The services linked to a container, as the directory lists them.
  std::vector<std::string> Linked(const std::string& url_text) {
    zelk::sds::Directory dir = zelk::sds::Directory::Open(cluster.ns());
    std::vector<std::string> out;
    zelk::sds::Error err = dir.List(zelk::sds::Url::Parse(url_text), "zelkfs", &out);
    // ASSERT_TRUE cannot be used in a function that returns a value, so the failure is recorded
    // and whatever was listed is returned.
    if (!err.ok()) ADD_FAILURE() << err.Message();
    return out;
  }

  // Whether the container exists in the store (its usage can be read).
  bool ContainerExists(const std::string& url_text) {
    zelk::sds::Store store;
    EXPECT_TRUE(zelk::sds::Store::Open(cluster.ns(), &store).ok());
    zelk::sds::Usage usage;
    zelk::sds::Error err = store.GetUsage(zelk::sds::Url::Parse(url_text), &usage);
    if (!err.ok()) {
      // Only "not found" counts as a proper absence. Any other error fails the test, so that a
      // broken store does not pass for a missing container, although the result is still false.
      EXPECT_EQ(ZELK_ERR_NOT_FOUND, err.Code());
    }
    return err.ok();
  }

  // The store holds an empty filesystem: its root directory with "." and "..".
  void ExpectEmptyFilesystem(const std::string& fsid) {
    auto& redis = cluster.redis();
    // 16877 is octal 040755: the directory type bits (16384) plus permissions 0755 (493).
    EXPECT_EQ("16877", redis.Command({"HGET", fsid + ":inode:1", "mode"}));
    EXPECT_EQ("0", redis.Command({"HGET", fsid + ":inode:1", "nlink"}));
    // WITHSCORES puts each member's score after it: "1 ." has score 1 and "1 .." has score 2. Both
    // names carry inode 1, as the root is its own parent.
    EXPECT_EQ("1 .\n1\n1 ..\n2",
              redis.Command({"ZRANGE", fsid + ":dirent:1", "0", "-1", "WITHSCORES"}));
    EXPECT_EQ("1", redis.Command({"GETBIT", fsid + ":inode_bitmap", "0"}));
    EXPECT_EQ("1", redis.Command({"GETBIT", fsid + ":inode_bitmap", "1"}));
    // Together with the two bits read above, a count of 2 proves that no other inode is marked as
    // used.
    EXPECT_EQ("2", redis.Command({"BITCOUNT", fsid + ":inode_bitmap"}));
  }

  Cluster cluster;
};

TEST_F(MkfsTest, ForcedAddressCreatesContainerAndFilesystemWithoutDirectory) {
  RunResult r = Mkfs({"-s", cluster.server_address(), kUrl});
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_EQ("Successfully created filesystem for [NS/acct/fs1]\n", r.out);
  ExpectEmptyFilesystem(kUrl);
  EXPECT_TRUE(ContainerExists(kUrl));
  EXPECT_TRUE(Linked(kUrl).empty()) << "-s must not touch the directory";
}

TEST_F(MkfsTest, WithoutForcedAddressLinksTheRegisteredServer) {
  // An empty -s is the same as no -s.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"NS/acct/a"}, std::vector<std::string>{"-s", "", "NS/acct/b"}}) {
    // The URL is the last argument in both variants. Each variant has a URL of its own, so the
    // second run does not meet the first one's filesystem.
    SCOPED_TRACE(args.back());
    RegisterServer();
    RunResult r = Mkfs(args);
    ASSERT_EQ(0, r.code) << r.err;
    ExpectEmptyFilesystem(args.back());
    std::vector<std::string> linked = Linked(args.back());
    ASSERT_EQ(1u, linked.size());
    EXPECT_NE(std::string::npos, linked[0].find("," + cluster.server_address()));
  }
}

TEST_F(MkfsTest, NoServiceUpFailsBeforeCreatingAnything) {
  // No server was registered, so linking fails with -ENOLINK. mkfs then skips the creation step,
  // and exit_status maps this error to 1 instead of 256 - E.
  RunResult r = Mkfs({kUrl});
  EXPECT_EQ(1, r.code);
  EXPECT_NE(std::string::npos, r.err.find("Failed to prepare filesystem: (")) << r.err;
  EXPECT_FALSE(ContainerExists(kUrl));
  EXPECT_EQ("0", cluster.redis().Command({"EXISTS", std::string(kUrl) + ":inode:1"}));
}

TEST_F(MkfsTest, HelpVersionAndMissingArgument) {
  const std::string prog = BuiltBinary("mkfs/zelkfs-mkfs");
  RunResult help = Mkfs({"-h"});
  EXPECT_EQ(0, help.code);
  EXPECT_EQ(Help(prog), help.out);

  RunResult version = Mkfs({"-V"});
  EXPECT_EQ(0, version.code);
  EXPECT_EQ("Not implemented\n", version.out);

  RunResult none = Mkfs({});
  EXPECT_EQ(1, none.code);
  // The complaint and the usage text both go to standard output, so they are compared as one
  // string there.
  EXPECT_EQ("Missing argument CONTAINER_URL\n" + Help(prog), none.out);
}

TEST_F(MkfsTest, UnknownOptionIsReportedAndIgnored) {
  // -d is not in the option string. getopt_long complains and the option loop carries on, so the
  // address and URL after it still take effect.
  RunResult r = Mkfs({"-d", "-s", cluster.server_address(), kUrl});
  ASSERT_EQ(0, r.code) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("invalid option")) << r.err;
  ExpectEmptyFilesystem(kUrl);
}

// A second run finds the filesystem and erases nothing, whatever this
// machine's store configuration says: here the same store (its container
// exists), and another store where the container does not exist yet (a
// machine whose NS.conf is missing or points elsewhere). Only --force erases.
TEST_F(MkfsTest, AnExistingFilesystemIsErasedOnlyWithForce) {
  ASSERT_EQ(0, Mkfs({"-s", cluster.server_address(), kUrl}).code);
  // Something a user stored since: an entry in the root directory.
  auto& redis = cluster.redis();
  // The entry is written straight into Redis, in both the name index and the sorted set that holds
  // the root directory's listing.
  redis.Command({"HSET", std::string(kUrl) + ":dirent:1:index", "kept", "2"});
  redis.Command({"ZADD", std::string(kUrl) + ":dirent:1", "3", "2 kept"});
  const std::string kept = "1 .\n1 ..\n2 kept";
  // Read without scores, so the expected text has just the three members in score order.
  auto entries = [&] {
    return redis.Command({"ZRANGE", std::string(kUrl) + ":dirent:1", "0", "-1"});
  };

  testing::TempDir elsewhere("zelkfs-mkfs-elsewhere");
  const std::string conf = elsewhere.Sub("conf");
  ASSERT_EQ(0, mkdir(conf.c_str(), 0700));
  testing::WriteFile(conf + "/NS.conf", "backend = local\nroot = " + elsewhere.Sub("store") + "\n");
  testing::Process::Options other_machine = cluster.process_options();
  // Only the storage configuration differs. The run still talks to the same server, and so finds
  // the same filesystem.
  other_machine.env["ZELK_CONF_DIR"] = conf;

  for (const auto& machine : {cluster.process_options(), other_machine}) {
    SCOPED_TRACE(machine.env.at("ZELK_CONF_DIR"));
    RunResult r = testing::Run(
        {BuiltBinary("mkfs/zelkfs-mkfs"), "-s", cluster.server_address(), kUrl}, machine);
    // The low byte of -17 is 239, the same value as 256 - 17 in exit_status.
    EXPECT_EQ(-EEXIST & 0xff, r.code);
    // The set holds three members, but "." and ".." are not counted. That leaves 1, which also
    // selects the singular "name".
    EXPECT_NE(std::string::npos,
              r.err.find("Filesystem [NS/acct/fs1] already exists: its root directory holds 1 "
                         "name. Nothing was erased."))
        << r.err;
    EXPECT_NE(std::string::npos, r.err.find("With --force, zelkfs-mkfs erases it")) << r.err;
    EXPECT_EQ("", r.out);
    EXPECT_EQ(kept, entries());
  }

  for (const auto& machine : {other_machine, cluster.process_options()}) {
    SCOPED_TRACE(machine.env.at("ZELK_CONF_DIR"));
    // The entry is put back before each pass because the erase in the pass before removed it;
    // without it the second pass would have nothing to erase.
    redis.Command({"HSET", std::string(kUrl) + ":dirent:1:index", "kept", "2"});
    redis.Command({"ZADD", std::string(kUrl) + ":dirent:1", "3", "2 kept"});
    RunResult r = testing::Run(
        {BuiltBinary("mkfs/zelkfs-mkfs"), "--force", "-s", cluster.server_address(), kUrl},
        machine);
    ASSERT_EQ(0, r.code) << r.err;
    EXPECT_EQ("Successfully created filesystem for [NS/acct/fs1]\n", r.out);
    ExpectEmptyFilesystem(kUrl);
  }
}

TEST_F(MkfsTest, RefusedInputs) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // One character over the limit of 255, so main refuses it with status 1 before mkfs is called.
  const std::string long_address(256, 'a');
  const std::vector<Case> cases = {
      {"bad URL, no address", {"NS/acct"}, -EINVAL & 0xff, "Invalid container URL [NS/acct]"},
      {"bad URL, forced address",
       {"-s", "127.0.0.1:1", "NS/../x"},
       -EINVAL & 0xff,
       "Invalid container URL [NS/../x]"},
      {"address over 255 characters", {"-s", long_address, kUrl}, 1, "Server address too long"},
  };
  // The bad URLs give 234, the low byte of -22. With a forced address the result is the same,
  // because mkfs parses the URL before it uses any address.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Mkfs(c.args);
    EXPECT_EQ(c.code, r.code);
    EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
    EXPECT_TRUE(Linked(kUrl).empty());
    EXPECT_FALSE(ContainerExists(kUrl));
  }
}

TEST_F(MkfsTest, UnreachableServerLeavesNoContainerBehind) {
  // A port that was just found free, where no server is expected to answer.
  const std::string dead = "127.0.0.1:" + std::to_string(testing::FreePort());
  RunResult r = Mkfs({"-s", dead, kUrl});
  EXPECT_NE(0, r.code);
  EXPECT_NE(std::string::npos, r.err.find("Failed to create filesystem for NS/acct/fs1: ("))
      << r.err;
  // Nothing half-done: a later run with the server up succeeds.
  EXPECT_FALSE(ContainerExists(kUrl));
  ASSERT_EQ(0, Mkfs({"-s", cluster.server_address(), kUrl}).code);
}

TEST_F(MkfsTest, UnreachableStoreLeavesNoContainerBehind) {
  // The server still runs but has lost its store. Redis cannot be queried after this, so the check
  // below looks at the container alone.
  cluster.redis().Stop();
  RunResult r = Mkfs({"-s", cluster.server_address(), kUrl});
  EXPECT_NE(0, r.code);
  EXPECT_NE(std::string::npos, r.err.find("Failed to create filesystem for NS/acct/fs1: ("))
      << r.err;
  EXPECT_FALSE(ContainerExists(kUrl));
}

}  // namespace
}  // namespace zelkfs
