// MetaServiceImpl through a real gRPC channel, over a real redis-server. Each
// outcome is checked in the reply and in the keys Redis holds.

#include <fcntl.h>
#include <glog/logging.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "meta.grpc.pb.h"
#include "metaserver/service/meta_service_impl.h"
#include "proto/setattr_mask.h"
#include "tests/util/redis_fixture.h"
#include "tests/util/test_util.h"

namespace zelkfs {
namespace {

using testing::RedisServer;

const char kFs[] = "NS/account/1";

// A MetaServiceImpl of namespace "NS" served by an in-process gRPC server on
// a free loopback port, with a stub to call it.
class ServiceHarness {
 public:
  explicit ServiceHarness(int redis_port)
      : service("NS", "127.0.0.1", redis_port, "zelk", std::list<Backend::Sentinel>()) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    server = builder.BuildAndStart();
    stub = NewStub();
  }
  ~ServiceHarness() { server->Shutdown(); }

  // A stub on a connection of its own, so that the server sees another peer.
  std::unique_ptr<MetaService::Stub> NewStub() {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return MetaService::NewStub(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
  }

  // Gives a call the request id `request_id`, unless it is empty.
  void Prepare(grpc::ClientContext* context) const {
    if (!request_id.empty()) context->AddMetadata(MetaServiceImpl::kRequestIdKey, request_id);
  }

  MetaServiceImpl service;
  int port = 0;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<MetaService::Stub> stub;
  std::string request_id;
};

// Calls one method and checks that the call itself succeeded: failures must
// travel in `result`, never in the gRPC status.
#define CALL(method, request, reply)                                        \
  do {                                                                      \
    grpc::ClientContext context;                                            \
    harness->Prepare(&context);                                             \
    grpc::Status status = harness->stub->method(&context, request, &reply); \
    EXPECT_TRUE(status.ok()) << #method << ": " << status.error_message();  \
  } while (0)

class MetaServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness.reset(new ServiceHarness(redis.port()));
    ASSERT_EQ(0, Mkfs(kFs));
  }

  int Mkfs(const std::string& fsid, bool force = false) {
    MkfsRequest request;
    request.set_fsid(fsid);
    request.set_force(force);
    MkfsReply reply;
    CALL(Mkfs, request, reply);
    return reply.result();
  }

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
    return reply.result() == 0 ? reply.inode().ino() : reply.result();
  }

  GetattrReply Getattr(int ino, const std::string& fsid = kFs, int generation = 0) {
    GetattrRequest request;
    request.set_fsid(fsid);
    request.set_ino(ino);
    request.set_generation(generation);
    GetattrReply reply;
    CALL(Getattr, request, reply);
    return reply;
  }

  SetattrReply Setattr(int mask, const InodeStat& inode, const std::string& fsid = kFs) {
    SetattrRequest request;
    request.set_fsid(fsid);
    request.set_mask(mask);
    *request.mutable_inode() = inode;
    SetattrReply reply;
    CALL(Setattr, request, reply);
    return reply;
  }

  CreateReply CreateCall(int dir, const std::string& name, int mode = 0644,
                         const std::string& fsid = kFs) {
    CreateRequest request;
    request.set_fsid(fsid);
    request.set_ino(dir);
    request.set_name(name);
    request.set_mode(mode);
    request.set_flags(0101);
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

  MknodReply MknodCall(int dir, const std::string& name, int mode, const std::string& fsid = kFs) {
    MknodRequest request;
    request.set_fsid(fsid);
    request.set_ino(dir);
    request.set_name(name);
    request.set_mode(mode);
    request.set_uid(1000);
    request.set_gid(100);
    MknodReply reply;
    CALL(Mknod, request, reply);
    return reply;
  }

  MkdirReply MkdirCall(int dir, const std::string& name, int mode = 0755,
                       const std::string& fsid = kFs) {
    MkdirRequest request;
    request.set_fsid(fsid);
    request.set_ino(dir);
    request.set_name(name);
    request.set_mode(mode);
    request.set_uid(1000);
    request.set_gid(100);
    MkdirReply reply;
    CALL(Mkdir, request, reply);
    return reply;
  }

  int Mkdir(int dir, const std::string& name) {
    MkdirReply reply = MkdirCall(dir, name);
    return reply.result() == 0 ? reply.inode().ino() : reply.result();
  }

  SymlinkReply SymlinkCall(int dir, const std::string& name, const std::string& target,
                           const std::string& fsid = kFs) {
    SymlinkRequest request;
    request.set_fsid(fsid);
    request.set_ino(dir);
    request.set_name(name);
    request.set_target(target);
    request.set_uid(1000);
    request.set_gid(100);
    SymlinkReply reply;
    CALL(Symlink, request, reply);
    return reply;
  }

  LinkReply Link(int ino, int dir, const std::string& name, const std::string& fsid = kFs,
                 int generation = 0) {
    LinkRequest request;
    request.set_fsid(fsid);
    request.set_ino(ino);
    request.set_new_ino(dir);
    request.set_name(name);
    request.set_generation(generation);
    LinkReply reply;
    CALL(Link, request, reply);
    return reply;
  }

  int Unlink(int dir, const std::string& name, const std::string& fsid = kFs) {
    UnlinkRequest request;
    request.set_fsid(fsid);
    request.set_ino(dir);
    request.set_name(name);
    UnlinkReply reply;
    CALL(Unlink, request, reply);
    return reply.result();
  }

  int Rmdir(int dir, const std::string& name, const std::string& fsid = kFs) {
    RmdirRequest request;
    request.set_fsid(fsid);
    request.set_ino(dir);
    request.set_name(name);
    RmdirReply reply;
    CALL(Rmdir, request, reply);
    return reply.result();
  }

  int Rename(int dir, const std::string& name, int new_dir, const std::string& new_name,
             const std::string& fsid = kFs) {
    RenameRequest request;
    request.set_fsid(fsid);
    request.set_ino(dir);
    request.set_name(name);
    request.set_new_ino(new_dir);
    request.set_new_name(new_name);
    RenameReply reply;
    CALL(Rename, request, reply);
    return reply.result();
  }

  ReaddirReply Readdir(int dir, int offset, const std::string& fsid = kFs,
                       bool with_stats = false) {
    ReaddirRequest request;
    request.set_fsid(fsid);
    request.set_ino(dir);
    request.set_offset(offset);
    request.set_with_stats(with_stats);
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

  OpenReply Open(int ino, const std::string& fsid = kFs, int generation = 0) {
    OpenRequest request;
    request.set_fsid(fsid);
    request.set_ino(ino);
    request.set_flags(2);
    request.set_generation(generation);
    OpenReply reply;
    CALL(Open, request, reply);
    return reply;
  }

  FlushReply Flush(int ino, int size, const std::string& fsid = kFs, int generation = 0) {
    FlushRequest request;
    request.set_fsid(fsid);
    request.set_ino(ino);
    request.set_size(size);
    request.set_generation(generation);
    FlushReply reply;
    CALL(Flush, request, reply);
    return reply;
  }

  int Forget(int ino, const std::string& fsid = kFs, int generation = 0) {
    ForgetRequest request;
    request.set_fsid(fsid);
    request.set_ino(ino);
    request.set_generation(generation);
    ForgetReply reply;
    CALL(Forget, request, reply);
    return reply.result();
  }

  // Every method but Mkfs, each with a harmless request for `fsid`, as
  // (name, call giving the result).
  std::vector<std::pair<std::string, std::function<int(const std::string&)>>> EveryMethod() {
    return {
        {"Lookup", [&](const std::string& fs) { return Lookup(1, ".", fs).result(); }},
        {"Getattr", [&](const std::string& fs) { return Getattr(1, fs).result(); }},
        {"Setattr",
         [&](const std::string& fs) {
           InodeStat inode;
           inode.set_ino(2);
           return Setattr(kSetSize, inode, fs).result();
         }},
        {"Mknod", [&](const std::string& fs) { return MknodCall(1, "n", 0644, fs).result(); }},
        {"Link", [&](const std::string& fs) { return Link(1, 1, "l", fs).result(); }},
        {"Unlink", [&](const std::string& fs) { return Unlink(1, "n", fs); }},
        {"Rmdir", [&](const std::string& fs) { return Rmdir(1, "d", fs); }},
        {"Rename", [&](const std::string& fs) { return Rename(1, "n", 1, "m", fs); }},
        {"Mkdir", [&](const std::string& fs) { return MkdirCall(1, "d", 0755, fs).result(); }},
        {"Symlink", [&](const std::string& fs) { return SymlinkCall(1, "s", "t", fs).result(); }},
        {"Readdir", [&](const std::string& fs) { return Readdir(1, 0, fs).result(); }},
        {"Open", [&](const std::string& fs) { return Open(1, fs).result(); }},
        {"Create", [&](const std::string& fs) { return CreateCall(1, "c", 0644, fs).result(); }},
        {"Flush", [&](const std::string& fs) { return Flush(2, 1, fs).result(); }},
        {"Forget", [&](const std::string& fs) { return Forget(2, fs); }},
    };
  }

  // Store views.
  std::string Field(int ino, const std::string& field) {
    return redis.Command({"HGET", std::string(kFs) + ":inode:" + std::to_string(ino), field});
  }
  int StoredNlink(int ino) { return std::stoi(Field(ino, "nlink")); }
  bool InodeStored(int ino) {
    return !redis.Keys(std::string(kFs) + ":inode:" + std::to_string(ino)).empty();
  }
  bool DirStored(int ino) {
    return !redis.Keys(std::string(kFs) + ":dirent:" + std::to_string(ino) + "*").empty();
  }
  bool BitSet(int ino) {
    return redis.Command({"GETBIT", std::string(kFs) + ":inode_bitmap", std::to_string(ino)}) ==
           "1";
  }
  int BitCount() {
    return std::stoi(redis.Command({"BITCOUNT", std::string(kFs) + ":inode_bitmap"}));
  }
  size_t InodeCount() { return redis.Keys(std::string(kFs) + ":inode:*").size(); }
  // Entries of a directory as stored: "INO NAME", in order.
  std::string StoredEntries(int dir) {
    return redis.Command(
        {"ZRANGE", std::string(kFs) + ":dirent:" + std::to_string(dir), "0", "-1"});
  }
  // Every key of the filesystem (request records aside) with its content, to
  // show that nothing changed.
  std::string Snapshot(const std::string& pattern = std::string(kFs) + ":*") {
    std::string out;
    for (const std::string& key : redis.Keys(pattern)) {
      if (key.find(":request:") != std::string::npos) continue;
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
        out += redis.Command({"LRANGE", key, "0", "-1"}) + "\n";
      } else if (type == "zset") {
        out += redis.Command({"ZRANGE", key, "0", "-1", "WITHSCORES"}) + "\n";
      } else {
        out += redis.Command({"GET", key}) + "\n";
      }
    }
    return out;
  }
  static std::vector<std::string> testing_split(const std::string& text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= text.size() && !text.empty()) {
      size_t nl = text.find('\n', start);
      pieces.push_back(
          text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return pieces;
  }

  RedisServer redis;
  std::unique_ptr<ServiceHarness> harness;
};

TEST_F(MetaServiceTest, MkfsMakesAnEmptyRoot) {
  EXPECT_EQ(1, Ino(1, "."));
  EXPECT_EQ(1, Ino(1, ".."));
  LookupReply root = Lookup(1, ".");
  EXPECT_EQ(040755, root.inode().mode());
  EXPECT_EQ(2, root.inode().entries());
  EXPECT_EQ((std::vector<std::string>{".", ".."}), Names(1));

  ASSERT_GT(Create(1, "f"), 0);
  // A filesystem that exists is erased only on explicit request.
  const std::string before = Snapshot();
  EXPECT_EQ(-EEXIST, Mkfs(kFs));
  EXPECT_EQ(before, Snapshot());
  ASSERT_EQ(0, Mkfs(kFs, true));
  EXPECT_EQ(-ENOENT, Ino(1, "f"));
  EXPECT_EQ(2, BitCount());
}

TEST_F(MetaServiceTest, CreationModesAndTypes) {
  struct Case {
    const char* what;
    std::function<InodeStat(const std::string&)> create;
    int mode;     // expected mode
    int entries;  // expected Lookup entries
  };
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
    ASSERT_GT(created.ino(), 1);
    EXPECT_EQ(c.mode, created.mode());
    EXPECT_EQ(1000, created.uid());
    EXPECT_EQ(100, created.gid());
    // A new directory counts its name and its "."; anything else its name.
    const int nlink = S_ISDIR(c.mode) ? 2 : 1;
    EXPECT_EQ(nlink, created.nlink());
    EXPECT_EQ(0, created.size());
    EXPECT_EQ(std::to_string(c.mode), Field(created.ino(), "mode"));
    EXPECT_EQ(1, StoredNlink(created.ino()));

    LookupReply found = Lookup(1, name);
    ASSERT_EQ(0, found.result());
    EXPECT_EQ(created.ino(), found.inode().ino());
    EXPECT_EQ(c.mode, found.inode().mode());
    EXPECT_EQ(c.entries, found.inode().entries());
    EXPECT_EQ(nlink, found.inode().nlink());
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
  EXPECT_EQ(2u + cases.size(), Names(1).size());
}

TEST_F(MetaServiceTest, CreatingAnExistingNameFailsAndLeavesNoInode) {
  int file = Create(1, "taken");
  ASSERT_EQ(2, file);
  const std::string before = Snapshot();

  EXPECT_EQ(-EEXIST, CreateCall(1, "taken").result());
  EXPECT_EQ(-EEXIST, MknodCall(1, "taken", 0644).result());
  MkdirReply mkdir = MkdirCall(1, "taken");
  EXPECT_EQ(-EEXIST, mkdir.result());
  EXPECT_FALSE(mkdir.has_inode());
  EXPECT_EQ(-EEXIST, SymlinkCall(1, "taken", "x").result());
  EXPECT_EQ(-EINVAL, MkdirCall(1, ".").result());

  // The numbers each attempt took were given back; the name still refers to
  // the first file.
  EXPECT_EQ(before, Snapshot());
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
  EXPECT_EQ(2, StoredNlink(file));
  LinkReply missing = Link(99, dir, "h");
  EXPECT_EQ(-ENOENT, missing.result());
  EXPECT_FALSE(missing.has_inode());
  EXPECT_EQ(-ENOENT, Ino(dir, "h"));

  // Still named: Forget keeps it.
  EXPECT_EQ(0, Unlink(1, "f"));
  EXPECT_EQ(-ENOENT, Ino(1, "f"));
  EXPECT_EQ(1, StoredNlink(file));
  EXPECT_EQ(1, Forget(file));
  EXPECT_TRUE(InodeStored(file));

  // Last name gone: Forget removes it and the number is free again.
  EXPECT_EQ(0, Unlink(dir, "g"));
  EXPECT_EQ(0, StoredNlink(file));
  EXPECT_TRUE(InodeStored(file));
  EXPECT_EQ(0, Forget(file));
  EXPECT_FALSE(InodeStored(file));
  EXPECT_FALSE(BitSet(file));
  EXPECT_EQ(-ENOENT, Getattr(file).result());
  EXPECT_EQ(file, Create(1, "again"));

  EXPECT_EQ(-ENOENT, Unlink(1, "nothing"));
  EXPECT_EQ(-EIO, Forget(77));
  // A directory is never unlinked: what is below it would be lost.
  EXPECT_EQ(-EISDIR, Unlink(1, "d"));
  EXPECT_EQ(dir, Ino(1, "d"));
  EXPECT_EQ(1, StoredNlink(dir));
}

TEST_F(MetaServiceTest, Rmdir) {
  int full = Mkdir(1, "full");
  ASSERT_GT(Create(full, "inside"), 0);
  int file = Create(1, "file");
  int empty = Mkdir(1, "empty");

  EXPECT_EQ(-ENOTEMPTY, Rmdir(1, "full"));
  EXPECT_EQ(full, Ino(1, "full"));
  EXPECT_EQ(-ENOTEMPTY, Rmdir(1, "file"));
  EXPECT_EQ(file, Ino(1, "file"));
  EXPECT_EQ(1, StoredNlink(file));
  EXPECT_EQ(-ENOENT, Rmdir(1, "absent"));

  EXPECT_EQ(0, Rmdir(1, "empty"));
  EXPECT_EQ(-ENOENT, Ino(1, "empty"));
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
  EXPECT_EQ((std::vector<std::string>{".", "..", "c", "b"}), Names(1));
  EXPECT_EQ(1, StoredNlink(a));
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
  EXPECT_EQ(std::to_string(d) + " .\n1 ..\n" + std::to_string(y) + " y", StoredEntries(d));
  EXPECT_EQ(
      std::to_string(e) + " .\n1 ..\n" + std::to_string(w) + " w\n" + std::to_string(x) + " t",
      StoredEntries(e));
  EXPECT_EQ(x, Ino(e, "t"));
  EXPECT_EQ(-ENOENT, Ino(d, "x"));
  EXPECT_EQ(0, StoredNlink(t));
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

  // Only a directory replaces a directory.
  EXPECT_EQ(-EISDIR, Rename(1, "file", 1, "empty"));
  EXPECT_EQ(empty, Ino(1, "empty"));
  EXPECT_EQ(file, Ino(1, "file"));

  EXPECT_EQ(0, Rename(1, "dir", 1, "empty2"));
  EXPECT_EQ(dir, Ino(1, "empty2"));
  EXPECT_FALSE(DirStored(empty2));
  EXPECT_EQ(0, StoredNlink(empty2));
  EXPECT_EQ(1, Ino(dir, ".."));
  EXPECT_EQ((std::vector<std::string>{".", "..", "file", "empty", "empty2"}), Names(1));
}

TEST_F(MetaServiceTest, RenameOntoANonEmptyDirectoryChangesNothing) {
  ASSERT_GT(Mkdir(1, "src"), 0);
  int full = Mkdir(1, "full");
  ASSERT_GT(Create(full, "inside"), 0);
  ASSERT_GT(Create(1, "file"), 0);
  const std::string before = Snapshot();

  EXPECT_EQ(-ENOTEMPTY, Rename(1, "src", 1, "full"));
  EXPECT_EQ(-EISDIR, Rename(1, "file", 1, "full"));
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
  EXPECT_EQ(e, Ino(x, ".."));
  // ".." keeps its place after ".", whatever it names.
  EXPECT_EQ((std::vector<std::string>{".", "..", "content"}), Names(x));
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
    EXPECT_EQ(before, Snapshot());
  }
}

