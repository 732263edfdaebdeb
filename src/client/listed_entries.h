// What the latest listings of directories said about each of their names.
//
// Programs that list a directory look most of its names up right after (ls
// -l, rm -r, find, du). A listing that asked for the entries' attributes
// answers those lookups without a call each, for as long as the kernel may
// keep a name it was told of (the mount's attribute cache time), and only
// while this client has changed neither the name nor, for a file of several
// links, any link. That another client's change shows that late is the
// consistency the kernel's own cache of names gives.
//
// Nor does an entry answer for an inode whose attributes this client changed
// or learnt from the server after the listing was asked for (InodeChanged).
//
// Thread-safe; its lock is a leaf.
#ifndef ZELKFS_CLIENT_LISTED_ENTRIES_H_
#define ZELKFS_CLIENT_LISTED_ENTRIES_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

#include "common/thread_annotations.h"
#include "meta.pb.h"

namespace zelkfs {

class ListedEntries {
 public:
  using Clock = std::chrono::steady_clock;
  // Beyond this many names no more listings are kept until older ones
  // expire: their memory would outweigh the lookups they save.
  static constexpr size_t kMaxEntries = 100000;

  // 0 seconds: nothing is ever kept.
  void SetLifetime(double seconds) { lifetime = seconds; }
  double lifetime_seconds() const { return lifetime; }
  bool enabled() const { return lifetime > 0; }

  // A sequence number above every one handed out before. Taken before a
  // listing is asked for, and for every change made through this client.
  uint64_t Next() { return ++counter; }

  // Entry `name` of directory `dir` (a node id) with the attributes `stat`,
  // from a listing asked for at `asked` with sequence number `seq`. Ignored
  // when the name changed since.
  void Add(uint64_t dir, const std::string& name, const InodeStat& stat, uint64_t seq,
           Clock::time_point asked);
  // The attributes and sequence number of a fresh entry `name` of `dir`;
  // false when there is none.
  bool Find(uint64_t dir, const std::string& name, InodeStat* stat, uint64_t* seq);
  // This client changed (or tried to change) name `name` of `dir`.
  void Changed(uint64_t dir, const std::string& name);
  // This client changed (or tried to change) the links of some file: the
  // link count of a file with several names may differ from any listing.
  void LinksChanged() { links_seq = Next(); }
  uint64_t links_changed() const { return links_seq; }
  // This client changed, is changing, or learnt from the server the
  // attributes of inode `ino`; returns the sequence number this took.
  uint64_t InodeChanged(uint64_t ino);
  // Whether InodeChanged(ino) came after sequence number `seq`.
  bool ChangedSince(uint64_t ino, uint64_t seq);
  void Clear();

 private:
  struct Key {
    uint64_t dir;
    std::string name;
    bool operator==(const Key& o) const { return dir == o.dir && name == o.name; }
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<std::string>()(k.name) ^ (std::hash<uint64_t>()(k.dir) * 31);
    }
  };
  struct Entry {
    bool listed;  // false: a change marker, which no older listing may replace
    InodeStat stat;
    uint64_t seq;
    Clock::time_point at;
  };
  struct Stamp {
    uint64_t seq;
    Clock::time_point at;
  };
  // Drops what is older than the lifetime: no entry asked for before it is
  // fresh any more.
  void expire(Clock::time_point now) REQUIRES(mutex);
  bool changed_since(uint64_t ino, uint64_t seq) const REQUIRES(mutex);
  // Records `entry` under `key`.
  void put(const Key& key, Entry entry) REQUIRES(mutex);

  double lifetime = 0;
  std::atomic<uint64_t> counter{0};
  std::atomic<uint64_t> links_seq{0};
  mutable Mutex mutex;
  std::unordered_map<Key, Entry, KeyHash> entries GUARDED_BY(mutex);
  // Keys in the order they were recorded, with the time recorded, for expiry.
  std::deque<std::pair<Clock::time_point, Key>> order GUARDED_BY(mutex);
  std::unordered_map<uint64_t, Stamp> stamps GUARDED_BY(mutex);  // by inode number
  std::deque<std::pair<Clock::time_point, uint64_t>> stamp_order GUARDED_BY(mutex);
};

}  // namespace zelkfs

#endif  // ZELKFS_CLIENT_LISTED_ENTRIES_H_
