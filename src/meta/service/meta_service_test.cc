// MetaServiceImpl through a real gRPC channel, over a real redis-server. Each
// outcome is checked in the reply and in the keys Redis holds.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "meta.grpc.pb.h"
#include "meta/service/meta_service_impl.h"
#include "tests/util/redis_fixture.h"
#include "tests/util/test_util.h"

namespace zelkfs {
namespace {

using testing::RedisServer;

// Runs the request handlers end to end: a helper fills a request, a stub sends it over loopback
// gRPC, the service works on the Redis store, and the test compares the reply with what Redis then
// holds. The fixture gives each of its tests a fresh store with a newly made filesystem, so inode
// numbers are predictable: the root is 1 and the first node created is 2. Helpers named after an
// operation go through the service, while the store views read Redis directly and so also show
// what a reply leaves out. The last two tests race several client threads for one name and then
// check that names, link counts and allocated numbers still agree.
const char kFs[] = "NS/account/1";

// A MetaServiceImpl served by an in-process gRPC server on a free loopback
// port, with a stub to call it.
class ServiceHarness {
 public:
  explicit ServiceHarness(int redis_port)
      : service("127.0.0.1", redis_port, "zelk", std::list<Backend::Sentinel>()) {
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system pick a free port. The number reaches `port` only during
    // BuildAndStart, so the channel must be created after the server.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    // The builder takes a plain pointer and no ownership, so the service has to outlive the
    // server.
    builder.RegisterService(&service);
    server = builder.BuildAndStart();
    stub = MetaService::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                    grpc::InsecureChannelCredentials()));
  }
  // Shutdown waits for running handlers to finish, so none of them is still using the service when
  // the members are destroyed.
  ~ServiceHarness() { server->Shutdown(); }

  // Members are destroyed in reverse order: the stub first, then the server, and last the service
  // the server points to. Keep this order of declaration.
  MetaServiceImpl service;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<MetaService::Stub> stub;
};

// Calls one method and checks that the call itself succeeded: failures must
// travel in `result`, never in the gRPC status.
#define CALL(method, request, reply)                                        \
  do {                                                                      \
    grpc::ClientContext context;                                            \
    grpc::Status status = harness->stub->method(&context, request, &reply); \
    EXPECT_TRUE(status.ok()) << #method << ": " << status.error_message();  \
  } while (0)

class MetaServiceTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs on a filesystem that was
  // not made.
  void SetUp() override {
    harness.reset(new ServiceHarness(redis.port()));
    ASSERT_EQ(0, Mkfs(kFs));
  }

  // Also usable on a filesystem that already has content; MkfsMakesAnEmptyRoot calls it a second
  // time to show that the content goes away.
  int Mkfs(const std::string& fsid) {
    MkfsRequest request;
    request.set_fsid(fsid);
    MkfsReply reply;
    CALL(Mkfs, request, reply);
    return reply.result();
  }

  // As in most requests here, `ino` is the directory to search and not the node being looked for.
  LookupReply Lookup(int dir, const std::string& name, const std::string& fsid = kFs) {
    LookupRequest request;
    request.set_fsid(fsid);
    request.set_ino(dir);
    request.set_name(name);
    LookupReply reply;
    CALL(Lookup, request, reply);
    return reply;
  }

  // The inode number `name` refers to in dir, or the negative result.
  int Ino(int dir, const std::string& name) {
    LookupReply reply = Lookup(dir, name);
    // Inode numbers are positive and errors negative, so one int can carry either and a test can
    // compare it with a number or with -ENOENT.
    return reply.result() == 0 ? reply.inode().ino() : reply.result();
  }

  GetattrReply Getattr(int ino, const std::string& fsid = kFs) {
    GetattrRequest request;
    request.set_fsid(fsid);
    request.set_ino(ino);
    GetattrReply reply;
    CALL(Getattr, request, reply);
    return reply;
  }

  // The target is chosen by the number inside `inode`, so callers must call set_ino on it; the
  // other fields hold the wanted values, picked by `mask`.
  SetattrReply Setattr(int mask, const InodeStat& inode) {
    SetattrRequest request;
    request.set_fsid(kFs);
    request.set_mask(mask);
    *request.mutable_inode() = inode;
    SetattrReply reply;
    CALL(Setattr, request, reply);
    return reply;
  }

  CreateReply CreateCall(int dir, const std::string& name, int mode = 0644) {
    CreateRequest request;
    request.set_fsid(kFs);
    request.set_ino(dir);
    request.set_name(name);
    request.set_mode(mode);
    request.set_flags(0101);
    // CreationModesAndTypes expects uid 1000 and gid 100 from each creating method, so the four
    // creating helpers must keep sending the same pair.
    request.set_uid(1000);
    request.set_gid(100);
    CreateReply reply;
    CALL(Create, request, reply);
    return reply;
  }

  // The new inode number, or the negative result.
  int Create(int dir, const std::string& name) {
    CreateReply reply = CreateCall(dir, name);
    return reply.result() == 0 ? reply.inode().ino() : reply.result();
  }

  MknodReply MknodCall(int dir, const std::string& name, int mode) {
    MknodRequest request;
    request.set_fsid(kFs);
    request.set_ino(dir);
    request.set_name(name);
    request.set_mode(mode);
    request.set_uid(1000);
    request.set_gid(100);
    MknodReply reply;
    CALL(Mknod, request, reply);
    return reply;
  }

  MkdirReply MkdirCall(int dir, const std::string& name, int mode = 0755) {
    MkdirRequest request;
    request.set_fsid(kFs);
    request.set_ino(dir);
    request.set_name(name);
    request.set_mode(mode);
    request.set_uid(1000);
    request.set_gid(100);
    MkdirReply reply;
    CALL(Mkdir, request, reply);
    return reply;
  }

  // Gives the new directory's inode number, or the negative result. Use MkdirCall where the whole
  // reply or another mode matters.
  int Mkdir(int dir, const std::string& name) {
    MkdirReply reply = MkdirCall(dir, name);
    return reply.result() == 0 ? reply.inode().ino() : reply.result();
  }

  SymlinkReply SymlinkCall(int dir, const std::string& name, const std::string& target) {
    SymlinkRequest request;
    request.set_fsid(kFs);
    request.set_ino(dir);
    request.set_name(name);
    request.set_target(target);
    request.set_uid(1000);
    request.set_gid(100);
    SymlinkReply reply;
    CALL(Symlink, request, reply);
    return reply;
  }

  LinkReply Link(int ino, int dir, const std::string& name) {
    LinkRequest request;
    request.set_fsid(kFs);
    // Here `ino` is the existing file and `new_ino` the directory that receives the name, unlike
    // the other requests, where `ino` is the directory of the name.
    request.set_ino(ino);
    request.set_new_ino(dir);
    request.set_name(name);
    LinkReply reply;
    CALL(Link, request, reply);
    return reply;
  }

  int Unlink(int dir, const std::string& name) {
    UnlinkRequest request;
    request.set_fsid(kFs);
    request.set_ino(dir);
    request.set_name(name);
    UnlinkReply reply;
    CALL(Unlink, request, reply);
    return reply.result();
  }

  int Rmdir(int dir, const std::string& name) {
    RmdirRequest request;
    request.set_fsid(kFs);
    request.set_ino(dir);
    request.set_name(name);
    RmdirReply reply;
    CALL(Rmdir, request, reply);
    return reply.result();
  }

  int Rename(int dir, const std::string& name, int new_dir, const std::string& new_name) {
    RenameRequest request;
    request.set_fsid(kFs);
    request.set_ino(dir);
    request.set_name(name);
    request.set_new_ino(new_dir);
    request.set_new_name(new_name);
    RenameReply reply;
    CALL(Rename, request, reply);
    return reply.result();
  }

  // The offset counts entries from the start of the listing, with "." at 0 and ".." at 1, so the
  // first real name is at offset 2.
  ReaddirReply Readdir(int dir, int offset, const std::string& fsid = kFs) {
    ReaddirRequest request;
    request.set_fsid(fsid);
    request.set_ino(dir);
    request.set_offset(offset);
    ReaddirReply reply;
    CALL(Readdir, request, reply);
    return reply;
  }

  // The names of dir in listing order, read through Readdir.
  std::vector<std::string> Names(int dir) {
    ReaddirReply reply = Readdir(dir, 0);
    EXPECT_EQ(0, reply.result());
    std::vector<std::string> names;
    for (const DirStat& entry : reply.dirents()) names.push_back(entry.name());
    return names;
  }

  FlushReply Flush(int ino, int size) {
    FlushRequest request;
    request.set_fsid(kFs);
    request.set_ino(ino);
    request.set_size(size);
    FlushReply reply;
    CALL(Flush, request, reply);
    return reply;
  }

  // The result has three outcomes in these tests: 0 when the inode was removed, 1 when it stays
  // because one name still refers to it, and a negative errno value for a number that does not
  // exist.
  int Forget(int ino) {
    ForgetRequest request;
    request.set_fsid(kFs);
    request.set_ino(ino);
    ForgetReply reply;
    CALL(Forget, request, reply);
    return reply.result();
  }

  // Store views.
  std::string Field(int ino, const std::string& field) {
    return redis.Command({"HGET", std::string(kFs) + ":inode:" + std::to_string(ino), field});
  }
  // std::stoi throws when the reply is not a number, so call this only for an inode that is still
  // stored. After the last Unlink that holds until Forget.
  int StoredNlink(int ino) { return std::stoi(Field(ino, "nlink")); }
  bool InodeStored(int ino) {
    // The pattern has no wildcard, so asking for inode 5 does not match the key of inode 50.
    return !redis.Keys(std::string(kFs) + ":inode:" + std::to_string(ino)).empty();
  }
  bool DirStored(int ino) {
    // The trailing star also matches keys that go on after the number, so false means that no key
    // with this prefix is left.
    return !redis.Keys(std::string(kFs) + ":dirent:" + std::to_string(ino) + "*").empty();
  }
  bool BitSet(int ino) {
    // The bit's position is the inode number itself, and Redis answers 0 for positions past the
    // end of the bitmap.
    return redis.Command({"GETBIT", std::string(kFs) + ":inode_bitmap", std::to_string(ino)}) ==
           "1";
  }
  int BitCount() {
    // Counts allocated numbers, which is one more than the stored inodes: after Mkfs two bits are
    // set, though the root is the only inode.
    return std::stoi(redis.Command({"BITCOUNT", std::string(kFs) + ":inode_bitmap"}));
  }
  // The colon before the star keeps the `inode_bitmap` key out of the count.
  size_t InodeCount() { return redis.Keys(std::string(kFs) + ":inode:*").size(); }
  // Elements of a directory list as stored: "INO NAME", in order.
  std::string StoredList(int dir) {
    // The range 0 to -1 is the whole list. Elements come back one per line in stored order, so
    // tests can check the position of an entry as well as its presence.
    return redis.Command(
        {"LRANGE", std::string(kFs) + ":dirent:" + std::to_string(dir), "0", "-1"});
  }
  // Every key of the filesystem with its content, to show that nothing changed.
  std::string Snapshot() {
    // Snapshots are compared as plain text. Keys appear in the order redis.Keys returns them; only
    // the fields inside a hash are sorted here.
    std::string out;
    for (const std::string& key : redis.Keys(std::string(kFs) + ":*")) {
      std::string type = redis.Command({"TYPE", key});
      out += key + " " + type + "\n";
      if (type == "hash") {
        // HGETALL order is not fixed; sort the field/value pairs.
        std::vector<std::string> lines;
        for (const std::string& field : testing_split(redis.Command({"HKEYS", key}))) {
          lines.push_back(field + "=" + redis.Command({"HGET", key, field}));
        }
        std::sort(lines.begin(), lines.end());
        for (const std::string& l : lines) out += "  " + l + "\n";
      } else if (type == "list") {
        // List order is kept on purpose: an entry that was removed and added again shows up as a
        // difference even if the set of names is the same.
        out += redis.Command({"LRANGE", key, "0", "-1"}) + "\n";
      } else {
        // Covers the inode bitmap, which Redis holds as a string, so a number that was taken and
        // not given back changes the snapshot.
        out += redis.Command({"GET", key}) + "\n";
      }
    }
    return out;
  }
  static std::vector<std::string> testing_split(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    // Empty text gives no parts rather than one empty part. For "a\nb" the first pass takes "a"
    // and moves start to 2, and the second finds no newline, takes "b" and stops. The `<=` lets a
    // trailing newline yield a last empty part.
    while (start <= text.size() && !text.empty()) {
      size_t nl = text.find('\n', start);
      parts.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return parts;
  }

  // Declared before the harness so that it is destroyed after it: the service closes its
  // connection while redis-server is still running.
  RedisServer redis;
  std::unique_ptr<ServiceHarness> harness;
};

