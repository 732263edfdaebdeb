/*
 * Turns setting names and file paths into the login and TLS material for Redis and its Sentinels.
 * A static table pairs each configuration key and option with a member pointer, so one loop fills
 * the gaps and error messages can name a setting from its field alone. LoadRedisCredentials first
 * merges the settings, then checks which ones need each other, and only then opens the files they
 * name. Helpers return 0 or a negated errno value, and the first failure ends the load.
 */
#include "server/redis_credentials.h"

#include <errno.h>

#include <memory>

#include "common/credentials.h"

namespace zelkfs {

namespace {

// One setting: its key in NS.conf, the option that replaces it, and where
// it goes in RedisCredentialFiles.
struct Setting {
  const char* key;
  const char* option;
  std::string RedisCredentialFiles::*field;
};

// Covers every field of RedisCredentialFiles: a field without a row would not be read from the
// configuration, and name_of() would give "?" for it.
const Setting kSettings[] = {
    {"redis_user", "--redis-user", &RedisCredentialFiles::user},
    {"redis_password_file", "--redis-password-file", &RedisCredentialFiles::password_file},
    {"redis_tls_ca", "--redis-tls-ca", &RedisCredentialFiles::tls_ca},
    {"redis_tls_cert", "--redis-tls-cert", &RedisCredentialFiles::tls_cert},
    {"redis_tls_key", "--redis-tls-key", &RedisCredentialFiles::tls_key},
    {"sentinel_user", "--sentinel-user", &RedisCredentialFiles::sentinel_user},
    {"sentinel_password_file", "--sentinel-password-file",
     &RedisCredentialFiles::sentinel_password_file},
};

std::string name_of(std::string RedisCredentialFiles::*field) {
  for (const Setting& s : kSettings) {
    if (s.field == field) return std::string(s.key) + " (" + s.option + ")";
  }
  return "?";
}

// The password in `path`: its first line, without the line end.
int read_password(const std::string& setting, const std::string& path, std::string* password,
                  std::string* error) {
  std::string content;
  int r = ReadPrivateFile(path, &content, error);
  if (r != 0) {
    *error = setting + ": " + *error;
    return r;
  }
  // Without a newline, find() gives npos and the whole content is the line. "abc\r\nxyz" yields
  // "abc"; other spaces stay part of the password.
  std::string line = content.substr(0, content.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) {
    *error = setting + ": " + path + " holds no password on its first line";
    return -EINVAL;
  }
  *password = std::move(line);
  return 0;
}

}  // namespace

int LoadRedisCredentials(const std::string& ns, const RedisCredentialFiles& given,
                         RedisCredentials* out, std::string* error) {
  RedisCredentialFiles f = given;
  for (const Setting& s : kSettings) {
    // A value from the command line wins, and its key is then not looked up at all.
    if (!(f.*s.field).empty()) continue;
    int r = ReadSetting(ns, s.key, &(f.*s.field), error);
    if (r != 0) return r;
  }
  auto needs = [&](std::string RedisCredentialFiles::*field,
                   std::string RedisCredentialFiles::*needed) {
    if ((f.*field).empty() || !(f.*needed).empty()) return true;
    *error = name_of(field) + " of namespace " + ns + " needs " + name_of(needed);
    return false;
  };
  // Together these mean a key also needs the CA, by way of the certificate. A CA alone or a
  // password without a user is accepted.
  if (!needs(&RedisCredentialFiles::tls_cert, &RedisCredentialFiles::tls_key) ||
      !needs(&RedisCredentialFiles::tls_key, &RedisCredentialFiles::tls_cert) ||
      !needs(&RedisCredentialFiles::tls_cert, &RedisCredentialFiles::tls_ca) ||
      !needs(&RedisCredentialFiles::user, &RedisCredentialFiles::password_file) ||
      !needs(&RedisCredentialFiles::sentinel_user, &RedisCredentialFiles::sentinel_password_file)) {
    return -EINVAL;
  }

  RedisCredentials c;
  c.redis.user = f.user;
  int r = 0;
  if (!f.password_file.empty()) {
    r = read_password(name_of(&RedisCredentialFiles::password_file), f.password_file,
                      &c.redis.password, error);
  }
  if (r == 0 && !f.sentinel_password_file.empty()) {
    c.sentinel.user = f.sentinel_user;
    r = read_password(name_of(&RedisCredentialFiles::sentinel_password_file),
                      f.sentinel_password_file, &c.sentinel.password, error);
  } else {
    // No Sentinel user is lost here: one without a password file was refused above. After a failed
    // read this copy is harmless, since r is returned below.
    c.sentinel = c.redis;
  }
  auto read = [&](std::string RedisCredentialFiles::*field, bool secret, std::string* content) {
    // Keeps the first failure: later calls do nothing, so r and *error still describe it.
    if (r != 0 || (f.*field).empty()) return;
    r = secret ? ReadPrivateFile(f.*field, content, error)
               : ReadPublicFile(f.*field, content, error);
    if (r != 0) *error = name_of(field) + ": " + *error;
  };
  read(&RedisCredentialFiles::tls_ca, false, &c.tls.ca);
  read(&RedisCredentialFiles::tls_cert, false, &c.tls.cert);
  read(&RedisCredentialFiles::tls_key, true, &c.tls.key);
  if (r != 0) return r;
  if (!f.tls_ca.empty()) {
    // Checked here so that the server does not start with files that no
    // connection could use.
    std::unique_ptr<TlsClient> unused;
    std::string why;
    if (TlsClient::Create(c.tls, &unused, &why) != 0) {
      *error = "the Redis TLS files (redis_tls_ca " + f.tls_ca +
               (f.tls_cert.empty() ? "" : ", redis_tls_cert " + f.tls_cert) +
               (f.tls_key.empty() ? "" : ", redis_tls_key " + f.tls_key) + "): " + why;
      return -EINVAL;
    }
  }
  *out = std::move(c);
  return 0;
}

}  // namespace zelkfs
