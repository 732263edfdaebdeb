// The store on an S3 bucket (AWS S3, MinIO, Ceph RGW, Swift's s3api), one
// bucket per namespace, made beforehand by its owner (never created here).
//
// Layout in the bucket:
//   ACCOUNT/CONTAINER             marker: the container exists
//   ACCOUNT/CONTAINER/NAME        one object per object
//   keys without '/'              the layer's own records (service catalog,
//                                 creation candidates); no container or
//                                 object key can take one
//
// A container is made by a conditional write of its marker
// (S3Client::PutIfAbsent), so an existing one is never touched. Uploads are
// one PUT streamed from the source, or above the multipart threshold a
// multipart upload with up to `upload_threads` parts in flight (memory: see
// MultipartBuffers; MultipartPartSize for the size of a part); either way
// readers see the old object or the whole new one. A failed multipart
// upload is aborted. Answers lost after the store did the work are taken
// for what they did: a completion whose repeat finds the upload gone counts
// when the object holds this upload's write token, size and ETag, and an
// initiation that was repeated aborts the uploads its lost attempts started.
// Downloads are ranged GETs streamed into the sink; a range past the end is
// found from the object's size before any byte goes to the sink, and a
// download cut by a transient failure resumes where it stopped, on the same
// version of the object (If-Match on its ETag).
//
// S3 answers a DELETE of a missing key with success and has no "create only"
// upload on every server: Delete and Upload without replace look first
// (HEAD), which a concurrent writer can race.
//
// Thread-safe: the client is, and the set of known containers is guarded by
// `mutex`.
#ifndef ZELKSDS_SRC_S3_STORE_H_
#define ZELKSDS_SRC_S3_STORE_H_

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sds/src/namespace_config.h"
#include "sds/src/object_store.h"
#include "sds/src/s3_client.h"

namespace zelksds {

// The largest object S3 stores: 5 TiB (AWS's limit; a multipart upload of
// 10,000 parts of at most 5 GiB each could say more, a single PUT is at
// most 5 GiB).
constexpr uint64_t kMaxS3Object = 5ull << 40;

// The part size of a multipart upload of `size` bytes: `part_size`, grown
// so that the object has at most 16 parts as long as parts stay within
// 64 MiB, and always large enough for S3's limit of 10,000 parts. Some
// stores (Swift's s3api) serve a multipart object part by part, paying a
// round trip inside the store for each one on every read: a 1 GiB object in
// 16 MiB parts reads at about half the rate of one stored whole.
//
// Within S3's limits up to kMaxS3Object: at most 10,000 parts, each at most
// 5 GiB (the configured size is), all but the last at least 5 MiB (so is
// the configured size). Past 625 GiB (10,000 parts of 64 MiB) parts grow
// with the object, to 525 MiB at 5 TiB.
uint64_t MultipartPartSize(uint64_t size, uint64_t part_size);

// How many parts of `part_size` bytes a multipart upload holds in memory:
// upload_threads + 2 (one part in each worker, one queued, one being read
// from the source) while they fit in 1 GiB, and never fewer than 2, one
// sent while the next is read. Workers are one fewer than the buffers at
// most: an upload of 5 TiB (parts of 525 MiB) sends one part at a time.
size_t MultipartBuffers(uint64_t part_size, int upload_threads);

class S3Store : public ObjectStore {
 public:
  static Status Open(const NamespaceConfig& config, std::unique_ptr<ObjectStore>* out);

  Status CreateContainer(const ContainerId& id) override;
  Status Upload(const ObjectId& id, bool replace, UploadSource* source, uint64_t* stored) override;
  Status Download(const ObjectId& id, const std::vector<ByteRange>& ranges,
                  const DownloadSink& sink, uint64_t* delivered) override;
  Status Delete(const ObjectId& id) override;
  Status GetUsage(const ContainerId& id, uint64_t* used, uint64_t* available) override;
  // The keys ACCOUNT/CONTAINER/NAME, a page of the bucket's listing at a
  // time; the container's marker and deeper keys are not objects.
  Status List(const ContainerId& id, const std::function<Status(const ObjectInfo&)>& each) override;
  // kMaxS3Object: AWS's limit for one object.
  uint64_t MaxObjectSize() const override { return kMaxS3Object; }

 private:
  explicit S3Store(const S3Config& config) : client(config) {}

  // ZELK_ERR_NOT_FOUND without the container's marker.
  Status CheckContainer(const ContainerId& id);
  // The object's size, ETag and (with `write_token`) write token (empty
  // without one); ZELK_ERR_NOT_FOUND when missing.
  Status Head(const std::string& key, uint64_t* size, std::string* etag,
              std::string* write_token = nullptr);
  // Sends [offset, offset + size) to the sink. `total` is the object's size
  // when known (0 with `etag` empty: learnt from the answer, and a range
  // past it fails before anything is sent).
  Status GetRange(const std::string& key, uint64_t offset, uint64_t size, std::string etag,
                  const DownloadSink& sink, uint64_t* delivered);
  Status PutSingle(const std::string& key, UploadSource* source, uint64_t size);
  Status PutMultipart(const std::string& key, UploadSource* source, uint64_t size);
  // Whether the object under `key` is the whole result of the multipart
  // upload with write token `token` of `size` bytes in parts `part_etags`.
  bool IsOurUpload(const std::string& key, uint64_t size, const std::string& token,
                   const std::vector<std::string>& part_etags);
  // Aborts an upload; a failure is logged, its parts left to the bucket's
  // lifecycle rules.
  void AbortUpload(const std::string& key, const std::string& upload_id);
  // After an initiation of upload `upload_id` that was repeated (an answer
  // lost, `elapsed` from the first attempt to the answer): aborts the
  // uploads of `key` that the lost attempts started.
  void AbortLostUploads(const std::string& key, const std::string& upload_id,
                        std::chrono::milliseconds elapsed);

  S3Client client;
  std::mutex mutex;
  std::set<std::string> known_containers;  // guarded by mutex; containers are never removed
};

}  // namespace zelksds

#endif  // ZELKSDS_SRC_S3_STORE_H_
