/*
 * Checks the Inode record alone, without a client or store: a new record's empty state, the
 * reference count and its assertion, and the object URL with its ownership.
 */
#include "inode/inode.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(InodeTest, NewRecordIsEmpty) {
  Inode in(7, nullptr);
  EXPECT_EQ(7u, in.ino);
  EXPECT_EQ(0, in.refcount.load());
  EXPECT_EQ(0u, in.size);
  EXPECT_EQ(0u, in.dirty_size);
  EXPECT_EQ(0u, in.mode);
  EXPECT_TRUE(in.symlink.empty());
  EXPECT_FALSE(in.dirty);
  EXPECT_EQ(0u, in.pages.Size());
  // Size 0 is still represented by one page, not by an empty list.
  ASSERT_EQ(1u, in.pages.Pages().size());
  EXPECT_FALSE(in.pages.Pages().front()->loaded);
}

TEST(InodeTest, RefAndUnref) {
  Inode in;
  for (int i = 0; i < 5; i++) in.ref();
  EXPECT_EQ(5, in.refcount.load());
  EXPECT_EQ(3, in.unref(2));
  // Dropping 0 references is allowed and returns the current count.
  EXPECT_EQ(3, in.unref(0));
  EXPECT_EQ(0, in.unref(3));
  EXPECT_EQ(0, in.refcount.load());
}

TEST(InodeDeathTest, UnrefBelowZero) {
  Inode in;
  in.ref();
  // 2 exceeds the single reference held, so the assert ends the child process; this needs a build
  // with assertions on.
  EXPECT_DEATH(in.unref(2), "refcount >= count");
}

TEST(InodeTest, ObjectUrl) {
  struct zelk_url_s* container = zelk_url_init("NS/myaccount/1");
  ASSERT_NE(nullptr, container);
  {
    Inode in(42, Inode::MakeObjectUrl(container, 42));
    ASSERT_NE(nullptr, in.url);
    EXPECT_STREQ("42", zelk_url_get(in.url, ZELKURL_PATH));
    EXPECT_STREQ("NS", zelk_url_get(in.url, ZELKURL_NS));
    EXPECT_STREQ("myaccount", zelk_url_get(in.url, ZELKURL_ACCOUNT));
    EXPECT_STREQ("1", zelk_url_get(in.url, ZELKURL_USER));
    // An independent copy: the container URL keeps no object name.
    EXPECT_EQ(nullptr, zelk_url_get(container, ZELKURL_PATH));

    // 2^64 - 1 has 20 digits, the longest possible name, and must come out unsigned and uncut.
    Inode big(18446744073709551615ull, Inode::MakeObjectUrl(container, 18446744073709551615ull));
    ASSERT_NE(nullptr, big.url);
    EXPECT_STREQ("18446744073709551615", zelk_url_get(big.url, ZELKURL_PATH));
  }  // the destructors release the URLs (checked by the leak sanitizer)
  zelk_url_pclean(&container);
  EXPECT_EQ(nullptr, container);
}

}  // namespace