TEST_F(MetaServiceTest, MkfsMakesAnEmptyRoot) {
  // The root is its own parent, so both names lead back to inode 1.
  EXPECT_EQ(1, Ino(1, "."));
  EXPECT_EQ(1, Ino(1, ".."));
  LookupReply root = Lookup(1, ".");
  EXPECT_EQ(040755, root.inode().mode());
  // `entries` counts the directory's list including "." and "..", so an empty directory has 2.
  EXPECT_EQ(2, root.inode().entries());
  EXPECT_EQ((std::vector<std::string>{".", ".."}), Names(1));

  ASSERT_GT(Create(1, "f"), 0);
  // Making a filesystem over an existing one must drop the old names and free the old numbers,
  // leaving the same two bits as on a new one.
  ASSERT_EQ(0, Mkfs(kFs));
  EXPECT_EQ(-ENOENT, Ino(1, "f"));
  EXPECT_EQ(2, BitCount());
}

// Each creating method must settle the file type itself: Create and Mknod add the regular type to
// bare permissions, Mknod keeps an explicit fifo type, Mkdir replaces a regular type with the
// directory type but keeps the sticky bit, and Symlink takes no mode and gives 0120777.
TEST_F(MetaServiceTest, CreationModesAndTypes) {
  struct Case {
    const char* what;
    std::function<InodeStat(const std::string&)> create;
    int mode;     // expected mode
    int entries;  // expected Lookup entries
  };
  // The order matters: the checks after the loop find the first Mkdir case as "node 3" and the
  // link as "node 5".
  std::vector<Case> cases = {
      {"Create 0644", [&](const std::string& n) { return CreateCall(1, n, 0644).inode(); }, 0100644,
       0},
      {"Mknod 0600", [&](const std::string& n) { return MknodCall(1, n, 0600).inode(); }, 0100600,
       0},
      {"Mknod fifo", [&](const std::string& n) { return MknodCall(1, n, S_IFIFO | 0640).inode(); },
       010640, 0},
      {"Mkdir 0100755", [&](const std::string& n) { return MkdirCall(1, n, 0100755).inode(); },
       040755, 2},
      {"Mkdir 01777", [&](const std::string& n) { return MkdirCall(1, n, 01777).inode(); }, 041777,
       2},
      {"Symlink", [&](const std::string& n) { return SymlinkCall(1, n, "../some target").inode(); },
       0120777, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = "node " + std::to_string(n++);
    InodeStat created = c.create(name);
    // The lambdas drop `result`. A failed creation leaves a default inode with number 0, which
    // stops the test here.
    ASSERT_GT(created.ino(), 1);
    EXPECT_EQ(c.mode, created.mode());
    EXPECT_EQ(1000, created.uid());
    EXPECT_EQ(100, created.gid());
    // Directories also start at 1; their own "." is not counted as a link.
    EXPECT_EQ(1, created.nlink());
    EXPECT_EQ(0, created.size());
    // The store holds the mode as decimal text, so 0100644 is expected as "33188".
    EXPECT_EQ(std::to_string(c.mode), Field(created.ino(), "mode"));
    EXPECT_EQ(1, StoredNlink(created.ino()));

    LookupReply found = Lookup(1, name);
    ASSERT_EQ(0, found.result());
    EXPECT_EQ(created.ino(), found.inode().ino());
    EXPECT_EQ(c.mode, found.inode().mode());
    EXPECT_EQ(c.entries, found.inode().entries());
    EXPECT_EQ(1, found.inode().nlink());
  }
  // The symbolic link carries its target in the reply and in the store.
  LookupReply link = Lookup(1, "node 5");
  EXPECT_EQ("../some target", link.inode().symlink());
  EXPECT_EQ("../some target", Getattr(link.inode().ino()).inode().symlink());
  // A new directory holds "." and "..".
  int dir = Ino(1, "node 3");
  EXPECT_EQ((std::vector<std::string>{".", ".."}), Names(dir));
  EXPECT_EQ(1, Ino(dir, ".."));
  EXPECT_EQ(dir, Ino(dir, "."));
  // Two fixed entries plus six cases make 8, so no creation added more than one name.
  EXPECT_EQ(2u + cases.size(), Names(1).size());
}

TEST_F(MetaServiceTest, CreatingAnExistingNameFailsAndLeavesNoInode) {
  int file = Create(1, "taken");
  // Pins the file to number 2, which makes 3 the number that the failing attempts below take.
  ASSERT_EQ(2, file);
  const std::string before = Snapshot();

  EXPECT_EQ(-EEXIST, CreateCall(1, "taken").result());
  EXPECT_EQ(-EEXIST, MknodCall(1, "taken", 0644).result());
  MkdirReply mkdir = MkdirCall(1, "taken");
  EXPECT_EQ(-EEXIST, mkdir.result());
  EXPECT_FALSE(mkdir.has_inode());
  EXPECT_EQ(-EEXIST, SymlinkCall(1, "taken", "x").result());
  // "." is an ordinary entry of the list, so it collides like any other existing name.
  EXPECT_EQ(-EEXIST, MkdirCall(1, ".").result());

  // The numbers each attempt took were given back; the name still refers to
  // the first file.
  EXPECT_EQ(before, Snapshot());
  // The failed Mkdir must leave no list behind for number 3, since the next creation gets that
  // same number.
  EXPECT_FALSE(DirStored(3));
  EXPECT_EQ(3, Create(1, "next"));
}

TEST_F(MetaServiceTest, LinkCountsThroughLinkUnlinkForget) {
  int dir = Mkdir(1, "d");
  int file = Create(1, "f");
  ASSERT_GT(file, 0);

  LinkReply link = Link(file, dir, "g");
  ASSERT_EQ(0, link.result());
  EXPECT_EQ(2, link.inode().nlink());
  EXPECT_EQ(file, link.inode().ino());
  EXPECT_EQ(2, StoredNlink(file));
  EXPECT_EQ(file, Ino(dir, "g"));
  EXPECT_EQ(-EEXIST, Link(file, dir, "g").result());
  // The refused link must leave the count at 2. A count raised by mistake would keep the inode
  // alive after its last name is gone.
  EXPECT_EQ(2, StoredNlink(file));
  LinkReply missing = Link(99, dir, "h");
  EXPECT_EQ(-ENOENT, missing.result());
  EXPECT_FALSE(missing.has_inode());
  // Linking an inode that does not exist must not leave a name pointing at nothing.
  EXPECT_EQ(-ENOENT, Ino(dir, "h"));

  // Still named: Forget keeps it.
  EXPECT_EQ(0, Unlink(1, "f"));
  EXPECT_EQ(-ENOENT, Ino(1, "f"));
  EXPECT_EQ(1, StoredNlink(file));
  EXPECT_EQ(1, Forget(file));
  EXPECT_TRUE(InodeStored(file));

  // Last name gone: Forget removes it and the number is free again.
  EXPECT_EQ(0, Unlink(dir, "g"));
  // Removing the last name only brings the count to 0. The inode stays readable until the client
  // sends Forget, which then deletes it and clears its bit.
  EXPECT_EQ(0, StoredNlink(file));
  EXPECT_TRUE(InodeStored(file));
  EXPECT_EQ(0, Forget(file));
  EXPECT_FALSE(InodeStored(file));
  EXPECT_FALSE(BitSet(file));
  EXPECT_EQ(-ENOENT, Getattr(file).result());
  // The allocator hands out the freed number again, so a new file can carry the number of a
  // forgotten one.
  EXPECT_EQ(file, Create(1, "again"));

  EXPECT_EQ(-ENOENT, Unlink(1, "nothing"));
  // Forget on an unknown number answers -EIO, while the lookups and attribute calls answer
  // -ENOENT.
  EXPECT_EQ(-EIO, Forget(77));
}

TEST_F(MetaServiceTest, Rmdir) {
  int full = Mkdir(1, "full");
  ASSERT_GT(Create(full, "inside"), 0);
  int file = Create(1, "file");
  int empty = Mkdir(1, "empty");

  EXPECT_EQ(-ENOTEMPTY, Rmdir(1, "full"));
  EXPECT_EQ(full, Ino(1, "full"));
  // A regular file is refused with the same error as a full directory, and its name and link count
  // stay as they were.
  EXPECT_EQ(-ENOTEMPTY, Rmdir(1, "file"));
  EXPECT_EQ(file, Ino(1, "file"));
  EXPECT_EQ(1, StoredNlink(file));
  EXPECT_EQ(-ENOENT, Rmdir(1, "absent"));

  EXPECT_EQ(0, Rmdir(1, "empty"));
  EXPECT_EQ(-ENOENT, Ino(1, "empty"));
  // The list of entries goes away at once, but the inode remains with count 0 until Forget, as
  // with an unlinked file.
  EXPECT_FALSE(DirStored(empty));
  EXPECT_EQ(0, StoredNlink(empty));
  EXPECT_EQ(0, Forget(empty));
  EXPECT_EQ((std::vector<std::string>{".", "..", "full", "file"}), Names(1));
}

TEST_F(MetaServiceTest, RenameOntoAFileInTheSameDirectory) {
  int a = Create(1, "a");
  int b = Create(1, "b");
  ASSERT_GT(Create(1, "c"), 0);

  EXPECT_EQ(0, Rename(1, "a", 1, "b"));
  EXPECT_EQ(-ENOENT, Ino(1, "a"));
  EXPECT_EQ(a, Ino(1, "b"));
  // The target's old entry is removed and the moved one is added at the end: ". .. a b c" becomes
  // ". .. c b".
  EXPECT_EQ((std::vector<std::string>{".", "..", "c", "b"}), Names(1));
  EXPECT_EQ(1, StoredNlink(a));
  // The replaced file loses its name but not its inode, which the Forget below releases.
  EXPECT_EQ(0, StoredNlink(b));
  EXPECT_EQ(0, Forget(b));
}

TEST_F(MetaServiceTest, RenameAcrossDirectoriesChangesNoOtherEntry) {
  int d = Mkdir(1, "D");
  int e = Mkdir(1, "E");
  int x = Create(d, "x");
  int y = Create(d, "y");
  int t = Create(e, "t");
  int w = Create(e, "w");
  ASSERT_GT(w, 0);

  EXPECT_EQ(0, Rename(d, "x", e, "t"));
  // Here d to w have the numbers 2 to 7, so D should read "2 .", "1 ..", "5 y" and E "3 .", "1
  // ..", "7 w", "4 t". Comparing the raw lists also catches changes to neighbouring entries.
  EXPECT_EQ(std::to_string(d) + " .\n1 ..\n" + std::to_string(y) + " y", StoredList(d));
  EXPECT_EQ(
      std::to_string(e) + " .\n1 ..\n" + std::to_string(w) + " w\n" + std::to_string(x) + " t",
      StoredList(e));
  EXPECT_EQ(x, Ino(e, "t"));
  EXPECT_EQ(-ENOENT, Ino(d, "x"));
  EXPECT_EQ(0, StoredNlink(t));
  // A move removes one name and adds one, so the link count ends where it began.
  EXPECT_EQ(1, StoredNlink(x));

  // Without a destination the entry is simply added.
  EXPECT_EQ(0, Rename(d, "y", e, "fresh"));
  EXPECT_EQ((std::vector<std::string>{".", ".."}), Names(d));
  EXPECT_EQ((std::vector<std::string>{".", "..", "w", "t", "fresh"}), Names(e));
  EXPECT_EQ(1, StoredNlink(y));
}

TEST_F(MetaServiceTest, RenameReplacesAnEmptyDirectory) {
  int file = Create(1, "file");
  int empty = Mkdir(1, "empty");
  int dir = Mkdir(1, "dir");
  int empty2 = Mkdir(1, "empty2");

  // A file may take the place of an empty directory; the directory's list is deleted and its count
  // drops to 0.
  EXPECT_EQ(0, Rename(1, "file", 1, "empty"));
  EXPECT_EQ(file, Ino(1, "empty"));
  EXPECT_FALSE(DirStored(empty));
  EXPECT_EQ(0, StoredNlink(empty));

  EXPECT_EQ(0, Rename(1, "dir", 1, "empty2"));
  EXPECT_EQ(dir, Ino(1, "empty2"));
  EXPECT_FALSE(DirStored(empty2));
  // The directory stays under the same parent, so its ".." must still be the root.
  EXPECT_EQ(1, Ino(dir, ".."));
  // Both replaced names moved to the end in turn: after the first rename the list is ". .. dir
  // empty2 empty", after the second ". .. empty empty2".
  EXPECT_EQ((std::vector<std::string>{".", "..", "empty", "empty2"}), Names(1));
}

TEST_F(MetaServiceTest, RenameOntoANonEmptyDirectoryChangesNothing) {
  ASSERT_GT(Mkdir(1, "src"), 0);
  int full = Mkdir(1, "full");
  ASSERT_GT(Create(full, "inside"), 0);
  ASSERT_GT(Create(1, "file"), 0);
  const std::string before = Snapshot();

  // A non-empty target is refused whether the source is a directory or a file, and the snapshot
  // shows that source, target and their counts are as before.
  EXPECT_EQ(-ENOTEMPTY, Rename(1, "src", 1, "full"));
  EXPECT_EQ(-ENOTEMPTY, Rename(1, "file", 1, "full"));
  EXPECT_EQ(before, Snapshot());
}

TEST_F(MetaServiceTest, RenameMovesADirectorysParent) {
  int d = Mkdir(1, "D");
  int e = Mkdir(1, "E");
  int x = Mkdir(d, "X");
  ASSERT_GT(Create(x, "content"), 0);

  EXPECT_EQ(d, Ino(x, ".."));
  EXPECT_EQ(0, Rename(d, "X", e, "Y"));
  EXPECT_EQ(x, Ino(e, "Y"));
  EXPECT_EQ(-ENOENT, Ino(d, "X"));
  // The parent is stored as an entry in the moved directory itself, so a move between directories
  // has to rewrite that list as well as the two parents' lists.
  EXPECT_EQ(e, Ino(x, ".."));
  // Re-pointing ".." moves its entry to the end of the listing.
  EXPECT_EQ((std::vector<std::string>{".", "content", ".."}), Names(x));
  EXPECT_EQ(1, StoredNlink(x));
}

TEST_F(MetaServiceTest, RenameFailuresAndSelfRenameChangeNothing) {
  int dir = Mkdir(1, "dir");
  ASSERT_GT(Create(dir, "file"), 0);
  ASSERT_GT(Mkdir(dir, "sub"), 0);
  const std::string before = Snapshot();

  struct Case {
    int dir;
    const char* name;
    int new_dir;
    const char* new_name;
    int result;
  } cases[] = {
      {dir, "missing", dir, "other", -ENOENT},
      {dir, "missing", dir, "missing", -ENOENT},
      {42, "file", dir, "other", -ENOENT},
      {dir, "file", dir, "file", 0},
      {dir, "sub", dir, "sub", 0},
      {1, "dir", 1, "dir", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.dir) + "/" + c.name + " -> " + std::to_string(c.new_dir) + "/" +
                 c.new_name);
    EXPECT_EQ(c.result, Rename(c.dir, c.name, c.new_dir, c.new_name));
    // Renaming something onto itself must not go through remove and add, which would turn ". ..
    // file sub" into ". .. sub file" and fail here.
    EXPECT_EQ(before, Snapshot());
  }
}

