#include "fuse/mount_helper.h"

#include <stddef.h>
#include <string.h>

#include <map>

namespace zelkfs {

namespace {

// Options with a value that become the daemon's own options.
const struct {
  const char* key;
  const char* daemon_option;
} kDaemonOptions[] = {
    {"server", "--zelkfs-server"},         {"cache_dir", "--zelkfs-cache-dir"},
    {"timeout", "--zelkfs-timeout"},       {"cache_size", "--zelkfs-cache-size"},
    {"cache_free", "--zelkfs-cache-free"}, {"attr_cache", "--zelkfs-attr-cache"},
};

const char kConfDirKey[] = "conf_dir";

// Mount options without a value that libfuse 2.9 takes from the daemon's
// "-o": its own, and the kernel's mount flags it knows. "ro" and "rw" are
// handled apart.
const char* const kFuseFlags[] = {
    "allow_other", "allow_root", "default_permissions",
    "nonempty",    "suid",       "nosuid",
    "dev",         "nodev",      "exec",
    "noexec",      "async",      "sync",
    "atime",       "noatime",    "dirsync",
};

// Mount options with a value that libfuse takes: transfer sizes and queue
// limits of the FUSE connection.
const char* const kFuseValueOptions[] = {
    "max_read", "max_readahead", "max_write", "max_background", "congestion_threshold",
};

// Options that mount(8), the fstab and systemd use; the filesystem never
// sees them.
const char* const kMountOnlyFlags[] = {
    "defaults", "auto", "noauto", "user", "nouser", "users", "owner", "group", "nofail", "_netdev",
};

template <size_t N>
bool listed(const char* const (&table)[N], const std::string& name) {
  for (const char* entry : table) {
    if (name == entry) return true;
  }
  return false;
}

bool starts_with(const std::string& text, const char* prefix) {
  return text.compare(0, strlen(prefix), prefix) == 0;
}

// Splits "a,b,,c" into its non-empty items.
std::vector<std::string> split_options(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) items.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return items;
}

// libfuse splits its "-o" lists at commas and takes a backslash as an escape:
// a value that holds either must have them escaped to arrive whole.
std::string escape_option_value(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == ',' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string parse_helper_args(const std::vector<std::string>& args, helper_request* out) {
  *out = helper_request();
  std::vector<std::string> operands;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {
      operands.push_back(arg);
      continue;
    }
    for (size_t j = 1; j < arg.size(); j++) {
      const char flag = arg[j];
      if (flag == 'o' || flag == 't' || flag == 'N') {
        // The value is the rest of this argument or the next argument.
        std::string value;
        if (j + 1 < arg.size()) {
          value = arg.substr(j + 1);
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          return std::string("option -") + flag + " needs a value";
        }
        if (flag == 'o') {
          out->options += out->options.empty() ? value : "," + value;
        } else if (flag == 't') {
          out->type = value;
        } else {
          out->mount_ns = value;
        }
        break;
      }
      switch (flag) {
        case 's':
          out->sloppy = true;
          break;
        case 'f':
          out->fake = true;
          break;
        case 'n':
          break;
        case 'v':
          out->verbose = true;
          break;
        default:
          return std::string("unknown flag -") + flag;
      }
    }
  }
  if (operands.size() != 2) return "expected the filesystem URL and the mount point";
  out->url = operands[0];
  out->dir = operands[1];
  return "";
}

std::string map_mount_options(const helper_request& request, daemon_command* out) {
  *out = daemon_command();
  if (request.url.empty()) return "the filesystem URL is empty";
  // Both become the daemon's arguments, where a leading "-" would read as an
  // option.
  if (request.url[0] == '-') return "the filesystem URL \"" + request.url + "\" starts with -";
  if (request.dir.empty() || request.dir[0] == '-') {
    return "the mount point \"" + request.dir + "\" is empty or starts with -";
  }

  // Values by key, so that a later one replaces an earlier one; the daemon's
  // arguments then come out in a fixed order.
  std::map<std::string, std::string> values;
  std::vector<std::string> flags;
  bool read_only = false;
  for (const std::string& item : split_options(request.options)) {
    const size_t eq = item.find('=');
    const std::string key = item.substr(0, eq);
    if (eq == std::string::npos) {
      if (item == "ro") {
        read_only = true;
      } else if (item == "rw") {
        read_only = false;
      } else if (listed(kFuseFlags, item)) {
        flags.push_back(item);
      } else if (listed(kMountOnlyFlags, item) || starts_with(item, "x-")) {
        // For mount(8) and systemd alone.
      } else if (request.sloppy) {
        out->dropped.push_back(item);
      } else {
        return "unknown option \"" + item + "\"";
      }
      continue;
    }
    if (key == "comment" || starts_with(key, "x-")) continue;
    bool known = key == kConfDirKey || listed(kFuseValueOptions, key);
    for (const auto& option : kDaemonOptions) known = known || key == option.key;
    if (!known) {
      if (request.sloppy) {
        out->dropped.push_back(item);
        continue;
      }
      return "unknown option \"" + item + "\"";
    }
    const std::string value = item.substr(eq + 1);
    if (value.empty()) return "option \"" + key + "\" needs a value";
    values[key] = value;
  }

  out->args.push_back(request.dir);
  out->args.push_back("--zelkfs-user-url=" + request.url);
  for (const auto& option : kDaemonOptions) {
    auto found = values.find(option.key);
    if (found != values.end())
      out->args.push_back(std::string(option.daemon_option) + "=" + found->second);
  }
  auto conf_dir = values.find(kConfDirKey);
  if (conf_dir != values.end()) out->conf_dir = conf_dir->second;

  // The mount table then shows the filesystem by its URL, as type
  // "fuse.zelkfs": mount -a recognises the fstab line as mounted, and df and
  // findmnt name what is mounted.
  std::string fuse_options = "fsname=" + escape_option_value(request.url) + ",subtype=zelkfs";
  if (read_only) fuse_options += ",ro";
  for (const std::string& flag : flags) fuse_options += "," + flag;
  for (const char* key : kFuseValueOptions) {
    auto found = values.find(key);
    if (found != values.end()) fuse_options += "," + found->first + "=" + found->second;
  }
  out->args.push_back("-o");
  out->args.push_back(fuse_options);
  return "";
}

}  // namespace zelkfs
