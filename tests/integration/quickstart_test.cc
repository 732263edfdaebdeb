// The quickstart tool end to end: start into a temporary state directory and
// mount point, write files, stop everything, start again and read the same
// files back. The first start configures and builds the programs as a user's
// does (tests off), into a release directory inside this build tree, so that
// a build path the user takes and the test suite does not is still tried.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/util/test_util.h"

namespace zelkfs {
namespace {

using testing::ReadFile;
using testing::RunResult;
using testing::TempDir;

std::string SourceDir() {
  const char* dir = getenv("ZELKFS_SOURCE_DIR");
  return dir ? dir : "";
}

bool Mounted(const std::string& path) { return testing::Run({"mountpoint", "-q", path}).code == 0; }

class QuickstartTest : public ::testing::Test {
 protected:
  QuickstartTest() : mnt(state.Sub("mnt")) {}

  ~QuickstartTest() override {
    // Whatever happened, leave nothing running or mounted behind.
    Tool({"stop"});
    if (Mounted(mnt)) testing::Run({"umount", "-l", mnt});
    for (const char* name : {"fuse", "server", "redis"}) {
      pid_t pid = Pid(name);
      if (pid > 0) kill(pid, SIGKILL);
    }
  }

  RunResult Tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {SourceDir() + "/scripts/quickstart.sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::Process::Options options;
    options.env = {{"ZELKFS_STATE_DIR", state.Sub("state")},
                   {"ZELKFS_RELEASE_DIR", testing::BuiltBinary("quickstart-release")}};
    // The first start builds everything: minutes on a small machine.
    return testing::Run(argv, options, std::chrono::seconds(1500));
  }

  // The process id the tool recorded for `name`, or -1.
  pid_t Pid(const std::string& name) {
    std::string text = ReadFile(state.Sub("state/run/" + name + ".pid"));
    return text.empty() ? -1 : std::stoi(text);
  }

