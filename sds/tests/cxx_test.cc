// The C++ face of the storage layer (zelksds.hpp): owners release their
// handles, and each call gives what the C call it wraps gives.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sds/tests/sds_test_util.h"
#include "zelksds.hpp"

namespace zelksds_test {
namespace {

namespace sds = zelk::sds;

TEST(CxxUrlTest, ParseFieldsCopies) {
  sds::Url url = sds::Url::Parse("NS/acct/fs1/obj");
  ASSERT_TRUE(url);
  EXPECT_EQ("NS", url.Namespace());
  EXPECT_EQ("acct", url.Account());
  EXPECT_EQ("fs1", url.Container());
  EXPECT_EQ("obj", url.Object());
  EXPECT_EQ("NS/acct/fs1/obj", url.Text());

  // An empty object name turns an object URL into the URL of its container, and the text loses the
  // last slash too.
  sds::Url container = url.WithObject("");
  ASSERT_TRUE(container);
  EXPECT_FALSE(container.HasObject());
  EXPECT_EQ("NS/acct/fs1", container.Text());
  EXPECT_EQ("NS/acct/fs1/other", container.WithObject("other").Text());
  EXPECT_FALSE(container.WithObject("a/b")) << "'/' is no part of a name";
  EXPECT_EQ("obj", url.Object()) << "copies are independent";

  sds::Url moved = std::move(url);
  EXPECT_TRUE(moved);
  EXPECT_FALSE(url);  // NOLINT: checks the moved-from state on purpose
  // Reading from an emptied owner gives an empty string.
  EXPECT_EQ("", url.Text());

  // A URL needs three or four parts: two, five and none are refused, and so is ".." as a part.
  for (const char* bad : {"NS/acct", "NS/acct/../x", "NS/a/b/c/d", ""}) {
    EXPECT_FALSE(sds::Url::Parse(bad)) << bad;
  }
}

TEST(CxxErrorTest, TakesAndMaps) {
  // The casts pick the overload, since a bare nullptr would fit both pointer types. Null means
  // success in either form.
  EXPECT_TRUE(sds::Error::Take(static_cast<zelk_error_s*>(nullptr)).ok());
  EXPECT_TRUE(sds::Error::Take(static_cast<GError*>(nullptr)).ok());
  sds::Error e =
      sds::Error::Take(g_error_new_literal(ZELK_SDS_ERROR, ZELK_ERR_UNAVAILABLE, "down"));
  EXPECT_EQ(ZELK_ERR_UNAVAILABLE, e.Code());
  EXPECT_EQ("down", e.Message());
  EXPECT_EQ("(503) down", e.Text());
  // Results are negative errno values. 12345 stands for a code without a mapping of its own, which
  // falls back to -EIO, as an internal error does.
  const std::vector<std::pair<int, int>> cases = {
      {0, 0},
      {ZELK_ERR_BAD_REQUEST, -EINVAL},
      {ZELK_ERR_FORBIDDEN, -EACCES},
      {ZELK_ERR_NOT_FOUND, -ENOENT},
      {ZELK_ERR_EXISTS, -EEXIST},
      {ZELK_ERR_RANGE, -ERANGE},
      {ZELK_ERR_CALLBACK, -ECANCELED},
      {ZELK_ERR_INTERNAL, -EIO},
      {ZELK_ERR_UNAVAILABLE, -EAGAIN},
      {12345, -EIO},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.second, sds::Error(c.first, "").ToErrno()) << "code " << c.first;
  }
}

class CxxStoreTest : public SdsTest {};

TEST_F(CxxStoreTest, ObjectsThroughTheOwners) {
  sds::Store store;
  ASSERT_TRUE(sds::Store::Open("NS", &store).ok());
  ASSERT_TRUE(store);
  const sds::Url container = sds::Url::Parse("NS/acct/c1");
  const sds::Url object = container.WithObject("obj");

  EXPECT_EQ(ZELK_ERR_NOT_FOUND, store.Upload(object, "early").Code()) << "no container yet";
  ASSERT_TRUE(store.Create(container).ok());
  EXPECT_EQ(ZELK_ERR_EXISTS, store.Create(container).Code());

  ASSERT_TRUE(store.Upload(object, "hello, world").ok());
  // With false as the last argument an existing object is not replaced; the full download below
  // still finds the first content.
  EXPECT_EQ(ZELK_ERR_EXISTS, store.Upload(object, "again", false).Code());

  std::string data;
  uint64_t delivered = 0;
  auto append = [&data](const unsigned char* p, size_t n) {
    data.append(reinterpret_cast<const char*>(p), n);
    return true;
  };
  // Ranges are offset and size, delivered in the order asked for: 5 bytes from offset 7 give
  // "world", then 5 from 0 give "hello", 10 bytes in total.
  ASSERT_TRUE(store.Download(object, {{7, 5}, {0, 5}}, append, &delivered).ok());
  EXPECT_EQ("worldhello", data);
  EXPECT_EQ(10u, delivered);

  data.clear();
  EXPECT_TRUE(store.Download(object, 0, 12, append).ok());
  EXPECT_EQ("hello, world", data);
  // The object has 12 bytes and the range would end at 15, so the call fails with a range error
  // and does not count as a shorter read.
  EXPECT_EQ(ZELK_ERR_RANGE, store.Download(object, 10, 5, append).Code());
  EXPECT_EQ(
      ZELK_ERR_CALLBACK,
      store.Download(object, 0, 3, [](const unsigned char*, size_t) { return false; }).Code());

  // The local store's largest object is the largest file offset; an upload
  // announcing more is refused before its source is read.
  EXPECT_EQ(static_cast<uint64_t>(INT64_MAX), store.MaxObjectSize());
  // An owner without a handle reports 0.
  EXPECT_EQ(0u, sds::Store().MaxObjectSize());
  int reads = 0;
  sds::Error too_large =
      store.Upload(object, store.MaxObjectSize() + 1, [&reads](unsigned char*, size_t) -> size_t {
        ++reads;
        return ZELK_READ_ERROR;
      });
  EXPECT_EQ(ZELK_ERR_BAD_REQUEST, too_large.Code()) << too_large.Text();
  EXPECT_EQ(0, reads);

  // A source that fails stores nothing.
  sds::Error failed =
      store.Upload(object, 4, [](unsigned char*, size_t) -> size_t { return ZELK_READ_ERROR; });
  EXPECT_EQ(ZELK_ERR_CALLBACK, failed.Code());
  sds::Usage usage;
  ASSERT_TRUE(store.GetUsage(container, &usage).ok());
  // Still the 12 bytes of "hello, world": the failed upload of 4 bytes neither replaced the object
  // nor added to the usage.
  EXPECT_EQ(12u, usage.used_bytes);
  EXPECT_GE(usage.quota_bytes, usage.used_bytes);

  // The listing, and a lister that stops it.
  ASSERT_TRUE(store.Upload(container.WithObject("a"), "a").ok());
  std::vector<std::string> listed;
  // The lister returns false for an entry without a positive modification time, so such an entry
  // would stop the listing and fail the List call below.
  auto lister = [&listed](const sds::ObjectInfo& info) {
    listed.push_back(info.name + ":" + std::to_string(info.size));
    return info.modified_sec > 0;
  };
  ASSERT_TRUE(store.List(container, lister).ok());
  // Entries come by name, although "obj" was stored before "a".
  EXPECT_EQ((std::vector<std::string>{"a:1", "obj:12"}), listed);
  listed.clear();
  // The negated result stops the listing at its first entry. That entry was already recorded by
  // then, so one name is expected and not none.
  EXPECT_EQ(
      ZELK_ERR_CALLBACK,
      store.List(container, [&](const sds::ObjectInfo& info) { return !lister(info); }).Code());
  EXPECT_EQ(std::vector<std::string>{"a:1"}, listed);
  EXPECT_EQ(ZELK_ERR_NOT_FOUND, store.List(sds::Url::Parse("NS/acct/c2"), lister).Code());
  ASSERT_TRUE(store.Delete(container.WithObject("a")).ok());

  ASSERT_TRUE(store.Delete(object).ok());
  EXPECT_EQ(ZELK_ERR_NOT_FOUND, store.Delete(object).Code());
  EXPECT_EQ(ZELK_ERR_BAD_REQUEST, store.Delete(sds::Url::Parse("OTHER/acct/c1/obj")).Code());
}

TEST_F(CxxStoreTest, OpenFailureLeavesTheOwnerEmpty) {
  sds::Store store;
  ASSERT_TRUE(sds::Store::Open("NS", &store).ok());
  WriteConf("no_such_key = 1\n");
  // The owner already holds a working handle here. A failed Open must drop it, so that a caller
  // cannot go on with the old store by mistake.
  sds::Error err = sds::Store::Open("NS", &store);
  EXPECT_EQ(ZELK_ERR_BAD_REQUEST, err.Code());
  EXPECT_NE(std::string::npos, err.Message().find("NS.conf")) << err.Message();
  EXPECT_FALSE(store);
}

TEST_F(CxxStoreTest, RegistryAndDirectory) {
  // Written before the two Opens, and long enough that the registration below does not expire
  // between Register and Link.
  WriteConf("service_expiry = 30\n");
  sds::Registry registry = sds::Registry::Open("NS");
  sds::Directory directory = sds::Directory::Open("NS");
  ASSERT_TRUE(registry);
  ASSERT_TRUE(directory);
  const sds::Url url = sds::Url::Parse("NS/acct/fs1");

  // The old element shows that List replaces the content of its output and does not append to it.
  std::vector<std::string> services = {"stale"};
  ASSERT_TRUE(directory.List(url, "zelkfs", &services).ok());
  EXPECT_TRUE(services.empty());
  // A missing link is to be made here, but no service is registered yet.
  EXPECT_EQ(ZELK_ERR_UNAVAILABLE, directory.Link(url, "zelkfs", true, &services).Code());

  sds::Registration reg{
      "127.0.0.1:4341", "127.0.0.1:4341", {{"tag.up", "true"}, {"stat.cpu", "50"}}};
  ASSERT_TRUE(registry.Register("zelkfs", reg).ok());
  EXPECT_EQ(ZELK_ERR_BAD_REQUEST, registry.Register("zelkfs", {"", "", {}}).Code());

  ASSERT_TRUE(directory.Link(url, "zelkfs", true, &services).ok());
  ASSERT_EQ(1u, services.size());
  EXPECT_EQ("127.0.0.1:4341", sds::Directory::ServiceAddress(services[0]));
  std::vector<std::string> listed;
  ASSERT_TRUE(directory.List(url, "zelkfs", &listed).ok());
  EXPECT_EQ(services, listed);

  // The address is the third comma-separated field. Fields after it are ignored, and an entry with
  // fewer than three gives an empty string, not an error.
  for (const auto& c : std::vector<std::pair<std::string, std::string>>{
           {"1,zelkfs,127.0.0.1:4341", "127.0.0.1:4341"},
           {"1,zelkfs,127.0.0.1:4341,a,b", "127.0.0.1:4341"},
           {"1,zelkfs,", ""},
           {"1,zelkfs", ""},
           {"", ""}}) {
    EXPECT_EQ(c.second, sds::Directory::ServiceAddress(c.first)) << c.first;
  }

  // Open of these two classes returns the owner itself, so a namespace name that is refused shows
  // as an empty owner.
  EXPECT_FALSE(sds::Directory::Open("bad/ns"));
  EXPECT_FALSE(sds::Registry::Open("bad/ns"));
}

TEST_F(CxxStoreTest, Settings) {
  WriteConf("metadata_token_file = /etc/zelk/token\n");
  std::optional<std::string> value;
  ASSERT_TRUE(sds::GetSetting("NS", "metadata_token_file", &value).ok());
  EXPECT_EQ("/etc/zelk/token", value.value_or("(unset)"));
  // `value` still holds the token path from the call before, so an unset key has to clear it for
  // the next check to pass.
  ASSERT_TRUE(sds::GetSetting("NS", "metadata_tls_ca", &value).ok());
  EXPECT_FALSE(value.has_value());
  // "root" is a key that NS.conf does contain, yet it cannot be read through this call.
  EXPECT_EQ(ZELK_ERR_BAD_REQUEST, sds::GetSetting("NS", "root", &value).Code());
}

}  // namespace
}  // namespace zelksds_test
