// The registry and the directory of the storage layer, shared by processes
// through the store root.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>

#include "sds/src/namespace_config.h"
#include "sds/src/service_catalog.h"
#include "sds/tests/sds_test_util.h"

namespace zelksds_test {
namespace {

struct DirDeleter {
  // A unique_ptr calls its deleter only for a non-null pointer, so a handle that could not be made
  // is never passed to destroy from here.
  void operator()(zelk_directory_s* d) const { zelk_directory__destroy(d); }
};
using DirPtr = std::unique_ptr<zelk_directory_s, DirDeleter>;

struct CsDeleter {
  void operator()(zelk_cs_client_s* c) const { zelk_cs_client__destroy(c); }
};
using CsPtr = std::unique_ptr<zelk_cs_client_s, CsDeleter>;

// Registers service `id` of type "zelkfs" at address `id`.
Result Register(zelk_cs_client_s* cs, const std::string& id, bool up, const std::string& cpu) {
  // The tags form one flat array of key, value, key, value, ended by a null. The id also serves as
  // the address, so a test can compare what AddressOf returns with the id it registered.
  const char* tags[] = {"tag.up", up ? "true" : "false", "stat.cpu", cpu.c_str(), nullptr};
  zelk_cs_registration_s reg{id.c_str(), id.c_str(), tags};
  Result r;
  GError* err = zelk_cs_client__register_service(cs, "zelkfs", &reg);
  if (err != nullptr) {
    // Code and message are copied first, because g_clear_error frees the error that holds them.
    r.code = err->code;
    r.message = err->message;
    g_clear_error(&err);
  }
  return r;
}

// The answer of a directory call: the error code, or 0 and the entries.
struct Answer {
  int code = 0;
  std::string message;
  std::vector<std::string> entries;
};

Answer DirCall(zelk_directory_s* dir, const std::string& url_text, bool link, int flag = 1) {
  Answer a;
  UrlPtr url(zelk_url_init(url_text.c_str()));
  // The pointer starts as neither null nor a real array, so the null expected after an error shows
  // that the call itself wrote the output.
  gchar** services = reinterpret_cast<gchar**>(1);
  // `flag` reaches only the link call; with `link` false it is ignored and the list call gets 0.
  GError* err = link ? zelk_directory__link(dir, url.get(), "zelkfs", flag, &services)
                     : zelk_directory__list(dir, url.get(), "zelkfs", 0, &services);
  if (err != nullptr) {
    EXPECT_EQ(ZELK_SDS_ERROR, err->domain);
    EXPECT_EQ(nullptr, services);
    a.code = err->code;
    a.message = err->message;
    g_clear_error(&err);
    return a;
  }
  EXPECT_NE(nullptr, services) << "success gives an array, even an empty one";
  // The entries are copied into strings because g_strfreev frees the array together with its
  // strings.
  for (gchar** s = services; s != nullptr && *s != nullptr; ++s) a.entries.push_back(*s);
  g_strfreev(services);
  return a;
}

// The service address of an entry: its third comma-separated field.
std::string AddressOf(const std::string& entry) {
  size_t a = entry.find(',');
  size_t b = entry.find(',', a + 1);
  size_t c = entry.find(',', b + 1);
  return entry.substr(b + 1, c == std::string::npos ? std::string::npos : c - b - 1);
}

class CatalogTest : public SdsTest, public ::testing::WithParamInterface<Backend> {
 protected:
  // Registrations expire fast here; on S3 a linker's few requests between
  // its registration and its choice take longer than a second under load.
  CatalogTest() : SdsTest(GetParam()) {
    // The file has to be written before the two handles are made, because making them depends on
    // it: BadConfigurationGivesNoHandles gets null from both calls after a bad line.
    WriteConf(backend == Backend::kS3 ? "service_expiry = 4\n" : "service_expiry = 1\n");
    cs.reset(zelk_cs_client__create_proxied("NS"));
    dir.reset(zelk_directory__create_proxy("NS"));
  }
  void SetUp() override {
    SdsTest::SetUp();
    // GTEST_SKIP in the base SetUp returns from that function alone, so the skip has to be checked
    // here before anything is asserted.
    if (IsSkipped()) return;
    ASSERT_NE(nullptr, cs);
    ASSERT_NE(nullptr, dir);
  }

