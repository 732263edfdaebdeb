/*
 * Runs file operations against a real mount and an in-memory model side by side, and fails the
 * test where the two disagree. ModelFile makes the system call first and changes its SparseContent
 * once the call has succeeded, so the model holds what the mount accepted; reads and checks then
 * ask both for the same range and compare. SparseContent keeps the written ranges in a map ordered
 * by offset and fills the gaps with zeros when read. RunFileExerciser draws a seeded sequence of
 * steps, passes them to one ModelFile, and ends with a close, a check and, when a callback is set,
 * a remount.
 */
#include "tests/integration/file_model.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <setjmp.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <sstream>
#include <utility>
#include <vector>

#include "tests/integration/mount_fixture.h"

namespace zelkfs {
namespace testing {

namespace {

// Counts notes, not steps: a remount step that succeeds leaves four of them (remount, close,
// check, open).
constexpr size_t kHistory = 40;

// One jump target for the whole process, so two copies from mappings must not run at the same
// time.
sigjmp_buf bus_jump;

// Jumps out instead of returning, because a return would run the faulting access again and raise
// the same signal.
void on_sigbus(int) { siglongjmp(bus_jump, 1); }

// Where two texts, read from `base` on, first differ, for failure messages.
std::string FirstDifference(const std::string& got, const std::string& want, uint64_t base = 0) {
  size_t n = std::min(got.size(), want.size());
  // When one text is a prefix of the other, i stops at the shorter size and no byte values are
  // printed. With base 100, "abc" against "abd" differs at 102: mount has 99, model 100.
  size_t i = 0;
  while (i < n && got[i] == want[i]) i++;
  std::ostringstream out;
  out << "sizes " << got.size() << " (mount) and " << want.size() << " (model)";
  if (base != 0) out << " of the range from " << base;
  out << ", first difference at " << base + i;
  if (i < n) {
    out << ": mount has " << static_cast<int>(static_cast<unsigned char>(got[i])) << ", model "
        << static_cast<int>(static_cast<unsigned char>(want[i]));
  }
  return out.str();
}

// Reads `length` bytes from `offset` into *out, fewer at the end of the
// file. 0, or the negated errno of a failed read.
int read_fully(int fd, uint64_t offset, size_t length, std::string* out) {
  out->assign(length, '\0');
  // pread may return less than asked before the end of the file, so the loop goes on until the
  // range is full or a read returns 0.
  size_t done = 0;
  while (done < length) {
    ssize_t n = pread(fd, &(*out)[done], length - done, static_cast<off_t>(offset + done));
    if (n < 0) return -errno;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out->resize(done);
  return 0;
}

// Closes the file, remounts with an empty cache and checks the file there.
bool remount(ModelFile* file, const ExerciserOptions& options) {
  file->Note("remount with an empty cache");
  // The descriptor belongs to the old mount, so it is closed before the callback unmounts. The
  // model stays as it is, and the check that follows compares it with what outlived the mount.
  if (!file->Close()) return false;
  file->SetPath(options.remount());
  return file->CheckWhole("after remount");
}

}  // namespace

// Installs a SIGBUS handler for the length of one memcpy. After a fault, dst may hold part of the
// bytes.
bool CopyFromMapping(void* dst, const void* src, size_t size) {
  struct sigaction action, previous;
  memset(&action, 0, sizeof(action));
  action.sa_handler = on_sigbus;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, &previous);
  bool ok = true;
  // The 1 saves the signal mask. SIGBUS is blocked while its handler runs, and a jump that did not
  // restore the mask would leave it blocked, so that the next fault would kill the process.
  if (sigsetjmp(bus_jump, 1) == 0) {
    memcpy(dst, src, size);
  } else {
    ok = false;
  }
  sigaction(SIGBUS, &previous, nullptr);
  return ok;
}

SparseContent::SparseContent(const std::string& content) : file_size(content.size()) {
  // Empty content adds no extent: the map never holds an empty one.
  if (!content.empty()) written.emplace(0, content);
}

// Finds the run [first, last) of extents that overlap or touch the new bytes, then stores the
// bytes as a new extent, inside an existing one, or as one extent that replaces the run.
void SparseContent::Write(uint64_t offset, const std::string& data) {
  if (data.empty()) return;
  const uint64_t end = offset + data.size();
  file_size = std::max(file_size, end);
  // The first extent that covers or meets [offset, end): the one before
  // `offset` when it reaches it, else the first one from `offset` on.
  auto first = written.upper_bound(offset);
  if (first != written.begin()) {
    auto before = std::prev(first);
    if (before->first + before->second.size() >= offset) first = before;
  }
  // The `<=` takes in an extent that starts exactly at `end`, which keeps neighbours from
  // touching.
  auto last = first;
  while (last != written.end() && last->first <= end) last++;
  if (first == last) {
    written.emplace(offset, data);
    return;
  }
  const uint64_t first_end = first->first + first->second.size();
  if (std::next(first) == last && first->first <= offset && first_end >= end) {
    // Overwrites in place, without copying the rest of the extent or changing the map.
    first->second.replace(offset - first->first, data.size(), data);  // within one extent
    return;
  }
  // Joins the head of the first extent, the new data and the tail of the last one. With extents
  // [0, 10) and [20, 30), 15 bytes written at 5 end at 20: 5 old bytes, 15 new and 10 old make one
  // extent [0, 30).
  const uint64_t start = std::min(first->first, offset);
  std::string merged = first->second.substr(0, offset - start);
  merged += data;
  auto tail = std::prev(last);
  const uint64_t tail_end = tail->first + tail->second.size();
  // No underflow here: the search above took in extents that start at or before `end`.
  if (tail_end > end) merged += tail->second.substr(end - tail->first);
  written.erase(first, last);
  written.emplace(start, std::move(merged));
}

// Bytes past a smaller size are dropped, not hidden, so growing again later shows zeros there, as
// a real file must. Growing adds no extent.
void SparseContent::Resize(uint64_t size) {
  if (size < file_size) {
    written.erase(written.lower_bound(size), written.end());
    if (!written.empty()) {
      auto last = std::prev(written.end());
      // The extent left last starts below `size`, so it keeps at least one byte. One of 100 bytes
      // at 50, cut to 120, keeps 70.
      if (last->first + last->second.size() > size) last->second.resize(size - last->first);
    }
  }
  file_size = size;
}

// Starts from zeros and copies in the part of each extent that falls in the range.
std::string SparseContent::Read(uint64_t offset, uint64_t length) const {
  if (offset >= file_size) return std::string();
  // Clamping before the addition below also keeps offset + length from overflowing.
  length = std::min(length, file_size - offset);
  const uint64_t end = offset + length;
  std::string out(length, '\0');
  auto it = written.upper_bound(offset);
  // The extent before may reach into the range. If it ends earlier, from is not below to and it is
  // skipped.
  if (it != written.begin()) it--;
  for (; it != written.end() && it->first < end; it++) {
    const uint64_t from = std::max(it->first, offset);
    const uint64_t to = std::min(it->first + it->second.size(), end);
    if (from < to) out.replace(from - offset, to - from, it->second, from - it->first, to - from);
  }
  return out;
}

ModelFile::ModelFile(std::string path, std::string context)
    : path(std::move(path)), context(std::move(context)) {}

ModelFile::~ModelFile() {
  // The result is ignored here; Close() is the call that reports a failed close.
  if (fd >= 0) close(fd);
}

void ModelFile::Note(const std::string& op) {
  history.push_back(op);
  while (history.size() > kHistory) history.pop_front();
}

std::string ModelFile::History() const {
  std::string out;
  for (const std::string& op : history) out += "  " + op + "\n";
  return out;
}

// Returns false so that callers can return its result. ADD_FAILURE does not stop the test, so a
// caller has to pass the false on.
bool ModelFile::Fail(const std::string& what) {
  ADD_FAILURE() << what << "\n" << context << "\nlast operations, oldest first:\n" << History();
  return false;
}

bool ModelFile::Open() {
  Note("open");
  // Opening twice keeps the first descriptor, though the history records both calls.
  if (fd >= 0) return true;
  fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0) return Fail("open: " + ErrnoName(errno));
  return true;
}

bool ModelFile::Close() {
  Note("close");
  if (fd < 0) return true;
  int r = close(fd);
  // Cleared before the result is looked at, so that a failed close is not repeated by the
  // destructor.
  fd = -1;
  if (r != 0) return Fail("close: " + ErrnoName(errno));
  return true;
}

bool ModelFile::Write(uint64_t offset, const std::string& data) {
  Note("write off=" + std::to_string(offset) + " size=" + std::to_string(data.size()));
  if (fd < 0 && !Open()) return false;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n =
        pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    // A write of 0 bytes sets no errno and would loop forever, so it is reported as EIO.
    if (n <= 0) return Fail("write: " + ErrnoName(n < 0 ? errno : EIO));
    done += static_cast<size_t>(n);
  }
  // Reached once all the bytes are written; after a failure the model keeps its old content and
  // may differ from the file.
  content.Write(offset, data);
  return true;
}

