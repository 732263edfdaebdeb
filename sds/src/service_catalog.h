// The registry (services announcing themselves) and the directory (services
// linked to containers) of one namespace, kept where the namespace's store
// is, so that every process on the store, on any machine, shares them.
//
// Records, by name:
//   services/ESC(TYPE)/ESC(ID)                 the last registration of a service
//   links/ACCOUNT/CONTAINER/ESC(TYPE)          the services linked to a container
// ESC is EscapeName: a service type or identifier never leaves its directory.
// Records are GLib key files, each replaced whole, so a reader never sees
// half of one. On the local store they are files under the root (staged in
// tmp/ and renamed; links.lock serialises the linkers); on S3 they are
// objects whose keys hold no '/' (".zelksds-catalog~" and the escaped
// name), which no container or object can take.
//
// A service is up while its last registration has tag "tag.up" = "true" and
// was made less than service_expiry seconds ago (by the wall clock, either
// way, so a clock set back does not keep a dead service up for long).
//
// Thread-safe; any number of objects and processes on one store.
#ifndef ZELKSDS_SRC_SERVICE_CATALOG_H_
#define ZELKSDS_SRC_SERVICE_CATALOG_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sds/src/namespace_config.h"
#include "sds/src/object_store.h"
#include "sds/src/status.h"

namespace zelksds {

// Where records are kept: whole records under '/'-separated names.
// Thread-safe.
class RecordStore {
 public:
  virtual ~RecordStore() = default;
  // Replaces the record `name` whole.
  virtual Status Put(const std::string& name, const std::string& data) = 0;
  // ZELK_ERR_NOT_FOUND when there is none.
  virtual Status Get(const std::string& name, std::string* data) = 0;
  // The last parts of the names directly under `dir`; none when empty.
  virtual Status List(const std::string& dir, std::vector<std::string>* leaves) = 0;
  // Stores `data` as `name` unless a record is there; *stored = the record
  // kept, ours or the earlier one. Concurrent callers end with one record.
  virtual Status PutIfAbsent(const std::string& name, const std::string& data,
                             std::string* stored) = 0;
};

struct Registration {
  std::string type;
  std::string id;
  std::string address;  // "host:port"
  std::vector<std::pair<std::string, std::string>> tags;
  int64_t time_ms = 0;  // wall clock, milliseconds since the epoch
};

class ServiceCatalog {
 public:
  // Opens the catalog of the namespace `config` describes, making the store
  // root and the catalog's directories when missing.
  static Status Open(const NamespaceConfig& config, std::unique_ptr<ServiceCatalog>* out);

  // Records `reg` (its time is set here) as the last registration of its
  // service. ZELK_ERR_BAD_REQUEST for an empty or unusable type, identifier
  // or address (no ',' or control characters: the address goes into
  // comma-separated entries) or an empty tag name.
  Status Register(Registration reg);

  // The services of `type` that are up, in identifier order.
  Status ListUp(const std::string& type, std::vector<Registration>* out) const;

  // The entries "SEQ,TYPE,HOST:PORT," of the services of `type` linked to
  // container `id`; none when nothing is linked.
  Status ListLinks(const ContainerId& id, const std::string& type,
                   std::vector<std::string>* entries) const;

  // Like ListLinks; when nothing is linked and `link_if_missing` is set, links
  // the up service of `type` with the highest "stat.cpu" first
  // (ZELK_ERR_UNAVAILABLE when none is up). The link is stored by
  // RecordStore::PutIfAbsent, so concurrent calls in all processes end with
  // one link, which all of them return.
  Status Link(const ContainerId& id, const std::string& type, bool link_if_missing,
              std::vector<std::string>* entries);

 private:
  ServiceCatalog(std::unique_ptr<RecordStore> records, int64_t expiry_s)
      : records(std::move(records)), expiry_s(expiry_s) {}

  Status LinkName(const ContainerId& id, const std::string& type, std::string* name) const;

  const std::unique_ptr<RecordStore> records;
  const int64_t expiry_s;
};

}  // namespace zelksds

#endif  // ZELKSDS_SRC_SERVICE_CATALOG_H_
