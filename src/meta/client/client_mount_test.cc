// Client connection and mount: finding the server, the cache directory checks
// and its lock, probing, remounting, and filesystem creation (_Mkfs).

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "meta/client/client_test_fixture.h"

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
    EXPECT_EQ(c.address, extract_service_address(c.entry)) << "entry \"" << c.entry << "\"";
  }
}

TEST_F(ClientTest, FindsTheServerThroughTheDirectory) {
  // The server announces itself and gets linked to the container, as the
  // heartbeat and the creation tool do.
  zelk_cs_client_s* cs = zelk_cs_client__create_proxied("NS");
  ASSERT_NE(nullptr, cs);
  const std::string addr = server_address();
  const char* tags[] = {"tag.up", "true", nullptr};
  zelk_cs_registration_s registration{addr.c_str(), addr.c_str(), tags};
  GError* error = zelk_cs_client__register_service(cs, "zelkfs", &registration);
  zelk_cs_client__destroy(cs);
  ASSERT_EQ(nullptr, error) << error->message;
  zelk_directory_s* dir = zelk_directory__create_proxy("NS");
  zelk_url_s* url = zelk_url_init(kUrl);
  gchar** services = nullptr;
  error = zelk_directory__link(dir, url, "zelkfs", 1, &services);
  zelk_directory__destroy(dir);
  zelk_url_pclean(&url);
  ASSERT_EQ(nullptr, error) << error->message;
  ASSERT_NE(nullptr, services[0]);
  g_strfreev(services);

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
  const std::string readonly = cache_root.Sub("readonly");
  ASSERT_EQ(0, mkdir(readonly.c_str(), 0555));
  // Let the unprivileged user reach the directory, so that only its own
  // permissions decide.
  ASSERT_EQ(0, chmod(cache_root.path().c_str(), 0755));

  struct Case {
    const char* name;
    std::string url;
    std::string server;  // "use-fixture": the fixture's server
    std::string cache;
    int timeout;
    bool as_other_user;  // access() answers for an unprivileged user
    int result;
    std::string error;  // expected in an error line; empty: no error line at all
  } cases[] = {
      {"URL not accepted", "not-a-url", "use-fixture", cache_dir(), 10, false, -EINVAL, ""},
      {"storage client fails", "BAD/account/1", "use-fixture", cache_dir(), 10, false, -EIO,
       "Failed to create SDS client: (400) "},
      {"no service linked", kUrl, "", cache_dir(), 10, false, -EIO,
       "No zelkfs service linked to NS/account/1"},
      {"cache path is a file", kUrl, "use-fixture", file, 10, false, -EIO,
       file + " is not a directory"},
      {"cache path cannot be examined", kUrl, "use-fixture", file + "/sub", 10, false, -EIO,
       "Failed to stat cache directory " + file + "/sub: Not a directory"},
      {"cache directory cannot be created", kUrl, "use-fixture", cache_root.Sub("no/cache"), 10,
       false, -EIO,
       "Failed to create cache directory " + cache_root.Sub("no/cache") +
           ": No such file or directory"},
      {"cache directory not writable", kUrl, "use-fixture", readonly, 10, true, -EIO,
       "Cannot write in " + readonly + ": Permission denied"},
      {"server unreachable", kUrl, "127.0.0.1:" + std::to_string(FreePort()), cache_dir(), 10,
       false, -EIO, ""},
      {"timeout 0", kUrl, "use-fixture", cache_dir(), 0, false, -EIO, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    std::unique_ptr<Client> client =
        NewClient(c.url, c.server, c.cache, std::chrono::seconds(c.timeout));
    int r;
    if (c.as_other_user && geteuid() == 0) {
      RealUid nobody(65534);
      r = client->Mount();
    } else {
      r = client->Mount();
    }
    EXPECT_EQ(c.result, r) << capture.Dump();
    if (c.error.empty()) {
      EXPECT_EQ(0, capture.ErrorCount()) << capture.Dump();
    } else {
      EXPECT_TRUE(capture.HasError(c.error)) << capture.Dump();
    }
    // Not mounted: no root in the table.
    Inode* root = reinterpret_cast<Inode*>(1);
    EXPECT_EQ(-1, client->GetInode(1, &root));
    EXPECT_EQ(nullptr, root);
  }
}

TEST_F(ClientTest, CreatesAMissingCacheDirectory) {
  ASSERT_NE(0, access(cache_dir().c_str(), F_OK));
  std::unique_ptr<Client> client = Mounted();
  struct stat st;
  ASSERT_EQ(0, stat(cache_dir().c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(0755 & ~mask, st.st_mode & 0777);
  // The container's subdirectory is made along.
  ASSERT_EQ(0, stat((cache_dir() + "/1").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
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
  EXPECT_NE(0u, root->mode & 0777);  // the real attributes arrived
  client->Unmount();
  Inode* gone = nullptr;
  EXPECT_EQ(-1, client->GetInode(1, &gone));

  int getattrs = proxy().Calls("Getattr");
  ASSERT_EQ(0, client->Mount());
  EXPECT_EQ(getattrs + 1, proxy().Calls("Getattr"));
  Inode* fresh = nullptr;
  ASSERT_EQ(0, client->GetInode(1, &fresh));
  EXPECT_EQ(static_cast<uint32_t>(S_IFDIR), fresh->mode);
  EXPECT_EQ(0u, fresh->size);
  EXPECT_EQ(0u, fresh->mtime);
  client->PutInode(fresh);
  // Still works as a filesystem.
  EXPECT_NE(nullptr, Root(client.get()));
  client->Unmount();
}

TEST_F(ClientTest, MountsAFilesystemThatWasNeverCreated) {
  std::unique_ptr<Client> client = Mounted("NS/account/2");
  Inode* root = nullptr;
  ASSERT_EQ(0, client->GetInode(1, &root));
  EXPECT_EQ(static_cast<uint32_t>(S_IFDIR), root->mode);
  struct stat st;
  EXPECT_EQ(-ENOENT, client->Getattr(root, &st, 0, 0));
  client->PutInode(root);
  client->Unmount();
}

// ---- The cache directory lock -----------------------------------------------------

TEST_F(ClientTest, OneMountPerCacheDirectoryAndContainer) {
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
  ASSERT_EQ(0, mkdir(cache_dir().c_str(), 0755));
  ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
  const std::string lock_file = dir + "/.lock";
  // The shell takes the lock on its own descriptor, then becomes the sleep:
  // the process that holds the lock is the one the test stops.
  Process holder({"/bin/sh", "-c", "exec 9>\"$0\" && flock 9 && exec sleep 60", lock_file});
  ASSERT_TRUE(WaitUntil(
      [&] {
        int fd = open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        close(fd);
        return held;
      },
      std::chrono::seconds(10)));

  std::unique_ptr<Client> client = NewClient();
  EXPECT_EQ(-EBUSY, client->Mount());
  holder.Stop();
  EXPECT_EQ(0, client->Mount());
  client->Unmount();
}

TEST_F(ClientTest, FileCacheLock) {
  ASSERT_EQ(0, mkdir(cache_dir().c_str(), 0755));
  zelk_url_s* url = zelk_url_init(kUrl);
  {
    FileCache a(sds(), url, cache_dir());
    FileCache b(sds(), url, cache_dir());
    EXPECT_EQ(0, a.Lock());
    EXPECT_EQ(0, a.Lock());  // held already
    EXPECT_EQ(-EBUSY, b.Lock());
  }
  FileCache c(sds(), url, cache_dir());
  EXPECT_EQ(0, c.Lock());  // released with its holder
  // A cache whose directory cannot exist cannot lock it.
  FileCache d(sds(), url, cache_root.Sub("missing/deeper"));
  EXPECT_EQ(-ENOENT, d.Lock());
  zelk_url_pclean(&url);
}

// ---- Filesystem creation ----------------------------------------------------------

TEST_F(ClientTest, MkfsCreatesTheContainerAndTheFilesystem) {
  std::unique_ptr<Client> client = NewClient("NS/account/2");
  ASSERT_EQ(0, client->_Mkfs()) << log.Dump();
  EXPECT_EQ(ZELK_ERR_EXISTS, CreateContainer("NS/account/2"));
  GetattrReply root = ServerGetattr(1, "NS/account/2");
  EXPECT_EQ(0, root.result());
  EXPECT_TRUE(S_ISDIR(root.inode().mode()));
}

TEST_F(ClientTest, MkfsFailures) {
  struct Case {
    const char* name;
    std::string url;
    std::function<void()> fault;
    int result;
    std::string error;
  } cases[] = {
      {"URL not accepted", "not-a-url", [] {}, -EINVAL, ""},
      {"container exists", kUrl, [] {}, ZELK_ERR_EXISTS,
       "Failed to create container for NS/account/1: (409) "},
      {"server refuses", "NS/account/3", [this] { proxy().FailWith("Mkfs", -EIO); }, -EIO,
       "Failed to create filesystem for NS/account/3: (-5) no error message"},
      {"call fails", "NS/account/4", [this] { proxy().FailTransport("Mkfs", true); },
       static_cast<int>(grpc::StatusCode::UNAVAILABLE),
       "Failed to create filesystem for NS/account/4: (14) injected transport fault"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault();
    LogCapture capture;
    int mkfs_calls = proxy().Calls("Mkfs");
    std::unique_ptr<Client> client = NewClient(c.url);
    EXPECT_EQ(c.result, client->_Mkfs()) << capture.Dump();
    if (c.error.empty()) {
      EXPECT_EQ(0, capture.ErrorCount()) << capture.Dump();
    } else {
      EXPECT_TRUE(capture.HasError(c.error)) << capture.Dump();
    }
    // Only a created container leads to the Mkfs call.
    bool sent = c.result != -EINVAL && c.result != ZELK_ERR_EXISTS;
    EXPECT_EQ(mkfs_calls + (sent ? 1 : 0), proxy().Calls("Mkfs"));
  }
}

}  // namespace
}  // namespace testing
}  // namespace zelkfs