bool ModelFile::Read(uint64_t offset, size_t size) {
  Note("read off=" + std::to_string(offset) + " size=" + std::to_string(size));
  if (fd < 0 && !Open()) return false;
  std::string got;
  int err = read_fully(fd, offset, size, &got);
  if (err != 0) return Fail("read: " + ErrnoName(-err));
  // A range past the end needs no special case: the model's answer comes back short or empty, and
  // the mount's must have the same length.
  std::string want = content.Read(offset, size);
  if (got != want) return Fail("read differs: " + FirstDifference(got, want, offset));
  return true;
}

bool ModelFile::Truncate(uint64_t size, bool by_path) {
  Note(std::string(by_path || fd < 0 ? "truncate(path)" : "ftruncate") +
       " size=" + std::to_string(size));
  // Both uses of this condition, here and in the note, must stay alike, or the history would name
  // the wrong call.
  int r = by_path || fd < 0 ? truncate(path.c_str(), static_cast<off_t>(size))
                            : ftruncate(fd, static_cast<off_t>(size));
  if (r != 0) return Fail("truncate: " + ErrnoName(errno));
  content.Resize(size);
  return true;
}

bool ModelFile::MmapRead(uint64_t offset, size_t size) {
  Note("mmap read off=" + std::to_string(offset) + " size=" + std::to_string(size));
  if (fd < 0 && !Open()) return false;
  const size_t length = content.size();
  // mmap rejects a length of 0, and there is nothing to compare past the end, so these cases pass
  // without mapping.
  if (length == 0 || offset >= length) return true;
  size = std::min<size_t>(size, length - offset);
  // Maps from 0 because a mapping's file offset must be page-aligned, while the offset tested can
  // be any byte.
  void* map = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return Fail("mmap: " + ErrnoName(errno));
  std::string got(size, '\0');
  bool ok = CopyFromMapping(&got[0], static_cast<char*>(map) + offset, size);
  munmap(map, length);
  if (!ok) return Fail("SIGBUS reading the mapping");
  std::string want = content.Read(offset, size);
  if (got != want) return Fail("mmap read differs: " + FirstDifference(got, want, offset));
  return true;
}

