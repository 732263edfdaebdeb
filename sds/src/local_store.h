// The embedded store: containers and objects as files under a root
// directory, shared by every process that opens the same root.
//
// Layout under the root:
//   containers/ACCOUNT/CONTAINER/objects/NAME   one file per object
//   containers/ACCOUNT/CONTAINER/tmp/up-*       uploads in progress
//   tmp/                                        staging of new containers and
//                                               of directory/registry records
// Account, container and object names are checked to be single safe path
// components before they become paths.
//
// An upload is written to a locked temporary in the container's tmp/,
// synced, renamed over the object and the rename synced, so a reader, or a
// process after a crash, sees the previous object or the whole new one.
// Blocks of an upload that are all zeros are not written: they stay holes
// of a sparse file, read back as zeros and take no disk space (usage still
// counts objects by their size). A
// container is made in tmp/ and renamed into place without replacing
// anything, so an existing one is never touched. Temporaries left by a dead
// process are removed by GetUsage (the container's tmp/) and CreateContainer
// (the root's tmp/); they are never objects and never counted.
//
// No state besides the root, and every temporary is held under its own
// flock (which also keeps out other threads of this process): a LocalStore
// is thread-safe, and any number of them, in any processes, may share a root.
#ifndef ZELKSDS_SRC_LOCAL_STORE_H_
#define ZELKSDS_SRC_LOCAL_STORE_H_

#include <memory>
#include <string>

#include "sds/src/object_store.h"

namespace zelksds {

class LocalStore : public ObjectStore {
 public:
  // Opens the store at `root`, making the root and its layout when missing.
  static Status Open(const std::string& root, std::unique_ptr<ObjectStore>* out);

  Status CreateContainer(const ContainerId& id) override;
  Status Upload(const ObjectId& id, bool replace, UploadSource* source, uint64_t* stored) override;
  Status Download(const ObjectId& id, const std::vector<ByteRange>& ranges,
                  const DownloadSink& sink, uint64_t* delivered) override;
  Status Delete(const ObjectId& id) override;
  Status GetUsage(const ContainerId& id, uint64_t* used, uint64_t* available) override;
  // The regular files of objects/ with names an object can have; uploads in
  // progress live in tmp/ and never show.
  Status List(const ContainerId& id, const std::function<Status(const ObjectInfo&)>& each) override;
  // INT64_MAX, the largest file offset: the filesystem under the root has
  // its own limit (16 TiB on ext4 with 4 KiB blocks, 8 EiB on XFS) and an
  // upload past it fails with its EFBIG.
  uint64_t MaxObjectSize() const override { return INT64_MAX; }

 private:
  explicit LocalStore(const std::string& root) : root(root) {}

  // The container's directory in *path; ZELK_ERR_BAD_REQUEST for a name
  // that cannot be a path component.
  Status ContainerPath(const ContainerId& id, std::string* path) const;
  Status ObjectPath(const ObjectId& id, std::string* container_path,
                    std::string* object_path) const;
  // The status for a missing object: says whether the container is missing.
  Status NotFound(const ObjectId& id, const std::string& container_path) const;

  const std::string root;
};

}  // namespace zelksds

#endif  // ZELKSDS_SRC_LOCAL_STORE_H_
