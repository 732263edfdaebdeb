/*
 * Reads a filesystem's stored records through the metadata server's admin calls. ForEachInode and
 * ForEachEntry fetch page after page and hand each record to a callback; their position must grow
 * with every page, or the walk fails with -EIO. ParseFields turns the name and value pairs of one
 * inode record into typed fields. No state is kept between calls, and a failed call's result goes
 * back to the caller unchanged.
 */
#include "admin/records.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstdlib>

namespace zelkfs {

namespace {

// A whole decimal number; false for anything else.
bool parse_number(const std::string& text, int64_t* out) {
  // strtoll would take an empty text as 0 without an error, so it is refused here. Twenty
  // characters hold the longest int64_t, a sign and 19 digits.
  if (text.empty() || text.size() > 20) return false;
  char* end = nullptr;
  // strtoll sets errno when the value overflows but does not clear it on success, so an older
  // error would otherwise look like a failure of this call.
  errno = 0;
  const long long v = strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

}  // namespace

// The file type is a number within the S_IFMT bits, not a flag: a block device (060000) also has
// the directory's bit (040000), so the masked value is compared whole.
bool InodeFields::is_dir() const { return (mode & S_IFMT) == S_IFDIR; }
bool InodeFields::is_reg() const { return (mode & S_IFMT) == S_IFREG; }

std::string InodeFields::object_of(int64_t ino) const {
  return object.empty() ? std::to_string(ino) : object;
}

InodeFields ParseFields(const StoredInode& in) {
  InodeFields f;
  // A record of another type comes back with the defaults, `usable` false among them.
  if (in.record_type() != "hash") return f;
  int found = 0;
  bool numbers = true;
  for (const StoredField& field : in.fields()) {
    const std::string& name = field.name();
    int64_t v = 0;
    // A value that does not parse leaves its field at the default and makes the whole record
    // unusable, even when the field is an optional one such as "version".
    auto number = [&](int64_t* out) {
      if (parse_number(field.value(), &v)) {
        *out = v;
      } else {
        numbers = false;
      }
    };
    if (name == "mode") {
      int64_t mode = 0;
      number(&mode);
      f.mode = static_cast<uint32_t>(mode);
      found++;
    } else if (name == "nlink") {
      number(&f.nlink);
      found++;
    } else if (name == "generation") {
      number(&f.generation);
      found++;
    } else if (name == "size") {
      number(&f.size);
      found++;
    } else if (name == "version") {
      number(&f.version);
    } else if (name == "subdirs") {
      number(&f.subdirs);
    } else if (name == "last_generation") {
      number(&f.last_generation);
    } else if (name == "object") {
      f.object = field.value();
    } else if (name == "symlink") {
      f.symlink = field.value();
    }
  }
  // The four are mode, nlink, generation and size; the other fields may be absent and do not raise
  // `found`. A required field with a bad value is still counted, and `numbers` is what rejects it.
  f.usable = numbers && found == 4;
  return f;
}

int LiveMounts(Connection* connection, int64_t* count) {
  MountListRequest request;
  request.set_fsid(connection->user_url());
  MountListReply reply;
  const int r = connection->Call(&MetaService::Stub::MountList, request, &reply);
  if (r == 0) *count = reply.mounts_size();
  return r;
}

int ScanFrom(Connection* connection, int64_t start, int span, AdminScanReply* reply) {
  AdminScanRequest request;
  request.set_fsid(connection->user_url());
  request.set_start(start);
  request.set_span(span);
  return connection->Call(&MetaService::Stub::AdminScan, request, reply);
}

int ScanTotalsOf(Connection* connection, ScanTotals* out) {
  AdminScanReply reply;
  const int r = ScanFrom(connection, 1, 0, &reply);
  if (r != 0) return r;
  out->allocated = reply.allocated();
  out->end = reply.end();
  return 0;
}

int ForEachInode(Connection* connection, const std::function<int(const StoredInode&)>& each) {
  // Numbers a call looks at: the server stops earlier on a page of large
  // records, and says where to go on.
  constexpr int kSpan = 16384;
  int64_t start = 1;
  for (;;) {
    AdminScanReply reply;
    int r = ScanFrom(connection, start, kSpan, &reply);
    if (r != 0) return r;
    for (const StoredInode& in : reply.inodes()) {
      r = each(in);
      if (r != 0) return r;
    }
    // 0 marks the end; any other value is the number the next call starts from. If the first page
    // stops early with 9001, the second call starts at 9001, not at 16385.
    if (reply.next() == 0) return 0;
    // A reply that went nowhere would loop forever.
    if (reply.next() <= start) return -EIO;
    start = reply.next();
  }
}

int ForEachEntry(Connection* connection, int64_t dir,
                 const std::function<int(const StoredEntry&)>& each) {
  // The cookie of the last entry already seen; 0 asks for the first page.
  int64_t after = 0;
  for (;;) {
    AdminEntriesRequest request;
    request.set_fsid(connection->user_url());
    request.set_dir(dir);
    request.set_after(after);
    AdminEntriesReply reply;
    int r = connection->Call(&MetaService::Stub::AdminEntries, request, &reply);
    if (r != 0) return r;
    for (const StoredEntry& e : reply.entries()) {
      r = each(e);
      if (r != 0) return r;
    }
    // An empty page has no last entry to take a cookie from, so the walk cannot go on from it.
    if (!reply.more() || reply.entries_size() == 0) return 0;
    const int64_t last = reply.entries(reply.entries_size() - 1).cookie();
    // A page that ends at or before the old position would be asked for again and again. After a
    // page that ends at cookie 57, the next must end above 57.
    if (last <= after) return -EIO;
    after = last;
  }
}


}  // namespace zelkfs