TEST_F(MetaServiceTest, SetattrAppliesTheMask) {
  int file = Create(1, "f");
  GetattrReply old = Getattr(file);
  ASSERT_EQ(0, old.result());

  InodeStat wanted;
  wanted.set_ino(file);
  // The low twelve bits 04711 join the stored regular type 0100000 to give 0104711; the directory
  // type sent here must be ignored.
  wanted.set_mode(S_IFDIR | 04711);  // only the low twelve bits count
  wanted.set_uid(7);
  wanted.set_gid(8);
  wanted.set_size(12345);
  wanted.set_atime(1000);
  wanted.set_mtime(2000);
  wanted.set_nlink(9);  // never applied
  SetattrReply reply = Setattr(1 | 2 | 4 | 8 | 16 | 32, wanted);
  ASSERT_EQ(0, reply.result());
  EXPECT_EQ(0104711, reply.inode().mode());
  EXPECT_EQ(7, reply.inode().uid());
  EXPECT_EQ(8, reply.inode().gid());
  EXPECT_EQ(12345, reply.inode().size());
  EXPECT_EQ(1000, reply.inode().atime());
  EXPECT_EQ(2000, reply.inode().mtime());
  EXPECT_EQ(1, reply.inode().nlink());
  // Not strictly greater, because the times are whole seconds and both calls can fall in the same
  // one.
  EXPECT_GE(reply.inode().ctime(), old.inode().ctime());

  GetattrReply now = Getattr(file);
  // Comparing the whole text form checks that all fields of the reply match what a later read
  // returns.
  EXPECT_EQ(reply.inode().DebugString(), now.inode().DebugString());
  EXPECT_EQ(std::to_string(0104711), Field(file, "mode"));
  EXPECT_EQ("1", Field(file, "nlink"));

  // Bits outside the table change nothing but ctime.
  wanted.set_mode(0);
  wanted.set_uid(0);
  SetattrReply ignored = Setattr(64 | 512 | 1024, wanted);
  ASSERT_EQ(0, ignored.result());
  EXPECT_EQ(0104711, ignored.inode().mode());
  EXPECT_EQ(7, ignored.inode().uid());
}

