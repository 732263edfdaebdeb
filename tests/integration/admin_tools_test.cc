// zelkfs-admin fsck, gc, dump and load against a real server, Redis, store
// and kernel mounts: a tree of the shapes real data has, faults planted in
// Redis and in the store, and a move of the whole namespace to another
// Redis behind another server.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/integration/mount_fixture.h"
#include "zelksds.hpp"

namespace zelkfs {
namespace testing {
namespace {

constexpr char kUrl[] = "NS/acct/fs1";
const std::string kFs = "NS/acct/fs1";

// A tree of `dirs` directories of `files` files each, and beside them what
// real trees hold: hard links, symbolic links, special files, extended
// attributes (binary ones too), names with spaces, control characters,
// UTF-8 and Latin-1, an empty file, a larger one, a deep path.
void MakeTree(const std::string& root, int dirs, int files) {
  auto p = [&](const std::string& rel) { return root + "/" + rel; };
  for (const char* d : {"links", "syms", "special", "deep", "deep/a", "deep/a/b", "deep/a/b/c"}) {
    ASSERT_EQ(0, mkdir(p(d).c_str(), 0755)) << d << ": " << strerror(errno);
  }
  for (int d = 0; d < dirs; d++) {
    char dir[32];
    snprintf(dir, sizeof(dir), "d%03d", d);
    ASSERT_EQ(0, mkdir(p(dir).c_str(), 0750 + d % 8)) << strerror(errno);
    for (int f = 0; f < files; f++) {
      char name[64];
      snprintf(name, sizeof(name), "%s/f%03d", dir, f);
      ASSERT_EQ(0, WritePath(p(name), "file " + std::string(name) + std::string(f % 7, '.'),
                             O_WRONLY | O_CREAT))
          << name;
      if (f % 10 == 3) {
        const char value[] = {'\0', '\x01', '\xff', 'v'};
        ASSERT_EQ(0, setxattr(p(name).c_str(), "user.tag", value, sizeof(value), 0))
            << strerror(errno);
      }
      if (f % 25 == 7) {
        char other[64];
        snprintf(other, sizeof(other), "links/%s_f%03d", dir, f);
        ASSERT_EQ(0, link(p(name).c_str(), p(other).c_str())) << strerror(errno);
      }
    }
  }
  for (int i = 0; i < 20; i++) {
    ASSERT_EQ(0, symlink(("../d000/f00" + std::to_string(i % 10)).c_str(),
                         p("syms/s" + std::to_string(i)).c_str()));
  }
  ASSERT_EQ(0, mkfifo(p("special/fifo").c_str(), 0640));
  ASSERT_EQ(0, mknod(p("special/null").c_str(), S_IFCHR | 0666, makedev(1, 3)));
  ASSERT_EQ(0, WritePath(p("with space"), "", O_WRONLY | O_CREAT));
  ASSERT_EQ(0, WritePath(p("\xc3\xbc-umlaut"), "u", O_WRONLY | O_CREAT));
  ASSERT_EQ(0, WritePath(p("tab\there"), "b", O_WRONLY | O_CREAT));
  // Latin-1, as old archives have them: any bytes but '/' and NUL.
  ASSERT_EQ(0, WritePath(p("caf\xe9-\xff"), "l", O_WRONLY | O_CREAT)) << strerror(errno);
  ASSERT_EQ(0, symlink("caf\xe9-\xff", p("latin1-link").c_str())) << strerror(errno);
  ASSERT_EQ(0, WritePath(p("deep/a/b/c/big"), std::string(3 << 20, 'z'), O_WRONLY | O_CREAT));
  ASSERT_EQ(0, setxattr(p("deep").c_str(), "user.note", "a directory's", 13, 0));
}

// Every name below `root` with what a program sees of it: type, mode,
// owner, size, mtime to the nanosecond, link count, device, link target,
// extended attributes. One line per name, sorted.
std::string Describe(const std::string& root, const std::string& rel = "") {
  std::vector<std::string> lines;
  const std::string dir_path = rel.empty() ? root : root + "/" + rel;
  DIR* dir = opendir(dir_path.c_str());
  if (dir == nullptr) return "cannot list " + rel + ": " + strerror(errno) + "\n";
  std::vector<std::string> names;
  while (struct dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(dir);
  std::string out;
  for (const std::string& name : names) {
    const std::string r = rel.empty() ? name : rel + "/" + name;
    const std::string path = root + "/" + r;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      lines.push_back(r + " lstat " + strerror(errno));
      continue;
    }
    std::string line = r + " mode " + std::to_string(st.st_mode) + " uid " +
                       std::to_string(st.st_uid) + " gid " + std::to_string(st.st_gid) +
                       " nlink " + std::to_string(st.st_nlink) + " mtime " +
                       std::to_string(st.st_mtim.tv_sec) + "." +
                       std::to_string(st.st_mtim.tv_nsec) + " rdev " + std::to_string(st.st_rdev);
    if (!S_ISDIR(st.st_mode)) line += " size " + std::to_string(st.st_size);
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = readlink(path.c_str(), target, sizeof(target));
      line += " -> " + std::string(target, n < 0 ? 0 : n);
    } else {
      char names_buf[4096];
      const ssize_t n = llistxattr(path.c_str(), names_buf, sizeof(names_buf));
      for (ssize_t i = 0; i < n; i += strlen(names_buf + i) + 1) {
        char value[256];
        const ssize_t v = lgetxattr(path.c_str(), names_buf + i, value, sizeof(value));
        line += " xattr " + std::string(names_buf + i) + "=";
        std::string hex;
        for (ssize_t k = 0; k < v; k++) {
          char h[4];
          snprintf(h, sizeof(h), "%02x", static_cast<unsigned char>(value[k]));
          hex += h;
        }
        line += hex;
      }
    }
    lines.push_back(line);
    if (S_ISDIR(st.st_mode)) lines.push_back(Describe(root, r));
  }
  std::sort(lines.begin(), lines.end());
  for (const std::string& line : lines) {
    if (!line.empty()) out += line + (line.back() == '\n' ? "" : "\n");
  }
  return out;
}

ino_t InoOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// zelkfs-admin COMMAND -s SERVER ARGS... on cluster `c`.
RunResult RunAdmin(const Cluster& c, std::vector<std::string> args) {
  args.insert(args.begin() + 1, {"-s", c.server_address()});
  args.insert(args.begin(), BuiltBinary("admin/zelkfs-admin"));
  return testing::Run(args, c.process_options(), std::chrono::seconds(600));
}

FuseMount::Options MountOptions() {
  FuseMount::Options options;
  options.url = kUrl;
  return options;
}

class AdminToolsTest : public ::testing::Test {
 protected:
  void SetUp() override { cluster.Mkfs(kUrl); }

