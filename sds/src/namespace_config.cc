#include "sds/src/namespace_config.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <set>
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

// A non-empty run of printable ASCII characters other than space.
bool IsWord(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c > ' ' && c <= '~'; });
}

// The line without its comment: a '#' that starts the line or follows
// white space starts a comment, which runs to the end of the line. Any
// other '#' is part of a value ("secret_key = ab#cd").
std::string StripComment(const std::string& line) {
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
      return line.substr(0, i);
    }
  }
  return line;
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

// Reads one key of the S3 backend into *s3. Returns false for a key that is
// not one of them; otherwise *problem is empty or says what is wrong.
bool ParseS3Key(const std::string& key, const std::string& value, S3Config* s3,
                std::set<std::string>* seen, std::string* problem) {
  static const char* const kKeys[] = {"endpoint",
                                      "region",
                                      "bucket",
                                      "access_key",
                                      "secret_key",
                                      "addressing",
                                      "multipart_threshold",
                                      "part_size",
                                      "upload_threads",
                                      "retries",
                                      "timeout"};
  if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) return false;
  if (!seen->insert(key).second) {
    *problem = "key \"" + key + "\" given twice";
    return true;
  }
  uint64_t n = 0;
  if (key == "endpoint") {
    std::string v = value;
    while (!v.empty() && v.back() == '/') v.pop_back();
    size_t host = v.find("://");
    if ((v.rfind("http://", 0) != 0 && v.rfind("https://", 0) != 0) ||
        v.find_first_of("/?# ", host + 3) != std::string::npos || v.size() == host + 3) {
      *problem = "endpoint must be http://HOST[:PORT] or https://HOST[:PORT]";
    }
    s3->endpoint = v;
  } else if (key == "region" || key == "bucket" || key == "access_key" || key == "secret_key") {
    // Keys and secrets are taken as issued: AWS secrets hold '/', '+' and
    // '='. A bucket is one component of every request's path, and the
    // region one field of libcurl's "aws:amz:REGION:s3" and of the
    // signature's scope "DATE/REGION/s3".
    const char* forbidden = key == "bucket" ? "/" : key == "region" ? "/:" : "";
    if (!IsWord(value) || value.find_first_of(forbidden) != std::string::npos) {
      // The value itself is never shown: it may be a secret.
      *problem = key + " must be printable ASCII characters without white space";
      if (key == "bucket") *problem += " and without '/'";
      if (key == "region") *problem += " and without '/' or ':'";
    }
    (key == "region"       ? s3->region
     : key == "bucket"     ? s3->bucket
     : key == "access_key" ? s3->access_key
                           : s3->secret_key) = value;
  } else if (key == "addressing") {
    if (value != "path" && value != "virtual") *problem = "addressing must be path or virtual";
    s3->virtual_host = value == "virtual";
  } else if (key == "multipart_threshold" || key == "part_size") {
    if (!ParseUnsigned(value, 5ull << 30, &n) || n < (5u << 20)) {
      *problem = key + " must be a number of bytes from 5 MiB to 5 GiB";
    }
    (key == "part_size" ? s3->part_size : s3->multipart_threshold) = n;
  } else {
    if (!ParseUnsigned(value, 3600, &n) || (n == 0 && key != "retries") ||
        (key == "upload_threads" && n > 64)) {
      *problem = key + " must be a small positive number";
    }
    (key == "retries"   ? s3->retries
     : key == "timeout" ? s3->timeout
                        : s3->upload_threads) = static_cast<int>(n);
  }
  return true;
}

// Completes an S3 configuration once the whole file is read: required keys,
// the credentials from the environment, and a file that holds a secret kept
// from other users.
Status FinishS3Config(const std::string& path, const struct stat& st, NamespaceConfig* config) {
  S3Config& s3 = config->s3;
  if (s3.endpoint.empty() || s3.bucket.empty()) {
    return Status(ZELK_ERR_BAD_REQUEST, path + ": backend s3 needs endpoint and bucket");
  }
  if (!s3.secret_key.empty() && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    const std::string fix = " (chmod 600 " + path + ")";
    return Status(ZELK_ERR_BAD_REQUEST,
                  path + " holds a secret key but other users may read it" + fix);
  }
  for (auto [field, var] :
       {std::pair<std::string*, const char*>{&s3.access_key, "AWS_ACCESS_KEY_ID"},
        {&s3.secret_key, "AWS_SECRET_ACCESS_KEY"}}) {
    const char* env = getenv(var);
    if (field->empty() && env != nullptr) *field = env;
    if (field->empty()) {
      return Status(ZELK_ERR_BAD_REQUEST, path + ": backend s3 needs access_key and " +
                                              "secret_key, in the file or as " + var);
    }
  }
  return Status::OK();
}

