#include "common/credentials.h"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include "common/owners.h"
#include "zelksds.hpp"

namespace zelkfs {

namespace {

constexpr off_t kMaxFileSize = 1 << 20;

std::string mode_text(mode_t mode) {
  char buf[8];
  snprintf(buf, sizeof(buf), "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// Reads the whole file; with `private_only`, refuses one that others may
// access.
int read_file(const std::string& path, bool private_only, std::string* content,
              std::string* error) {
  UniqueFd owned_fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const int fd = owned_fd.get();
  if (fd < 0) {
    const int err = errno;
    *error = "cannot open " + path + ": " + strerror(err);
    return -EIO;
  }
  struct stat st;
  int r = 0;
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    *error = "cannot stat " + path + ": " + strerror(err);
    r = -EIO;
  } else if (!S_ISREG(st.st_mode)) {
    *error = path + " is not a regular file";
    r = private_only ? -EACCES : -EIO;
  } else if (private_only && (st.st_mode & 077) != 0) {
    *error = path + " has mode " + mode_text(st.st_mode) +
             ": a secret file must be open to its owner only (chmod 600 " + path + ")";
    r = -EACCES;
  } else if (st.st_size > kMaxFileSize) {
    *error = path + " is larger than 1 MiB";
    r = -EIO;
  }
  std::string data;
  while (r == 0) {
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      *error = "cannot read " + path + ": " + strerror(err);
      r = -EIO;
    } else if (n == 0) {
      break;
    } else if (data.size() + static_cast<size_t>(n) > static_cast<size_t>(kMaxFileSize)) {
      *error = path + " is larger than 1 MiB";
      r = -EIO;
    } else {
      data.append(buf, static_cast<size_t>(n));
    }
  }
  if (r == 0) content->swap(data);
  // Whatever was read of a refused secret is wiped, not just dropped.
  if (!data.empty()) memset(&data[0], 0, data.size());
  return r;
}

}  // namespace

int ReadSetting(const std::string& ns, const std::string& key, std::string* value,
                std::string* error) {
  std::optional<std::string> text;
  zelk::sds::Error err = zelk::sds::GetSetting(ns, key, &text);
  if (!err.ok()) {
    *error = "cannot read the configuration of namespace " + ns + ": " + err.Message();
    return -EINVAL;
  }
  *value = text.value_or("");
  return 0;
}

int ReadPrivateFile(const std::string& path, std::string* content, std::string* error) {
  return read_file(path, true, content, error);
}

int ReadPublicFile(const std::string& path, std::string* content, std::string* error) {
  return read_file(path, false, content, error);
}

int ReadTokenFile(const std::string& path, std::string* token, std::string* error) {
  std::string text;
  int r = ReadPrivateFile(path, &text, error);
  if (r != 0) return r;
  const char* kSpace = " \t\r\n\f\v";
  size_t begin = text.find_first_not_of(kSpace);
  size_t end = text.find_last_not_of(kSpace);
  std::string found = begin == std::string::npos ? "" : text.substr(begin, end - begin + 1);
  memset(&text[0], 0, text.size());
  bool printable = true;
  for (char c : found) printable = printable && c > ' ' && c <= '~';
  if (found.empty() || found.size() > kMaxTokenSize || !printable) {
    *error = path + " must hold one token of 1 to " + std::to_string(kMaxTokenSize) +
             " printable characters without spaces";
    return -EINVAL;
  }
  token->swap(found);
  return 0;
}

std::string BearerValue(const std::string& token) { return "Bearer " + token; }

bool SameSecret(const std::string& a, const std::string& b) {
  // Compares digests, so that neither the lengths nor the position of the
  // first difference show in the time taken.
  guint8 da[32], db[32];
  gsize la = sizeof(da), lb = sizeof(db);
  GChecksum* ca = g_checksum_new(G_CHECKSUM_SHA256);
  GChecksum* cb = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(ca, reinterpret_cast<const guchar*>(a.data()), static_cast<gssize>(a.size()));
  g_checksum_update(cb, reinterpret_cast<const guchar*>(b.data()), static_cast<gssize>(b.size()));
  g_checksum_get_digest(ca, da, &la);
  g_checksum_get_digest(cb, db, &lb);
  g_checksum_free(ca);
  g_checksum_free(cb);
  volatile guint8 diff = 0;
  for (size_t i = 0; i < sizeof(da); i++) diff = diff | (da[i] ^ db[i]);
  return diff == 0;
}

}  // namespace zelkfs
