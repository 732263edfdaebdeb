// Client connection and mount: finding the server, the cache directory checks
// and its lock, probing, remounting, calls that fail or are retried, and
// filesystem creation (MakeFilesystem).

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/make_filesystem.h"
#include "proto/setattr_mask.h"
#include "tests/util/client_fixture.h"

namespace zelkfs {
namespace testing {
namespace {

TEST(ExtractServiceAddress, TakesTheThirdField) {
  struct Case {
    const char* entry;
    const char* address;
  } cases[] = {
      {"1,zelkfs,127.0.0.1:4341", "127.0.0.1:4341"},
      {"1,zelkfs,127.0.0.1:4341,args", "127.0.0.1:4341"},
      {"1,zelkfs,127.0.0.1:4341,a,b", "127.0.0.1:4341"},
      {"1,zelkfs,", ""},
      {"1,zelkfs", ""},
      {"1", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.address, zelk::sds::Directory::ServiceAddress(c.entry))
        << "entry \"" << c.entry << "\"";
  }
}

TEST_F(ClientTest, FindsTheServerThroughTheDirectory) {
  // The server announces itself and gets linked to the container, as the
  // heartbeat and the creation tool do.
  {
    const zelk::sds::Registry registry = zelk::sds::Registry::Open("NS");
    ASSERT_TRUE(registry);
    const std::string addr = server_address();
    const zelk::sds::Error error = registry.Register("zelkfs", {addr, addr, {{"tag.up", "true"}}});
    ASSERT_TRUE(error.ok()) << error.Message();
  }
  {
    const zelk::sds::Directory dir = zelk::sds::Directory::Open("NS");
    std::vector<std::string> services;
    const zelk::sds::Error error = dir.Link(zelk::sds::Url::Parse(kUrl), "zelkfs", true, &services);
    ASSERT_TRUE(error.ok()) << error.Message();
    ASSERT_FALSE(services.empty());
  }

  std::unique_ptr<Client> client = NewClient(kUrl, "");
  int getattrs = proxy().Calls("Getattr");
  ASSERT_EQ(0, client->Mount()) << log.Dump();
  EXPECT_EQ(getattrs + 1, proxy().Calls("Getattr"));
  Inode* root = Root(client.get());
  ASSERT_NE(nullptr, root);
  EXPECT_EQ(static_cast<uint32_t>(S_IFDIR), root->mode & S_IFMT);
  client->Unmount();
}

TEST_F(ClientTest, ForcedAddressNeedsNoDirectory) {
  // Nothing is linked to the container: only the given address can work.
  std::unique_ptr<Client> client = NewClient();
  ASSERT_EQ(0, client->Mount()) << log.Dump();
  EXPECT_FALSE(log.Has("zelkfs service"));
  client->Unmount();
}

TEST_F(ClientTest, MountFailures) {
  WriteFile(conf_dir.Sub("BAD.conf"), "root = " + store_root + "\nbogus = 1\n");
  const std::string file = cache_root.Sub("file");
  WriteFile(file, "x");
  const std::string long_name = cache_root.Sub(std::string(300, 'n'));
  const int unused_port = FreePort();

  struct Case {
    const char* name;
    std::string url;
    std::string server;  // "use-fixture": the fixture's server
    std::string cache;
    int timeout;
    int result;
    std::string error;  // expected in an error line; empty: no error line at all
  } cases[] = {
      {"URL not accepted", "not-a-url", "use-fixture", cache_dir(), 10, -EINVAL, ""},
      {"storage client fails", "BAD/account/1", "use-fixture", cache_dir(), 10, -EIO,
       "Failed to create SDS client: (400) "},
      {"no service linked", kUrl, "", cache_dir(), 10, -EIO,
       "No zelkfs service linked to NS/account/1"},
      {"cache path is a file", kUrl, "use-fixture", file, 10, -EPERM,
       "Cannot use cache directory " + file + ": it is not a directory"},
      {"cache path below a file", kUrl, "use-fixture", file + "/sub", 10, -EPERM,
       "Cannot use cache directory " + file + "/sub: it is not a directory"},
      {"cache directory cannot be made", kUrl, "use-fixture", long_name, 10, -EIO,
       "Cannot use cache directory " + long_name + ": File name too long"},
      // The call waits for a server that never comes, until its deadline.
      {"server unreachable", kUrl, "127.0.0.1:" + std::to_string(unused_port), cache_dir(), 1, -EIO,
       "to the metadata server at 127.0.0.1:" + std::to_string(unused_port) + " failed: (4) "},
      {"timeout 0", kUrl, "use-fixture", cache_dir(), 0, -EIO,
       "to the metadata server at " + server_address() + " failed: (4) "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    std::unique_ptr<Client> client =
        NewClient(c.url, c.server, c.cache, std::chrono::seconds(c.timeout));
    EXPECT_EQ(c.result, client->Mount()) << capture.Dump();
    if (c.error.empty()) {
      EXPECT_EQ(0, capture.ErrorCount()) << capture.Dump();
    } else {
      EXPECT_TRUE(capture.HasError(c.error)) << capture.Dump();
    }
    // Not mounted: no root in the table.
    Inode* root = reinterpret_cast<Inode*>(1);
    EXPECT_EQ(-ENOENT, client->GetInode(1, &root));
    EXPECT_EQ(nullptr, root);
  }
}

// The cache holds file contents in clear: a directory that someone else owns
// or can write in, or a symbolic link that could lead anywhere, is refused
// before anything is written in it or sent to the server.
TEST_F(ClientTest, RefusesACacheDirectoryThatIsNotPrivate) {
  const std::string elsewhere = cache_root.Sub("elsewhere");
  ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0700));
  struct Case {
    const char* name;
    // Prepares cache directory `dir`; false when the case cannot run here.
    std::function<bool(const std::string& dir)> prepare;
    std::string refused;  // the directory named in the error
    std::string error;
  } cases[] = {
      {"owned by another user",
       [](const std::string& dir) {
         if (geteuid() != 0) return false;
         return mkdir(dir.c_str(), 0700) == 0 && chown(dir.c_str(), 65534, 65534) == 0;
       },
       "", "Refusing cache directory %s: it is owned by user 65534"},
      {"writable by its group",
       [](const std::string& dir) {
         return mkdir(dir.c_str(), 0700) == 0 && chmod(dir.c_str(), 0770) == 0;
       },
       "", "Refusing cache directory %s: others can write in it"},
      {"writable by anyone",
       [](const std::string& dir) {
         return mkdir(dir.c_str(), 0700) == 0 && chmod(dir.c_str(), 0777) == 0;
       },
       "", "Refusing cache directory %s: others can write in it"},
      {"a symbolic link to a private directory",
       [&](const std::string& dir) { return symlink(elsewhere.c_str(), dir.c_str()) == 0; }, "",
       "Cannot use cache directory %s: it is not a directory"},
      {"container directory writable by anyone",
       [](const std::string& dir) {
         return mkdir(dir.c_str(), 0700) == 0 && mkdir((dir + "/1").c_str(), 0700) == 0 &&
                chmod((dir + "/1").c_str(), 0777) == 0;
       },
       "/1", "Refusing cache directory %s: others can write in it"},
      {"container directory a symbolic link",
       [&](const std::string& dir) {
         return mkdir(dir.c_str(), 0700) == 0 &&
                symlink(elsewhere.c_str(), (dir + "/1").c_str()) == 0;
       },
       "/1", "Cannot use cache directory %s: it is not a directory"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = cache_root.Sub("cache" + std::to_string(n++));
    if (!c.prepare(dir)) {
      ASSERT_NE(0u, geteuid()) << "preparing the case failed: " << strerror(errno);
      continue;
    }
    std::string error = c.error;
    error.replace(error.find("%s"), 2, dir + c.refused);
    LogCapture capture;
    const int calls = proxy().TotalCalls();
    std::unique_ptr<Client> client = NewClient(kUrl, "use-fixture", dir);
    EXPECT_EQ(-EPERM, client->Mount());
    EXPECT_TRUE(capture.HasError(error)) << capture.Dump();
    EXPECT_EQ(calls, proxy().TotalCalls());
    // Nothing was made in the refused directory, nor where a link leads.
    EXPECT_NE(0, access((dir + "/1/.lock").c_str(), F_OK));
    EXPECT_NE(0, access((elsewhere + "/1").c_str(), F_OK));
    EXPECT_NE(0, access((elsewhere + "/.lock").c_str(), F_OK));
  }
}

TEST_F(ClientTest, CreatesAMissingCacheDirectory) {
  // Private from the start: every directory it makes has mode 0700,
  // whatever the umask lets through.
  const std::string parent = cache_root.Sub("a");
  const std::string dir = parent + "/b/cache";
  const mode_t mask = umask(0);
  std::unique_ptr<Client> client = NewClient(kUrl, "use-fixture", dir);
  const int r = client->Mount();
  umask(mask);
  ASSERT_EQ(0, r) << log.Dump();
  for (const std::string& path : {parent, parent + "/b", dir, dir + "/1"}) {
    struct stat st;
    ASSERT_EQ(0, lstat(path.c_str(), &st)) << path;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
    EXPECT_EQ(0700u, st.st_mode & 07777) << path;
  }
  client->Unmount();
}

TEST_F(ClientTest, FailedMountCanBeRetried) {
  // The server is unreachable at first; the channel, storage client and
  // cache stay for the next attempt, which probes again.
  std::unique_ptr<Client> client = NewClient();
  proxy().FailTransport("Getattr", true);
  EXPECT_EQ(-EIO, client->Mount());
  proxy().FailTransport("Getattr", false);
  EXPECT_EQ(0, client->Mount());
  client->Unmount();
}

TEST_F(ClientTest, SecondMountSendsNothing) {
  std::unique_ptr<Client> client = Mounted();
  int calls = proxy().TotalCalls();
  EXPECT_EQ(0, client->Mount());
  EXPECT_EQ(calls, proxy().TotalCalls());
  client->Unmount();
}

TEST_F(ClientTest, UnmountThenMountProbesAgainWithAFreshRoot) {
  std::unique_ptr<Client> client = Mounted();
  Inode* root = Root(client.get());
  ASSERT_NE(nullptr, root);
  // The server answers a change of the root's attributes without storing
  // it: the record holds a mode that the server does not.
  struct stat st;
  memset(&st, 0, sizeof(st));
  st.st_mode = S_IFDIR | 0700;
  ASSERT_EQ(0, client->Setattr(root, nullptr, &st, kSetMode, 0, 0));
  ASSERT_EQ(static_cast<uint32_t>(S_IFDIR | 0700), root->mode);
  const GetattrReply server = ServerGetattr(1);
  ASSERT_NE(static_cast<int>(root->mode), server.inode().mode());
  client->Unmount();
  EXPECT_FALSE(InTable(client.get(), 1));

  int getattrs = proxy().Calls("Getattr");
  ASSERT_EQ(0, client->Mount());
  EXPECT_EQ(getattrs + 1, proxy().Calls("Getattr"));
  Inode* fresh = nullptr;
  ASSERT_EQ(0, client->GetInode(1, &fresh));
  // The server's attributes, from the mount's probe, nothing of the old
  // record's.
  EXPECT_EQ(server.inode().mode(), static_cast<int>(fresh->mode));
  EXPECT_EQ(server.inode().mtime_sec(), fresh->mtime.tv_sec);
  EXPECT_EQ(server.inode().mtime_nsec(), fresh->mtime.tv_nsec);
  EXPECT_EQ(server.inode().generation(), static_cast<int>(fresh->generation));
  client->PutInode(fresh);
  // Still works as a filesystem.
  EXPECT_NE(nullptr, Root(client.get()));
  client->Unmount();
}

// A filesystem the server does not have is not mounted, and probing it
// writes nothing.
TEST_F(ClientTest, MountOfAMissingFilesystem) {
  struct Case {
    const char* name;
    const char* url;
    int result;
    std::string error;
  } cases[] = {
      {"never created", "NS/account/2", -ENODEV,
       "no filesystem at NS/account/2; create it with zelkfs-mkfs"},
      {"container without a filesystem", "NS/account/3", -ENODEV,
       "no filesystem at NS/account/3; create it with zelkfs-mkfs"},
      {"name the server refuses", "NS/account/a:b", -EIO,
       "Failed to mount NS/account/a:b: Invalid argument"},
  };
  ASSERT_EQ(0, CreateContainer("NS/account/3"));
  const std::vector<std::string> keys = redis().Keys("*");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    const int getattrs = proxy().Calls("Getattr");
    std::unique_ptr<Client> client = NewClient(c.url, "use-fixture", cache_root.Sub(c.name));
    EXPECT_EQ(c.result, client->Mount());
    EXPECT_TRUE(capture.HasError(c.error)) << capture.Dump();
    EXPECT_EQ(getattrs + 1, proxy().Calls("Getattr"));
    EXPECT_FALSE(InTable(client.get(), 1));
    EXPECT_EQ(keys, redis().Keys("*"));
    client->Unmount();
    EXPECT_EQ(keys, redis().Keys("*"));
  }
}

// ---- The cache directory lock -----------------------------------------------------

TEST_F(ClientTest, OneMountPerCacheDirectoryAndContainer) {
  ASSERT_EQ(0, MakeFilesystem("NS/account/2"));
  std::unique_ptr<Client> first = Mounted();
  std::unique_ptr<Client> second = NewClient();
  EXPECT_EQ(-EBUSY, second->Mount());
  EXPECT_TRUE(log.HasError("Cache directory " + cache_dir() + "/1 is in use by another mount"))
      << log.Dump();

  // Another container on the same cache directory has its own files.
  std::unique_ptr<Client> other = Mounted("NS/account/2");
  other->Unmount();

  // Unmounting keeps the cache (and its lock) until the client goes away.
  first->Unmount();
  EXPECT_EQ(-EBUSY, second->Mount());
  first.reset();
  EXPECT_EQ(0, second->Mount());
  second->Unmount();
}

TEST_F(ClientTest, CacheDirectoryLockedByAnotherProcess) {
  const std::string dir = cache_dir() + "/1";
  ASSERT_EQ(0, mkdir(cache_dir().c_str(), 0700));
  ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
  const std::string lock_file = dir + "/.lock";
  // The shell takes the lock on its own descriptor, then becomes the sleep:
  // the process that holds the lock is the one the test stops.
  Process holder({"/bin/sh", "-c", "exec 9>\"$0\" && flock 9 && exec sleep 60", lock_file});
  ASSERT_TRUE(WaitUntil(
      [&] {
        UniqueFd fd(open(lock_file.c_str(), O_RDONLY | O_CLOEXEC));
        return fd.valid() && flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
      },
      std::chrono::seconds(10)));

  std::unique_ptr<Client> client = NewClient();
  EXPECT_EQ(-EBUSY, client->Mount());
  holder.Stop();
  EXPECT_EQ(0, client->Mount());
  client->Unmount();
}

TEST_F(ClientTest, FileCacheLock) {
  const zelk::sds::Url url = zelk::sds::Url::Parse(kUrl);
  std::string error;
  {
    FileCache a(store(), url, cache_dir(), CacheLimits());
    FileCache b(store(), url, cache_dir(), CacheLimits());
    EXPECT_EQ(0, a.Open(&error)) << error;
    EXPECT_EQ(0, a.Open(&error)) << error;  // held already
    EXPECT_EQ(-EBUSY, b.Open(&error));
    EXPECT_EQ("Cache directory " + cache_dir() + "/1 is in use by another mount", error);
  }
  FileCache c(store(), url, cache_dir(), CacheLimits());
  EXPECT_EQ(0, c.Open(&error)) << error;  // released with its holder
  // A cache whose directory cannot exist cannot lock it.
  const std::string file = cache_root.Sub("file");
  WriteFile(file, "x");
  FileCache d(store(), url, file + "/deeper", CacheLimits());
  EXPECT_EQ(-EPERM, d.Open(&error));
  EXPECT_EQ("Cannot use cache directory " + file + "/deeper: it is not a directory", error);
}

// ---- Calls ------------------------------------------------------------------------

class CallTest : public MountedClientTest {};

// A call whose connection breaks (UNAVAILABLE) is sent again with the same
// request id, so that the server applies it once: also when the server had
// applied it and only the answer was lost. Every change the client makes is
// checked in Redis after such a retry.
TEST_F(CallTest, LostCallsAreRetriedAndAppliedOnce) {
  std::map<std::string, Inode*> files;  // made by `prepare`, one reference each
  std::map<std::string, int64_t> versions;
  auto link_count = [&](const std::string& name) {
    return ServerGetattr(files[name]->ino).inode().nlink();
  };
  struct Op {
    const char* name;
    const char* method;
    std::function<void(const std::string& n)> prepare;  // before the fault
    std::function<int(const std::string& n)> run;
    int inodes;                                       // inode records the operation adds to Redis
    std::function<void(const std::string& n)> check;  // its effect
  };
  const auto nothing = [](const std::string&) {};
  const Op ops[] = {
      {"create", "Create", nothing,
       [&](const std::string& n) {
         struct stat st;
         Inode* in = nullptr;
         FileHandle* fh = nullptr;
         int r = client->Create(root, n, 0644, O_CREAT | O_EXCL | O_RDWR, &st, 0, 0, &in, &fh);
         if (r == 0) {
           client->Release(fh);
           client->PutInode(in);
         }
         return r;
       },
       1, [&](const std::string& n) { EXPECT_GT(ServerLookup(1, n), 0); }},
      {"mkdir", "Mkdir", nothing,
       [&](const std::string& n) {
         struct stat st;
         Inode* in = nullptr;
         int r = client->Mkdir(root, n, 0755, &st, 0, 0, &in);
         if (r == 0) client->PutInode(in);
         return r;
       },
       1, [&](const std::string& n) { EXPECT_GT(ServerLookup(1, n), 0); }},
      {"mknod", "Mknod", nothing,
       [&](const std::string& n) {
         struct stat st;
         Inode* in = nullptr;
         int r = client->Mknod(root, n, S_IFREG | 0644, 0, &st, 0, 0, &in);
         if (r == 0) client->PutInode(in);
         return r;
       },
       1, [&](const std::string& n) { EXPECT_GT(ServerLookup(1, n), 0); }},
      {"symlink", "Symlink", nothing,
       [&](const std::string& n) {
         struct stat st;
         Inode* in = nullptr;
         int r = client->Symlink(root, n, "target", &st, 0, 0, &in);
         if (r == 0) client->PutInode(in);
         return r;
       },
       1, [&](const std::string& n) { EXPECT_GT(ServerLookup(1, n), 0); }},
      {"link", "Link", [&](const std::string& n) { files[n] = NewFile(n); },
       [&](const std::string& n) {
         struct stat st;
         int r = client->Link(files[n], root, n + "-link", &st, 0, 0);
         if (r == 0) client->PutInode(files[n]);  // the link's reference
         return r;
       },
       0, [&](const std::string& n) { EXPECT_EQ(2, link_count(n)); }},
      {"unlink", "Unlink",
       [&](const std::string& n) {
         files[n] = NewFile(n);
         struct stat st;
         ASSERT_EQ(0, client->Link(files[n], root, n + "-link", &st, 0, 0));
         client->PutInode(files[n]);
       },
       [&](const std::string& n) { return client->Unlink(root, n, 0, 0); }, 0,
       [&](const std::string& n) {
         EXPECT_EQ(1, link_count(n));
         EXPECT_EQ(-ENOENT, ServerLookup(1, n));
       }},
      {"rename", "Rename", [&](const std::string& n) { files[n] = NewFile(n); },
       [&](const std::string& n) { return client->Rename(root, n, root, n + "-moved", 0, 0); }, 0,
       [&](const std::string& n) {
         EXPECT_EQ(static_cast<int>(files[n]->ino), ServerLookup(1, n + "-moved"));
         EXPECT_EQ(-ENOENT, ServerLookup(1, n));
       }},
      {"rmdir", "Rmdir",
       [&](const std::string& n) {
         struct stat st;
         Inode* in = nullptr;
         ASSERT_EQ(0, client->Mkdir(root, n, 0755, &st, 0, 0, &in));
         client->PutInode(in);
       },
       [&](const std::string& n) { return client->Rmdir(root, n, 0, 0); }, 0,
       [&](const std::string& n) { EXPECT_EQ(-ENOENT, ServerLookup(1, n)); }},
      {"chmod", "Setattr", [&](const std::string& n) { files[n] = NewFile(n); },
       [&](const std::string& n) {
         struct stat st;
         memset(&st, 0, sizeof(st));
         st.st_mode = S_IFREG | 0600;
         return client->Setattr(files[n], nullptr, &st, kSetMode, 0, 0);
       },
       0,
       [&](const std::string& n) {
         EXPECT_EQ(S_IFREG | 0600, ServerGetattr(files[n]->ino).inode().mode());
       }},
      {"flush", "Flush",
       [&](const std::string& n) {
         files[n] = NewFile(n, "old");
         versions[n] = ServerVersion(files[n]->ino);
       },
       [&](const std::string& n) {
         FileHandle* fh = nullptr;
         int r = client->Open(files[n], O_RDWR, 0, 0, 0, &fh);
         if (r != 0) return r;
         if (client->Write(fh, "new data", 0, 8) != 8) r = -EIO;
         if (r == 0) r = client->Flush(fh);
         client->Release(fh);
         return r;
       },
       0,
       [&](const std::string& n) {
         EXPECT_EQ(8, ServerSize(files[n]->ino));
         EXPECT_EQ(versions[n] + 1, ServerVersion(files[n]->ino));
       }},
      {"forget", "Forget",
       [&](const std::string& n) {
         files[n] = NewFile(n, "data");
         ASSERT_EQ(0, client->Unlink(root, n, 0, 0));
       },
       [&](const std::string& n) {
         const std::string object = ObjectName(files[n]);
         EXPECT_TRUE(client->ForgetInode(files[n], 1));
         files[n] = nullptr;
         // The client deletes the object only when Forget removed the inode.
         return ObjectExists(object) ? -EEXIST : 0;
       },
       -1, nothing},
      {"lookup", "Lookup", [&](const std::string& n) { files[n] = NewFile(n); },
       [&](const std::string& n) {
         struct stat st;
         Inode* in = nullptr;
         int r = client->Lookup(root, n, &st, 0, 0, &in);
         if (r == 0) client->PutInode(in);
         return r;
       },
       0, nothing},
  };
  struct Fault {
    const char* name;
    bool after_target;
  } faults[] = {{"connection lost before the server", false},
                {"answer lost after the server applied it", true}};
  int n = 0;
  for (const Fault& f : faults) {
    for (const Op& op : ops) {
      SCOPED_TRACE(std::string(op.name) + ", " + f.name);
      const std::string name = std::string(op.name) + std::to_string(n++);
      op.prepare(name);
      const int inodes = InodesInRedis();
      const int calls = proxy().Calls(op.method);
      proxy().FailStatus(op.method, grpc::StatusCode::UNAVAILABLE, 1, f.after_target);
      EXPECT_EQ(0, op.run(name));
      EXPECT_EQ(inodes + op.inodes, InodesInRedis());
      op.check(name);
      // Two calls of the method, with one request id.
      const std::vector<std::string> ids = proxy().RequestIds(op.method);
      ASSERT_EQ(static_cast<size_t>(calls + 2), ids.size());
      EXPECT_FALSE(ids[calls].empty());
      EXPECT_EQ(ids[calls], ids[calls + 1]);
      proxy().FailStatus(op.method, grpc::StatusCode::UNAVAILABLE, 0);
    }
  }
  // Every call carries an id of its own.
  const std::vector<std::string> ids = proxy().RequestIds("Mkdir");
  ASSERT_GE(ids.size(), 4u);
  EXPECT_NE(ids[0], ids[2]);
  for (auto& entry : files) {
    if (entry.second != nullptr) client->PutInode(entry.second);
  }
}

// Other failures of a call are not retried: the server refusing the
// client's credentials, or a request beyond its token's scope, is -EACCES,
// anything else -EIO; a connection that
// stays broken is retried until the call's deadline, then -EIO. Nothing is
// applied.
TEST_F(CallTest, FailedCallsAreNotApplied) {
  struct Case {
    const char* name;
    grpc::StatusCode code;
    bool short_deadline;  // made by a client with a deadline of one second
    int result;
    bool retried;
    std::string error;
    // The error line may instead end the call on its deadline: the last
    // attempt of a broken connection can still be waiting when it passes.
    std::string deadline_error;
  } cases[] = {
      {"internal error", grpc::StatusCode::INTERNAL, false, -EIO, false,
       "MkdirRequest to the metadata server at " + server_address() +
           " failed: (13) injected transport fault",
       ""},
      {"credentials refused", grpc::StatusCode::UNAUTHENTICATED, false, -EACCES, false,
       "The metadata server at " + server_address() +
           " refused the credentials of this client (injected transport fault)",
       ""},
      {"outside the token's scope", grpc::StatusCode::PERMISSION_DENIED, false, -EACCES, false,
       "The metadata server at " + server_address() +
           " refused MkdirRequest: injected transport fault",
       ""},
      {"connection stays broken", grpc::StatusCode::UNAVAILABLE, true, -EIO, true,
       "MkdirRequest to the metadata server at " + server_address() + " failed: (14) ",
       "MkdirRequest to the metadata server at " + server_address() + " failed: (4) "},
  };
  std::unique_ptr<Client> brief =
      NewClient(kUrl, "use-fixture", cache_root.Sub("brief"), std::chrono::seconds(1));
  ASSERT_EQ(0, brief->Mount());
  Inode* brief_root = Root(brief.get());
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    Client* cl = c.short_deadline ? brief.get() : client.get();
    Inode* dir = c.short_deadline ? brief_root : root;
    const std::string name = "d" + std::to_string(n++);
    const int inodes = InodesInRedis();
    const int calls = proxy().Calls("Mkdir");
    proxy().FailStatus("Mkdir", c.code, -1);
    struct stat st;
    Inode* in = reinterpret_cast<Inode*>(1);
    EXPECT_EQ(c.result, cl->Mkdir(dir, name, 0755, &st, 0, 0, &in));
    proxy().FailStatus("Mkdir", c.code, 0);
    EXPECT_EQ(nullptr, in);
    EXPECT_EQ(inodes, InodesInRedis());
    EXPECT_EQ(-ENOENT, ServerLookup(1, name));
    const std::vector<std::string> ids = proxy().RequestIds("Mkdir");
    if (c.retried) {
      ASSERT_GT(ids.size(), static_cast<size_t>(calls + 1));
      for (size_t i = calls; i < ids.size(); i++) EXPECT_EQ(ids[calls], ids[i]);
    } else {
      EXPECT_EQ(static_cast<size_t>(calls + 1), ids.size());
    }
    EXPECT_TRUE(capture.HasError(c.error) ||
                (!c.deadline_error.empty() && capture.HasError(c.deadline_error)))
        << capture.Dump();
  }
  brief->Unmount();
}

// ---- Filesystem creation ----------------------------------------------------------

// MakeFilesystem through the fixture's server, as zelkfs-mkfs runs it.
int Mkfs(const std::string& url, const std::string& address, bool force = false,
         ExistingFilesystem* existing = nullptr) {
  Connection connection(url, address, std::chrono::seconds(10));
  return MakeFilesystem(&connection, force, existing);
}

TEST_F(ClientTest, MkfsCreatesTheContainerAndTheFilesystem) {
  ASSERT_EQ(0, Mkfs("NS/account/2", server_address())) << log.Dump();
  EXPECT_EQ(ZELK_ERR_EXISTS, CreateContainer("NS/account/2"));
  GetattrReply root = ServerGetattr(1, "NS/account/2");
  EXPECT_EQ(0, root.result());
  EXPECT_TRUE(S_ISDIR(root.inode().mode()));
}

// A filesystem that exists is erased only when asked for with `force`,
// whether its container exists where this client looks or not.
TEST_F(ClientTest, MkfsErasesAnExistingFilesystemOnlyWhenForced) {
  MakeFiles(1, "kept", 1);
  const int calls = proxy().Calls("Mkfs");
  ExistingFilesystem existing;
  EXPECT_EQ(-EEXIST, Mkfs(kUrl, server_address(), false, &existing));
  EXPECT_EQ(ExistingFilesystem::kFilesystem, existing.kind);
  EXPECT_EQ(1, existing.entries);
  EXPECT_GT(ServerLookup(1, "kept0"), 0);
  EXPECT_EQ(calls, proxy().Calls("Mkfs"));

  EXPECT_EQ(0, Mkfs(kUrl, server_address(), true)) << log.Dump();
  EXPECT_EQ(-ENOENT, ServerLookup(1, "kept0"));
  EXPECT_EQ(calls + 1, proxy().Calls("Mkfs"));
}

TEST_F(ClientTest, MkfsFailures) {
  struct Case {
    const char* name;
    std::string url;
    std::function<void()> fault;
    int result;
    ExistingFilesystem::Kind existing;
    std::string error;
  } cases[] = {
      {"URL not accepted", "not-a-url", [] {}, -EINVAL, ExistingFilesystem::kNone, ""},
      // Left for the caller to explain: nothing failed.
      {"filesystem exists", kUrl, [] {}, -EEXIST, ExistingFilesystem::kFilesystem, ""},
      {"container exists", "NS/account/5",
       [this] { ASSERT_EQ(0, CreateContainer("NS/account/5")); }, -EEXIST,
       ExistingFilesystem::kContainer, "Failed to create container for NS/account/5: (409) "},
      {"server refuses", "NS/account/3", [this] { proxy().FailWith("Mkfs", -EIO); }, -EIO,
       ExistingFilesystem::kNone,
       "Failed to create filesystem for NS/account/3: (-5) no error message"},
      {"call fails", "NS/account/4", [this] { proxy().FailTransport("Mkfs", true); }, -EIO,
       ExistingFilesystem::kNone, "(13) injected transport fault"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault();
    LogCapture capture;
    int mkfs_calls = proxy().Calls("Mkfs");
    ExistingFilesystem existing;
    EXPECT_EQ(c.result, Mkfs(c.url, server_address(), false, &existing)) << capture.Dump();
    EXPECT_EQ(c.existing, existing.kind);
    if (c.error.empty()) {
      EXPECT_EQ(0, capture.ErrorCount()) << capture.Dump();
    } else {
      EXPECT_TRUE(capture.HasError(c.error)) << capture.Dump();
    }
    // Only a created container leads to the Mkfs call.
    bool sent = c.result != -EINVAL && c.result != -EEXIST;
    EXPECT_EQ(mkfs_calls + (sent ? 1 : 0), proxy().Calls("Mkfs"));
  }
}

}  // namespace
}  // namespace testing
}  // namespace zelkfs
