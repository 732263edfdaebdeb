/*
 * Collects the state of one filesystem and formats it for people or for programs.
 * GetFilesystemStatus uses a single connection for everything: first the mounts, then the inode
 * count, last the usage from the object store. It fills *out as the answers arrive, so after a
 * failure *out may be partly filled. StatusText and StatusJson work from that struct alone and
 * make no calls; both take a negative inode count as not known.
 */
#include "admin/status.h"

#include <errno.h>
#include <glog/logging.h>
#include <inttypes.h>
#include <stdio.h>

#include <chrono>

#include "admin/records.h"
#include "client/connection.h"
#include "zelksds.hpp"

namespace zelkfs {

namespace {

constexpr std::chrono::seconds kTimeout(30);

// `text` as a JSON string, quotes included. Bytes that are not ASCII pass
// as they are: names are UTF-8 or opaque, and JSON readers take UTF-8.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  // Unsigned matters: where char is signed, a UTF-8 byte such as 0xC3 would be negative, fall
  // below 0x20 and be escaped as a control character.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char escaped[8];
          snprintf(escaped, sizeof(escaped), "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

int GetFilesystemStatus(const std::string& url, const std::string& server, FilesystemStatus* out) {
  Connection connection(url, server, kTimeout);
  int r = connection.Connect();
  if (r != 0) return r;
  out->filesystem = url;
  // Read only after Connect, because `server` may be empty and the address then has to be looked
  // up.
  out->server = connection.server_address();

  MountListRequest request;
  request.set_fsid(url);
  MountListReply reply;
  r = connection.Call(&MetaService::Stub::MountList, request, &reply);
  if (r != 0) return r;
  out->mounts.assign(reply.mounts().begin(), reply.mounts().end());

  // The count is read from the inode bitmap, which only an admin token
  // may read; the rest of the report is for every token of the filesystem.
  ScanTotals totals;
  r = ScanTotalsOf(&connection, &totals);
  // A refusal with -EACCES is not a failure of the report: `inodes` is left as it came in, so *out
  // should be a fresh struct, where it is -1. Any other error ends the call.
  if (r == 0) {
    out->inodes = totals.allocated;
  } else if (r != -EACCES) {
    return r;
  }

  zelk::sds::Usage usage;
  // The store reports errors in a type of its own; the details go to the log and the caller sees
  // just -EIO.
  zelk::sds::Error err = connection.sds().GetUsage(connection.url(), &usage);
  if (!err.ok()) {
    LOG(ERROR) << "Cannot read the usage of " << url << ": " << err.Text();
    return -EIO;
  }
  out->used_bytes = usage.used_bytes;
  out->quota_bytes = usage.quota_bytes;
  return 0;
}

// `now_ms` must count milliseconds from the same epoch as the leases' renewed_ms, as the two are
// subtracted.
std::string StatusText(const FilesystemStatus& status, int64_t now_ms) {
  std::string text;
  text += "filesystem: " + status.filesystem + "\n";
  text += "server: " + status.server + "\n";
  text += "used: " + std::to_string(status.used_bytes) + " bytes\n";
  text += "quota: " +
          (status.quota_bytes == 0 ? std::string("none")
                                   : std::to_string(status.quota_bytes) + " bytes") +
          "\n";
  text += "inodes: " +
          (status.inodes < 0 ? std::string("unknown (counting needs an admin token)")
                             : std::to_string(status.inodes)) +
          "\n";
  text += "mounts: " + std::to_string(status.mounts.size()) + "\n";
  for (const MountInfo& m : status.mounts) {
    // Cut to whole seconds: a lease renewed 12700 ms ago shows 12. A renewal time ahead of
    // `now_ms`, as when two machines' clocks differ, gives a negative age, which is printed as 0.
    const int64_t age = (now_ms - m.renewed_ms()) / 1000;
    text += "  " + m.host() + ":" + m.mount_point() + " pid " + std::to_string(m.pid()) +
            " version " + (m.version().empty() ? std::string("?") : m.version()) +
            ", last heartbeat " + std::to_string(age < 0 ? 0 : age) + " s ago\n";
  }
  return text;
}

// Values stay raw where StatusText words them: a quota of 0 is the number 0, an empty version is
// an empty string, and lease times are absolute, so no current time is needed. An unknown inode
// count becomes null, so that no program adds up a -1.
std::string StatusJson(const FilesystemStatus& status) {
  std::string json = "{\"filesystem\":" + JsonString(status.filesystem) +
                     ",\"server\":" + JsonString(status.server) +
                     ",\"used_bytes\":" + std::to_string(status.used_bytes) +
                     ",\"quota_bytes\":" + std::to_string(status.quota_bytes) +
                     ",\"inodes\":" + (status.inodes < 0 ? "null" : std::to_string(status.inodes)) +
                     ",\"mounts\":[";
  for (size_t i = 0; i < status.mounts.size(); ++i) {
    const MountInfo& m = status.mounts[i];
    // The comma goes before each mount but the first, since JSON allows no trailing one; without
    // mounts the array is [].
    if (i > 0) json += ",";
    json += "{\"mount_id\":" + JsonString(m.mount_id()) + ",\"host\":" + JsonString(m.host()) +
            ",\"mount_point\":" + JsonString(m.mount_point()) +
            ",\"pid\":" + std::to_string(m.pid()) + ",\"version\":" + JsonString(m.version()) +
            ",\"start_time\":" + std::to_string(m.start_time()) +
            ",\"renewed_ms\":" + std::to_string(m.renewed_ms()) +
            ",\"expires_ms\":" + std::to_string(m.expires_ms()) + "}";
  }
  return json + "]}\n";
}

}  // namespace zelkfs