  RunResult Admin(std::vector<std::string> args, const Cluster* on = nullptr) {
    return RunAdmin(on == nullptr ? cluster : *on, std::move(args));
  }

  std::string Redis(const std::vector<std::string>& args) { return cluster.redis().Command(args); }

  Cluster cluster;
};

// A clean tree checks clean, mounted or not; each planted fault is found
// with its inode and path; --repair mends what is safe and only once no
// mount is left; gc lists what nothing uses and deletes it only when told.
TEST_F(AdminToolsTest, FsckFindsPlantedFaultsAndRepairsWhatIsSafe) {
  ino_t counted, shortened, unmarked, unnamed, subdirs;
  std::string unnamed_object;
  std::string objects_dir;
  {
    FuseMount m(cluster, MountOptions());
    ASSERT_TRUE(m.mounted());
    MakeTree(m.path(), 30, 100);
    if (HasFatalFailure()) return;
    RunResult clean = Admin({"fsck", kUrl});
    ASSERT_EQ(0, clean.code) << clean.out << clean.err;
    EXPECT_TRUE(Has(clean.out, "; clean\n")) << clean.out;
    EXPECT_TRUE(Has(clean.out, "1 mounts were live")) << clean.out;
    counted = InoOf(m.Path("d001/f001"));
    shortened = InoOf(m.Path("d002/f002"));
    unmarked = InoOf(m.Path("d004/f004"));
    unnamed = InoOf(m.Path("d005/f005"));
    subdirs = InoOf(m.Path("deep/a"));
    StoreView store(cluster, kUrl);
    unnamed_object = store.ObjectName(unnamed);
    const std::string object = store.ObjectPath(shortened);
    objects_dir = object.substr(0, object.rfind('/'));
    ASSERT_EQ(0, truncate(object.c_str(), 4)) << object;

    // A repair of counts beside a live mount is refused: the check may have
    // seen one of its changes half-way.
    Redis({"HSET", kFs + ":inode:" + std::to_string(counted), "nlink", "3"});
    RunResult busy = Admin({"fsck", "--repair", kUrl});
    EXPECT_EQ(2, busy.code) << busy.out << busy.err;
    EXPECT_TRUE(Has(busy.out, "not repaired: the filesystem is mounted")) << busy.out;
    ASSERT_EQ(0, m.UnmountWithFusermount());
  }
  // An entry naming an inode that does not exist.
  Redis({"ZADD", kFs + ":dirent:1", "999999", "777777 ghost"});
  Redis({"HSET", kFs + ":dirent:1:index", "ghost", "777777"});
  // A record whose number the bitmap gives away.
  Redis({"SETBIT", kFs + ":inode_bitmap", std::to_string(unmarked), "0"});
  // A wrong subdirectory count.
  Redis({"HSET", kFs + ":inode:" + std::to_string(subdirs), "subdirs", "7"});
  // An object of no inode, written long ago.
  const std::string orphan = objects_dir + "/555555.99";
  WriteFile(orphan, "left behind");
  struct utimbuf old_times = {time(nullptr) - 7200, time(nullptr) - 7200};
  ASSERT_EQ(0, utime(orphan.c_str(), &old_times));
  // The entry of d005/f005 goes; its inode stays with link count 1.
  const std::string d005_ino = Redis({"HGET", kFs + ":dirent:1:index", "d005"});
  ASSERT_FALSE(d005_ino.empty());
  Redis({"ZREM", kFs + ":dirent:" + d005_ino, std::to_string(unnamed) + " f005"});
  Redis({"HDEL", kFs + ":dirent:" + d005_ino + ":index", "f005"});

  RunResult found = Admin({"fsck", kUrl});
  EXPECT_EQ(2, found.code) << found.out << found.err;
  const std::string c = std::to_string(counted), s = std::to_string(shortened);
  for (const std::string& want : std::vector<std::string>{
           "missing_inode: inode 1 (/ghost): entry \"ghost\" names inode 777777",
        "link_count: inode " + c + " (/d001/f001): link count 3, 1 entries name it",
        "short_object: inode " + s + " (/d002/f002): object ",
        "unallocated_record: inode " + std::to_string(unmarked) + " (/d004/f004)",
        "subdir_count: inode " + std::to_string(subdirs) + " (/deep/a): subdirectory count 7, 1",
        "unnamed: inode " + std::to_string(unnamed) + ": link count 1 but no entry names it"}) {
    EXPECT_TRUE(Has(found.out, want)) << "missing: " << want << "\n" << found.out;
  }
  EXPECT_TRUE(Has(found.out, "6 problems")) << found.out;
  RunResult json = Admin({"fsck", "--json", kUrl});
  EXPECT_EQ(2, json.code);
  EXPECT_TRUE(Has(json.out, "\"clean\":false")) << json.out;
  EXPECT_TRUE(Has(json.out, "\"kind\":\"short_object\"")) << json.out;

  // Everything but the short object is mended; the object's lost bytes
  // cannot be.
  RunResult repaired = Admin({"fsck", "--repair", kUrl});
  EXPECT_EQ(2, repaired.code) << repaired.out << repaired.err;
  EXPECT_TRUE(Has(repaired.out, "(/ghost): entry \"ghost\" names inode 777777, which does not "
                                "exist [repaired]"))
      << repaired.out;
  RunResult after = Admin({"fsck", kUrl});
  EXPECT_EQ(2, after.code) << after.out;
  EXPECT_TRUE(Has(after.out, "1 problems")) << after.out;
  EXPECT_TRUE(Has(after.out, "short_object: inode " + s)) << after.out;
  EXPECT_TRUE(Has(after.out, "1 inodes that nothing names")) << after.out;
  EXPECT_EQ("1", Redis({"GETBIT", kFs + ":inode_bitmap", std::to_string(unmarked)}));

  // gc: the orphan object and the unnamed file, listed, then deleted.
  RunResult listed = Admin({"gc", kUrl});
  EXPECT_EQ(0, listed.code) << listed.out << listed.err;
  EXPECT_TRUE(Has(listed.out, "orphan object 555555.99 (11 bytes)\n")) << listed.out;
  EXPECT_TRUE(Has(listed.out, "unnamed inode " + std::to_string(unnamed) + " (object " +
                                  unnamed_object + ")\n"))
      << listed.out;
  EXPECT_EQ(0, access(orphan.c_str(), F_OK)) << "gc without --delete deleted";
  RunResult deleted = Admin({"gc", "--delete", kUrl});
  EXPECT_EQ(0, deleted.code) << deleted.out << deleted.err;
  EXPECT_NE(0, access(orphan.c_str(), F_OK));
  EXPECT_NE(0, access((objects_dir + "/" + unnamed_object).c_str(), F_OK));
  RunResult again = Admin({"gc", "--json", kUrl});
  EXPECT_TRUE(Has(again.out, "\"orphan_objects\":[]")) << again.out;
  EXPECT_TRUE(Has(again.out, "\"unnamed_inodes\":[]")) << again.out;

  // What was kept reads as before.
  FuseMount m(cluster, MountOptions());
  ASSERT_TRUE(m.mounted());
  EXPECT_EQ("file d001/f001.", ReadFile(m.Path("d001/f001")));
  struct stat st;
  ASSERT_EQ(0, stat(m.Path("d001/f001").c_str(), &st));
  EXPECT_EQ(1u, st.st_nlink);
  EXPECT_NE(0, access(m.Path("ghost").c_str(), F_OK));
  EXPECT_EQ(0, testing::Run({"ls", "-lR", m.path()}).code);
}

// The whole namespace moves to another Redis behind another server over
// the same objects: a dump taken while mounted loads there and reads the
// same, names, attributes and bytes.
TEST_F(AdminToolsTest, DumpLoadIntoAnotherRedisReadsTheSame) {
  FuseMount a(cluster, MountOptions());
  ASSERT_TRUE(a.mounted());
  MakeTree(a.path(), 10, 60);
  if (HasFatalFailure()) return;
  const std::string dump = cluster.dir().Sub("fs1.dump");
  RunResult dumped = Admin({"dump", kUrl, dump});
  ASSERT_EQ(0, dumped.code) << dumped.err;
  EXPECT_TRUE(Has(dumped.err, "1 mounts were live")) << dumped.err;
  const std::string text = ReadFile(dump);
  EXPECT_TRUE(Has(text, "\"format\":\"zelkfs-dump\"")) << text.substr(0, 200);
  EXPECT_TRUE(Has(text, "{\"base64\":")) << "names and values that are not text";

  Cluster::Options other;
  other.store_root = cluster.store_root();
  Cluster b(other);
  RunResult loaded = Admin({"load", kUrl, dump}, &b);
  ASSERT_EQ(0, loaded.code) << loaded.out << loaded.err;
  EXPECT_TRUE(Has(loaded.out, "; clean\n")) << loaded.out;
  FuseMount mb(b, MountOptions());
  ASSERT_TRUE(mb.mounted());
  const std::string before = Describe(a.path());
  EXPECT_GT(std::count(before.begin(), before.end(), '\n'), 600);
  EXPECT_EQ(before, Describe(mb.path()));
  // diff cannot compare fifos; Describe did.
  RunResult diff = testing::Run({"diff", "-r", "--no-dereference", "-x", "fifo", a.path(), mb.path()});
  EXPECT_EQ(0, diff.code) << diff.out << diff.err;
  // New files there get numbers and generations of their own.
  ASSERT_EQ(0, WritePath(mb.Path("new"), "n", O_WRONLY | O_CREAT));
  EXPECT_EQ("n", ReadFile(mb.Path("new")));
  EXPECT_EQ("file d000/f001.", ReadFile(a.Path("d000/f001")));

  // Only into an empty, unmounted filesystem.
  RunResult twice = Admin({"load", kUrl, dump}, &b);
  EXPECT_EQ(256 - EBUSY, twice.code) << twice.err;
  ASSERT_EQ(0, mb.UnmountWithFusermount());
  twice = Admin({"load", kUrl, dump}, &b);
  EXPECT_EQ(256 - ENOTEMPTY, twice.code) << twice.err;
  EXPECT_TRUE(Has(twice.err, "is not empty")) << twice.err;
}

// What the tools refuse, and that a refused load leaves nothing behind.
TEST_F(AdminToolsTest, RefusesBadInputWithClearErrors) {
  const std::string dump = cluster.dir().Sub("fs1.dump");
  ASSERT_EQ(0, Admin({"dump", kUrl, dump}).code);
  const std::string text = ReadFile(dump);
  const std::string cut = cluster.dir().Sub("cut.dump");
  WriteFile(cut, text.substr(0, text.rfind("{\"end\"")));
  const std::string garbage = cluster.dir().Sub("garbage.dump");
  WriteFile(garbage, "hello\n");
  const std::string newer = cluster.dir().Sub("newer.dump");
  std::string newer_text = text;
  newer_text.replace(newer_text.find("\"version\":1"), 11, "\"version\":9");
  WriteFile(newer, newer_text);

  Cluster::Options other;
  other.store_root = cluster.store_root();
  Cluster b(other);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    const char* says;  // in standard error
    bool on_b = true;  // else on the first cluster
  } cases[] = {
      {"dump over a file", {"dump", kUrl, dump}, 256 - EEXIST, "never written over a file", false},
      {"dump without FILE", {"dump", kUrl}, 1, "Missing argument FILE"},
      {"fsck with an extra operand", {"fsck", kUrl, "x"}, 1, "Unexpected argument: x"},
      {"gc with --repair", {"gc", "--repair", kUrl}, 1, "unrecognized option"},
      {"load of a cut dump", {"load", kUrl, cut}, 256 - EINVAL, "it was cut short"},
      {"load of something else", {"load", kUrl, garbage}, 256 - EINVAL, "not a JSON object"},
      {"load of a newer version", {"load", kUrl, newer}, 256 - EINVAL, "dump version 9"},
      {"load of a missing file", {"load", kUrl, cluster.dir().Sub("none")}, 256 - ENOENT,
       "Cannot open"},
      {"fsck of no filesystem", {"fsck", "NS/acct/none"}, 256 - ENODEV, "No filesystem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Admin(c.args, c.on_b ? &b : nullptr);
    EXPECT_EQ(c.code, r.code) << r.out << r.err;
    EXPECT_TRUE(Has(r.err, c.says)) << r.err;
  }
  // None of the refused loads left a filesystem behind.
  EXPECT_TRUE(b.redis().Keys("*").empty());
  RunResult help = Admin({"fsck", "--help"}, &b);
  EXPECT_EQ(0, help.code);
  EXPECT_TRUE(Has(help.out, "--repair")) << help.out;
}

// A dump taken while a mount renames, links, creates and removes loads
// into a filesystem that checks clean and lists whole.
TEST_F(AdminToolsTest, DumpWhileWritingLoadsClean) {
  FuseMount a(cluster, MountOptions());
  ASSERT_TRUE(a.mounted());
  MakeTree(a.path(), 20, 50);
  if (HasFatalFailure()) return;
  ASSERT_EQ(0, mkdir(a.Path("busy").c_str(), 0755));
  std::atomic<bool> stop{false};
  std::atomic<int> steps{0};
  std::thread writer([&] {
    for (int i = 0; !stop; i++) {
      const std::string f = a.Path("busy/f" + std::to_string(i % 50));
      WritePath(f, "x", O_WRONLY | O_CREAT);
      rename(f.c_str(), a.Path("d00" + std::to_string(i % 10) + "/moved" + std::to_string(i % 50))
                            .c_str());
      link(a.Path("d001/f001").c_str(), a.Path("busy/l" + std::to_string(i % 20)).c_str());
      unlink(a.Path("busy/l" + std::to_string((i + 10) % 20)).c_str());
      rename(a.Path("d01" + std::to_string(i % 10)).c_str(),
             a.Path("d01" + std::to_string(i % 10) + "x").c_str());
      rename(a.Path("d01" + std::to_string(i % 10) + "x").c_str(),
             a.Path("d01" + std::to_string(i % 10)).c_str());
      steps++;
    }
  });
  const std::string dump = cluster.dir().Sub("busy.dump");
  RunResult dumped = Admin({"dump", kUrl, dump});
  stop = true;
  writer.join();
  ASSERT_EQ(0, dumped.code) << dumped.err;
  EXPECT_GT(steps.load(), 0);

  Cluster::Options other;
  other.store_root = cluster.store_root();
  Cluster b(other);
  RunResult loaded = Admin({"load", kUrl, dump}, &b);
  ASSERT_EQ(0, loaded.code) << loaded.out << loaded.err;
  RunResult check = Admin({"fsck", kUrl}, &b);
  EXPECT_EQ(0, check.code) << check.out << check.err;
  FuseMount mb(b, MountOptions());
  ASSERT_TRUE(mb.mounted());
  RunResult ls = testing::Run({"ls", "-lR", mb.path()});
  EXPECT_EQ(0, ls.code) << ls.err;
  // d010 to d019 were being renamed: the dump may hold either name.
  EXPECT_EQ("file d005/f048......", ReadFile(mb.Path("d005/f048")));
}

// Progress shows on a terminal, and only there.
TEST_F(AdminToolsTest, ProgressOnlyOnATerminal) {
  {
    FuseMount m(cluster, MountOptions());
    ASSERT_TRUE(m.mounted());
    MakeTree(m.path(), 2, 10);
    if (HasFatalFailure()) return;
  }
  const std::string command = BuiltBinary("admin/zelkfs-admin") + " fsck -s " +
                              cluster.server_address() + " " + kUrl;
  // script(1) runs the command on a pseudo-terminal of its own.
  RunResult tty = testing::Run({"script", "-qec", command, "/dev/null"}, cluster.process_options());
  EXPECT_EQ(0, tty.code) << tty.out << tty.err;
  EXPECT_TRUE(Has(tty.out, "checking inodes: ")) << tty.out;
  EXPECT_TRUE(Has(tty.out, " inodes")) << tty.out;
  RunResult piped = Admin({"fsck", kUrl});
  EXPECT_EQ(0, piped.code);
  EXPECT_FALSE(Has(piped.err, "checking")) << piped.err;
  EXPECT_FALSE(Has(piped.out, "checking")) << piped.out;
}

// On S3: the container's listing that the checks stand on, end to end.
TEST(AdminToolsS3Test, FsckAndGcOnS3) {
  std::string why;
  if (!Cluster::S3Available(&why)) GTEST_SKIP() << "no S3 server: " << why;
  Cluster::Options o;
  o.s3 = true;
  Cluster cluster(o);
  cluster.Mkfs(kUrl);
  ino_t lost;
  {
    FuseMount m(cluster, MountOptions());
    ASSERT_TRUE(m.mounted());
    MakeTree(m.path(), 3, 20);
    if (HasFatalFailure()) return;
    lost = InoOf(m.Path("d001/f001"));
    ASSERT_EQ(0, m.UnmountWithFusermount());
  }
  RunResult clean = RunAdmin(cluster, {"fsck", kUrl});
  EXPECT_EQ(0, clean.code) << clean.out << clean.err;
  EXPECT_TRUE(Has(clean.out, " objects checked; clean\n")) << clean.out;

  StoreView view(cluster, kUrl);  // this process now reaches the bucket
  zelk::sds::Store store;
  ASSERT_TRUE(zelk::sds::Store::Open(cluster.ns(), &store).ok());
  ASSERT_TRUE(store.Delete(zelk::sds::Url::Parse(kFs + "/" + view.ObjectName(lost))).ok());
  // An object of no inode, just written: gc cannot tell it from an upload
  // in progress, and leaves it.
  ASSERT_TRUE(store.Upload(zelk::sds::Url::Parse(kFs + "/555555.99"), "left behind").ok());

  RunResult found = RunAdmin(cluster, {"fsck", kUrl});
  EXPECT_EQ(2, found.code) << found.out << found.err;
  EXPECT_TRUE(Has(found.out, "missing_object: inode " + std::to_string(lost) + " (/d001/f001)"))
      << found.out;
  RunResult gc = RunAdmin(cluster, {"gc", "--delete", kUrl});
  EXPECT_EQ(0, gc.code) << gc.out << gc.err;
  EXPECT_TRUE(Has(gc.out, "1 objects too recent to judge")) << gc.out;
  EXPECT_FALSE(Has(gc.out, "orphan object 555555.99")) << gc.out;
  std::string content;
  EXPECT_TRUE(store
                  .Download(zelk::sds::Url::Parse(kFs + "/555555.99"), 0, 11,
                            [&](const unsigned char* data, size_t size) {
                              content.append(reinterpret_cast<const char*>(data), size);
                              return true;
                            })
                  .ok());
  EXPECT_EQ("left behind", content);
}

}  // namespace
}  // namespace testing
}  // namespace zelkfs