bool ModelFile::MmapWrite(uint64_t offset, const std::string& data) {
  Note("mmap write off=" + std::to_string(offset) + " size=" + std::to_string(data.size()));
  if (fd < 0 && !Open()) return false;
  const size_t length = content.size();
  if (length == 0 || offset >= length) return true;
  // Data past the end of the file is cut off, and the model below gets the same shortened data.
  const size_t size = std::min<size_t>(data.size(), length - offset);
  void* map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return Fail("mmap: " + ErrnoName(errno));
  // Reading first faults the pages in: a SIGBUS shows here, not in memcpy.
  std::string probe(size, '\0');
  bool ok = CopyFromMapping(&probe[0], static_cast<char*>(map) + offset, size);
  if (ok) memcpy(static_cast<char*>(map) + offset, data.data(), size);
  int synced = ok ? msync(map, length, MS_SYNC) : 0;
  // Saved before munmap, which may change errno.
  int err = errno;
  munmap(map, length);
  if (!ok) return Fail("SIGBUS writing the mapping");
  if (synced != 0) return Fail("msync: " + ErrnoName(err));
  content.Write(offset, data.substr(0, size));
  return true;
}

bool ModelFile::Sync(bool data_only) {
  Note(data_only ? "fdatasync" : "fsync");
  if (fd < 0) return true;
  if ((data_only ? fdatasync(fd) : fsync(fd)) != 0) {
    return Fail(std::string(data_only ? "fdatasync: " : "fsync: ") + ErrnoName(errno));
  }
  return true;
}

