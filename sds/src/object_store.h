// The storage backend under the C interface: containers of whole objects.
//
// One ObjectStore serves one namespace. Implementations must let several
// processes use one store at once, keep every object whole (an upload is
// seen completely or not at all, also across crashes), and check every name
// they turn into a path or a key. LocalStore is the embedded one, S3Store
// the one on an S3 bucket.
//
// Thread-safe: one ObjectStore serves calls from several threads at once,
// on different objects or the same one.
#ifndef ZELKSDS_SRC_OBJECT_STORE_H_
#define ZELKSDS_SRC_OBJECT_STORE_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "sds/src/status.h"

namespace zelksds {

// Transfers move through buffers of this size: a download never holds more
// of an object in memory.
constexpr size_t kChunkSize = 64 * 1024;

struct ContainerId {
  std::string account;
  std::string container;
};

struct ObjectId {
  ContainerId container;
  std::string name;
};

// One object of a container, as a listing gives it.
struct ObjectInfo {
  std::string name;
  uint64_t size;         // bytes
  int64_t modified_sec;  // when it was stored, seconds since the epoch
};

struct ByteRange {
  uint64_t offset;
  uint64_t size;
};

// Where an upload's bytes come from.
class UploadSource {
 public:
  virtual ~UploadSource() = default;
  // Fills up to `capacity` bytes of `buf`; *count = bytes given, 0 once the
  // source has given everything. An error status aborts the upload.
  virtual Status Read(unsigned char* buf, size_t capacity, size_t* count) = 0;
  // The bytes the source announces it will give.
  virtual uint64_t Size() const = 0;
};

// Where a download's bytes go, in order. An error status stops it.
using DownloadSink = std::function<Status(const unsigned char* data, size_t size)>;

class ObjectStore {
 public:
  virtual ~ObjectStore() = default;

  // ZELK_ERR_EXISTS when the container exists; its content stays untouched.
  virtual Status CreateContainer(const ContainerId& id) = 0;

  // Stores all the bytes of `source` as object `id`, atomically. With
  // `replace` false an existing object is an error (ZELK_ERR_EXISTS).
  // ZELK_ERR_NOT_FOUND without the container. *stored = bytes stored.
  virtual Status Upload(const ObjectId& id, bool replace, UploadSource* source,
                        uint64_t* stored) = 0;

  // Sends each range of object `id` to `sink`, in order, in pieces of at
  // most kChunkSize bytes. ZELK_ERR_NOT_FOUND without the object,
  // ZELK_ERR_RANGE (before anything is sent) when a range reaches past its
  // end. *delivered = bytes the sink accepted, also on failure.
  virtual Status Download(const ObjectId& id, const std::vector<ByteRange>& ranges,
                          const DownloadSink& sink, uint64_t* delivered) = 0;

  // ZELK_ERR_NOT_FOUND when there is no such object.
  virtual Status Delete(const ObjectId& id) = 0;

  // *used = bytes of the container's objects; *available = free space the
  // store could still give it.
  virtual Status GetUsage(const ContainerId& id, uint64_t* used, uint64_t* available) = 0;

  // Calls `each` with every object of the container, in byte order of the
  // names (memcmp order), so that a caller can walk the listing beside
  // another sorted list. Containers may hold millions of objects, so the
  // listing is streamed: S3Store holds one page of the store's listing
  // (up to 1000 keys) at a time; LocalStore holds only the names, which it
  // must sort, and looks each object up as its turn comes. An error status
  // from `each` stops the listing and is returned.
  // ZELK_ERR_NOT_FOUND without the container. An object stored or deleted
  // while the listing runs may or may not show.
  virtual Status List(const ContainerId& id,
                      const std::function<Status(const ObjectInfo&)>& each) = 0;

  // The size of the largest object the store can hold; an upload announcing
  // more is refused before anything is read or sent.
  virtual uint64_t MaxObjectSize() const = 0;
};

}  // namespace zelksds

#endif  // ZELKSDS_SRC_OBJECT_STORE_H_