TEST_F(MetaServiceTest, SetattrAppliesTheMask) {
  int file = Create(1, "f");
  GetattrReply old = Getattr(file);
  ASSERT_EQ(0, old.result());

  InodeStat wanted;
  wanted.set_ino(file);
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
  EXPECT_GE(reply.inode().ctime(), old.inode().ctime());

  GetattrReply now = Getattr(file);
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
  OpenReply open = Open(50);
  EXPECT_EQ(-ENOENT, open.result());
  EXPECT_FALSE(open.has_inode());
  EXPECT_FALSE(InodeStored(50));
}

// Open reads the inode: its attributes, version included.
TEST_F(MetaServiceTest, OpenAnswersTheAttributes) {
  int file = Create(1, "f");
  ASSERT_EQ(0, Flush(file, 3).result());
  OpenReply open = Open(file);
  ASSERT_EQ(0, open.result());
  EXPECT_EQ(Getattr(file).inode().DebugString(), open.inode().DebugString());
  EXPECT_EQ(1, open.inode().version());
  EXPECT_EQ(3, open.inode().size());
  EXPECT_EQ("", open.fsid());
}

TEST_F(MetaServiceTest, FlushStoresSizeAndTimes) {
  int file = Create(1, "f");
  const int32_t before = static_cast<int32_t>(time(nullptr));
  FlushReply reply = Flush(file, 4096);
  ASSERT_EQ(0, reply.result());
  EXPECT_EQ(4096, reply.inode().size());
  EXPECT_GE(reply.inode().mtime(), before);
  EXPECT_EQ(reply.inode().mtime(), reply.inode().ctime());
  EXPECT_EQ("4096", Field(file, "size"));
  EXPECT_EQ(std::to_string(reply.inode().mtime()), Field(file, "mtime"));
  // Unlike Setattr, Flush writes the root too.
  ASSERT_EQ(0, Flush(1, 7).result());
  EXPECT_EQ("7", Field(1, "size"));
}

// Old and new peers meet on the int32 fields: a request without the added
// fields is served as before, a request with them is taken whole, and every
// reply carries both, the old ones clamped into their range. Out-of-range
// added fields are refused with nothing stored.
TEST_F(MetaServiceTest, OldAndWideFieldsMeet) {
  const int file = Create(1, "f");
  struct Case {
    std::string what;
    std::function<InodeStat()> call;  // the attributes it answers
    int64_t size;
    int64_t mtime_sec;
    int32_t mtime_nsec;
    int32_t size_field, mtime_field;
  };
  auto setattr = [&](std::function<void(InodeStat*)> fill) {
    return [this, file, fill] {
      InodeStat wanted;
      wanted.set_ino(file);
      fill(&wanted);
      SetattrReply reply = Setattr(kSetSize | kSetMtime, wanted);
      EXPECT_EQ(0, reply.result());
      return reply.inode();
    };
  };
  auto flush = [&](std::function<void(FlushRequest*)> fill) {
    return [this, file, fill] {
      FlushRequest request;
      request.set_fsid(kFs);
      request.set_ino(file);
      request.set_keep_mtime(true);
      fill(&request);
      FlushReply reply;
      CALL(Flush, request, reply);
      EXPECT_EQ(0, reply.result());
      return reply.inode();
    };
  };
  const std::vector<Case> cases = {
      {"old client's setattr", setattr([](InodeStat* s) {
         s->set_size(1000);
         s->set_mtime(-5);
       }),
       1000, -5, 0, 1000, -5},
      {"new client's setattr", setattr([](InodeStat* s) {
         s->set_size(1000);  // what an old server would take
         s->set_size64(5ll << 40);
         s->set_mtime(INT32_MAX);
         s->set_mtime_sec(4102444800ll);
         s->set_mtime_nsec(999999999);
       }),
       5ll << 40, 4102444800ll, 999999999, INT32_MAX, INT32_MAX},
      {"old client's flush", flush([](FlushRequest* r) { r->set_size(77); }), 77, 4102444800ll,
       999999999, 77, INT32_MAX},
      {"new client's flush", flush([](FlushRequest* r) {
         r->set_size(INT32_MAX);
         r->set_size64(3ll << 30);
       }),
       3ll << 30, 4102444800ll, 999999999, INT32_MAX, INT32_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const InodeStat& stat : {c.call(), Getattr(file).inode()}) {
      EXPECT_EQ(c.size, stat.size64());
      EXPECT_EQ(c.size_field, stat.size());
      EXPECT_EQ(c.mtime_sec, stat.mtime_sec());
      EXPECT_EQ(c.mtime_nsec, stat.mtime_nsec());
      EXPECT_EQ(c.mtime_field, stat.mtime());
    }
  }

  const std::string before = Snapshot();
  struct Refused {
    std::string what;
    std::function<int()> call;
  };
  auto refused_setattr = [&](int mask, std::function<void(InodeStat*)> fill) {
    return [this, file, mask, fill] {
      InodeStat wanted;
      wanted.set_ino(file);
      fill(&wanted);
      return Setattr(mask, wanted).result();
    };
  };
  const std::vector<Refused> refused = {
      {"negative size64", refused_setattr(kSetSize, [](InodeStat* s) { s->set_size64(-1); })},
      {"mtime nanoseconds past a second",
       refused_setattr(kSetMtime, [](InodeStat* s) { s->set_mtime_nsec(1000000000); })},
      {"negative atime nanoseconds",
       refused_setattr(kSetAtime, [](InodeStat* s) { s->set_atime_nsec(-1); })},
      {"negative flush size64",
       [&] {
         FlushRequest request;
         request.set_fsid(kFs);
         request.set_ino(file);
         request.set_size64(-7);
         FlushReply reply;
         CALL(Flush, request, reply);
         return reply.result();
       }},
  };
  for (const Refused& r : refused) EXPECT_EQ(-EINVAL, r.call()) << r.what;
  EXPECT_EQ(before, Snapshot());
}

