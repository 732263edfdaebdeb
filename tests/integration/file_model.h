// A file on a mount checked against an in-memory model of its content: every
// operation is applied to both, every read is compared with the model, and a
// mismatch fails the test with the operations that led to it.
#ifndef ZELKFS_TESTS_INTEGRATION_FILE_MODEL_H_
#define ZELKFS_TESTS_INTEGRATION_FILE_MODEL_H_

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <random>
#include <string>

namespace zelkfs {
namespace testing {

// Copies `size` bytes from mapped memory; false, instead of the process
// dying, when the access raises SIGBUS.
bool CopyFromMapping(void* dst, const void* src, size_t size);

class ModelFile {
 public:
  // `context` is printed with every failure (a seed, for instance).
  ModelFile(std::string path, std::string context);
  ~ModelFile();
  ModelFile(const ModelFile&) = delete;
  ModelFile& operator=(const ModelFile&) = delete;

  // The file's path changes with a remount; the model stays.
  void SetPath(const std::string& path) { path_ = path; }
  const std::string& model() const { return model_; }
  // Sets the model without touching the file: what it is known to hold.
  void Assume(const std::string& content) { model_ = content; }
  bool is_open() const { return fd_ >= 0; }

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
  // Reads the whole file through a descriptor of its own, and its size:
  // by stat(2) of the path before the open, or, with
  // CheckAfterOpen(true), by fstat(2) of the new descriptor. Between
  // clients that keep attributes for a while only an open promises the
  // latest size.
  bool CheckWhole(const std::string& where);
  void CheckAfterOpen(bool after_open) { check_after_open_ = after_open; }

  // The last operations, oldest first, one per line.
  std::string History() const;
  void Note(const std::string& op);

 private:
  bool Fail(const std::string& what);

  std::string path_;
  const std::string context_;
  bool check_after_open_ = false;
  std::string model_;
  int fd_ = -1;
  std::deque<std::string> history_;
};

// A seeded random mix of operations on one file against its model: writes,
// reads, truncations up and down (through the descriptor and by path), mmap
// reads and writes, fsync and fdatasync, close and reopen, and, through
// `remount` (which unmounts, mounts again with an empty cache and returns the
// file's new path; may be null), remounts. Stops at the first mismatch.
struct ExerciserOptions {
  uint64_t seed = 1;
  int operations = 300;
  uint64_t max_size = 6 << 20;
  std::function<std::string()> remount;
};
// True when every operation matched.
bool RunFileExerciser(const std::string& path, const ExerciserOptions& options);

}  // namespace testing
}  // namespace zelkfs

#endif  // ZELKFS_TESTS_INTEGRATION_FILE_MODEL_H_
