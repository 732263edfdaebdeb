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
  } else if (private_only && st.st_uid != geteuid() && st.st_uid != 0) {
    // Its owner could replace the secret with one of their choosing.
    *error = path + " belongs to user " + std::to_string(st.st_uid) +
             ": a secret file must belong to the user running this program (" +
             std::to_string(geteuid()) + ") or to root";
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

namespace {

// The lines of a token file that hold entries, each split into its fields
// (split at spaces and tabs), with their line numbers. -EINVAL, naming the
// line, for a character that is neither printable ASCII nor a space or tab,
// or a field longer than a token may be.
int token_lines(const std::string& path, const std::string& text,
                std::vector<std::pair<int, std::vector<std::string>>>* out, std::string* error) {
  int lineno = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    lineno++;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> fields;
    std::string field;
    for (char c : line) {
      if (c == ' ' || c == '\t') {
        if (!field.empty()) fields.push_back(std::move(field));
        field.clear();
      } else if (c > ' ' && c <= '~') {
        field.push_back(c);
      } else {
        *error = path + ":" + std::to_string(lineno) +
                 ": only printable ASCII characters, spaces and tabs may be used";
        return -EINVAL;
      }
    }
    if (!field.empty()) fields.push_back(std::move(field));
    if (fields.empty() || fields[0][0] == '#') continue;
    if (fields[0].size() > kMaxTokenSize) {
      *error = path + ":" + std::to_string(lineno) + ": a token has at most " +
               std::to_string(kMaxTokenSize) + " characters";
      return -EINVAL;
    }
    out->emplace_back(lineno, std::move(fields));
  }
  return 0;
}

// Reads a token file and splits it as token_lines does; the file's text is
// wiped once split.
int read_token_lines(const std::string& path,
                     std::vector<std::pair<int, std::vector<std::string>>>* out,
                     std::string* error) {
  std::string text;
  int r = ReadPrivateFile(path, &text, error);
  if (r != 0) return r;
  r = token_lines(path, text, out, error);
  if (!text.empty()) memset(&text[0], 0, text.size());
  if (r == 0 && out->empty()) {
    *error = path + " holds no token";
    r = -EINVAL;
  }
  return r;
}

// Reads SCOPE (and the mode after it) of one line of a token file.
bool parse_scope(const std::vector<std::string>& fields, TokenScope* scope) {
  if (fields.size() < 2 || fields.size() > 3) return false;
  if (fields.size() == 3) {
    if (fields[2] != "rw" && fields[2] != "ro") return false;
    scope->read_only = fields[2] == "ro";
  }
  const std::string& text = fields[1];
  if (text == "admin") {
    scope->admin = true;
    return true;
  }
  const size_t slash = text.find('/');
  scope->account = text.substr(0, slash);
  if (slash != std::string::npos) scope->container = text.substr(slash + 1);
  return !scope->account.empty() &&
         (slash == std::string::npos ||
          (!scope->container.empty() && scope->container.find('/') == std::string::npos));
}

}  // namespace

int ReadTokenFile(const std::string& path, std::string* token, std::string* error) {
  std::vector<std::pair<int, std::vector<std::string>>> lines;
  int r = read_token_lines(path, &lines, error);
  if (r == 0) *token = lines[0].second[0];
  return r;
}

int ReadTokenGrants(const std::string& path, std::vector<TokenGrant>* grants, std::string* error) {
  std::vector<std::pair<int, std::vector<std::string>>> lines;
  int r = read_token_lines(path, &lines, error);
  if (r != 0) return r;
  std::vector<TokenGrant> found;
  for (const auto& [lineno, fields] : lines) {
    auto refuse = [&, lineno = lineno](const std::string& what) {
      *error = path + ":" + std::to_string(lineno) + ": " + what;
      return -EINVAL;
    };
    TokenGrant grant;
    grant.token = fields[0];
    if (fields.size() == 1) {
      // Before scopes, a token file held one bare token, which could do
      // everything. Beside other lines a bare token is more likely a
      // forgotten scope than a wish to grant everything.
      if (lines.size() > 1) return refuse("a token without a scope may only stand alone");
      grant.scope.admin = true;
    } else if (!parse_scope(fields, &grant.scope)) {
      return refuse(
          "expected \"TOKEN SCOPE [rw|ro]\", SCOPE being admin, ACCOUNT or "
          "ACCOUNT/CONTAINER");
    }
    for (const TokenGrant& other : found) {
      if (other.token == grant.token) return refuse("this token was given before");
    }
    found.push_back(std::move(grant));
  }
  *grants = std::move(found);
  return 0;
}

std::string TokenScope::Text() const {
  std::string text = admin ? "admin" : account + (container.empty() ? "" : "/" + container);
  return read_only ? text + " ro" : text;
}

bool TokenScope::Covers(const std::string& name_space, const std::string& fsid) const {
  if (admin) return true;
  // Compared as text, component by component: the fsid's text is what the
  // store keys the filesystem by.
  const std::string prefix = name_space + "/" + account + "/";
  if (fsid.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string rest = fsid.substr(prefix.size());
  if (rest.empty() || rest.find('/') != std::string::npos) return false;
  return container.empty() || rest == container;
}

std::string BearerValue(const std::string& token) { return "Bearer " + token; }

bool SameSecret(const std::string& a, const std::string& b) {
  // Compares digests, so that neither the lengths nor the position of the
  // first difference show in the time taken.
  return SameDigest(DigestOf(a), DigestOf(b));
}

SecretDigest DigestOf(const std::string& secret) {
  SecretDigest digest;
  gsize size = digest.size();
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(secret.data()),
                    static_cast<gssize>(secret.size()));
  g_checksum_get_digest(sum, digest.data(), &size);
  g_checksum_free(sum);
  return digest;
}

bool SameDigest(const SecretDigest& a, const SecretDigest& b) {
  volatile uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); i++) diff = diff | (a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace zelkfs
