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
#include <sstream>

#include "tests/integration/mount_fixture.h"

namespace zelkfs {
namespace testing {

namespace {

constexpr size_t kHistory = 40;

sigjmp_buf bus_jump;

void on_sigbus(int) { siglongjmp(bus_jump, 1); }

// Where two texts first differ, for failure messages.
std::string FirstDifference(const std::string& got, const std::string& want) {
  size_t n = std::min(got.size(), want.size());
  size_t i = 0;
  while (i < n && got[i] == want[i]) i++;
  std::ostringstream out;
  out << "sizes " << got.size() << " (mount) and " << want.size()
      << " (model), first difference at " << i;
  if (i < n) {
    out << ": mount has " << static_cast<int>(static_cast<unsigned char>(got[i])) << ", model "
        << static_cast<int>(static_cast<unsigned char>(want[i]));
  }
  return out.str();
}

}  // namespace

bool CopyFromMapping(void* dst, const void* src, size_t size) {
  struct sigaction action, previous;
  memset(&action, 0, sizeof(action));
  action.sa_handler = on_sigbus;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, &previous);
  bool ok = true;
  if (sigsetjmp(bus_jump, 1) == 0) {
    memcpy(dst, src, size);
  } else {
    ok = false;
  }
  sigaction(SIGBUS, &previous, nullptr);
  return ok;
}

ModelFile::ModelFile(std::string path, std::string context)
    : path_(std::move(path)), context_(std::move(context)) {}

ModelFile::~ModelFile() {
  if (fd_ >= 0) close(fd_);
}

void ModelFile::Note(const std::string& op) {
  history_.push_back(op);
  while (history_.size() > kHistory) history_.pop_front();
}

std::string ModelFile::History() const {
  std::string out;
  for (const std::string& op : history_) out += "  " + op + "\n";
  return out;
}

bool ModelFile::Fail(const std::string& what) {
  ADD_FAILURE() << what << "\n" << context_ << "\nlast operations, oldest first:\n" << History();
  return false;
}

bool ModelFile::Open() {
  Note("open");
  if (fd_ >= 0) return true;
  fd_ = open(path_.c_str(), O_RDWR | O_CREAT, 0644);
  if (fd_ < 0) return Fail("open: " + ErrnoName(errno));
  return true;
}

bool ModelFile::Close() {
  Note("close");
  if (fd_ < 0) return true;
  int r = close(fd_);
  fd_ = -1;
  if (r != 0) return Fail("close: " + ErrnoName(errno));
  return true;
}

bool ModelFile::Write(uint64_t offset, const std::string& data) {
  Note("write off=" + std::to_string(offset) + " size=" + std::to_string(data.size()));
  if (fd_ < 0 && !Open()) return false;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n =
        pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n <= 0) return Fail("write: " + ErrnoName(n < 0 ? errno : EIO));
    done += static_cast<size_t>(n);
  }
  if (model_.size() < offset + data.size()) model_.resize(offset + data.size(), '\0');
  model_.replace(offset, data.size(), data);
  return true;
}

bool ModelFile::Read(uint64_t offset, size_t size) {
  Note("read off=" + std::to_string(offset) + " size=" + std::to_string(size));
  if (fd_ < 0 && !Open()) return false;
  std::string got(size, '\0');
  size_t done = 0;
  while (done < size) {
    ssize_t n = pread(fd_, &got[done], size - done, static_cast<off_t>(offset + done));
    if (n < 0) return Fail("read: " + ErrnoName(errno));
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  got.resize(done);
  std::string want = offset < model_.size() ? model_.substr(offset, size) : std::string();
  if (got != want) return Fail("read differs: " + FirstDifference(got, want));
  return true;
}

bool ModelFile::Truncate(uint64_t size, bool by_path) {
  Note(std::string(by_path || fd_ < 0 ? "truncate(path)" : "ftruncate") +
       " size=" + std::to_string(size));
  int r = by_path || fd_ < 0 ? truncate(path_.c_str(), static_cast<off_t>(size))
                             : ftruncate(fd_, static_cast<off_t>(size));
  if (r != 0) return Fail("truncate: " + ErrnoName(errno));
  model_.resize(size, '\0');
  return true;
}

bool ModelFile::MmapRead(uint64_t offset, size_t size) {
  Note("mmap read off=" + std::to_string(offset) + " size=" + std::to_string(size));
  if (fd_ < 0 && !Open()) return false;
  const size_t length = model_.size();
  if (length == 0 || offset >= length) return true;
  size = std::min<size_t>(size, length - offset);
  void* map = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd_, 0);
  if (map == MAP_FAILED) return Fail("mmap: " + ErrnoName(errno));
  std::string got(size, '\0');
  bool ok = CopyFromMapping(&got[0], static_cast<char*>(map) + offset, size);
  munmap(map, length);
  if (!ok) return Fail("SIGBUS reading the mapping");
  std::string want = model_.substr(offset, size);
  if (got != want) return Fail("mmap read differs: " + FirstDifference(got, want));
  return true;
}

