// Many threads on one mount at once: each writer owns a few files (writes,
// truncations, renames, reads checked against its own model), while readers
// and stat loops go through every file. Nothing may deadlock, fail or
// mismatch. ZELKFS_STRESS_SECONDS makes it run longer.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/file_model.h"
#include "tests/integration/mount_fixture.h"

namespace zelkfs {
namespace testing {
namespace {

const char kUrl[] = "NS/acct/stress";

TEST(StressTest, ConcurrentWritersReadersTruncatesAndRenames) {
  if (!CanMount()) GTEST_SKIP() << "mounting needs root and /dev/fuse";
  Cluster cluster;
  cluster.Mkfs(kUrl);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  FuseMount::Options options;
  options.url = kUrl;
  FuseMount mount(cluster, options);
  ASSERT_TRUE(mount.mounted()) << mount.daemon().Stderr();
  ASSERT_EQ(0, mkdir(mount.Path("d").c_str(), 0755));

  int seconds = 10;
  if (const char* s = getenv("ZELKFS_STRESS_SECONDS")) seconds = atoi(s);
  const int kWriters = 4;
  const int kFilesEach = 3;
  std::atomic<bool> stop(false);
  std::atomic<long> operations(0);
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  auto fail = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(failures_mutex);
    failures.push_back(what);
    stop = true;
  };

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; w++) {
    threads.emplace_back([&, w] {
      std::mt19937_64 rng(100 + w);
      auto below = [&rng](uint64_t n) { return n == 0 ? 0 : rng() % n; };
      // Each file lives under one of two names; renames swap it between them.
      std::vector<std::unique_ptr<ModelFile>> files;
      std::vector<int> name_of;
      auto path = [&](int f, int n) {
        return mount.Path("d/w" + std::to_string(w) + "-f" + std::to_string(f) + "-" +
                          std::to_string(n));
      };
      for (int f = 0; f < kFilesEach; f++) {
        files.push_back(std::make_unique<ModelFile>(path(f, 0), "writer " + std::to_string(w)));
        name_of.push_back(0);
        if (!files.back()->Open() || !files.back()->Close()) return fail("create");
      }
      for (long step = 0; !stop; step++) {
        const int f = static_cast<int>(below(kFilesEach));
        ModelFile& file = *files[f];
        const uint64_t size = file.model().size();
        bool ok = true;
        switch (below(6)) {
          case 0: {
            uint64_t length = 1 + below(300000);
            uint64_t offset = below(size + 10000);
            ok = file.Open() && file.Write(offset, Pattern(w * 1000 + step, offset, length)) &&
                 file.Close();
            break;
          }
          case 1:
            ok = file.Truncate(below(size * 2 + 100), true);
            break;
          case 2: {
            const int to = 1 - name_of[f];
            if (rename(path(f, name_of[f]).c_str(), path(f, to).c_str()) != 0) {
              return fail("rename: " + ErrnoName(errno));
            }
            name_of[f] = to;
            file.SetPath(path(f, to));
            file.Note("renamed");
            break;
          }
          case 3:
            ok = file.Open() && file.Read(below(size + 100), 1 + below(200000)) && file.Close();
            break;
          default:
            ok = file.CheckWhole("writer");
            break;
        }
        if (!ok) return fail("writer " + std::to_string(w) + " mismatch");
        operations++;
      }
    });
  }
  // Readers and stat loops over whatever is there: their results cannot be
  // predicted, but they must never fail other than with ENOENT (a rename
  // moved the name away) and never hang.
  for (int r = 0; r < 3; r++) {
    threads.emplace_back([&, r] {
      std::string buf(1 << 20, '\0');
      while (!stop) {
        for (const std::string& name : ListDir(mount.Path("d"))) {
          if (stop) break;
          if (name.compare(0, 4, "ERR:") == 0) return fail("readdir: " + name);
          const std::string p = mount.Path("d/" + name);
          if (r == 0) {
            int err = 0;
            StatPath(p, &err);
            if (err != 0 && err != ENOENT) return fail("stat " + name + ": " + ErrnoName(err));
          } else {
            int fd = open(p.c_str(), O_RDONLY);
            if (fd < 0) {
              if (errno != ENOENT) return fail("open " + name + ": " + ErrnoName(errno));
              continue;
            }
            while (read(fd, &buf[0], buf.size()) > 0) {
            }
            close(fd);
          }
          operations++;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (std::thread& t : threads) t.join();
  for (const std::string& f : failures) ADD_FAILURE() << f;
  EXPECT_GT(operations.load(), 100);
  EXPECT_EQ(0, mount.UnmountWithFusermount());
}

}  // namespace
}  // namespace testing
}  // namespace zelkfs
