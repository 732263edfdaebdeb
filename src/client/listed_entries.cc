/*
 * Answers name lookups from recent directory listings, ordering listings against this client's own
 * changes by sequence number. Add stores what a listing said, while Changed and InodeChanged leave
 * markers that outrank listings asked for earlier. Find trusts an entry only if it is young enough
 * and no later change touched its name, its inode or, for files with several links, any link. Each
 * recording is also queued by time, and the next recording call uses those queues to expire old
 * ones.
 */
#include "client/listed_entries.h"

#include <sys/stat.h>

namespace zelkfs {

namespace {

// Drops from `map` the keys that `order` recorded at least `keep` before
// `now`. A key recorded again later has a later time and its own place in
// `order`, and stays.
template <typename Map, typename Order>
void drop_older(Map* map, Order* order, ListedEntries::Clock::time_point now,
                std::chrono::duration<double> keep) {
  while (!order->empty() && now - order->front().first >= keep) {
    auto it = map->find(order->front().second);
    // With a lifetime of 3 s, a key recorded at 1 s and again at 2 s survives the first pair at 4
    // s, as the times differ, and goes with the second at 5 s.
    if (it != map->end() && it->second.at == order->front().first) map->erase(it);
    order->pop_front();
  }
}

}  // namespace

void ListedEntries::expire(Clock::time_point now) {
  const std::chrono::duration<double> keep(lifetime);
  drop_older(&entries, &order, now, keep);
  drop_older(&stamps, &stamp_order, now, keep);
}

bool ListedEntries::changed_since(uint64_t ino, uint64_t seq) const {
  auto it = stamps.find(ino);
  return it != stamps.end() && it->second.seq > seq;
}

void ListedEntries::put(const Key& key, Entry entry) {
  // Queued first, because the next line moves `entry` away.
  order.emplace_back(entry.at, key);
  entries[key] = std::move(entry);
}

void ListedEntries::Add(uint64_t dir, const std::string& name, const InodeStat& stat, uint64_t seq,
                        Clock::time_point asked) {
  if (!enabled()) return;
  MutexLock lock(&mutex);
  expire(Clock::now());
  if (entries.size() >= kMaxEntries) return;
  Key key{dir, name};
  auto it = entries.find(key);
  // A listing asked for with number 5 cannot replace a change marker numbered 6, even if its reply
  // arrives later.
  if (it != entries.end() && it->second.seq > seq) return;
  put(key, Entry{true, stat, seq, asked});
}

bool ListedEntries::Find(uint64_t dir, const std::string& name, InodeStat* stat, uint64_t* seq) {
  if (!enabled()) return false;
  const auto now = Clock::now();
  MutexLock lock(&mutex);
  auto it = entries.find(Key{dir, name});
  if (it == entries.end() || !it->second.listed) return false;
  const Entry& e = it->second;
  // Checked here as well, since expire runs only when something is recorded and an old entry may
  // still be in the map.
  if (now - e.at >= std::chrono::duration<double>(lifetime)) return false;
  // Directories are exempt: their link count can exceed 1 because of subdirectories, not because
  // of further names.
  if ((e.stat.mode() & S_IFMT) != S_IFDIR && e.stat.nlink() > 1 && e.seq < links_seq) {
    return false;
  }
  if (changed_since(static_cast<uint64_t>(static_cast<int64_t>(e.stat.ino())), e.seq)) {
    return false;
  }
  *stat = e.stat;
  *seq = e.seq;
  return true;
}

void ListedEntries::Changed(uint64_t dir, const std::string& name) {
  if (!enabled()) return;
  const uint64_t seq = Next();
  MutexLock lock(&mutex);
  const auto now = Clock::now();
  expire(now);
  // The size limit of Add does not apply: without the marker, an older entry for the name would go
  // on answering.
  put(Key{dir, name}, Entry{false, InodeStat(), seq, now});
}

uint64_t ListedEntries::InodeChanged(uint64_t ino) {
  const uint64_t seq = Next();
  // The number is returned even when nothing is kept, so callers can still order their changes by
  // it.
  if (!enabled()) return seq;
  MutexLock lock(&mutex);
  const auto now = Clock::now();
  expire(now);
  stamps[ino] = Stamp{seq, now};
  stamp_order.emplace_back(now, ino);
  return seq;
}

bool ListedEntries::ChangedSince(uint64_t ino, uint64_t seq) {
  MutexLock lock(&mutex);
  return changed_since(ino, seq);
}

void ListedEntries::Clear() {
  // The counters are not reset, so numbers handed out earlier stay below all later ones.
  MutexLock lock(&mutex);
  entries.clear();
  order.clear();
  stamps.clear();
  stamp_order.clear();
}

}  // namespace zelkfs