bool ModelFile::MmapWrite(uint64_t offset, const std::string& data) {
  Note("mmap write off=" + std::to_string(offset) + " size=" + std::to_string(data.size()));
  if (fd_ < 0 && !Open()) return false;
  const size_t length = model_.size();
  if (length == 0 || offset >= length) return true;
  const size_t size = std::min<size_t>(data.size(), length - offset);
  void* map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (map == MAP_FAILED) return Fail("mmap: " + ErrnoName(errno));
  // Reading first faults the pages in: a SIGBUS shows here, not in memcpy.
  std::string probe(size, '\0');
  bool ok = CopyFromMapping(&probe[0], static_cast<char*>(map) + offset, size);
  if (ok) memcpy(static_cast<char*>(map) + offset, data.data(), size);
  int synced = ok ? msync(map, length, MS_SYNC) : 0;
  int err = errno;
  munmap(map, length);
  if (!ok) return Fail("SIGBUS writing the mapping");
  if (synced != 0) return Fail("msync: " + ErrnoName(err));
  model_.replace(offset, size, data.substr(0, size));
  return true;
}

bool ModelFile::Sync(bool data_only) {
  Note(data_only ? "fdatasync" : "fsync");
  if (fd_ < 0) return true;
  if ((data_only ? fdatasync(fd_) : fsync(fd_)) != 0) {
    return Fail(std::string(data_only ? "fdatasync: " : "fsync: ") + ErrnoName(errno));
  }
  return true;
}

bool ModelFile::CheckWhole(const std::string& where) {
  Note("check whole file (" + where + ")");
  struct stat st;
  if (check_after_open_) {
    int fd = open(path_.c_str(), O_RDONLY);
    if (fd < 0) return Fail("open (" + where + "): " + ErrnoName(errno));
    int r = fstat(fd, &st);
    int err = errno;
    close(fd);
    if (r != 0) return Fail("fstat (" + where + "): " + ErrnoName(err));
  } else if (stat(path_.c_str(), &st) != 0) {
    return Fail("stat (" + where + "): " + ErrnoName(errno));
  }
  if (static_cast<uint64_t>(st.st_size) != model_.size()) {
    return Fail("size (" + where + ") is " + std::to_string(st.st_size) + ", model " +
                std::to_string(model_.size()));
  }
  std::string got = ReadPath(path_);
  if (got.compare(0, 4, "ERR:") == 0 && model_.compare(0, 4, "ERR:") != 0) {
    return Fail("read (" + where + "): " + got);
  }
  if (got != model_)
    return Fail("content (" + where + ") differs: " + FirstDifference(got, model_));
  return true;
}

bool RunFileExerciser(const std::string& path, const ExerciserOptions& options) {
  std::mt19937_64 rng(options.seed);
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
                           " (rerun with "
                           "ZELKFS_EXERCISER_SEED=" +
                           std::to_string(options.seed) + ")");
  if (!file.Open()) return false;
  for (int step = 0; step < options.operations; step++) {
    const uint64_t size = file.model().size();
    const uint64_t choice = below(100);
    bool ok = true;
    if (choice < 30) {
      uint64_t length = std::min(some_size(), options.max_size);
      uint64_t offset = below(std::min(size + 70000, options.max_size - length + 1));
      ok = file.Write(offset, Pattern(options.seed * 1000003 + step, offset, length));
    } else if (choice < 48) {
      ok = file.Read(below(size + 5000), some_size());
    } else if (choice < 60) {
      uint64_t target = below(2) ? below(size + 1) : size + some_size();
      ok = file.Truncate(std::min(target, options.max_size), below(5) == 0);
    } else if (choice < 67) {
      ok = file.MmapRead(below(size + 1), some_size());
    } else if (choice < 72) {
      uint64_t offset = below(size + 1);
      ok = file.MmapWrite(offset, Pattern(options.seed * 7 + step, offset, some_size()));
    } else if (choice < 80) {
      ok = file.Sync(below(2) == 0);
    } else if (choice < 90) {
      ok = file.Close() && file.Open();
    } else if (choice < 99) {
      ok = file.CheckWhole("mount");
    } else if (options.remount) {
      file.Note("remount with an empty cache");
      ok = file.Close();
      if (ok) {
        file.SetPath(options.remount());
        ok = file.CheckWhole("after remount") && file.Open();
      }
    }
    if (!ok) return false;
  }
  return file.Close() && file.CheckWhole("end");
}

}  // namespace testing
}  // namespace zelkfs