TEST_F(MetaServiceTest, SetattrNowUsesTheServersTime) {
  int file = Create(1, "f");
  InodeStat wanted;
  wanted.set_ino(file);
  wanted.set_mtime(12345);
  wanted.set_atime(12345);
  const int32_t before = static_cast<int32_t>(time(nullptr));
  // The explicit times and the two "now" bits are sent together; the server's clock must win over
  // 12345.
  SetattrReply reply = Setattr(16 | 32 | 128 | 256, wanted);
  ASSERT_EQ(0, reply.result());
  EXPECT_GE(reply.inode().mtime(), before);
  EXPECT_GE(reply.inode().atime(), before);
  EXPECT_EQ(std::to_string(reply.inode().mtime()), Field(file, "mtime"));
}

TEST_F(MetaServiceTest, SetattrOfTheRootStoresNothing) {
  const std::string before = Snapshot();
  InodeStat wanted;
  wanted.set_ino(1);
  wanted.set_mode(0700);
  SetattrReply reply = Setattr(1, wanted);
  ASSERT_EQ(0, reply.result());
  EXPECT_EQ(040700, reply.inode().mode());
  // The reply shows the requested mode, but a later read still gives the old one, since changes to
  // the root are not saved.
  EXPECT_EQ(040755, Getattr(1).inode().mode());
  EXPECT_EQ(before, Snapshot());
}

