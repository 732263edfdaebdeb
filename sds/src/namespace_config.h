// The description of one namespace, read from NS.conf in the configuration
// directory ($ZELK_CONF_DIR, or /etc/zelk when unset).
//
// A missing file means the defaults: the embedded local store under
// /var/lib/zelk/NS, no quota, registrations up for 30 seconds. The file
// format is described in zelksds.h.
#ifndef ZELKSDS_SRC_NAMESPACE_CONFIG_H_
#define ZELKSDS_SRC_NAMESPACE_CONFIG_H_

#include <stdint.h>

#include <map>
#include <string>

#include "sds/src/status.h"

namespace zelksds {

constexpr char kDefaultConfDir[] = "/etc/zelk";
constexpr char kDefaultStoreDir[] = "/var/lib/zelk";
constexpr int64_t kDefaultServiceExpiry = 30;  // seconds: five heartbeats of the server

struct NamespaceConfig {
  std::string name;                      // the namespace
  std::string file;                      // the file read; empty when there was none
  std::string backend = "local";         // the only backend for now
  std::string root;                      // where the store keeps everything
  uint64_t quota = 0;                    // container quota in bytes; 0: none
  int64_t service_expiry = kDefaultServiceExpiry;  // seconds a registration counts as up
  // The metadata service's credential files, by key (kMetadataKeys); a key
  // that is not set is absent.
  std::map<std::string, std::string> metadata;
};

// The keys naming the metadata service's credential files; each value is
// an absolute path.
extern const char* const kMetadataKeys[4];

// The configuration directory in use.
std::string ConfigDir();

// Fills *out for namespace `ns`. Errors (code ZELK_ERR_BAD_REQUEST) for a
// name that is not a safe path component, an unreadable file, an unknown
// key, a malformed line or a bad value; messages name the file and line.
Status LoadNamespaceConfig(const std::string& ns, NamespaceConfig* out);

}  // namespace zelksds

#endif  // ZELKSDS_SRC_NAMESPACE_CONFIG_H_