  // The up services of type "zelkfs", by identifier.
  std::set<std::string> Up() {
    // Configuration and catalog are opened anew on each call, separately from `cs`, so a
    // registration has to be visible outside the handle that made it. Returning a set drops order
    // and duplicates: the tests compare just which ids are up.
    zelksds::NamespaceConfig config;
    std::unique_ptr<zelksds::ServiceCatalog> catalog;
    std::vector<zelksds::Registration> regs;
    EXPECT_TRUE(zelksds::LoadNamespaceConfig("NS", &config).ok());
    EXPECT_TRUE(zelksds::ServiceCatalog::Open(config, &catalog).ok());
    EXPECT_TRUE(catalog->ListUp("zelkfs", &regs).ok());
    std::set<std::string> ids;
    for (const auto& r : regs) ids.insert(r.id);
    return ids;
  }

  CsPtr cs;
  DirPtr dir;
};

INSTANTIATE_TEST_SUITE_P(Backends, CatalogTest, ::testing::Values(Backend::kLocal, Backend::kS3),
                         BackendName);

TEST_P(CatalogTest, RegistrationUpDownAndExpired) {
  ASSERT_EQ(0, Register(cs.get(), "127.0.0.1:4341", true, "50.000000").code);
  EXPECT_EQ(std::set<std::string>{"127.0.0.1:4341"}, Up());
  ASSERT_EQ(0, Register(cs.get(), "127.0.0.1:4341", false, "50.000000").code);
  EXPECT_EQ(std::set<std::string>{}, Up()) << "\"false\" takes it down at once";
  ASSERT_EQ(0, Register(cs.get(), "127.0.0.1:4341", true, "50.000000").code);
  EXPECT_EQ(std::set<std::string>{"127.0.0.1:4341"}, Up());
  // Without a fresh registration it expires (service_expiry is 1 or 4 s here).
  EXPECT_TRUE(zelkfs::testing::WaitUntil([&] { return Up().empty(); }, std::chrono::seconds(10)));
}

TEST_P(CatalogTest, ListWithoutLinkIsEmpty) {
  Answer a = DirCall(dir.get(), "NS/acct/never", false);
  EXPECT_EQ(0, a.code) << a.message;
  EXPECT_TRUE(a.entries.empty());
  a = DirCall(dir.get(), "NS/acct/never", true, 0);
  EXPECT_EQ(0, a.code) << "link without link_if_missing only lists: " << a.message;
  EXPECT_TRUE(a.entries.empty());
}

TEST_P(CatalogTest, LinkWithNoServiceUpFails) {
  Answer a = DirCall(dir.get(), "NS/acct/c", true);
  EXPECT_EQ(ZELK_ERR_UNAVAILABLE, a.code);
  EXPECT_NE(std::string::npos, a.message.find("zelkfs")) << a.message;
  // A service that is down must count for nothing, even with a stat.cpu of 99, so the second link
  // fails like the one with an empty registry.
  ASSERT_EQ(0, Register(cs.get(), "127.0.0.1:1", false, "99").code);
  EXPECT_EQ(ZELK_ERR_UNAVAILABLE, DirCall(dir.get(), "NS/acct/c", true).code);
}

TEST_P(CatalogTest, LinkChoosesTheMostIdleUpServiceAndKeepsIt) {
  // Registered first, then left to expire: it must not be chosen.
  ASSERT_EQ(0, Register(cs.get(), "127.0.0.1:9", true, "99.900000").code);
  ASSERT_TRUE(zelkfs::testing::WaitUntil([&] { return Up().empty(); }, std::chrono::seconds(10)));
  // With :9 expired, :2 down and :4 without a usable number, :1 at 10 and :3 at 70.5 are left, and
  // the higher stat.cpu wins. Compared as text, "not a number" would sort above "70.500000", so
  // this also catches a choice made on strings.
  ASSERT_EQ(0, Register(cs.get(), "127.0.0.1:1", true, "10.000000").code);
  ASSERT_EQ(0, Register(cs.get(), "127.0.0.1:2", false, "95.000000").code);
  ASSERT_EQ(0, Register(cs.get(), "127.0.0.1:3", true, "70.500000").code);
  ASSERT_EQ(0, Register(cs.get(), "127.0.0.1:4", true, "not a number").code);

  Answer a = DirCall(dir.get(), "NS/acct/c", true);
  ASSERT_EQ(0, a.code) << a.message;
  ASSERT_EQ(1u, a.entries.size());
  EXPECT_EQ("1,zelkfs,127.0.0.1:3,", a.entries[0]);
  EXPECT_EQ("127.0.0.1:3", AddressOf(a.entries[0]));

  // A better service now does not move the existing link, for linkers in
  // other handles too, and listing gives the same.
  ASSERT_EQ(0, Register(cs.get(), "127.0.0.1:2", true, "99.000000").code);
  DirPtr other(zelk_directory__create_proxy("NS"));
  for (zelk_directory_s* d : {dir.get(), other.get()}) {
    for (bool link : {true, false}) {
      Answer again = DirCall(d, "NS/acct/c", link);
      EXPECT_EQ(0, again.code) << again.message;
      EXPECT_EQ(a.entries, again.entries) << (link ? "link" : "list");
    }
  }
  // Another container gets the better one.
  Answer b = DirCall(dir.get(), "NS/acct/d", true);
  ASSERT_EQ(1u, b.entries.size());
  EXPECT_EQ("127.0.0.1:2", AddressOf(b.entries[0]));
}

// Eight child processes wait on the pipe `go`, then link the same 20 containers in the same order
// and send their answers through the pipe `answers`. The parent compares them with what the
// directory lists afterwards.
TEST_P(CatalogTest, ConcurrentLinkersEndWithOneLink) {
  constexpr int kLinkers = 8;
  constexpr int kContainers = 20;
  int go[2], answers[2];
  ASSERT_EQ(0, pipe(go));
  ASSERT_EQ(0, pipe(answers));
  std::vector<pid_t> pids;
  for (int i = 0; i < kLinkers; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A child that kept its own copy of the write end would never see end of file on `go` and
      // would wait forever.
      close(go[1]);
      close(answers[0]);
      char c;
      // Nothing is ever written to `go`, so read returns 0 once the last write end is closed.
      // Other exit codes below mark the step that failed, and the parent prints the status.
      if (read(go[0], &c, 1) != 0) _exit(2);  // wait until the parent closes it
      // Handles are made after the fork, so each process has its own and the linkers meet in the
      // store alone.
      zelk_cs_client_s* cs = zelk_cs_client__create_proxied("NS");
      zelk_directory_s* dir = zelk_directory__create_proxy("NS");
      const std::string id = "127.0.0.1:" + std::to_string(5000 + i);
      for (int k = 0; k < kContainers; ++k) {
        // Each linker makes its own service the best one just before it
        // links: linkers not serialised would link different services.
        const std::string cpu = std::to_string(k * 100 + i);
        const char* tags[] = {"tag.up", "true", "stat.cpu", cpu.c_str(), nullptr};
        zelk_cs_registration_s reg{id.c_str(), id.c_str(), tags};
        if (zelk_cs_client__register_service(cs, "zelkfs", &reg) != nullptr) _exit(3);
        zelk_url_s* url = zelk_url_init(("NS/acct/raced" + std::to_string(k)).c_str());
        gchar** services = nullptr;
        GError* err = zelk_directory__link(dir, url, "zelkfs", 1, &services);
        if (err != nullptr || services == nullptr || services[0] == nullptr ||
            services[1] != nullptr) {
          _exit(4);
        }
        // A line this short goes into the pipe in one piece, since POSIX makes writes of up to
        // PIPE_BUF bytes atomic. Lines of different linkers cannot mix.
        std::string line = std::to_string(k) + " " + services[0] + "\n";
        if (write(answers[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
          _exit(5);
        }
        g_strfreev(services);
        zelk_url_pclean(&url);
      }
      // _exit skips exit handlers and does not flush stdio buffers copied from the parent, so the
      // child cannot repeat the parent's output.
      _exit(0);
    }
    pids.push_back(pid);
  }
  close(go[0]);
  // The parent's own write end has to go before the read loop, which ends when no process holds
  // one any more.
  close(answers[1]);
  close(go[1]);  // all linkers start now
  std::string all;
  char buf[4096];
  // The pipe is drained before waitpid, because a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = read(answers[0], buf, sizeof(buf))) > 0;) all.append(buf, n);
  close(answers[0]);
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }

  // A multiset keeps equal answers apart, so their count can reach kLinkers; a set would reduce
  // them to one.
  std::map<int, std::multiset<std::string>> got;  // container -> answers
  std::istringstream lines(all);
  int k;
  std::string entry;
  while (lines >> k >> entry) got[k].insert(entry);
  ASSERT_EQ(static_cast<size_t>(kContainers), got.size());
  for (const auto& [container, entries] : got) {
    Answer listed = DirCall(dir.get(), "NS/acct/raced" + std::to_string(container), false);
    ASSERT_EQ(0, listed.code) << listed.message;
    ASSERT_EQ(1u, listed.entries.size());
    // Each linker sends one line per container, so a single different answer lowers this count to
    // 7 or less.
    EXPECT_EQ(static_cast<size_t>(kLinkers), entries.count(listed.entries[0]))
        << "container " << container << ": every linker got the one link";
  }
}

TEST_P(CatalogTest, NamesNeverLeaveTheStore) {
  const char* tags[] = {"tag.up", "true", nullptr};
  // These ids are accepted as plain names and must come back unchanged. Both ".." and "%2E%2E" are
  // registered, so a store that escapes names must still keep the two apart.
  for (const char* id : {"../../../escaped", "..", ".", "a/b", "/abs", "%2E%2E"}) {
    zelk_cs_registration_s reg{id, "127.0.0.1:7", tags};
    // The type gets the same treatment as the id. These registrations do not show in Up(), which
    // asks for "zelkfs".
    GError* err = zelk_cs_client__register_service(cs.get(), "../zelkfs", &reg);
    EXPECT_EQ(nullptr, err) << id << ": " << (err ? err->message : "");
    g_clear_error(&err);
    err = zelk_cs_client__register_service(cs.get(), "zelkfs", &reg);
    EXPECT_EQ(nullptr, err) << id;
    g_clear_error(&err);
  }
  EXPECT_EQ((std::set<std::string>{"../../../escaped", "..", ".", "a/b", "/abs", "%2E%2E"}), Up());
  struct stat st;
  // The paths checked are places where an id or type joined unescaped to a directory could land:
  // beside the root, directly in it, and at an absolute path.
  EXPECT_NE(0, stat(store_dir.Sub("escaped").c_str(), &st));
  EXPECT_NE(0, stat((root + "/escaped").c_str(), &st));
  EXPECT_NE(0, stat((root + "/zelkfs").c_str(), &st));
  EXPECT_NE(0, stat("/abs", &st));
}

TEST_P(CatalogTest, BadRegistrationsAndHandles) {
  const char* tags[] = {"tag.up", "true", nullptr};
  struct Case {
    const char* type;
    const char* id;
    const char* address;
  } cases[] = {
      {"zelkfs", "", "127.0.0.1:1"},        {"zelkfs", "x", ""},
      {"zelkfs", "x", "127.0.0.1:1,extra"}, {"zelkfs", "x", "127.0.0.1:1\n"},
      {"zel,kfs", "x", "127.0.0.1:1"},      {"", "x", "127.0.0.1:1"},
  };
  for (const Case& c : cases) {
    zelk_cs_registration_s reg{c.id, c.address, tags};
    GError* err = zelk_cs_client__register_service(cs.get(), c.type, &reg);
    ASSERT_NE(nullptr, err) << c.type << " " << c.id << " " << c.address;
    EXPECT_EQ(ZELK_SDS_ERROR, err->domain);
    EXPECT_EQ(ZELK_ERR_BAD_REQUEST, err->code);
    g_clear_error(&err);
  }
  // A key without a value: the null that ends the array stands where the value should be, and the
  // call must report it.
  const char* odd[] = {"tag.up", nullptr};
  zelk_cs_registration_s reg{"x", "127.0.0.1:1", odd};
  GError* err = zelk_cs_client__register_service(cs.get(), "zelkfs", &reg);
  EXPECT_NE(nullptr, err);
  g_clear_error(&err);

  // Handles that could not be made fail their calls instead of crashing.
  err = zelk_cs_client__register_service(nullptr, "zelkfs", &reg);
  EXPECT_NE(nullptr, err);
  g_clear_error(&err);
  EXPECT_EQ(ZELK_ERR_BAD_REQUEST, DirCall(nullptr, "NS/acct/c", false).code);
  // The handle was made for NS, so a URL in another namespace is a bad request and not an empty
  // list.
  EXPECT_EQ(ZELK_ERR_BAD_REQUEST, DirCall(dir.get(), "OTHER/acct/c", false).code);
  zelk_cs_client__destroy(nullptr);
  zelk_directory__destroy(nullptr);
}

TEST_P(CatalogTest, BadConfigurationGivesNoHandles) {
  // A line without "=" is enough to make the configuration invalid. The fixture's own handles were
  // made earlier from a good file, so new ones are asked for here.
  WriteConf("nonsense\n");
  EXPECT_EQ(nullptr, zelk_cs_client__create_proxied("NS"));
  EXPECT_EQ(nullptr, zelk_directory__create_proxy("NS"));
}

}  // namespace
}  // namespace zelksds_test