bool ModelFile::CheckWhole(const std::string& where) {
  Note("check whole file (" + where + ")");
  uint64_t size = 0;
  if (!check_size(where, &size)) return false;
  // Sizes are compared first, so the content checks can take the model's size as the file's.
  if (size != content.size()) {
    return Fail("size (" + where + ") is " + std::to_string(size) + ", model " +
                std::to_string(content.size()));
  }
  return size < kWholeCheckLimit ? check_all_content(where) : check_sampled_content(where);
}

bool ModelFile::check_size(const std::string& where, uint64_t* size) {
  struct stat st;
  if (check_after_open) {
    int check_fd = open(path.c_str(), O_RDONLY);
    if (check_fd < 0) return Fail("open (" + where + "): " + ErrnoName(errno));
    int r = fstat(check_fd, &st);
    // Kept because the close that follows may overwrite errno.
    int err = errno;
    close(check_fd);
    if (r != 0) return Fail("fstat (" + where + "): " + ErrnoName(err));
  } else if (stat(path.c_str(), &st) != 0) {
    return Fail("stat (" + where + "): " + ErrnoName(errno));
  }
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool ModelFile::check_all_content(const std::string& where) {
  const std::string want = content.ToString();
  std::string got = ReadPath(path);
  // Text starting with "ERR:" is taken for a failed read, unless the model's own content starts
  // that way; then the plain comparison decides.
  if (got.compare(0, 4, "ERR:") == 0 && want.compare(0, 4, "ERR:") != 0) {
    return Fail("read (" + where + "): " + got);
  }
  if (got != want) return Fail("content (" + where + ") differs: " + FirstDifference(got, want));
  return true;
}

// Collects ranges, sorts them and reads them in order. CheckWhole calls it for sizes of at least
// 64 MiB, so the `% size` below never divides by zero.
bool ModelFile::check_sampled_content(const std::string& where) {
  constexpr uint64_t kMargin = 8 << 10;  // two pages on each side of an edge
  constexpr uint64_t kEnds = 64 << 10;
  constexpr int kSamples = 16;
  constexpr uint64_t kSampleSize = 64 << 10;
  constexpr uint64_t kReadSize = 4 << 20;
  const uint64_t size = content.size();
  // [start, end) ranges to read; sorted, then read once where they overlap.
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  auto add = [&ranges, size](uint64_t start, uint64_t end) {
    ranges.emplace_back(start, std::min(end, size));
  };
  for (const auto& [offset, bytes] : content.extents()) {
    // The margin takes in the hole next to an extent, so that stray bytes just outside a written
    // range show up too.
    add(offset < kMargin ? 0 : offset - kMargin, offset + bytes.size() + kMargin);
  }
  add(0, kEnds);
  add(size - std::min(size, kEnds), size);
  for (int i = 0; i < kSamples; i++) {
    // The generator lives as long as the ModelFile, so later checks go on to other ranges.
    const uint64_t offset = sample_rng() % size;
    add(offset, offset + kSampleSize);
  }
  std::sort(ranges.begin(), ranges.end());
  int check_fd = open(path.c_str(), O_RDONLY);
  if (check_fd < 0) return Fail("open (" + where + "): " + ErrnoName(errno));
  std::string failure;
  uint64_t covered = 0;  // read up to there
  for (auto range = ranges.begin(); range != ranges.end() && failure.empty(); range++) {
    const uint64_t end = range->second;
    // Starts where earlier ranges ended. After [0, 65536), a range [60000, 100000) is read from
    // 65536 on, and one that lies wholly inside is skipped.
    for (uint64_t offset = std::max(range->first, covered); offset < end && failure.empty();) {
      // Pieces of at most 4 MiB bound the memory that a long extent takes.
      const uint64_t length = std::min(kReadSize, end - offset);
      std::string got;
      int err = read_fully(check_fd, offset, length, &got);
      const std::string want = content.Read(offset, length);
      if (err != 0) {
        failure = "read (" + where + ") at " + std::to_string(offset) + ": " + ErrnoName(-err);
      } else if (got != want) {
        failure = "content (" + where + ") differs: " + FirstDifference(got, want, offset);
      }
      offset += length;
    }
    covered = std::max(covered, end);
  }
  if (failure.empty()) {
    std::string past;
    int err = read_fully(check_fd, size, 1, &past);
    if (err != 0) failure = "read (" + where + ") at the end: " + ErrnoName(-err);
    if (!past.empty()) {
      failure = "content (" + where + "): a byte past the end, at " + std::to_string(size);
    }
  }
  if (close(check_fd) != 0 && failure.empty()) {
    failure = "close (" + where + "): " + ErrnoName(errno);
  }
  if (!failure.empty()) return Fail(failure);
  return true;
}

bool RunFileExerciser(const std::string& path, const ExerciserOptions& options,
                      ExerciserSizes* sizes) {
  std::mt19937_64 rng(options.seed);
  // A limit of 0 gives 0 instead of a division by zero.
  auto below = [&rng](uint64_t n) { return n == 0 ? 0 : rng() % n; };
  // Mostly small sizes, now and then large ones: page and chunk boundaries
  // and whole read-ahead windows all get their turn.
  auto some_size = [&]() -> uint64_t {
    switch (below(4)) {
      case 0:
        return 1 + below(100);
      case 1:
        return 1 + below(8192);
      case 2:
        return 1 + below(200000);
      default:
        return 1 + below(1500000);
    }
  };
  ModelFile file(path, "exerciser seed " + std::to_string(options.seed) +
                           " (rerun with ZELKFS_EXERCISER_SEED=" + std::to_string(options.seed) +
                           " ZELKFS_EXERCISER_OPS=" + std::to_string(options.operations) +
                           " ZELKFS_EXERCISER_MAX_SIZE=" + std::to_string(options.max_size) + ")");
  // Strictly above: a max_size of exactly 64 MiB is not spread.
  const bool spread = options.max_size > ExerciserOptions::kSpreadAbove;
  // Far from the end, the written ranges are the interesting places: an
  // offset from which `length` bytes meet an edge of one of them, or of
  // the file.
  auto near_an_edge = [&](uint64_t length) -> uint64_t {
    const std::map<uint64_t, std::string>& extents = file.model().extents();
    // One more choice than there are extents: the last one keeps the end of the file as the edge.
    const uint64_t pick = below(extents.size() + 1);
    uint64_t edge = file.model().size();
    if (pick < extents.size()) {
      auto it = std::next(extents.begin(), static_cast<long>(pick));
      edge = it->first + (below(2) ? it->second.size() : 0);
    }
    // For an edge at 100000 and a length of 5000, offsets run from 90904 up to, but not including,
    // 104096: from a range that ends a page before the edge to one that starts almost a page after
    // it.
    const uint64_t from = edge > length + 4096 ? edge - length - 4096 : 0;
    const uint64_t offset = from + below(edge + 4096 - from);
    // Pulled back so that offset + length stays within max_size, for lengths up to max_size.
    return std::min(offset, options.max_size - std::min(options.max_size, length));
  };
  // Far jumps favour the top of the range, so that the file soon crosses
  // whatever limit lies below max_size.
  auto anywhere = [&](uint64_t limit) { return std::max(below(limit), below(limit)); };
  int stores_left = options.stores;
  bool changed = false;  // since the file was last stored
  // Whether step `choice` stores the file: an mmap write (its msync is an
  // fsync) always, a sync, close, check or remount after a change.
  auto stores = [&changed](uint64_t choice) {
    return (choice >= 67 && choice < 72) || (changed && choice >= 72);
  };
  uint64_t peak = 0;
  if (!file.Open()) return false;
  for (int step = 0; step < options.operations; step++) {
    const uint64_t size = file.model().size();
    peak = std::max(peak, size);
    uint64_t choice = below(100);
    while (stores_left == 0 && stores(choice)) choice = below(100);
    bool stored = stores(choice);
    bool ok = true;
    if (choice < 30) {
      uint64_t length = std::min(some_size(), options.max_size);
      // Without spread, 7 selects the last branch and draws nothing from the generator.
      const uint64_t where = spread ? below(8) : 7;
      uint64_t offset;
      if (where < 2) {
        offset = anywhere(options.max_size - length + 1);
      } else if (where < 4) {
        offset = near_an_edge(length);
      } else {
        // At least 1 remains as the limit, since length is at most max_size. With a size of 1000
        // and a length of 100, offsets go up to 70999, and one past 1000 leaves a hole.
        offset = below(std::min(size + 70000, options.max_size - length + 1));
      }
      // The first argument changes with the step, so that each write gets a pattern of its own.
      ok = file.Write(offset, Pattern(options.seed * 1000003 + step, offset, length));
      changed = true;
    } else if (choice < 48) {
      if (spread && below(2) == 0) {
        const uint64_t length = some_size();
        ok = file.Read(near_an_edge(length), length);
      } else {
        // May start up to 4999 bytes past the end, where both sides must return nothing.
        ok = file.Read(below(size + 5000), some_size());
      }
    } else if (choice < 60) {
      const uint64_t where = spread ? below(8) : 7;
      uint64_t target;
      if (where < 2) {
        target = anywhere(options.max_size + 1);
      } else if (where < 3) {
        target = near_an_edge(0);
      } else {
        // Half of these shrink the file or keep its size, the others grow it by a random size.
        target = below(2) ? below(size + 1) : size + some_size();
      }
      // By path, the new size is stored at once.
      bool by_path = below(5) == 0;
      if (by_path && stores_left == 0) by_path = false;
      stored = by_path;
      ok = file.Truncate(std::min(target, options.max_size), by_path);
      changed = !by_path;
    } else if (choice < 67) {
      if (spread && below(2) == 0) {
        const uint64_t length = some_size();
        ok = file.MmapRead(near_an_edge(length), length);
      } else {
        ok = file.MmapRead(below(size + 1), some_size());
      }
    } else if (choice < 72) {
      uint64_t offset = spread && below(2) == 0 ? near_an_edge(0) : below(size + 1);
      ok = file.MmapWrite(offset, Pattern(options.seed * 7 + step, offset, some_size()));
    } else if (choice < 80) {
      ok = file.Sync(below(2) == 0);
    } else if (choice < 90) {
      ok = file.Close() && file.Open();
    } else if (choice < 99) {
      ok = file.CheckWhole("mount");
    } else if (options.remount) {
      ok = remount(&file, options) && file.Open();
    }
    if (stored) {
      if (stores_left > 0) stores_left--;
      changed = false;
    }
    if (!ok) return false;
  }
  if (sizes != nullptr) {
    sizes->last = file.model().size();
    // The peak is taken at the start of each step, so the size after the last one has to be added
    // here.
    sizes->largest = std::max(peak, sizes->last);
  }
  // Closes first, so that the final check runs with no descriptor of the exerciser's still open.
  if (!file.Close() || !file.CheckWhole("end")) return false;
  return !options.remount || remount(&file, options);
}

}  // namespace testing
}  // namespace zelkfs
