// Several machines on one filesystem in one S3 bucket, simulated by
// configuration directories of their own that describe the same bucket: the
// metadata server announces itself in the bucket's registry, zelkfs-mkfs on
// one machine links it to the container, and mounts on the others find it
// through the bucket's directory; data written on one reads back on another.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/integration/mount_fixture.h"

namespace zelkfs {
namespace testing {
namespace {

const char kUrl[] = "NS/acct/shared";

TEST(S3HostsTest, MkfsOnOneMachineMountsOnOthers) {
  if (!CanMount()) GTEST_SKIP() << "mounting needs root and /dev/fuse";
  std::string why;
  if (!Cluster::S3Available(&why)) GTEST_SKIP() << "no S3 server: " << why;
  Cluster::Options o;
  o.s3 = true;
  o.register_interval = 1;  // the server announces itself in the bucket every second
  Cluster cluster(o);

  // Machine A runs zelkfs-mkfs (no server address: the registry names it);
  // machines B and C mount, each with its own configuration and cache.
  TempDir machines("zelkfs-machines");
  std::map<std::string, std::string> conf;
  for (const char* m : {"a", "b", "c"}) {
    conf[m] = machines.Sub(m);
    cluster.WriteConf(conf[m]);
  }
  Process::Options on_a;
  on_a.env = {{"ZELK_CONF_DIR", conf["a"]}};
  RunResult mkfs;
  ASSERT_TRUE(WaitUntil(
      [&] {
        mkfs = zelkfs::testing::Run({BuiltBinary("mkfs/zelkfs-mkfs"), kUrl}, on_a,
                                    std::chrono::seconds(120));
        return mkfs.code == 0;
      },
      std::chrono::seconds(60)))
      << mkfs.out << mkfs.err;

  std::map<std::string, std::unique_ptr<FuseMount>> mounts;
  for (const char* m : {"b", "c"}) {
    FuseMount::Options options;
    options.url = kUrl;
    options.find_server = true;
    options.env = {{"ZELK_CONF_DIR", conf[m]}};
    mounts[m] = std::make_unique<FuseMount>(cluster, options);
    ASSERT_TRUE(mounts[m]->mounted()) << mounts[m]->daemon().Stderr();
  }
  FuseMount& b = *mounts["b"];
  FuseMount& c = *mounts["c"];

  const std::string big = Pattern(11, 0, 9 << 20);
  ASSERT_EQ(0, WritePath(b.Path("from-b"), big, O_WRONLY | O_CREAT));
  ASSERT_EQ(0, mkdir(b.Path("dir").c_str(), 0755));
  ASSERT_EQ(0, WritePath(b.Path("dir/small"), "small", O_WRONLY | O_CREAT));
  EXPECT_TRUE(ReadPath(c.Path("from-b")) == big) << "C reads what B wrote";
  EXPECT_EQ("small", ReadPath(c.Path("dir/small")));

  ASSERT_EQ(0, WritePath(c.Path("from-c"), "written on C", O_WRONLY | O_CREAT));
  EXPECT_EQ("written on C", ReadPath(b.Path("from-c")));

  // The object is in the bucket, as another client of it would see it.
  StoreView store(cluster, kUrl);
  EXPECT_TRUE(store.Content(StatPath(b.Path("from-b")).st_ino) == big);
}

}  // namespace
}  // namespace testing
}  // namespace zelkfs
