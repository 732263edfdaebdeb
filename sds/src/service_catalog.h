// The registry (services announcing themselves) and the directory (services
// linked to containers) of one namespace, kept as files in the store root
// so that every process on the store shares them.
//
// Layout under the root:
//   services/ESC(TYPE)/ESC(ID)                 the last registration of a service
//   links/ACCOUNT/CONTAINER/ESC(TYPE)          the services linked to a container
//   links.lock                                 flock serialising the linkers
//   tmp/                                       staging of the records
// ESC is EscapeName: a service type or identifier never leaves its directory.
// Records are GLib key files, each replaced whole by an atomic rename, so a
// reader never sees half of one.
//
// A service is up while its last registration has tag "tag.up" = "true" and
// was made less than service_expiry seconds ago (by the wall clock, either
// way, so a clock set back does not keep a dead service up for long).
//
// No state besides the root and the expiry: one thread at a time per
// object, any number of objects and processes on one root.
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

  // Like ListLinks; when nothing is linked and `autocreate` is set, links
  // the up service of `type` with the highest "stat.cpu" first
  // (ZELK_ERR_UNAVAILABLE when none is up). Linkers in all processes are
  // serialised, so concurrent calls end with one link.
  Status Link(const ContainerId& id, const std::string& type, bool autocreate,
              std::vector<std::string>* entries);

 private:
  ServiceCatalog(const std::string& root, int64_t expiry_s) : root(root), expiry_s(expiry_s) {}

  Status LinkPath(const ContainerId& id, const std::string& type, std::string* path) const;

  const std::string root;
  const int64_t expiry_s;
};

}  // namespace zelksds

#endif  // ZELKSDS_SRC_SERVICE_CATALOG_H_
