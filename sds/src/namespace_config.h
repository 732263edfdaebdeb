// The description of one namespace, read from NS.conf in the configuration
// directory ($ZELK_CONF_DIR, or /etc/zelk when unset).
//
// A missing file means the defaults: the embedded local store under
// /var/lib/zelk/NS, no quota, registrations up for 30 seconds. The file
// format is described in zelksds.h. A file that holds a secret key must be
// readable by its owner only.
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

// Where and how the S3 backend reaches its bucket. The secret key is never
// logged nor put in a message.
struct S3Config {
  std::string endpoint;  // "http(s)://host[:port]", no trailing '/'
  std::string region = "us-east-1";
  std::string bucket;
  std::string access_key;                      // from the file, else $AWS_ACCESS_KEY_ID
  std::string secret_key;                      // from the file, else $AWS_SECRET_ACCESS_KEY
  bool virtual_host = false;                   // addressing = virtual: BUCKET.host/KEY
  uint64_t multipart_threshold = 64ull << 20;  // bytes; larger uploads go in parts
  uint64_t part_size = 16ull << 20;            // bytes per part (at least 5 MiB)
  int upload_threads = 4;                      // parts in flight per upload
  int retries = 5;                             // further attempts after a transient failure
  int timeout = 30;                            // seconds: connect limit, and the longest stall
};

struct NamespaceConfig {
  std::string name;                                // the namespace
  std::string file;                                // the file read; empty when there was none
  std::string backend = "local";                   // "local" or "s3"
  std::string root;                                // where the store keeps everything
  uint64_t quota = 0;                              // container quota in bytes; 0: none
  int64_t service_expiry = kDefaultServiceExpiry;  // seconds a registration counts as up
  // The settings of the programs above the store (kProgramSettings): the
  // metadata service's credential files and its server's Redis
  // credentials, by key; a key that is not set is absent.
  std::map<std::string, std::string> metadata;
  S3Config s3;  // with backend "s3"
};

// A setting that the store only keeps for the programs above it (read
// through zelk_sds_config_get): either an absolute path or one word.
struct ProgramSetting {
  const char* key;
  bool path;  // true: an absolute path; false: one word without white space
};
extern const ProgramSetting kProgramSettings[11];

// The entry of kProgramSettings for `key`, or null.
const ProgramSetting* FindProgramSetting(const std::string& key);

// The configuration directory in use.
std::string ConfigDir();

// Fills *out for namespace `ns`. Errors (code ZELK_ERR_BAD_REQUEST) for a
// name that is not a safe path component, an unreadable file, an unknown
// key, a malformed line or a bad value; messages name the file and line.
Status LoadNamespaceConfig(const std::string& ns, NamespaceConfig* out);

}  // namespace zelksds

#endif  // ZELKSDS_SRC_NAMESPACE_CONFIG_H_