// Whether the file read as NS.conf may be trusted: it names the store, its
// credentials and the files that hold the service's secrets, so whoever
// can change it can send the data and the secrets elsewhere. Only its
// owner may write it, and that owner is the user running this program or
// root.
Status CheckConfFile(const std::string& path, const struct stat& st) {
  char mode[8];
  snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
  if (!S_ISREG(st.st_mode)) {
    return Status(ZELK_ERR_BAD_REQUEST, path + " is not a regular file");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Status(
        ZELK_ERR_BAD_REQUEST,
        path + " has mode " + mode + ": other users may change it (chmod go-w " + path + ")");
  }
  const uid_t euid = geteuid();
  if (st.st_uid != euid && st.st_uid != 0) {
    return Status(ZELK_ERR_BAD_REQUEST, path + " belongs to user " + std::to_string(st.st_uid) +
                                            ": it must belong to the user running this program (" +
                                            std::to_string(euid) + ") or to root");
  }
  return Status::OK();
}

}  // namespace

const ProgramSetting kProgramSettings[11] = {
    // The metadata service: the token every request carries, the server's
    // TLS certificate and key, and the CA its clients check it with.
    {"metadata_token_file", true},
    {"metadata_tls_cert", true},
    {"metadata_tls_key", true},
    {"metadata_tls_ca", true},
    // How the metadata server logs in to Redis and its Sentinels.
    {"redis_user", false},
    {"redis_password_file", true},
    {"redis_tls_ca", true},
    {"redis_tls_cert", true},
    {"redis_tls_key", true},
    {"sentinel_user", false},
    {"sentinel_password_file", true},
};

const ProgramSetting* FindProgramSetting(const std::string& key) {
  for (const ProgramSetting& s : kProgramSettings) {
    if (key == s.key) return &s;
  }
  return nullptr;
}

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
  struct stat st;
  Status s = ReadWholeFile(path, &text, &st);
  if (s.Code() == ZELK_ERR_NOT_FOUND) {
    *out = config;
    return Status::OK();
  }
  if (s.ok()) s = CheckConfFile(path, st);
  if (!s.ok()) return Status(ZELK_ERR_BAD_REQUEST, s.Message());
  config.file = path;

  std::istringstream lines(text);
  std::string raw;
  bool seen[4] = {false, false, false, false};
  std::set<std::string> s3_seen;
  for (int lineno = 1; std::getline(lines, raw); ++lineno) {
    auto error = [&](const std::string& what) {
      return Status(ZELK_ERR_BAD_REQUEST, path + ":" + std::to_string(lineno) + ": " + what);
    };
    std::string line = Trim(StripComment(raw));
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) return error("malformed line, expected \"key = value\"");
    std::string key = Trim(line.substr(0, eq));
    std::string value = Trim(line.substr(eq + 1));
    if (key.empty()) return error("malformed line, expected \"key = value\"");
    if (const ProgramSetting* setting = FindProgramSetting(key)) {
      if (setting->path && (value.empty() || value[0] != '/')) {
        return error(key + " must be an absolute path");
      }
      if (!setting->path && (value.empty() || value.find_first_of(" \t") != std::string::npos)) {
        return error(key + " must be one word");
      }
      if (!config.metadata.emplace(key, value).second) {
        return error("key \"" + key + "\" given twice");
      }
      continue;
    }
    int index;
    if (key == "backend") {
      index = 0;
      if (value != "local" && value != "s3") {
        return error("unknown backend \"" + value + "\" (known: local, s3)");
      }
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
    } else if (std::string problem; ParseS3Key(key, value, &config.s3, &s3_seen, &problem)) {
      if (!problem.empty()) return error(problem);
      continue;
    } else {
      return error("unknown key \"" + key + "\"");
    }
    if (seen[index]) return error("key \"" + key + "\" given twice");
    seen[index] = true;
  }
  if (config.backend == "s3") {
    s = FinishS3Config(path, st, &config);
    if (!s.ok()) return s;
  }
  *out = config;
  return Status::OK();
}

}  // namespace zelksds
