/*
 * Checks a record on its own, without a table or cache: its initial values, the reference count
 * arithmetic, and how object URLs are built or refused.
 */
#include "client/inode/inode.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(InodeTest, NewRecordIsEmpty) {
  Inode in(7, 3);
  EXPECT_EQ(7u, in.ino);
  EXPECT_EQ(3u, in.generation);
  EXPECT_EQ(0, in.refcount.load());
  EXPECT_EQ(0u, in.size);
  EXPECT_EQ(0u, in.mode);
  EXPECT_TRUE(in.symlink.empty());
  EXPECT_EQ(nullptr, in.contents);
}

TEST(InodeTest, RefAndUnref) {
  Inode in(2, 0);
  for (int i = 0; i < 5; i++) in.ref();
  EXPECT_EQ(5, in.refcount.load());
  EXPECT_EQ(3, in.unref(2));
  // Giving back 0 references changes nothing and just reads the count.
  EXPECT_EQ(3, in.unref(0));
  EXPECT_EQ(0, in.unref(3));
  EXPECT_EQ(0, in.refcount.load());
}

TEST(InodeDeathTest, UnrefBelowZero) {
  Inode in(2, 0);
  in.ref();
  // One reference is held and two are given back. The pattern matches the text of the assert in
  // unref, so this test needs a build without NDEBUG.
  EXPECT_DEATH(in.unref(2), "refcount >= count");
}

TEST(InodeTest, ObjectUrl) {
  const zelk::sds::Url container = zelk::sds::Url::Parse("NS/myaccount/1");
  ASSERT_TRUE(container);
  struct Case {
    uint64_t ino;
    std::string object;
    const char* want;  // object name, or null when refused
  };
  // An empty object name falls back to the inode number; the largest uint64_t shows that it is
  // printed unsigned. Names with a slash or ".." must give an empty URL.
  const Case cases[] = {
      {42, "", "42"},
      {18446744073709551615ull, "", "18446744073709551615"},
      {42, "42.1700000000", "42.1700000000"},
      {42, "a/b", nullptr},  // never a path
      {42, "..", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object);
    const zelk::sds::Url url = Inode::MakeObjectUrl(container, c.ino, c.object);
    if (c.want == nullptr) {
      EXPECT_FALSE(url);
      continue;
    }
    ASSERT_TRUE(url);
    EXPECT_EQ(c.want, url.Object());
    EXPECT_EQ("NS", url.Namespace());
    EXPECT_EQ("myaccount", url.Account());
    EXPECT_EQ("1", url.Container());
  }
  // Independent copies: the container URL keeps no object name.
  EXPECT_FALSE(container.HasObject());
}

}  // namespace