// Mknod keeps the device of character and block special files only.
TEST_F(MetaServiceTest, MknodKeepsDevicesOfSpecialFiles) {
  struct Case {
    int mode;
    uint64_t sent, kept;
  };
  const std::vector<Case> cases = {
      {S_IFCHR | 0600, makedev(4095, (1u << 20) - 1), makedev(4095, (1u << 20) - 1)},
      {S_IFBLK | 0600, makedev(8, 16), makedev(8, 16)},
      {S_IFIFO | 0600, makedev(8, 16), 0},
      {S_IFREG | 0600, makedev(8, 16), 0},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    MknodRequest request;
    request.set_fsid(kFs);
    request.set_ino(1);
    request.set_name("n" + std::to_string(i));
    request.set_mode(cases[i].mode);
    request.set_rdev(cases[i].sent);
    MknodReply reply;
    CALL(Mknod, request, reply);
    ASSERT_EQ(0, reply.result()) << i;
    EXPECT_EQ(cases[i].kept, reply.inode().rdev()) << i;
    EXPECT_EQ(cases[i].kept, Getattr(reply.inode().ino()).inode().rdev()) << i;
  }
}

// Calls of mounts, open files and locks, for the tests below.
class MountTest : public MetaServiceTest {
 protected:
  // A new lease's id, or "ERR" and the result.
  std::string MountOpen(const std::string& mount_point) {
    MountOpenRequest request;
    request.set_fsid(kFs);
    request.mutable_mount()->set_host("host-" + mount_point);
    request.mutable_mount()->set_mount_point(mount_point);
    request.mutable_mount()->set_pid(42);
    request.mutable_mount()->set_version("test");
    request.mutable_mount()->set_start_time(1700000000);
    MountOpenReply reply;
    CALL(MountOpen, request, reply);
    return reply.result() == 0 ? reply.mount_id() : "ERR " + std::to_string(reply.result());
  }

  // The result of a renewal, then the objects it released.
  std::vector<std::string> MountRenew(const std::string& id) {
    MountRenewRequest request;
    request.set_fsid(kFs);
    request.set_mount_id(id);
    MountRenewReply reply;
    CALL(MountRenew, request, reply);
    std::vector<std::string> out = {std::to_string(reply.result())};
    out.insert(out.end(), reply.released_objects().begin(), reply.released_objects().end());
    return out;
  }

  std::vector<std::string> MountClose(const std::string& id) {
    MountCloseRequest request;
    request.set_fsid(kFs);
    request.set_mount_id(id);
    MountCloseReply reply;
    CALL(MountClose, request, reply);
    std::vector<std::string> out = {std::to_string(reply.result())};
    out.insert(out.end(), reply.released_objects().begin(), reply.released_objects().end());
    return out;
  }

  // A file `name` in the root made open for mount `id`: its inode and
  // object, or the result.
  int CreateOpen(const std::string& name, const std::string& id, std::string* object = nullptr) {
    CreateRequest request;
    request.set_fsid(kFs);
    request.set_ino(1);
    request.set_name(name);
    request.set_mode(0644);
    request.set_mount_id(id);
    CreateReply reply;
    CALL(Create, request, reply);
    if (object != nullptr) *object = reply.inode().object();
    return reply.result() == 0 ? reply.inode().ino() : reply.result();
  }

  int Open(int ino, const std::string& id) {
    OpenRequest request;
    request.set_fsid(kFs);
    request.set_ino(ino);
    request.set_mount_id(id);
    OpenReply reply;
    CALL(Open, request, reply);
    return reply.result();
  }

  // 1 when the release removed the inode, 0 when it stays; or the result.
  int Release(int ino, const std::string& id) {
    ReleaseRequest request;
    request.set_fsid(kFs);
    request.set_ino(ino);
    request.set_mount_id(id);
    ReleaseReply reply;
    CALL(Release, request, reply);
    return reply.result() == 0 ? static_cast<int>(reply.removed()) : reply.result();
  }

  // A lock call; the result, and for a conflict or a test what it found
  // as "TYPE START END PID".
  std::string Lock(int ino, const std::string& id, uint64_t owner, int kind, int type,
                   int64_t start, int64_t end, bool test = false) {
    LockRequest request;
    request.set_fsid(kFs);
    request.set_ino(ino);
    request.set_mount_id(id);
    request.set_owner(owner);
    request.set_kind(kind);
    request.set_type(type);
    request.set_start(start);
    request.set_end(end);
    request.set_pid(static_cast<int32_t>(owner));
    request.set_test(test);
    LockReply reply;
    CALL(Lock, request, reply);
    std::string out = std::to_string(reply.result());
    if (test || reply.result() == -EAGAIN) {
      out += " " + std::to_string(reply.type()) + " " + std::to_string(reply.start()) + " " +
             std::to_string(reply.end()) + " " + std::to_string(reply.pid());
    }
    return out;
  }
};

