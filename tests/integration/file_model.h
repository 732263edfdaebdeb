// A file on a mount checked against an in-memory model of its content: every
// operation is applied to both, every read is compared with the model, and a
// mismatch fails the test with the operations that led to it. The model keeps
// only what was written, so that files of several GiB, mostly holes, cost
// what their writes cost.
#ifndef ZELKFS_TESTS_INTEGRATION_FILE_MODEL_H_
#define ZELKFS_TESTS_INTEGRATION_FILE_MODEL_H_

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <string>

namespace zelkfs {
namespace testing {

// Copies `size` bytes from mapped memory; false, instead of the process
// dying, when the access raises SIGBUS.
bool CopyFromMapping(void* dst, const void* src, size_t size);

// A file's content as its size and the ranges written into it, zeros
// everywhere else. Extents never overlap nor touch: a write merges with the
// extents it covers or meets, a truncation cuts them.
class SparseContent {
 public:
  SparseContent() = default;
  // All of `content`, as one extent.
  explicit SparseContent(const std::string& content);

  uint64_t size() const { return file_size; }
  // Offset of each extent to its bytes.
  const std::map<uint64_t, std::string>& extents() const { return written; }

  // As pwrite(2): the size grows to cover the new bytes.
  void Write(uint64_t offset, const std::string& data);
  // As ftruncate(2): cut, or grown with zeros.
  void Resize(uint64_t size);
  // As pread(2): the bytes from `offset`, short or empty past the end.
  std::string Read(uint64_t offset, uint64_t length) const;
  // The whole content. REQUIRES: a size that fits in memory.
  std::string ToString() const { return Read(0, file_size); }

 private:
  uint64_t file_size = 0;
  std::map<uint64_t, std::string> written;
};

class ModelFile {
 public:
  // `context` is printed with every failure (a seed, for instance).
  ModelFile(std::string path, std::string context);
  ~ModelFile();
  ModelFile(const ModelFile&) = delete;
  ModelFile& operator=(const ModelFile&) = delete;

  // The file's path changes with a remount; the model stays.
  void SetPath(const std::string& new_path) { path = new_path; }
  const SparseContent& model() const { return content; }
  // Sets the model without touching the file: what it is known to hold.
  void Assume(const std::string& known) { content = SparseContent(known); }
  void Assume(const SparseContent& known) { content = known; }
  bool is_open() const { return fd >= 0; }

  // Each returns false (after failing the test) when the mount's answer
  // differs from the model's or a call fails.
  bool Open();  // O_RDWR | O_CREAT
  bool Close();
  bool Write(uint64_t offset, const std::string& data);
  bool Read(uint64_t offset, size_t size);
  // Through the open descriptor, or by path when `by_path` (or not open).
  bool Truncate(uint64_t size, bool by_path);
  bool MmapRead(uint64_t offset, size_t size);
  // Within the current size only (a mapping cannot grow a file).
  bool MmapWrite(uint64_t offset, const std::string& data);
  bool Sync(bool data_only);
  // Checks the file's size, by stat(2) of the path, or, with
  // CheckAfterOpen(true), by fstat(2) of a new descriptor (between clients
  // that keep attributes for a while only an open promises the latest
  // size); then its content through a descriptor of its own: all of it
  // below kWholeCheckLimit; above, every extent of the model with a margin
  // around its edges, the first and last bytes, and a few random ranges
  // (the holes, mostly), since reading GiBs through the mount at every
  // check would take minutes.
  static constexpr uint64_t kWholeCheckLimit = 64 << 20;
  bool CheckWhole(const std::string& where);
  void CheckAfterOpen(bool after_open) { check_after_open = after_open; }

  // The last operations, oldest first, one per line.
  std::string History() const;
  void Note(const std::string& op);

 private:
  bool Fail(const std::string& what);
  // The size of the file at path, as CheckWhole describes, into *size.
  bool check_size(const std::string& where, uint64_t* size);
  bool check_all_content(const std::string& where);
  bool check_sampled_content(const std::string& where);

  std::string path;
  const std::string context;
  bool check_after_open = false;
  SparseContent content;
  int fd = -1;
  std::deque<std::string> history;
  // Where CheckWhole samples a large file: seeded, so that a rerun reads
  // the same ranges.
  std::mt19937_64 sample_rng{1};
};

// A seeded random mix of operations on one file against its model: writes,
// reads, truncations up and down (through the descriptor and by path), mmap
// reads and writes, fsync and fdatasync, close and reopen, and, through
// `remount` (which unmounts, mounts again with an empty cache and returns the
// file's new path; may be null), remounts, the last one at the end. Stops at
// the first mismatch.
//
// Offsets fall within the file or just past its end. With `max_size` above
// kSpreadAbove, some writes and truncations also go anywhere below it, so
// that the file soon spans most of it, holes mostly, and a share of every
// kind of step goes to the edges of the written ranges, which a random
// offset in GiBs of holes would hardly ever meet.
struct ExerciserOptions {
  static constexpr uint64_t kSpreadAbove = 64 << 20;
  uint64_t seed = 1;
  int operations = 300;
  uint64_t max_size = 6 << 20;
  // How many steps may store the file: an mmap write (its msync is an
  // fsync), a truncation by path, and, after a change, fsync, fdatasync,
  // close and reopen, a whole-file check (its close stores) or a remount.
  // Past it, such steps are drawn again among the others, and truncations
  // go through the descriptor. Negative: no limit. Each store uploads the
  // whole file, which takes a while at GiBs. The final close, check and
  // remount are not counted.
  int stores = -1;
  std::function<std::string()> remount;
};
// The sizes a file had under the exerciser, for tests that need it to
// reach some size.
struct ExerciserSizes {
  uint64_t largest = 0;
  uint64_t last = 0;  // once the operations were done
};
// True when every operation matched. The file's sizes go to *sizes when not
// null.
bool RunFileExerciser(const std::string& path, const ExerciserOptions& options,
                      ExerciserSizes* sizes = nullptr);

}  // namespace testing
}  // namespace zelkfs

#endif  // ZELKFS_TESTS_INTEGRATION_FILE_MODEL_H_