TEST_F(MetaServiceTest, MissingInodes) {
  InodeStat wanted;
  wanted.set_ino(50);
  SetattrReply setattr = Setattr(8, wanted);
  EXPECT_EQ(-ENOENT, setattr.result());
  EXPECT_FALSE(setattr.has_inode());
  FlushReply flush = Flush(50, 10);
  EXPECT_EQ(-ENOENT, flush.result());
  EXPECT_FALSE(flush.has_inode());
  GetattrReply getattr = Getattr(50);
  EXPECT_EQ(-ENOENT, getattr.result());
  EXPECT_FALSE(getattr.has_inode());
  EXPECT_FALSE(InodeStored(50));

  // Open answers the same empty reply for anything.
  OpenRequest open;
  open.set_fsid(kFs);
  open.set_ino(50);
  open.set_flags(2);
  OpenReply reply;
  CALL(Open, open, reply);
  EXPECT_EQ(0, reply.result());
  // Fields at their default take no bytes on the wire, so size 0 shows that the reply carries
  // nothing at all.
  EXPECT_EQ(0u, reply.ByteSizeLong());
}

TEST_F(MetaServiceTest, FlushStoresSizeAndTimes) {
  int file = Create(1, "f");
  const int32_t before = static_cast<int32_t>(time(nullptr));
  FlushReply reply = Flush(file, 4096);
  ASSERT_EQ(0, reply.result());
  EXPECT_EQ(4096, reply.inode().size());
  EXPECT_GE(reply.inode().mtime(), before);
  // Exact equality needs one clock reading for both times; two readings could straddle a second.
  EXPECT_EQ(reply.inode().mtime(), reply.inode().ctime());
  EXPECT_EQ("4096", Field(file, "size"));
  EXPECT_EQ(std::to_string(reply.inode().mtime()), Field(file, "mtime"));
  // Unlike Setattr, Flush writes the root too.
  ASSERT_EQ(0, Flush(1, 7).result());
  EXPECT_EQ("7", Field(1, "size"));
}

