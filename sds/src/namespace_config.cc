#include "sds/src/namespace_config.h"

#include <stdlib.h>

#include <algorithm>
#include <iterator>
#include <sstream>

#include "sds/src/file_util.h"
#include "zelksds.h"

namespace zelksds {

namespace {

std::string Trim(const std::string& s) {
  const char* kSpace = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// Decimal digits only, within range.
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* out) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

}  // namespace

const char* const kMetadataKeys[4] = {"metadata_token_file", "metadata_tls_cert",
                                      "metadata_tls_key", "metadata_tls_ca"};

std::string ConfigDir() {
  const char* dir = getenv("ZELK_CONF_DIR");
  return dir != nullptr && *dir != '\0' ? dir : kDefaultConfDir;
}

Status LoadNamespaceConfig(const std::string& ns, NamespaceConfig* out) {
  if (!IsSafeComponent(ns)) {
    return Status(ZELK_ERR_BAD_REQUEST, "invalid namespace name \"" + ns + "\"");
  }
  NamespaceConfig config;
  config.name = ns;
  config.root = std::string(kDefaultStoreDir) + "/" + ns;

  const std::string path = ConfigDir() + "/" + ns + ".conf";
  std::string text;
  Status s = ReadWholeFile(path, &text);
  if (s.Code() == ZELK_ERR_NOT_FOUND) {
    *out = config;
    return Status::OK();
  }
  if (!s.ok()) return Status(ZELK_ERR_BAD_REQUEST, s.Message());
  config.file = path;

  std::istringstream lines(text);
  std::string raw;
  bool seen[4] = {false, false, false, false};
  for (int lineno = 1; std::getline(lines, raw); ++lineno) {
    auto error = [&](const std::string& what) {
      return Status(ZELK_ERR_BAD_REQUEST, path + ":" + std::to_string(lineno) + ": " + what);
    };
    std::string line = Trim(raw);
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) return error("malformed line, expected \"key = value\"");
    std::string key = Trim(line.substr(0, eq));
    std::string value = Trim(line.substr(eq + 1));
    if (key.empty()) return error("malformed line, expected \"key = value\"");
    if (std::find(std::begin(kMetadataKeys), std::end(kMetadataKeys), key) !=
        std::end(kMetadataKeys)) {
      if (value.empty() || value[0] != '/') return error(key + " must be an absolute path");
      if (!config.metadata.emplace(key, value).second) {
        return error("key \"" + key + "\" given twice");
      }
      continue;
    }
    int index;
    if (key == "backend") {
      index = 0;
      if (value != "local") return error("unknown backend \"" + value + "\" (known: local)");
      config.backend = value;
    } else if (key == "root") {
      index = 1;
      if (value.empty() || value[0] != '/') return error("root must be an absolute path");
      config.root = value;
    } else if (key == "quota") {
      index = 2;
      if (!ParseUnsigned(value, UINT64_MAX, &config.quota)) {
        return error("quota must be a number of bytes");
      }
    } else if (key == "service_expiry") {
      index = 3;
      uint64_t seconds;
      if (!ParseUnsigned(value, 100L * 365 * 86400, &seconds) || seconds == 0) {
        return error("service_expiry must be a positive number of seconds");
      }
      config.service_expiry = static_cast<int64_t>(seconds);
    } else {
      return error("unknown key \"" + key + "\"");
    }
    if (seen[index]) return error("key \"" + key + "\" given twice");
    seen[index] = true;
  }
  *out = config;
  return Status::OK();
}

}  // namespace zelksds
