/*
 * Checks the life of a record in the table: made on the first Take, shared by later ones, handed
 * out by the last Release, and replaced only after DropDone. Counters bumped by the make callbacks
 * show whether a record was really made or an existing one reused. The last test needs a second
 * thread, since Take blocks while a drop is pending.
 */
#include "client/inode/inode_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zelkfs {
namespace {

std::function<std::unique_ptr<Inode>()> Maker(uint64_t ino, uint32_t generation, int* made) {
  // The pointer is captured by value, so the count lands in the caller's variable, which must
  // outlive the callback.
  return [=] {
    ++*made;
    return std::make_unique<Inode>(ino, generation);
  };
}

TEST(InodeTableTest, NodeIdsKeepAReusedNumberApart) {
  EXPECT_EQ(1u, InodeTable::NodeId(1, 5));
  EXPECT_NE(InodeTable::NodeId(7, 1), InodeTable::NodeId(7, 2));
  EXPECT_NE(InodeTable::NodeId(7, 1), InodeTable::NodeId(8, 1));
  EXPECT_EQ(7u, InodeTable::NodeId(7, 0) & 0xffffffffu);
}

TEST(InodeTableTest, TakeMakesOnceAndTheLastReleaseHandsTheRecordOut) {
  InodeTable table;
  int made = 0;
  Inode* a = table.Take(7, 1, Maker(7, 1, &made));
  Inode* b = table.Take(7, 1, Maker(7, 1, &made));
  ASSERT_EQ(a, b);
  EXPECT_EQ(1, made);
  // Get takes a reference too, the third here, which is why giving back one below leaves 2.
  EXPECT_EQ(a, table.Get(InodeTable::NodeId(a)));
  EXPECT_EQ(nullptr, table.Get(InodeTable::NodeId(7, 2)));

  std::unique_ptr<Inode> dropped;
  EXPECT_EQ(2, table.Release(a, 1, &dropped));
  EXPECT_EQ(nullptr, dropped);
  // More than are held: logged, and taken as all of them.
  EXPECT_EQ(0, table.Release(a, 5, &dropped));
  ASSERT_EQ(a, dropped.get());
  EXPECT_EQ(nullptr, table.Get(InodeTable::NodeId(7, 1)));
  table.DropDone(InodeTable::NodeId(7, 1));
}

TEST(InodeTableTest, RootStaysUntilTakeAll) {
  InodeTable table;
  EXPECT_FALSE(table.Mounted());
  table.SetRoot(std::make_unique<Inode>(1, 1));
  EXPECT_TRUE(table.Mounted());
  Inode* root = table.Get(InodeTable::kRootNodeId);
  ASSERT_NE(nullptr, root);
  std::unique_ptr<Inode> dropped;
  EXPECT_EQ(0, table.Release(root, 1, &dropped));
  EXPECT_EQ(nullptr, dropped);
  // The root had no references left after the Release, yet it is still found.
  EXPECT_EQ(root, table.Get(InodeTable::kRootNodeId));

  int made = 0;
  table.Take(9, 1, Maker(9, 1, &made));
  EXPECT_EQ(2u, table.PinAll().size());
  // The returned vector is a temporary: both records are destroyed at the end of this statement,
  // and `root` dangles from here on.
  EXPECT_EQ(2u, table.TakeAll().size());
  EXPECT_FALSE(table.Mounted());
  EXPECT_EQ(nullptr, table.Get(InodeTable::kRootNodeId));
}

// The successor of a record being dropped is made only once the drop
// ended: until then the old record still owns the inode's cache file.
TEST(InodeTableTest, SuccessorWaitsForTheDropOfItsNodeId) {
  InodeTable table;
  int made = 0;
  Inode* in = table.Take(7, 1, Maker(7, 1, &made));
  std::unique_ptr<Inode> dropped;
  ASSERT_EQ(0, table.Release(in, 1, &dropped));
  ASSERT_NE(nullptr, dropped);

  std::atomic<bool> taken(false);
  int remade = 0;
  std::thread successor([&] {
    table.Take(7, 1, Maker(7, 1, &remade));
    taken = true;
  });
  // Another node id does not wait.
  int other = 0;
  EXPECT_NE(nullptr, table.Take(8, 1, Maker(8, 1, &other)));
  // Gives the successor time to reach its wait. If the thread is slow to start, the two checks
  // below pass without proving anything, but they cannot fail a correct table.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(taken);
  EXPECT_EQ(0, remade);

  // The old record is destroyed before DropDone, the order a real caller keeps, so that two
  // records of one node id never coexist.
  dropped.reset();
  table.DropDone(InodeTable::NodeId(7, 1));
  successor.join();
  EXPECT_TRUE(taken);
  EXPECT_EQ(1, remade);
}

}  // namespace
}  // namespace zelkfs