TEST_F(MetaServiceTest, UnknownFilesystemIsEmpty) {
  const std::string other = "NS/account/never";
  EXPECT_EQ(-ENOENT, Lookup(1, ".", other).result());
  EXPECT_EQ(-ENOENT, Getattr(1, other).result());
  ReaddirReply list = Readdir(1, 0, other);
  // Listing a directory that is not there succeeds with no entries, unlike Lookup and Getattr.
  EXPECT_EQ(0, list.result());
  EXPECT_EQ(0, list.dirents_size());
  // Reading must not create keys for a filesystem that was never made.
  EXPECT_TRUE(redis.Keys(other + "*").empty());
}

TEST_F(MetaServiceTest, ReaddirPagesThroughLargeDirectories) {
  int dir = Mkdir(1, "big");
  const int kFiles = 1498;  // 1500 entries with "." and ".."
  for (int i = 0; i < kFiles; i++) {
    ASSERT_GT(Create(dir, "file" + std::to_string(i)), 0) << i;
  }
  ReaddirReply first = Readdir(dir, 0);
  ASSERT_EQ(0, first.result());
  // One reply holds at most 1001 entries, offsets 0 to 1000, so the next page starts at 1001 and
  // has the remaining 1500 - 1001 = 499.
  ASSERT_EQ(1001, first.dirents_size());
  ReaddirReply second = Readdir(dir, 1001);
  ASSERT_EQ(0, second.result());
  ASSERT_EQ(499, second.dirents_size());
  EXPECT_EQ(0, Readdir(dir, 1500).dirents_size());
  ReaddirReply middle = Readdir(dir, 700);
  ASSERT_EQ(800, middle.dirents_size());
  // "." and ".." take offsets 0 and 1, so offset 700 is the file with index 698.
  EXPECT_EQ("file698", middle.dirents(0).name());

  std::vector<DirStat> all(first.dirents().begin(), first.dirents().end());
  all.insert(all.end(), second.dirents().begin(), second.dirents().end());
  EXPECT_EQ(".", all[0].name());
  EXPECT_EQ(dir, all[0].ino());
  EXPECT_EQ("..", all[1].name());
  EXPECT_EQ(1, all[1].ino());
  for (int i = 0; i < kFiles; i++) {
    ASSERT_EQ("file" + std::to_string(i), all[i + 2].name()) << i;
    // Nothing else allocates in between, so the files have consecutive numbers right after the
    // directory's.
    ASSERT_EQ(dir + 1 + i, all[i + 2].ino()) << i;
  }
}

TEST_F(MetaServiceTest, NamesWithSpacesStayWhole) {
  // Entries are stored as "INO NAME", so only the first space separates; double and trailing
  // spaces belong to the name.
  int file = Create(1, "a name  with spaces ");
  EXPECT_EQ(file, Ino(1, "a name  with spaces "));
  EXPECT_EQ((std::vector<std::string>{".", "..", "a name  with spaces "}), Names(1));
}