  TempDir state{"zelkfs-quickstart"};
  TempDir tools{"zelkfs-tools"};
  const std::string mnt;
};

TEST_F(QuickstartTest, FilesSurviveStopAndStart) {
  ASSERT_FALSE(SourceDir().empty());
  RunResult start = Tool({"start", mnt});
  ASSERT_EQ(0, start.code) << start.out << start.err;
  EXPECT_NE(std::string::npos, start.out.find("zelkfs is mounted at " + mnt)) << start.out;
  ASSERT_TRUE(Mounted(mnt));

  const std::string big(3 * 1024 * 1024 + 17, 'z');
  testing::WriteFile(mnt + "/hello.txt", "hello, zelkfs\n");
  ASSERT_EQ(0, mkdir((mnt + "/dir").c_str(), 0755));
  testing::WriteFile(mnt + "/dir/big.bin", big);

  std::vector<pid_t> pids = {Pid("fuse"), Pid("server"), Pid("redis")};
  RunResult stop = Tool({"stop"});
  ASSERT_EQ(0, stop.code) << stop.out << stop.err;
  EXPECT_FALSE(Mounted(mnt));
  for (pid_t pid : pids) {
    ASSERT_GT(pid, 0);
    EXPECT_NE(0, kill(pid, 0)) << "pid " << pid << " still runs after stop";
  }
  // The mount wrote its logs where the tool said.
  EXPECT_NE(std::string::npos, ReadFile(state.Sub("state/logs/fuse.log")).find("Unmounted"));

  // The second start reuses the filesystem and its mount point.
  RunResult again = Tool({"start"});
  ASSERT_EQ(0, again.code) << again.out << again.err;
  ASSERT_TRUE(Mounted(mnt));
  EXPECT_EQ("hello, zelkfs\n", ReadFile(mnt + "/hello.txt"));
  EXPECT_EQ(big, ReadFile(mnt + "/dir/big.bin"));

  RunResult status = Tool({"status"});
  EXPECT_NE(std::string::npos, status.out.find("fuse: running")) << status.out;

  ASSERT_EQ(0, Tool({"stop"}).code);
  EXPECT_FALSE(Mounted(mnt));
}

// What the quickstart starts is for the user who started it: another
// local user (nobody) reaches no Redis command, no metadata request, no
// secret and no file, even where every directory on the way is open.
TEST_F(QuickstartTest, AnotherLocalUserGetsNowhere) {
  ASSERT_FALSE(SourceDir().empty());
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Nothing above the state directory keeps others out: only the tool's
  // own care does.
  ASSERT_EQ(0, chmod(state.path().c_str(), 0755));
  RunResult start = Tool({"start", mnt});
  ASSERT_EQ(0, start.code) << start.out << start.err;
  const std::string secrets = state.Sub("state/secrets");
  EXPECT_NE(std::string::npos, start.out.find(secrets)) << start.out;
  testing::WriteFile(mnt + "/kept.txt", "still here\n");

  std::map<std::string, std::string> ports;
  std::istringstream lines(ReadFile(state.Sub("state/run/ports")));
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) ports[line.substr(0, eq)] = line.substr(eq + 1);
  }
  ASSERT_EQ(2u, ports.size());
  // A copy of the call tool that nobody may run.
  const std::string tool = tools.Sub("meta_call");
  ASSERT_EQ(0, testing::Run({"cp", testing::BuiltBinary("tests/util/meta_call"), tool}).code);
  ASSERT_EQ(0, chmod(tools.path().c_str(), 0755));
  ASSERT_EQ(0, chmod(tool.c_str(), 0755));
  auto as_nobody = [](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"runuser", "-u", "nobody", "--"});
    return testing::Run(argv);
  };

  // Redis: every command needs the password.
  for (const std::vector<std::string>& command :
       std::vector<std::vector<std::string>>{{"PING"}, {"KEYS", "*"}, {"FLUSHALL"}}) {
    std::vector<std::string> argv = {"redis-cli", "-p", ports["redis_port"]};
    argv.insert(argv.end(), command.begin(), command.end());
    RunResult r = as_nobody(argv);
    EXPECT_NE(std::string::npos, (r.out + r.err).find("NOAUTH")) << command[0] << ": " << r.out;
  }
  // The metadata server: no token, no request, the worst one included.
  const std::string server = "127.0.0.1:" + ports["server_port"];
  for (const char* method : {"Getattr", "Readdir", "Mkfs"}) {
    RunResult r = as_nobody({tool, server, method, "NS/myaccount/1"});
    EXPECT_EQ("status=16\n", r.out) << method << ": " << r.err;  // UNAUTHENTICATED
    r = as_nobody({tool, server, method, "NS/myaccount/1", "Bearer guess"});
    EXPECT_EQ("status=16\n", r.out) << method << ": " << r.err;
  }
  // The secrets, the configuration naming them, and the mount.
  for (const std::string& path :
       {secrets + "/redis.password", secrets + "/admin.token", state.Sub("state/conf/NS.conf"),
        state.Sub("state/logs/server.log"), mnt + "/kept.txt"}) {
    RunResult r = as_nobody({"cat", path});
    EXPECT_NE(0, r.code) << path;
    EXPECT_EQ("", r.out) << path;
  }
  EXPECT_NE(0, as_nobody({"ls", mnt}).code);
  struct stat st;
  for (const std::string& path : {secrets + "/redis.password", secrets + "/admin.token"}) {
    ASSERT_EQ(0, stat(path.c_str(), &st)) << path;
    EXPECT_EQ(0600u, st.st_mode & 07777) << path;
  }

  // All of it still works for its owner, with the same secrets after a
  // restart.
  EXPECT_EQ("still here\n", ReadFile(mnt + "/kept.txt"));
  const std::string token = ReadFile(secrets + "/admin.token");
  ASSERT_EQ(0, Tool({"stop"}).code);
  RunResult again = Tool({"start"});
  ASSERT_EQ(0, again.code) << again.out << again.err;
  EXPECT_EQ(token, ReadFile(secrets + "/admin.token"));
  EXPECT_EQ("still here\n", ReadFile(mnt + "/kept.txt"));
  RunResult status = Tool({"status"});
  EXPECT_NE(std::string::npos, status.out.find("secrets: " + secrets)) << status.out;
}

TEST_F(QuickstartTest, FailureSaysWhereTheLogsAre) {
  // A mount point that is a regular file cannot be mounted on.
  testing::WriteFile(mnt, "not a directory");
  RunResult start = Tool({"start", mnt});
  EXPECT_NE(0, start.code);
  EXPECT_NE(std::string::npos, start.err.find("logs are in " + state.Sub("state/logs")))
      << start.err;
  RunResult stop = Tool({"stop"});
  EXPECT_EQ(0, stop.code) << stop.err;
  for (const char* name : {"server", "redis"}) {
    pid_t pid = Pid(name);
    if (pid > 0) {
      EXPECT_NE(0, kill(pid, 0)) << name << " still runs after stop";
    }
  }
}

}  // namespace
}  // namespace zelkfs