// Leases: listed while alive; a file without a name stays while a live
// mount has it open, and goes with the last release, the last Forget, the
// holder's MountClose or its lease's expiry.
TEST_F(MountTest, OpenFilesOutliveTheirNamesWhileALeaseHoldsThem) {
  harness->service.SetLeaseSeconds(3);
  const std::string a = MountOpen("/a");
  const std::string b = MountOpen("/b");
  ASSERT_EQ(32u, a.size()) << a;
  ASSERT_EQ(32u, b.size()) << b;
  ASSERT_NE(a, b);
  {
    MountListRequest request;
    request.set_fsid(kFs);
    MountListReply reply;
    CALL(MountList, request, reply);
    ASSERT_EQ(0, reply.result());
    std::set<std::string> seen;
    for (const MountInfo& m : reply.mounts()) {
      seen.insert(m.mount_id() + " " + m.host() + " " + m.mount_point() + " " +
                  std::to_string(m.pid()) + " " + m.version() + " " +
                  std::to_string(m.start_time()));
      EXPECT_GT(m.expires_ms(), m.renewed_ms());
    }
    EXPECT_EQ((std::set<std::string>{a + " host-/a /a 42 test 1700000000",
                                     b + " host-/b /b 42 test 1700000000"}),
              seen);
  }

  // Open on two mounts, unlinked: every Forget keeps it until the last
  // release removes it.
  const int f = CreateOpen("f", a);
  ASSERT_GT(f, 0);
  harness->request_id = "open-by-b";
  ASSERT_EQ(0, Open(f, b));
  ASSERT_EQ(0, Open(f, b));  // a retry, counted once
  harness->request_id.clear();
  ASSERT_EQ(0, Unlink(1, "f"));
  EXPECT_EQ(1, Forget(f));
  EXPECT_EQ(0, Release(f, a));
  EXPECT_EQ(1, Forget(f));
  EXPECT_EQ(0, Getattr(f).result());
  EXPECT_EQ(1, Release(f, b));
  EXPECT_EQ(-ENOENT, Getattr(f).result());
  // Without opens, Forget removes as before.
  const int g = CreateOpen("g", a);
  ASSERT_EQ(0, Release(g, a));
  ASSERT_EQ(0, Unlink(1, "g"));
  EXPECT_EQ(0, Forget(g));

  // MountClose ends the mount's opens and hands back what only it held.
  std::string h_object;
  const int h = CreateOpen("h", b, &h_object);
  ASSERT_EQ(0, Unlink(1, "h"));
  EXPECT_EQ(1, Forget(h));
  EXPECT_EQ((std::vector<std::string>{"0", h_object}), MountClose(b));
  EXPECT_EQ(-ENOENT, Getattr(h).result());
  EXPECT_EQ(-ESTALE, Open(Create(1, "x"), b));

  // A lease that is not renewed expires: the next renewal of any mount
  // ends it, removes what only it held and hands back the objects.
  const std::string c = MountOpen("/c");
  std::string k_object;
  const int k = CreateOpen("k", a, &k_object);
  ASSERT_EQ(0, Unlink(1, "k"));
  EXPECT_EQ(1, Forget(k));
  const int kept = CreateOpen("kept", a);  // has a name: stays
  ASSERT_GT(kept, 0);
  std::vector<std::string> released;
  for (int i = 0; i < 40 && released.empty(); i++) {
    std::vector<std::string> renewed = MountRenew(c);
    ASSERT_EQ("0", renewed[0]);
    released.assign(renewed.begin() + 1, renewed.end());
    if (released.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_EQ(std::vector<std::string>{k_object}, released);
  EXPECT_EQ(-ENOENT, Getattr(k).result());
  EXPECT_EQ(0, Getattr(kept).result());
  // The expired mount learns it, and holds nothing any more.
  EXPECT_EQ(std::vector<std::string>{std::to_string(-ESTALE)}, MountRenew(a));
  EXPECT_EQ(-ESTALE, Open(kept, a));
  EXPECT_EQ(-ESTALE, CreateOpen("late", a));
  EXPECT_EQ(-ENOENT, Ino(1, "late"));
  EXPECT_EQ("", redis.Command({"KEYS", std::string(kFs) + ":mount:" + a + "*"}));

  // Refused ids; Mkfs erases every lease.
  for (const std::string& bad : {std::string("short"), std::string(32, 'G'), a + "0"}) {
    EXPECT_EQ(std::vector<std::string>{std::to_string(-EINVAL)}, MountRenew(bad)) << bad;
    EXPECT_EQ(-EINVAL, Open(kept, bad)) << bad;
  }
  ASSERT_EQ(0, Mkfs(kFs, true));
  EXPECT_EQ("", redis.Command({"KEYS", std::string(kFs) + ":mount*"}));
  EXPECT_EQ("", redis.Command({"KEYS", std::string(kFs) + ":open:*"}));
}

// Locks of two mounts, step by step: POSIX ranges that conflict, touch,
// split, merge, upgrade and downgrade; flock of the whole file; the two
// kinds apart.
TEST_F(MountTest, LocksOfTwoMounts) {
  const std::string a = MountOpen("/a");
  const std::string b = MountOpen("/b");
  const int f = Create(1, "f");
  ASSERT_GT(f, 0);
  const int64_t kEnd = INT64_MAX;
  const int kPosix = 0;
  const int kFlock = 1;
  struct Step {
    const char* what;
    const std::string& mount;
    uint64_t owner;
    int kind;
    int type;
    int64_t start;
    int64_t end;
    bool test;
    std::string expected;
  };
  const std::string eagain = std::to_string(-EAGAIN);
  const std::vector<Step> steps = {
      {"a reads 0-99", a, 1, kPosix, F_RDLCK, 0, 99, false, "0"},
      {"b reads 50-149", b, 2, kPosix, F_RDLCK, 50, 149, false, "0"},
      {"b cannot write 90-95", b, 2, kPosix, F_WRLCK, 90, 95, false, eagain + " 0 0 99 1"},
      {"b tests a write there", b, 2, kPosix, F_WRLCK, 90, 95, true, "0 0 0 99 1"},
      {"b writes adjacent 100-199", b, 2, kPosix, F_WRLCK, 100, 199, false, "0"},
      {"a cannot upgrade 0-99: b reads 50-99", a, 1, kPosix, F_WRLCK, 0, 99, false,
       eagain + " 0 50 99 2"},
      {"b drops its read lock", b, 2, kPosix, F_UNLCK, 50, 99, false, "0"},
      {"a upgrades 0-99", a, 1, kPosix, F_WRLCK, 0, 99, false, "0"},
      {"a writes 300 to the end", a, 1, kPosix, F_WRLCK, 300, kEnd, false, "0"},
      {"b cannot read far out", b, 2, kPosix, F_RDLCK, 1LL << 60, 1LL << 60, false,
       eagain + " 1 300 " + std::to_string(kEnd) + " 1"},
      {"a unlocks the middle 320-329", a, 1, kPosix, F_UNLCK, 320, 329, false, "0"},
      {"b reads the middle", b, 2, kPosix, F_RDLCK, 320, 329, false, "0"},
      {"but not the end before it", b, 2, kPosix, F_RDLCK, 319, 319, true, "0 1 300 319 1"},
      {"nor the rest after it", b, 2, kPosix, F_RDLCK, 330, 330, true,
       "0 1 330 " + std::to_string(kEnd) + " 1"},
      {"a downgrades 0-99", a, 1, kPosix, F_RDLCK, 0, 99, false, "0"},
      {"b reads 0-99 too", b, 2, kPosix, F_RDLCK, 0, 99, false, "0"},
      {"b still writes 100-199", a, 1, kPosix, F_WRLCK, 150, 150, true, "0 1 100 199 2"},
      {"b drops 100-199", b, 2, kPosix, F_UNLCK, 100, 199, false, "0"},
      {"a writes 200-249", a, 1, kPosix, F_WRLCK, 200, 249, false, "0"},
      {"and 250-299", a, 1, kPosix, F_WRLCK, 250, 299, false, "0"},
      {"a's 200-249, 250-299 and 300-319 are one range now", b, 2, kPosix, F_RDLCK, 299, 299, true,
       "0 1 200 319 1"},
      {"another owner of mount a conflicts too", a, 7, kPosix, F_RDLCK, 200, 200, false,
       eagain + " 1 200 319 1"},
      {"flock is apart from POSIX locks", b, 9, kFlock, F_WRLCK, 0, 0, false, "0"},
      {"a second flock conflicts", a, 8, kFlock, F_RDLCK, 0, 0, false,
       eagain + " 1 0 " + std::to_string(kEnd) + " 9"},
      {"b's flock downgrades", b, 9, kFlock, F_RDLCK, 0, 0, false, "0"},
      {"and shares", a, 8, kFlock, F_RDLCK, 0, 0, false, "0"},
      {"bad range", a, 1, kPosix, F_WRLCK, 10, 5, false, std::to_string(-EINVAL)},
      {"bad type", a, 1, kPosix, 5, 0, 0, false, std::to_string(-EINVAL)},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(s.expected, Lock(f, s.mount, s.owner, s.kind, s.type, s.start, s.end, s.test))
        << s.what;
  }

  // A closed mount's locks are gone; it takes no new one but may unlock.
  ASSERT_EQ("0", MountClose(a)[0]);
  EXPECT_EQ("0 2 0 0 0", Lock(f, b, 2, kPosix, F_WRLCK, 0, kEnd, true));
  EXPECT_EQ("0", Lock(f, b, 2, kPosix, F_WRLCK, 0, kEnd));
  EXPECT_EQ(std::to_string(-ESTALE), Lock(f, a, 1, kPosix, F_RDLCK, 0, 0));
  EXPECT_EQ("0", Lock(f, a, 1, kPosix, F_UNLCK, 0, kEnd));
  // Locks go with the inode.
  ASSERT_EQ(0, Unlink(1, "f"));
  ASSERT_EQ(0, Forget(f));
  EXPECT_EQ(std::to_string(-ENOENT), Lock(f, b, 2, kPosix, F_WRLCK, 0, 0));
  EXPECT_EQ("", redis.Command({"KEYS", std::string(kFs) + ":locks:*"}));
}

// Extended attributes: set with its flags, read, listed and removed; the
// names and values the server refuses change nothing; they go with the
// inode, and a new inode of the same number has none.
TEST_F(MetaServiceTest, ExtendedAttributes) {
  const int file = Create(1, "f");
  auto set = [&](const std::string& name, const std::string& value, int flags = 0) {
    SetxattrRequest request;
    request.set_fsid(kFs);
    request.set_ino(file);
    request.set_name(name);
    request.set_value(value);
    request.set_flags(flags);
    SetxattrReply reply;
    CALL(Setxattr, request, reply);
    return reply.result();
  };
  auto get = [&](const std::string& name) {
    GetxattrRequest request;
    request.set_fsid(kFs);
    request.set_ino(file);
    request.set_name(name);
    GetxattrReply reply;
    CALL(Getxattr, request, reply);
    return reply.result() == 0 ? reply.value() : "ERR " + std::to_string(reply.result());
  };
  auto list = [&](int ino) {
    ListxattrRequest request;
    request.set_fsid(kFs);
    request.set_ino(ino);
    ListxattrReply reply;
    CALL(Listxattr, request, reply);
    std::vector<std::string> names(reply.names().begin(), reply.names().end());
    std::sort(names.begin(), names.end());
    if (reply.result() != 0) names.insert(names.begin(), "ERR " + std::to_string(reply.result()));
    return names;
  };
  auto remove = [&](const std::string& name) {
    RemovexattrRequest request;
    request.set_fsid(kFs);
    request.set_ino(file);
    request.set_name(name);
    RemovexattrReply reply;
    CALL(Removexattr, request, reply);
    return reply.result();
  };
  const std::string binary("v\0\xff", 3);
  struct Step {
    std::string what;
    std::function<int()> run;
    int result;
  };
  const std::vector<Step> steps = {
      {"set", [&] { return set("user.a", binary); }, 0},
      {"create of an existing name", [&] { return set("user.a", "x", XATTR_CREATE); }, -EEXIST},
      {"replace of a missing name", [&] { return set("user.b", "x", XATTR_REPLACE); }, -ENODATA},
      {"create", [&] { return set("trusted.b", "", XATTR_CREATE); }, 0},
      {"replace", [&] { return set("security.c", "1"); }, 0},
      {"replace", [&] { return set("security.c", "22", XATTR_REPLACE); }, 0},
      {"largest value", [&] { return set("user.big", std::string(65536, 'v')); }, 0},
      {"longest name", [&] { return set("user." + std::string(250, 'n'), "x"); }, 0},
      {"remove", [&] { return remove("user." + std::string(250, 'n')); }, 0},
      {"remove of a missing name", [&] { return remove("user.none"); }, -ENODATA},
      {"value too long", [&] { return set("user.a", std::string(65537, 'v')); }, -E2BIG},
      {"name too long", [&] { return set("user." + std::string(251, 'n'), "x"); }, -ERANGE},
      {"no namespace", [&] { return set("plain", "x"); }, -EOPNOTSUPP},
      {"system namespace", [&] { return set("system.posix_acl_access", "x"); }, -EOPNOTSUPP},
      {"prefix alone", [&] { return set("user.", "x"); }, -EOPNOTSUPP},
      {"empty name", [&] { return set("", "x"); }, -EINVAL},
      {"NUL in the name", [&] { return set(std::string("user.a\0b", 8), "x"); }, -EINVAL},
      {"unknown flags", [&] { return set("user.a", "x", 4); }, -EINVAL},
  };
  std::string before;
  for (const Step& step : steps) {
    if (step.result != 0) before = Snapshot();
    EXPECT_EQ(step.result, step.run()) << step.what;
    if (step.result != 0) {
      EXPECT_EQ(before, Snapshot()) << step.what;
    }
  }
  EXPECT_EQ(binary, get("user.a"));
  EXPECT_EQ("", get("trusted.b"));
  EXPECT_EQ("22", get("security.c"));
  EXPECT_EQ("ERR " + std::to_string(-ENODATA), get("user.none"));
  EXPECT_EQ((std::vector<std::string>{"security.c", "trusted.b", "user.a", "user.big"}),
            list(file));
  EXPECT_EQ(std::vector<std::string>{}, list(1));
  EXPECT_EQ(std::vector<std::string>{"ERR " + std::to_string(-ENOENT)}, list(999));

  // Values of more than 1 MiB in all do not fit one inode (5 bytes and
  // 15 * 64 KiB are there now).
  for (int i = 0; i < 14; i++) {
    ASSERT_EQ(0, set("user.v" + std::to_string(i), std::string(65536, 'v'))) << i;
  }
  EXPECT_EQ(-ENOSPC, set("user.v14", std::string(65536, 'v')));
  EXPECT_EQ(0, set("user.v0", "small"));  // a replacement that shrinks

  // Removed with the inode; the next inode of that number starts with none.
  ASSERT_EQ(0, Unlink(1, "f"));
  ForgetRequest forget;
  forget.set_fsid(kFs);
  forget.set_ino(file);
  ForgetReply forgot;
  CALL(Forget, forget, forgot);
  ASSERT_EQ(0, forgot.result());
  EXPECT_EQ("0", redis.Command({"EXISTS", std::string(kFs) + ":xattr:" + std::to_string(file)}));
  ASSERT_EQ(file, Create(1, "g"));
  EXPECT_EQ(std::vector<std::string>{}, list(file));
  // And with the filesystem.
  ASSERT_EQ(0, set("user.x", "1"));
  ASSERT_EQ(0, Mkfs(kFs, true));
  EXPECT_EQ("", redis.Command({"KEYS", std::string(kFs) + ":xattr:*"}));
}

TEST_F(MetaServiceTest, ReaddirPagesThroughLargeDirectories) {
  int dir = Mkdir(1, "big");
  const int kFiles = 1498;  // 1500 entries with "." and ".."
  for (int i = 0; i < kFiles; i++) {
    ASSERT_GT(Create(dir, "file" + std::to_string(i)), 0) << i;
  }
  ReaddirReply first = Readdir(dir, 0);
  ASSERT_EQ(0, first.result());
  ASSERT_EQ(1001, first.dirents_size());
  ReaddirReply second = Readdir(dir, 1001);
  ASSERT_EQ(0, second.result());
  ASSERT_EQ(499, second.dirents_size());
  EXPECT_EQ(0, Readdir(dir, 1500).dirents_size());
  ReaddirReply middle = Readdir(dir, 700);
  ASSERT_EQ(800, middle.dirents_size());
  EXPECT_EQ("file698", middle.dirents(0).name());

  std::vector<DirStat> all(first.dirents().begin(), first.dirents().end());
  all.insert(all.end(), second.dirents().begin(), second.dirents().end());
  EXPECT_EQ(".", all[0].name());
  EXPECT_EQ(dir, all[0].ino());
  EXPECT_EQ("..", all[1].name());
  EXPECT_EQ(1, all[1].ino());
  for (int i = 0; i < kFiles; i++) {
    ASSERT_EQ("file" + std::to_string(i), all[i + 2].name()) << i;
    ASSERT_EQ(dir + 1 + i, all[i + 2].ino()) << i;
  }
  // Every entry carries its cookie: here its position from 1.
  for (size_t i = 0; i < all.size(); i++) ASSERT_EQ(static_cast<int>(i) + 1, all[i].offset()) << i;
  EXPECT_EQ(-EINVAL, Readdir(dir, -1).result());
}

TEST_F(MetaServiceTest, NamesWithSpacesStayWhole) {
  int file = Create(1, "a name  with spaces ");
  EXPECT_EQ(file, Ino(1, "a name  with spaces "));
  EXPECT_EQ((std::vector<std::string>{".", "..", "a name  with spaces "}), Names(1));
}

TEST(MetaServiceNoRedis, MkfsReportsTheSystemText) {
  ServiceHarness harness_object(testing::FreePort());
  ServiceHarness* harness = &harness_object;
  MkfsRequest request;
  request.set_fsid(kFs);
  MkfsReply reply;
  CALL(Mkfs, request, reply);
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
    pool.emplace_back([&, t] {
      {
        std::unique_lock<std::mutex> l(mu);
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
  for (std::thread& th : pool) th.join();
}

TEST_F(MetaServiceTest, ConcurrentCreationsOfOneName) {
  const int kRounds = 40;
  const int kThreads = 6;
  for (int round = 0; round < kRounds; round++) {
    const std::string name = "same" + std::to_string(round);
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
    ASSERT_EQ(1, ok) << "round " << round;
  }
  // Only the root and one inode per round are allocated, each named once.
  EXPECT_EQ(2 + kRounds, BitCount());
  EXPECT_EQ(1u + kRounds, InodeCount());
  // Directory entries exist only for live directories.
  for (const std::string& key : redis.Keys(std::string(kFs) + ":dirent:*")) {
    int ino = std::stoi(key.substr(strlen(kFs) + strlen(":dirent:")));
    EXPECT_TRUE(InodeStored(ino)) << key;
  }
  ReaddirReply list = Readdir(1, 0);
  EXPECT_EQ(2 + kRounds, list.dirents_size());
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
    for (const std::string& n : Names(1))
      names += n.rfind("dst" + std::to_string(round) + "_", 0) == 0;
    EXPECT_EQ(results[0] == 0 ? 0 : 1, names) << "round " << round;
    EXPECT_EQ(names, StoredNlink(ino)) << "round " << round;
  }
}

// Two servers on one Redis, as when several zelkfs-server processes share a
// store: no lock of either process orders their requests, so each change
// must be one atomic step. A name raced for by an unlink and renames through
// both servers goes exactly one way, and the link count agrees.
TEST_F(MetaServiceTest, ConcurrentChangesThroughTwoServers) {
  ServiceHarness second(redis.port());
  ServiceHarness* servers[] = {harness.get(), &second};
  const int kRounds = 40;
  const int kThreads = 6;
  for (int round = 0; round < kRounds; round++) {
    const std::string source = "src" + std::to_string(round);
    const int ino = Create(1, source);
    ASSERT_GT(ino, 0);
    std::vector<int> results(kThreads);
    RunTogether(kThreads, [&](int t) {
      grpc::ClientContext context;
      MetaService::Stub* stub = servers[t % 2]->stub.get();
      if (t < 2) {
        UnlinkRequest request;
        request.set_fsid(kFs);
        request.set_ino(1);
        request.set_name(source);
        UnlinkReply reply;
        EXPECT_TRUE(stub->Unlink(&context, request, &reply).ok());
        results[t] = reply.result();
      } else {
        RenameRequest request;
        request.set_fsid(kFs);
        request.set_ino(1);
        request.set_name(source);
        request.set_new_ino(1);
        request.set_new_name("dst" + std::to_string(round) + "_" + std::to_string(t));
        RenameReply reply;
        EXPECT_TRUE(stub->Rename(&context, request, &reply).ok());
        results[t] = reply.result();
      }
    });
    int ok = 0;
    for (int t = 0; t < kThreads; t++) {
      if (results[t] == 0) {
        ok++;
      } else {
        EXPECT_EQ(-ENOENT, results[t]) << "round " << round << " thread " << t;
      }
    }
    ASSERT_EQ(1, ok) << "round " << round;
    int names = 0;
    for (const std::string& n : Names(1)) {
      names += n.rfind("dst" + std::to_string(round) + "_", 0) == 0;
      EXPECT_NE(source, n);
    }
    EXPECT_EQ(results[0] == 0 || results[1] == 0 ? 0 : 1, names) << "round " << round;
    EXPECT_EQ(names, StoredNlink(ino)) << "round " << round;
  }
}

// The store's layout invariants, read directly from Redis: every directory's
// entries and names agree and "." and ".." lead it; every inode's nlink
// counts the names that refer to it; the bitmap holds exactly the stored
// inodes; every name refers to a stored inode; ".." leads to the root.
// Returns "" or the first broken invariant.
std::string CheckInvariants(RedisServer& redis) {
  const std::string fs = kFs;
  auto split = [](const std::string& text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (!text.empty()) {
      size_t nl = text.find('\n', start);
      pieces.push_back(text.substr(start, nl == std::string::npos ? nl : nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return pieces;
  };
  std::map<int, int> nlink, names;
  for (const std::string& key : redis.Keys(fs + ":inode:*")) {
    nlink[std::stoi(key.substr(fs.size() + 7))] = std::stoi(redis.Command({"HGET", key, "nlink"}));
  }
  for (int ino = 0; ino < 64; ino++) {
    const bool bit = redis.Command({"GETBIT", fs + ":inode_bitmap", std::to_string(ino)}) == "1";
    if (bit != (ino == 0 || nlink.count(ino) != 0)) return "bit " + std::to_string(ino);
  }
  std::map<int, int> parent;
  std::map<int, std::vector<int>> named_in;  // by inode: the directories that name it
  for (const std::string& key : redis.Keys(fs + ":dirent:*:index")) {
    const int dir = std::stoi(key.substr(fs.size() + 8));
    const std::string entries_key = fs + ":dirent:" + std::to_string(dir);
    if (nlink.count(dir) == 0) return "entries of a removed inode " + std::to_string(dir);
    const std::string type = redis.Command({"TYPE", entries_key});
    std::vector<std::string> entries =
        split(type == "zset" ? redis.Command({"ZRANGE", entries_key, "0", "-1"})
                             : redis.Command({"LRANGE", entries_key, "0", "-1"}));
    std::vector<std::string> index = split(redis.Command({"HGETALL", key}));
    std::set<std::string> from_index, from_entries(entries.begin(), entries.end());
    for (size_t i = 0; i + 1 < index.size(); i += 2) {
      from_index.insert(index[i + 1] + " " + index[i]);
      const int ino = std::stoi(index[i + 1]);
      if (index[i] == "..") parent[dir] = ino;
      if (index[i] != "." && index[i] != "..") {
        names[ino]++;
        named_in[ino].push_back(dir);
      }
      if (nlink.count(ino) == 0) return "dangling name " + index[i] + " in " + std::to_string(dir);
    }
    if (from_index != from_entries || entries.size() != from_entries.size()) {
      return "entries and names of " + std::to_string(dir) + " differ";
    }
    if (entries.size() < 2 || entries[0] != std::to_string(dir) + " ." ||
        entries[1] != std::to_string(parent[dir]) + " ..") {
      return "\".\" and \"..\" do not lead " + std::to_string(dir);
    }
  }
  for (const auto& kv : nlink) {
    if (kv.first != 1 && kv.second != names[kv.first]) {
      return "nlink of " + std::to_string(kv.first) + " is " + std::to_string(kv.second) +
             ", names " + std::to_string(names[kv.first]);
    }
  }
  for (const auto& kv : parent) {
    // A directory has one name, in the directory its ".." leads to.
    if (kv.first != 1 && named_in[kv.first] != std::vector<int>{kv.second}) {
      return "\"..\" of " + std::to_string(kv.first) + " is " + std::to_string(kv.second) +
             ", not the one directory that names it";
    }
    int cur = kv.first;
    for (int depth = 0; cur != 1; depth++) {
      if (depth > 64 || parent.count(cur) == 0) return "no way up from " + std::to_string(kv.first);
      cur = parent[cur];
    }
  }
  return "";
}

// Random namespace changes on a small tree, the invariants checked after
// every step. A fixed seed (one that once found a directory unlinked with
// its subtree) and 600 steps, unless ZELKFS_TEST_SEED and ZELKFS_TEST_STEPS
// say otherwise.
TEST_F(MetaServiceTest, RandomChangesKeepTheInvariants) {
  const char* seed_env = getenv("ZELKFS_TEST_SEED");
  const char* steps_env = getenv("ZELKFS_TEST_STEPS");
  const unsigned seed =
      seed_env != nullptr ? static_cast<unsigned>(std::stoul(seed_env)) : 1797459430u;
  const int steps = steps_env != nullptr ? std::stoi(steps_env) : 600;
  std::mt19937 random(seed);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  // Now and then a name that no request may make or remove.
  const std::vector<std::string> pool = {"a", "b", "c", "d",  "a", "b",
                                         "c", "d", ".", "..", "",  "x/y"};
  std::vector<std::string> done;
  for (int step = 0; step < steps; step++) {
    // The directories, and everything named, as they are now.
    std::vector<int> dirs = {1};
    std::vector<int> inodes;
    for (const std::string& key : redis.Keys(std::string(kFs) + ":dirent:*:index")) {
      dirs.push_back(std::stoi(key.substr(strlen(kFs) + 8)));
    }
    // Directories too: the server refuses them a second name.
    for (const std::string& key : redis.Keys(std::string(kFs) + ":inode:*")) {
      inodes.push_back(std::stoi(key.substr(strlen(kFs) + 7)));
    }
    if (inodes.empty()) inodes.push_back(99);
    const int dir = dirs[pick(static_cast<int>(dirs.size()))];
    const int other = dirs[pick(static_cast<int>(dirs.size()))];
    const int ino = inodes[pick(static_cast<int>(inodes.size()))];
    const int names = static_cast<int>(pool.size());
    const std::string name = pool[pick(names)], new_name = pool[pick(names)];
    std::string op;
    int r = 0;
    switch (pick(9)) {
      case 0:
        op = "Create";
        r = CreateCall(dir, name).result();
        break;
      case 1:
        op = "Mkdir";
        r = MkdirCall(dir, name).result();
        break;
      case 2:
        op = "Symlink";
        r = SymlinkCall(dir, name, "t").result();
        break;
      case 3:
        op = "Link " + std::to_string(ino);
        r = Link(ino, dir, name).result();
        break;
      case 4:
        op = "Unlink";
        r = Unlink(dir, name);
        break;
      case 5:
        op = "Rmdir";
        r = Rmdir(dir, name);
        break;
      case 6:
      case 7:
        op = "Rename to " + std::to_string(other) + "/" + new_name;
        r = Rename(dir, name, other, new_name);
        break;
      default:
        op = "Forget " + std::to_string(ino);
        r = Forget(ino);
        break;
    }
    done.push_back(op + " " + std::to_string(dir) + "/" + name + " -> " + std::to_string(r));
    const std::string broken = CheckInvariants(redis);
    if (!broken.empty()) {
      std::string last;
      for (size_t i = done.size() > 20 ? done.size() - 20 : 0; i < done.size(); i++) {
        last += "  " + done[i] + "\n";
      }
      FAIL() << broken << "\nseed " << seed << ", step " << step << ", last operations:\n" << last;
    }
  }
}

// Requests that no kernel sends, straight over gRPC as any holder of the
// server's address (and token) can send them: each is refused and changes
// nothing, and the store keeps its invariants.
TEST_F(MetaServiceTest, HostileRequestsAreRefused) {
  const int dir = Mkdir(1, "d");
  const int sub = Mkdir(dir, "sub");
  const int empty = Mkdir(1, "e");
  const int file = Create(1, "f");
  ASSERT_GT(sub, 0);
  ASSERT_GT(empty, 0);
  ASSERT_GT(file, 0);
  const std::string slash = "a/b";
  const std::string nul("a\0b", 3);
  const std::string long_name(256, 'n');
  const std::string huge(1 << 20, 'h');
  auto set_size = [&](int ino, int size) {
    InodeStat inode;
    inode.set_ino(ino);
    inode.set_size(size);
    return Setattr(kSetSize, inode).result();
  };
  auto flush_on = [&](int64_t base_version) {
    FlushRequest request;
    request.set_fsid(kFs);
    request.set_ino(file);
    request.set_size(1);
    request.set_base_version(base_version);
    FlushReply reply;
    CALL(Flush, request, reply);
    return reply.result();
  };
  struct Case {
    const char* what;
    std::function<int()> call;
    int result;
  };
  const std::vector<Case> cases = {
      {"link a directory", [&] { return Link(dir, 1, "again").result(); }, -EPERM},
      {"link the root", [&] { return Link(1, dir, "root").result(); }, -EPERM},
      {"link the root into itself", [&] { return Link(1, 1, "cycle").result(); }, -EPERM},
      {"create \"\"", [&] { return CreateCall(1, "").result(); }, -EINVAL},
      {"create \".\"", [&] { return CreateCall(1, ".").result(); }, -EINVAL},
      {"create \"..\"", [&] { return CreateCall(dir, "..").result(); }, -EINVAL},
      {"create a/b", [&] { return CreateCall(1, slash).result(); }, -EINVAL},
      {"create with NUL", [&] { return CreateCall(1, nul).result(); }, -EINVAL},
      {"create 256 bytes", [&] { return CreateCall(1, long_name).result(); }, -ENAMETOOLONG},
      {"create a megabyte", [&] { return CreateCall(1, huge).result(); }, -ENAMETOOLONG},
      {"mkdir a/b", [&] { return MkdirCall(1, slash).result(); }, -EINVAL},
      {"mkdir \"..\"", [&] { return MkdirCall(1, "..").result(); }, -EINVAL},
      {"mknod \"\"", [&] { return MknodCall(1, "", 0644).result(); }, -EINVAL},
      {"mknod a directory", [&] { return MknodCall(1, "m", S_IFDIR | 0755).result(); }, -EINVAL},
      {"mknod a link", [&] { return MknodCall(1, "m", S_IFLNK | 0777).result(); }, -EINVAL},
      {"mknod no type", [&] { return MknodCall(1, "m", 0170644).result(); }, -EINVAL},
      {"create a directory", [&] { return CreateCall(1, "c", S_IFDIR | 0755).result(); }, -EINVAL},
      {"symlink a/b", [&] { return SymlinkCall(1, slash, "t").result(); }, -EINVAL},
      {"symlink target 4096", [&] { return SymlinkCall(1, "s", std::string(4096, 't')).result(); },
       -ENAMETOOLONG},
      {"symlink target a megabyte", [&] { return SymlinkCall(1, "s", huge).result(); },
       -ENAMETOOLONG},
      {"symlink empty target", [&] { return SymlinkCall(1, "s", "").result(); }, -ENOENT},
      {"symlink target with NUL", [&] { return SymlinkCall(1, "s", nul).result(); }, -EINVAL},
      {"link as a/b", [&] { return Link(file, 1, slash).result(); }, -EINVAL},
      {"link as \".\"", [&] { return Link(file, dir, ".").result(); }, -EINVAL},
      {"link 256 bytes", [&] { return Link(file, 1, long_name).result(); }, -ENAMETOOLONG},
      {"unlink \"\"", [&] { return Unlink(1, ""); }, -EINVAL},
      {"unlink a/b", [&] { return Unlink(1, slash); }, -EINVAL},
      {"unlink a directory", [&] { return Unlink(1, "d"); }, -EISDIR},
      {"rmdir \"..\"", [&] { return Rmdir(dir, ".."); }, -EINVAL},
      {"rename to a/b", [&] { return Rename(1, "f", 1, slash); }, -EINVAL},
      {"rename to \"\"", [&] { return Rename(1, "f", dir, ""); }, -EINVAL},
      {"rename \".\"", [&] { return Rename(dir, ".", 1, "x"); }, -EINVAL},
      {"rename to 256 bytes", [&] { return Rename(1, "f", 1, long_name); }, -ENAMETOOLONG},
      {"rename a directory onto a file", [&] { return Rename(1, "d", 1, "f"); }, -ENOTDIR},
      {"rename a file onto an empty directory", [&] { return Rename(1, "f", 1, "e"); }, -EISDIR},
      {"rename a directory below itself", [&] { return Rename(1, "d", sub, "x"); }, -EINVAL},
      {"rename a directory into itself", [&] { return Rename(1, "d", dir, "x"); }, -EINVAL},
      {"lookup a/b", [&] { return Lookup(1, slash).result(); }, -EINVAL},
      {"lookup 256 bytes", [&] { return Lookup(1, long_name).result(); }, -ENAMETOOLONG},
      {"setattr a negative size", [&] { return set_size(file, -1); }, -EINVAL},
      {"flush a negative size", [&] { return Flush(file, -5).result(); }, -EINVAL},
      {"flush on a negative version", [&] { return flush_on(-1); }, -EINVAL},
      {"flush on another version", [&] { return flush_on(7); }, -ESTALE},
      {"mkfs without force", [&] { return Mkfs(kFs); }, -EEXIST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = Snapshot();
    EXPECT_EQ(c.result, c.call());
    EXPECT_EQ(before, Snapshot());
    EXPECT_EQ("", CheckInvariants(redis));
  }
  // What is allowed at the limits.
  EXPECT_GT(Create(1, std::string(255, 'n')), 0);
  EXPECT_EQ(0, SymlinkCall(1, "s", std::string(4095, 't')).result());
  EXPECT_EQ("", CheckInvariants(redis));
}

// Names and link targets stored before the server refused them (written here
// straight into Redis) still list: a page stays within what a client takes.
TEST_F(MetaServiceTest, ListingsOfOverlongNamesAndTargetsStaySmall) {
  const int dir = Mkdir(1, "d");
  const std::string target(2 << 20, 't');
  for (int i = 0; i < 3; i++) {
    const int link = Ino(1, "d") + 1 + i;
    ASSERT_EQ(0, SymlinkCall(dir, "l" + std::to_string(i), "t").result());
    redis.Command({"HSET", std::string(kFs) + ":inode:" + std::to_string(link), "symlink", target});
  }
  ReaddirReply reply = Readdir(dir, 0, kFs, true);
  ASSERT_EQ(0, reply.result());
  ASSERT_EQ(5, reply.dirents_size());
  EXPECT_LT(reply.ByteSizeLong(), 64u << 10);
  for (int i = 2; i < 5; i++) {
    EXPECT_EQ(DT_LNK, reply.dirents(i).type());
    EXPECT_FALSE(reply.dirents(i).has_inode());
  }
  // A lookup answers the whole target.
  EXPECT_EQ(target, Lookup(dir, "l0").inode().symlink());
}

// Collects the lines that the request handlers log at error level.
class ErrorLines : public google::LogSink {
 public:
  ErrorLines() { google::AddLogSink(this); }
  ~ErrorLines() override { google::RemoveLogSink(this); }

  void send(google::LogSeverity severity, const char* /*full_filename*/, const char* base_filename,
            int /*line*/, const google::LogMessageTime& /*time*/, const char* message,
            size_t message_len) override {
    if (severity != google::GLOG_ERROR || std::string(base_filename) != "meta_service_impl.cc") {
      return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    lines.emplace_back(message, message_len);
  }

  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    out.swap(lines);
    return out;
  }

 private:
  std::mutex mutex;
  std::vector<std::string> lines;
};

// A filesystem that Mkfs never made is served by nothing but Mkfs: every
// other request is answered -ENODEV and writes nothing.
TEST_F(MetaServiceTest, RequestsToAFilesystemThatWasNeverMadeWriteNothing) {
  const std::string never = "NS/account/never";
  const std::string before = Snapshot("*");
  for (const auto& method : EveryMethod()) {
    EXPECT_EQ(-ENODEV, method.second(never)) << method.first;
    EXPECT_TRUE(redis.Keys(never + "*").empty()) << method.first;
    EXPECT_EQ(before, Snapshot("*")) << method.first;
  }
  // A store whose root went away is no filesystem either.
  ASSERT_GT(Create(1, "f"), 0);
  ASSERT_EQ("1", redis.Command({"DEL", std::string(kFs) + ":inode:1"}));
  const std::string rootless = Snapshot("*");
  for (const auto& method : EveryMethod()) {
    EXPECT_EQ(-ENODEV, method.second(kFs)) << method.first;
    EXPECT_EQ(rootless, Snapshot("*")) << method.first;
  }
  // Mkfs makes it.
  ASSERT_EQ(0, Mkfs(never));
  EXPECT_EQ(0, Lookup(1, ".", never).result());
}

// A filesystem without its inode bitmap hands out no inode number: every
// creation is refused and nothing is written.
TEST_F(MetaServiceTest, CreationWithoutAnInodeBitmapIsRefused) {
  ASSERT_EQ("1", redis.Command({"DEL", std::string(kFs) + ":inode_bitmap"}));
  const std::string before = Snapshot("*");
  EXPECT_EQ(-ENODEV, CreateCall(1, "f").result());
  EXPECT_EQ(-ENODEV, MknodCall(1, "n", 0644).result());
  EXPECT_EQ(-ENODEV, MkdirCall(1, "d").result());
  EXPECT_EQ(-ENODEV, SymlinkCall(1, "s", "t").result());
  EXPECT_EQ(before, Snapshot("*"));
  EXPECT_EQ(-ENOENT, Ino(1, "f"));
}

// An fsid that is not a container URL of the server's namespace is refused
// before the store is asked, for every method, Mkfs included.
TEST_F(MetaServiceTest, MalformedFsidsAreRefused) {
  ErrorLines errors;
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"pattern characters", "NS/account/*"},
      {"question mark", "NS/acc?unt/1"},
      {"brackets", "NS/account/[12]"},
      {"another namespace", "OTHER/account/1"},
      {"5000 characters", "NS/account/" + std::string(4989, 'x')},
      {"no container", "NS/account"},
      {"empty", ""},
      {"object name", "NS/account/1/object"},
      {"key layout inside", "NS/account/1:dirent:5"},
      {"NUL inside", std::string("NS/account/1\0x", 14)},
      {"dot-dot component", "NS/../1"},
      {"empty component", "NS//1"},
      {"control character", "NS/account/1\n"},
  };
  const std::string before = Snapshot("*");
  for (const auto& c : bad) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(-EINVAL, Mkfs(c.second));
    for (const auto& method : EveryMethod()) {
      EXPECT_EQ(-EINVAL, method.second(c.second)) << method.first;
    }
    EXPECT_EQ(before, Snapshot("*"));
  }
  // Logged once per fsid from this caller, whatever number of requests.
  std::vector<std::string> lines = errors.Take();
  ASSERT_EQ(bad.size(), lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("Refused fsid \"NS/account/*\" from ipv"));
  // The text from outside is shown cut short and with control bytes escaped.
  EXPECT_GT(600u, lines[4].size());
  EXPECT_NE(std::string::npos, lines[9].find("\"NS/account/1\\x00x\""));
  EXPECT_EQ(std::string::npos, lines[12].find('\n'));

  // Another caller gets its own line, once.
  std::unique_ptr<MetaService::Stub> other = harness->NewStub();
  for (int i = 0; i < 3; i++) {
    grpc::ClientContext context;
    LookupRequest request;
    request.set_fsid("NS/account/*");
    LookupReply reply;
    ASSERT_TRUE(other->Lookup(&context, request, &reply).ok());
    EXPECT_EQ(-EINVAL, reply.result());
  }
  EXPECT_EQ(1u, errors.Take().size());
  // Well-formed ids of the namespace are not logged.
  EXPECT_EQ(-ENODEV, Lookup(1, ".", "NS/account/fine").result());
  EXPECT_EQ(0u, errors.Take().size());
}

// Memory for the log-once rule is bounded: many distinct refused fsids are
// each logged once, and the table does not grow past its limit.
TEST_F(MetaServiceTest, RefusalLoggingIsBounded) {
  ErrorLines errors;
  // Thousands of lines: to the sink only, not to the test's output.
  fflush(stderr);
  const int saved_stderr = dup(2);
  const int null_fd = open("/dev/null", O_WRONLY);
  ASSERT_LE(0, saved_stderr);
  ASSERT_LE(0, null_fd);
  dup2(null_fd, 2);
  close(null_fd);
  const size_t kIds = MetaServiceImpl::kRefusalsRemembered + 10;
  for (size_t i = 0; i < kIds; i++) {
    ASSERT_EQ(-EINVAL, Lookup(1, ".", "bad" + std::to_string(i)).result());
  }
  EXPECT_EQ(kIds, errors.Take().size());
  // The last ones are still remembered.
  ASSERT_EQ(-EINVAL, Lookup(1, ".", "bad" + std::to_string(kIds - 1)).result());
  EXPECT_EQ(0u, errors.Take().size());
  fflush(stderr);
  dup2(saved_stderr, 2);
  close(saved_stderr);
}

// Lists a directory page by page, as a client does, removing each name as
// it comes, while `during` runs between pages. Returns how often each name
// was listed.
std::map<std::string, int> ListAndRemove(
    MetaServiceTest* test, int dir, const std::function<void()>& during,
    const std::function<ReaddirReply(int, int)>& readdir,
    const std::function<int(int, const std::string&)>& unlink) {
  std::map<std::string, int> seen;
  int cookie = 0;
  for (int pages = 0; pages < 100; pages++) {
    ReaddirReply page = readdir(dir, cookie);
    EXPECT_EQ(0, page.result());
    for (const DirStat& entry : page.dirents()) {
      EXPECT_GT(entry.offset(), cookie) << entry.name();
      cookie = entry.offset();
      seen[entry.name()]++;
      if (entry.name() != "." && entry.name() != "..") {
        EXPECT_EQ(0, unlink(dir, entry.name())) << entry.name();
      }
    }
    if (page.dirents_size() < Backend::kReaddirPage) return seen;
    during();
  }
  ADD_FAILURE() << "the listing did not end";
  (void)test;
  return seen;
}

// Listing a directory while removing what was listed sees every entry
// exactly once and leaves the directory empty: removals shift nothing.
// Also for a directory that an earlier version stored as a list, and while
// another caller adds names.
TEST_F(MetaServiceTest, ListingWhileRemovingSeesEveryEntryOnce) {
  const int kFiles = 2500;
  for (const bool old_list : {false, true}) {
    for (const bool adding : {false, true}) {
      SCOPED_TRACE(std::string(old_list ? "old list" : "sorted set") +
                   (adding ? ", with additions" : ""));
      ASSERT_EQ(0, Mkfs(kFs, true));
      const int dir = Mkdir(1, "big");
      ASSERT_GT(dir, 0);
      for (int i = 0; i < kFiles; i++) ASSERT_GT(Create(dir, "f" + std::to_string(i)), 0) << i;
      if (old_list) {
        const std::string key = std::string(kFs) + ":dirent:" + std::to_string(dir);
        std::vector<std::string> members = testing_split(redis.Command({"ZRANGE", key, "0", "-1"}));
        ASSERT_EQ("1", redis.Command({"DEL", key}));
        for (const std::string& m : members) redis.Command({"RPUSH", key, m});
        ASSERT_EQ("list", redis.Command({"TYPE", key}));
      }
      std::vector<std::string> added;
      std::map<std::string, int> seen = ListAndRemove(
          this, dir,
          [&] {
            if (!adding) return;
            for (int i = 0; i < 300; i++) {
              const std::string name = "added" + std::to_string(added.size());
              ASSERT_GT(Create(dir, name), 0);
              added.push_back(name);
            }
          },
          [&](int d, int cookie) { return Readdir(d, cookie); },
          [&](int d, const std::string& name) { return Unlink(d, name); });
      for (int i = 0; i < kFiles; i++) {
        EXPECT_EQ(1, seen["f" + std::to_string(i)]) << i;
      }
      int unseen = 0;
      for (const auto& kv : seen) EXPECT_EQ(1, kv.second) << kv.first;
      for (const std::string& name : added) unseen += seen.count(name) == 0;
      // What is left is what was added and not listed.
      EXPECT_EQ(2 + unseen, static_cast<int>(Names(dir).size()));
      if (!adding) {
        EXPECT_EQ((std::vector<std::string>{".", ".."}), Names(dir));
      }
    }
  }
}

// The same request id twice: the change is applied once and both calls get
// the same answer. A new id applies it again.
TEST_F(MetaServiceTest, RetriedRequestsAreAppliedOnce) {
  const int dir = Mkdir(1, "d");
  ASSERT_GT(Create(dir, "a"), 0);
  ASSERT_GT(Create(dir, "b"), 0);
  struct Case {
    const char* what;
    std::function<std::string()> call;  // the answer, as text
  };
  auto text = [](int result, const InodeStat& inode) {
    return std::to_string(result) + " " + inode.ShortDebugString();
  };
  const std::vector<Case> cases = {
      {"create",
       [&] {
         auto r = CreateCall(dir, "new");
         return text(r.result(), r.inode());
       }},
      {"mkdir",
       [&] {
         auto r = MkdirCall(dir, "sub");
         return text(r.result(), r.inode());
       }},
      {"symlink",
       [&] {
         auto r = SymlinkCall(dir, "sym", "t");
         return text(r.result(), r.inode());
       }},
      {"rename", [&] { return std::to_string(Rename(dir, "a", 1, "moved")); }},
      {"unlink", [&] { return std::to_string(Unlink(dir, "b")); }},
      {"link",
       [&] {
         auto r = Link(Ino(1, "moved"), dir, "second");
         return text(r.result(), r.inode());
       }},
      {"flush",
       [&] {
         auto r = Flush(Ino(1, "moved"), 9);
         return text(r.result(), r.inode());
       }},
      {"setattr size",
       [&] {
         InodeStat inode;
         inode.set_ino(Ino(1, "moved"));
         inode.set_size(4);
         auto r = Setattr(kSetSize, inode);
         return text(r.result(), r.inode());
       }},
      {"rmdir", [&] { return std::to_string(Rmdir(dir, "sub")); }},
      // Again would be -EEXIST, and -ENODATA.
      {"setxattr create",
       [&] {
         SetxattrRequest request;
         request.set_fsid(kFs);
         request.set_ino(Ino(1, "moved"));
         request.set_name("user.once");
         request.set_value("v");
         request.set_flags(XATTR_CREATE);
         SetxattrReply reply;
         CALL(Setxattr, request, reply);
         return std::to_string(reply.result());
       }},
      {"removexattr",
       [&] {
         RemovexattrRequest request;
         request.set_fsid(kFs);
         request.set_ino(Ino(1, "moved"));
         request.set_name("user.once");
         RemovexattrReply reply;
         CALL(Removexattr, request, reply);
         return std::to_string(reply.result());
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    harness->request_id = "retried-" + std::to_string(n++);
    const std::string first = c.call();
    const std::string store = Snapshot();
    const std::string again = c.call();
    harness->request_id.clear();
    EXPECT_EQ('0', first[0]) << first;
    EXPECT_EQ(first, again);
    EXPECT_EQ(store, Snapshot());
  }
  const int moved = Ino(1, "moved");
  EXPECT_EQ(2, StoredNlink(moved));
  EXPECT_EQ("2", Field(moved, "version"));

  // Without an id, or with another one, a call is a new change.
  EXPECT_EQ(-ENOENT, Unlink(dir, "b"));
  harness->request_id = "retried-4";  // the unlink's
  EXPECT_EQ(0, Unlink(dir, "b"));
  harness->request_id = "other";
  EXPECT_EQ(-ENOENT, Unlink(dir, "b"));
  // An id recorded for another kind of change is refused.
  harness->request_id = "retried-3";  // the rename's
  EXPECT_EQ(-EINVAL, Unlink(dir, "second"));
  harness->request_id.clear();
  EXPECT_EQ(moved, Ino(dir, "second"));
}

// A retried creation answers the inode it made with its current attributes,
// and -ESTALE once that inode is gone.
TEST_F(MetaServiceTest, RetriedCreationAnswersTheInodeItMade) {
  harness->request_id = "make";
  CreateReply made = CreateCall(1, "f");
  ASSERT_EQ(0, made.result());
  harness->request_id.clear();
  ASSERT_EQ(0, Flush(made.inode().ino(), 5).result());
  harness->request_id = "make";
  CreateReply again = CreateCall(1, "f");
  EXPECT_EQ(0, again.result());
  EXPECT_EQ(made.inode().ino(), again.inode().ino());
  EXPECT_EQ(5, again.inode().size());
  EXPECT_EQ(1, again.inode().version());
  harness->request_id.clear();
  ASSERT_EQ(0, Unlink(1, "f"));
  ASSERT_EQ(0, Forget(made.inode().ino()));
  harness->request_id = "make";
  CreateReply late = CreateCall(1, "f");
  EXPECT_EQ(-ESTALE, late.result());
  EXPECT_FALSE(late.has_inode());
  harness->request_id.clear();
  EXPECT_EQ(-ENOENT, Ino(1, "f"));
}

TEST_F(MetaServiceTest, MalformedRequestIdsAreRefused) {
  const int file = Create(1, "f");
  const std::string before = Snapshot("*");
  for (const std::string& id :
       {std::string(65, 'a'), std::string("a:b"), std::string("a b"), std::string("")}) {
    SCOPED_TRACE("id '" + id + "'");
    grpc::ClientContext context;
    context.AddMetadata(MetaServiceImpl::kRequestIdKey, id);
    UnlinkRequest request;
    request.set_fsid(kFs);
    request.set_ino(1);
    request.set_name("f");
    UnlinkReply reply;
    ASSERT_TRUE(harness->stub->Unlink(&context, request, &reply).ok());
    EXPECT_EQ(-EINVAL, reply.result());
    EXPECT_EQ(before, Snapshot("*"));
  }
  harness->request_id = std::string(64, '~');
  EXPECT_EQ(0, Unlink(1, "f"));
  harness->request_id.clear();
  EXPECT_EQ(0, StoredNlink(file));
}

// Every creation, removal and rename sets mtime and ctime of the
// directories it changes to the server's time; link, unlink and rename set
// the inode's ctime. Nothing else changes its times.
TEST_F(MetaServiceTest, ChangesSetTheTimes) {
  struct Case {
    const char* what;
    std::function<int()> change;
    std::vector<std::string> dirs;    // mtime and ctime now
    std::vector<std::string> inodes;  // ctime now
  };
  std::map<std::string, int> ino;
  const std::vector<Case> cases = {
      {"create", [&] { return CreateCall(ino["A"], "new").result(); }, {"A"}, {}},
      {"mknod", [&] { return MknodCall(ino["A"], "new", S_IFIFO | 0600).result(); }, {"A"}, {}},
      {"mkdir", [&] { return MkdirCall(ino["A"], "new").result(); }, {"A"}, {}},
      {"symlink", [&] { return SymlinkCall(ino["A"], "new", "t").result(); }, {"A"}, {}},
      {"link", [&] { return Link(ino["f"], ino["B"], "l").result(); }, {"B"}, {"f"}},
      {"unlink", [&] { return Unlink(ino["A"], "f"); }, {"A"}, {"f"}},
      {"rmdir", [&] { return Rmdir(ino["A"], "sub"); }, {"A"}, {"sub"}},
      {"rename within", [&] { return Rename(ino["A"], "f", ino["A"], "g"); }, {"A"}, {"f"}},
      {"rename across", [&] { return Rename(ino["A"], "f", ino["B"], "g"); }, {"A", "B"}, {"f"}},
      {"rename replacing",
       [&] { return Rename(ino["A"], "f", ino["B"], "t"); },
       {"A", "B"},
       {"f", "t"}},
      {"rename directory",
       [&] { return Rename(ino["A"], "sub", ino["B"], "sub"); },
       {"A", "B"},
       {"sub"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, Mkfs(kFs, true));
    ino = {{"root", 1}};
    ino["A"] = Mkdir(1, "A");
    ino["B"] = Mkdir(1, "B");
    ino["f"] = Create(ino["A"], "f");
    ino["sub"] = Mkdir(ino["A"], "sub");
    ino["t"] = Create(ino["B"], "t");
    for (const auto& kv : ino) {
      ASSERT_GT(kv.second, 0) << kv.first;
      redis.Command({"HSET", std::string(kFs) + ":inode:" + std::to_string(kv.second), "atime",
                     "1000", "mtime", "1000", "ctime", "1000"});
    }
    const int32_t before = static_cast<int32_t>(time(nullptr));
    ASSERT_EQ(0, c.change());
    const int32_t after = static_cast<int32_t>(time(nullptr));
    for (const auto& kv : ino) {
      const bool dir = std::count(c.dirs.begin(), c.dirs.end(), kv.first) != 0;
      const bool inode = std::count(c.inodes.begin(), c.inodes.end(), kv.first) != 0;
      const long mtime = std::stol(Field(kv.second, "mtime"));
      const long ctime = std::stol(Field(kv.second, "ctime"));
      EXPECT_EQ("1000", Field(kv.second, "atime")) << kv.first;
      if (dir) {
        EXPECT_TRUE(mtime >= before && mtime <= after) << kv.first << " mtime " << mtime;
      } else {
        EXPECT_EQ(1000, mtime) << kv.first;
      }
      if (dir || inode) {
        EXPECT_TRUE(ctime >= before && ctime <= after) << kv.first << " ctime " << ctime;
      } else {
        EXPECT_EQ(1000, ctime) << kv.first;
      }
    }
  }
}

// Generations tell apart the inodes that reuse one number: every inode gets
// one that no earlier inode of the filesystem had, and a regular file's
// object name carries it.
TEST_F(MetaServiceTest, GenerationsAndObjectNames) {
  std::set<int> generations;
  std::set<std::string> objects;
  int number = 0;
  for (int i = 0; i < 200; i++) {
    CreateReply made = CreateCall(1, "f");
    ASSERT_EQ(0, made.result());
    const InodeStat& inode = made.inode();
    if (number == 0) number = inode.ino();
    EXPECT_EQ(number, inode.ino());  // the number comes back every time
    EXPECT_TRUE(generations.insert(inode.generation()).second) << inode.generation();
    EXPECT_EQ(std::to_string(inode.ino()) + "." + std::to_string(inode.generation()),
              inode.object());
    EXPECT_TRUE(objects.insert(inode.object()).second);
    EXPECT_EQ(inode.object(), Lookup(1, "f").inode().object());
    ASSERT_EQ(0, Unlink(1, "f"));
    ASSERT_EQ(0, Forget(inode.ino()));
  }
  // Only regular files have an object name of their own.
  EXPECT_EQ("", MkdirCall(1, "d").inode().object());
  EXPECT_EQ("", SymlinkCall(1, "s", "t").inode().object());
  EXPECT_EQ("", MknodCall(1, "p", S_IFIFO | 0600).inode().object());
  EXPECT_NE("", MknodCall(1, "r", 0600).inode().object());
  // Inodes made before object names existed have none.
  const int old = Create(1, "old");
  redis.Command({"HDEL", std::string(kFs) + ":inode:" + std::to_string(old), "object"});
  EXPECT_EQ("", Getattr(old).inode().object());
}

// A request that names an inode with a generation is refused with -ESTALE,
// changing nothing, when the inode is gone or its number names another one.
TEST_F(MetaServiceTest, StaleGenerationsAreRefused) {
  const int dir = Mkdir(1, "d");
  CreateReply made = CreateCall(1, "f");
  ASSERT_EQ(0, made.result());
  const int file = made.inode().ino();
  const int generation = made.inode().generation();
  struct Case {
    const char* what;
    std::function<int(int ino, int generation)> call;
  };
  const std::vector<Case> cases = {
      {"Getattr", [&](int i, int g) { return Getattr(i, kFs, g).result(); }},
      {"Open", [&](int i, int g) { return Open(i, kFs, g).result(); }},
      {"Setattr",
       [&](int i, int g) {
         InodeStat inode;
         inode.set_ino(i);
         inode.set_generation(g);
         inode.set_size(77);
         return Setattr(kSetSize | kSetMode, inode).result();
       }},
      {"Flush", [&](int i, int g) { return Flush(i, 88, kFs, g).result(); }},
      {"Link", [&](int i, int g) { return Link(i, dir, "l", kFs, g).result(); }},
      {"Forget", [&](int i, int g) { return Forget(i, kFs, g); }},
  };
  auto refused = [&](int ino, int gen) {
    const std::string before = Snapshot();
    for (const Case& c : cases) {
      EXPECT_EQ(-ESTALE, c.call(ino, gen)) << c.what << " ino " << ino << " generation " << gen;
      EXPECT_EQ(before, Snapshot()) << c.what;
    }
  };
  refused(file, generation + 1);
  refused(file, generation - 1);
  refused(99, generation);

  // The right generation, or none, works as before.
  EXPECT_EQ(0, Getattr(file, kFs, generation).result());
  EXPECT_EQ(0, Open(file, kFs, generation).result());
  EXPECT_EQ(0, Flush(file, 1, kFs, generation).result());
  EXPECT_EQ(-ENOENT, Getattr(99).result());
  EXPECT_EQ(-ENOENT, Open(99).result());

  // The number now names a new inode: the old generation is stale.
  ASSERT_EQ(0, Unlink(1, "f"));
  ASSERT_EQ(0, Forget(file, kFs, generation));
  CreateReply next = CreateCall(1, "g");
  ASSERT_EQ(file, next.inode().ino());
  ASSERT_NE(generation, next.inode().generation());
  refused(file, generation);
  EXPECT_EQ(0, Link(file, dir, "l", kFs, next.inode().generation()).result());
}

// The content version rises by one with every flush and every size change,
// and every reply with attributes carries it.
TEST_F(MetaServiceTest, VersionCountsContentChanges) {
  const int file = Create(1, "f");
  EXPECT_EQ(0, Getattr(file).inode().version());
  EXPECT_EQ(1, Flush(file, 10).inode().version());
  EXPECT_EQ(2, Flush(file, 10).inode().version());
  InodeStat inode;
  inode.set_ino(file);
  inode.set_size(3);
  inode.set_uid(5);
  EXPECT_EQ(3, Setattr(kSetSize, inode).inode().version());
  EXPECT_EQ(3, Setattr(kSetUid | kSetMode | kSetMtimeNow, inode).inode().version());
  EXPECT_EQ(3, Getattr(file).inode().version());
  EXPECT_EQ(3, Lookup(1, "f").inode().version());
  EXPECT_EQ(3, Open(file).inode().version());
  EXPECT_EQ(3, Link(file, 1, "g").inode().version());
  EXPECT_EQ("3", Field(file, "version"));
  // Inodes stored before versions existed read 0 and count up from there.
  redis.Command({"HDEL", std::string(kFs) + ":inode:" + std::to_string(file), "version"});
  EXPECT_EQ(0, Getattr(file).inode().version());
  EXPECT_EQ(1, Flush(file, 1).inode().version());
}

// A connection that Redis closes fails at most the one request that finds
// it closed, as -EIO, never as a missing name; the next one reconnects.
TEST_F(MetaServiceTest, KilledStoreConnection) {
  const int file = Create(1, "f");
  struct Case {
    const char* what;
    std::function<int()> call;
  };
  const std::vector<Case> cases = {
      {"Lookup", [&] { return Lookup(1, "f").result(); }},
      {"Getattr", [&] { return Getattr(file).result(); }},
      {"Readdir", [&] { return Readdir(1, 0).result(); }},
      {"Open", [&] { return Open(file).result(); }},
      {"Unlink",
       [&] {
         const int r = Unlink(1, "nothing");
         return r == -ENOENT ? 0 : r;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE("0", redis.Command({"CLIENT", "KILL", "TYPE", "normal"}));
    const int r = c.call();
    EXPECT_TRUE(r == 0 || r == -EIO) << r;
    EXPECT_EQ(0, c.call());
  }
}

}  // namespace
}  // namespace zelkfs