TEST(MetaServiceNoRedis, MkfsReportsTheSystemText) {
  ServiceHarness harness_object(testing::FreePort());
  // CALL refers to a variable named `harness`, which the fixture provides elsewhere; this plain
  // test has to supply its own.
  ServiceHarness* harness = &harness_object;
  MkfsRequest request;
  request.set_fsid(kFs);
  MkfsReply reply;
  CALL(Mkfs, request, reply);
  // Building the service opens no connection, so the missing server first shows in this request,
  // as a result and not as a gRPC failure.
  EXPECT_EQ(-EIO, reply.result());
  EXPECT_EQ(strerror(EIO), reply.error());
}

// Starts `threads` callers of fn(thread index) at once and waits for them.
void RunTogether(int threads, const std::function<void(int)>& fn) {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++) {
    // `t` is captured by value because the loop goes on changing it while the thread starts.
    pool.emplace_back([&, t] {
      {
        std::unique_lock<std::mutex> l(mu);
        // The predicate covers a thread that arrives after the notification: it sees `go` already
        // set and does not wait. The lock is released before fn runs, otherwise the calls would
        // follow one another.
        cv.wait(l, [&] { return go; });
      }
      fn(t);
    });
  }
  {
    std::lock_guard<std::mutex> l(mu);
    go = true;
  }
  cv.notify_all();
  // The threads use the locals of this function by reference, so it must not return before they
  // have ended.
  for (std::thread& th : pool) th.join();
}

TEST_F(MetaServiceTest, ConcurrentCreationsOfOneName) {
  const int kRounds = 40;
  const int kThreads = 6;
  for (int round = 0; round < kRounds; round++) {
    const std::string name = "same" + std::to_string(round);
    // Each thread writes only its own element, and the join in RunTogether makes the values
    // visible to the checks.
    std::vector<int> results(kThreads);
    RunTogether(kThreads, [&](int t) {
      // Mix the creating methods: they race for the same name.
      switch (t % 3) {
        case 0:
          results[t] = CreateCall(1, name).result();
          break;
        case 1:
          results[t] = MkdirCall(1, name).result();
          break;
        default:
          results[t] = SymlinkCall(1, name, "t").result();
          break;
      }
    });
    int ok = 0;
    for (int t = 0; t < kThreads; t++) {
      if (results[t] == 0)
        ok++;
      else
        EXPECT_EQ(-EEXIST, results[t]) << "round " << round << " thread " << t;
    }
    // The lookup of the name and its insertion have to act as one step; otherwise two creations
    // could both succeed.
    ASSERT_EQ(1, ok) << "round " << round;
  }
  // Only the root and one inode per round are allocated, each named once.
  EXPECT_EQ(2 + kRounds, BitCount());
  EXPECT_EQ(1u + kRounds, InodeCount());
  // Directory entries exist only for live directories.
  for (const std::string& key : redis.Keys(std::string(kFs) + ":dirent:*")) {
    // The number starts after the prefix "NS/account/1:dirent:", which is 12 + 8 = 20 characters
    // long.
    int ino = std::stoi(key.substr(strlen(kFs) + strlen(":dirent:")));
    EXPECT_TRUE(InodeStored(ino)) << key;
  }
  ReaddirReply list = Readdir(1, 0);
  EXPECT_EQ(2 + kRounds, list.dirents_size());
  // Starts at 2 to skip "." and "..", which both refer to the root.
  for (int i = 2; i < list.dirents_size(); i++) {
    EXPECT_EQ(1, StoredNlink(list.dirents(i).ino())) << list.dirents(i).name();
  }
}

TEST_F(MetaServiceTest, ConcurrentRenamesAndUnlinksOfOneName) {
  const int kRounds = 40;
  const int kThreads = 6;
  for (int round = 0; round < kRounds; round++) {
    const std::string source = "src" + std::to_string(round);
    int ino = Create(1, source);
    ASSERT_GT(ino, 0);
    std::vector<int> results(kThreads);
    // One unlink competes with five renames to different names, so only the first to run can still
    // find the source.
    RunTogether(kThreads, [&](int t) {
      if (t == 0) {
        results[t] = Unlink(1, source);
      } else {
        results[t] = Rename(1, source, 1, "dst" + std::to_string(round) + "_" + std::to_string(t));
      }
    });
    int ok = 0;
    for (int t = 0; t < kThreads; t++) {
      if (results[t] == 0)
        ok++;
      else
        EXPECT_EQ(-ENOENT, results[t]) << "round " << round << " thread " << t;
    }
    ASSERT_EQ(1, ok) << "round " << round;
    // The file has at most one name left, and its count says so.
    int names = 0;
    // The prefix includes the underscore so that round 1 ("dst1_") does not count names of round
    // 10 ("dst10_").
    for (const std::string& n : Names(1))
      names += n.rfind("dst" + std::to_string(round) + "_", 0) == 0;
    EXPECT_EQ(results[0] == 0 ? 0 : 1, names) << "round " << round;
    // No Forget is sent, so the inode is still stored even if the unlink won, and its count can be
    // read as 0.
    EXPECT_EQ(names, StoredNlink(ino)) << "round " << round;
  }
}

}  // namespace
}  // namespace zelkfs
