/*
 * Keeps two kinds of small key-file records, service registrations and the links of containers to
 * services, in a directory tree or in an S3 bucket. Open picks the storage once; after that the
 * catalog works through RecordStore, so the rules for names, expiry and choice are the same for
 * both. Register overwrites one record per type and identifier, and ListUp reads these back and
 * keeps the live ones. Link returns a stored link if there is one, and otherwise picks a service
 * from ListUp and writes it with PutIfAbsent, so that concurrent callers settle on the same
 * record.
 */
#include "sds/src/service_catalog.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "sds/src/file_util.h"
#include "sds/src/log.h"
#include "sds/src/s3_client.h"
#include "zelksds.h"

namespace zelksds {

namespace {

// Registrations and link records both keep their keys in this group, so changing it makes the
// records already stored unreadable.
constexpr char kGroup[] = "zelksds";

struct KeyFileDeleter {
  void operator()(GKeyFile* kf) const { g_key_file_unref(kf); }
};
using KeyFilePtr = std::unique_ptr<GKeyFile, KeyFileDeleter>;

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

// For string arrays from GLib: g_strfreev frees the strings as well as the array, where g_free
// would leak the strings.
struct StrvDeleter {
  void operator()(gchar** v) const { g_strfreev(v); }
};
using StrvPtr = std::unique_ptr<gchar*, StrvDeleter>;

// Wall clock rather than monotonic time, because the value is stored and later compared by other
// processes, perhaps on other hosts.
int64_t NowMs() { return g_get_real_time() / 1000; }

// Commas are refused because Link joins type and address into a comma-separated entry, where one
// inside a field would shift the fields after it.
bool HasControlOrComma(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f || c == ',') return true;
  }
  return false;
}

// A service type or identifier: non-empty text that fits in one escaped
// file name.
Status CheckName(const char* what, const std::string& name) {
  // The length limit applies to the escaped form, which can be longer than the name itself.
  // Addresses pass through here too, though they are never used as a file name.
  if (name.empty() || EscapeName(name).size() > 255 || HasControlOrComma(name) ||
      !g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) {
    return Status(ZELK_ERR_BAD_REQUEST,
                  std::string("invalid service ") + what + " \"" + std::string(name) + "\"");
  }
  return Status::OK();
}

// Fills `out` only after all checks have passed, so a false return leaves it as it was.
bool ParseRegistration(const std::string& data, Registration* out) {
  KeyFilePtr kf(g_key_file_new());
  if (!g_key_file_load_from_data(kf.get(), data.data(), data.size(), G_KEY_FILE_NONE, nullptr)) {
    return false;
  }
  GCharPtr type(g_key_file_get_string(kf.get(), kGroup, "type", nullptr));
  GCharPtr id(g_key_file_get_string(kf.get(), kGroup, "id", nullptr));
  GCharPtr address(g_key_file_get_string(kf.get(), kGroup, "address", nullptr));
  // g_key_file_get_int64 returns 0 on failure, which is also a valid number, so only the GError
  // tells a missing or malformed time from a real one.
  GError* error = nullptr;
  gint64 time_ms = g_key_file_get_int64(kf.get(), kGroup, "time_ms", &error);
  if (!type || !id || !address || error != nullptr) {
    g_clear_error(&error);
    return false;
  }
  gsize count = 0;
  StrvPtr tags(g_key_file_get_string_list(kf.get(), kGroup, "tags", &count, nullptr));
  // Tags are stored as one flat list of alternating names and values: "tag.up;true;stat.cpu;40;"
  // has a count of 4 and gives two pairs. An odd count means a name without its value, and the
  // whole record is refused.
  if (!tags || count % 2 != 0) return false;
  out->type = type.get();
  out->id = id.get();
  out->address = address.get();
  out->time_ms = time_ms;
  out->tags.clear();
  for (gsize i = 0; i + 1 < count; i += 2) out->tags.emplace_back(tags.get()[i], tags.get()[i + 1]);
  return true;
}

// With duplicate names the first tag wins. The pointer goes into `reg` and is valid only while its
// tags are unchanged.
const std::string* FindTag(const Registration& reg, const std::string& name) {
  for (const auto& tag : reg.tags) {
    if (tag.first == name) return &tag.second;
  }
  return nullptr;
}

// The "stat.cpu" of a registration; services without a usable one come last.
double CpuIdle(const Registration& reg) {
  const std::string* text = FindTag(reg, "stat.cpu");
  if (text == nullptr || text->empty()) return -1;
  char* end = nullptr;
  // g_ascii_strtod expects a decimal point whatever the locale. The text must be a number to its
  // end: "12.5" gives 12.5, while "12.5%" stops at the percent sign and gives -1.
  double v = g_ascii_strtod(text->c_str(), &end);
  return end != nullptr && *end == '\0' ? v : -1;
}

// Records as files under the store root.
class FileRecords : public RecordStore {
 public:
  explicit FileRecords(const std::string& root) : root(root) {}

  // Creates the parent directory first, since the one for a service type or an account may not
  // exist before its first record. MakeDirs reports failure as a negative errno, hence the sign
  // change for SysError.
  Status Put(const std::string& name, const std::string& data) override {
    const std::string path = root + "/" + name;
    int r = MakeDirs(DirName(path));
    if (r != 0) return SysError("cannot create " + DirName(path), -r);
    return ReplaceFile(root + "/tmp", path, data);
  }

  Status Get(const std::string& name, std::string* data) override {
    return ReadWholeFile(root + "/" + name, data);
  }

  Status List(const std::string& dir, std::vector<std::string>* leaves) override {
    leaves->clear();
    const std::string path = root + "/" + dir;
    DIR* d = opendir(path.c_str());
    // A missing directory only means that nothing was stored under it yet, so the result is an
    // empty list and not an error.
    if (d == nullptr)
      return errno == ENOENT ? Status::OK() : SysError("cannot list " + path, errno);
    while (struct dirent* ent = readdir(d)) {
      if (strcmp(ent->d_name, ".") != 0 && strcmp(ent->d_name, "..") != 0) {
        leaves->push_back(ent->d_name);
      }
    }
    closedir(d);
    return Status::OK();
  }

  // Serialised by an flock on links.lock, in all processes.
  Status PutIfAbsent(const std::string& name, const std::string& data,
                     std::string* stored) override {
    const std::string lock_path = root + "/links.lock";
    // Each call opens the lock file itself. An flock belongs to the open file description, so this
    // also keeps threads of one process apart, and the lock lasts until the descriptor is closed.
    UniqueFd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode));
    if (!lock.valid()) return SysError("cannot open " + lock_path, errno);
    // A signal can interrupt the wait, in which case it is simply started again.
    while (flock(lock.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return SysError("cannot lock " + lock_path, errno);
    }
    // The look and the write must both happen under the lock, or two callers could each find
    // nothing and the later one replace the earlier record. Only a clear "not found" leads to the
    // write; a read error is returned, so a record that could not be read is never overwritten.
    // Put itself takes no lock, so link records must be written through this method alone.
    Status s = Get(name, stored);
    if (s.Code() != ZELK_ERR_NOT_FOUND) return s;
    s = Put(name, data);
    if (s.ok()) *stored = data;
    return s;
  }

 private:
  const std::string root;
};

// Records as objects of the namespace's bucket, under keys without '/'.
class S3Records : public RecordStore {
 public:
  explicit S3Records(const S3Config& config) : client(config) {}

  Status Put(const std::string& name, const std::string& data) override {
    return client.Put(Key(name), data);
  }

  Status Get(const std::string& name, std::string* data) override {
    return client.Get(Key(name), data);
  }

  Status List(const std::string& dir, std::vector<std::string>* leaves) override {
    leaves->clear();
    // The slash is escaped along with the rest, so the prefix matches keys made by Key for names
    // below `dir`, and not those of a directory whose name merely starts the same way.
    const std::string prefix = Key(dir + "/");
    std::vector<std::pair<std::string, uint64_t>> keys;
    Status s = client.List(prefix, &keys);
    if (!s.ok()) return s;
    for (const auto& k : keys) {
      // Undoes only the escaping added by Key. The leaf keeps the escaping its caller applied,
      // just like a file name from FileRecords, so ListUp can append it to the directory and pass
      // it to Get unchanged. A leaf that still contains a slash lies deeper and is left out.
      std::string leaf = Unescape(k.first.substr(prefix.size()));
      if (!leaf.empty() && leaf.find('/') == std::string::npos) leaves->push_back(leaf);
    }
    return Status::OK();
  }

  Status PutIfAbsent(const std::string& name, const std::string& data,
                     std::string* stored) override {
    bool created = false;
    // `created` is not passed on: callers learn the outcome from `stored`.
    return client.PutIfAbsent(Key(name), data, &created, stored);
  }

 private:
  static std::string Key(const std::string& name) { return ".zelksds-catalog~" + EscapeName(name); }

  // Undoes EscapeName.
  static std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      // "%2F" becomes the character 0x2F, a slash. A percent sign without two hex digits after it
      // is copied as it stands, so std::stoi is only ever given valid digits.
      if (text[i] == '%' && i + 2 < text.size() && isxdigit(text[i + 1]) && isxdigit(text[i + 2])) {
        out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(text[i]);
      }
    }
    return out;
  }

  S3Client client;
};

}  // namespace

// The directories are made only for the file backend; an S3 catalog is opened without contacting
// the bucket here. The root has to exist before the first link, because the lock file is created
// directly in it.
Status ServiceCatalog::Open(const NamespaceConfig& config, std::unique_ptr<ServiceCatalog>* out) {
  if (config.backend == "s3") {
    out->reset(new ServiceCatalog(std::make_unique<S3Records>(config.s3), config.service_expiry));
    return Status::OK();
  }
  const std::string& root = config.root;
  for (const std::string& dir : {root, root + "/tmp", root + "/services", root + "/links"}) {
    int r = MakeDirs(dir);
    if (r != 0) return SysError("cannot create store directory " + dir, -r);
  }
  CleanStaleTemps(root + "/tmp");
  out->reset(new ServiceCatalog(std::make_unique<FileRecords>(root), config.service_expiry));
  return Status::OK();
}

// Takes its own copy of the registration, as it sets the time itself and ignores the caller's.
// Registering the same type and identifier again replaces the record and renews its time, which is
// how a service stays listed by ListUp.
Status ServiceCatalog::Register(Registration reg) {
  Status s = CheckName("type", reg.type);
  if (s.ok()) s = CheckName("identifier", reg.id);
  if (s.ok()) s = CheckName("address", reg.address);
  if (!s.ok()) return s;
  std::vector<const gchar*> tags;
  for (const auto& tag : reg.tags) {
    for (const std::string* text : {&tag.first, &tag.second}) {
      // With an explicit length, g_utf8_validate also rejects embedded NUL bytes, so passing the
      // text on as a C string cuts nothing off.
      if (!g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr)) {
        return Status(ZELK_ERR_BAD_REQUEST, "invalid tag text \"" + *text + "\"");
      }
      // These pointers refer to strings inside `reg`, whose tags must not change until the list
      // has been copied into the key file.
      tags.push_back(text->c_str());
    }
    if (tag.first.empty()) return Status(ZELK_ERR_BAD_REQUEST, "empty tag name");
  }
  reg.time_ms = NowMs();

  KeyFilePtr kf(g_key_file_new());
  g_key_file_set_string(kf.get(), kGroup, "type", reg.type.c_str());
  g_key_file_set_string(kf.get(), kGroup, "id", reg.id.c_str());
  g_key_file_set_string(kf.get(), kGroup, "address", reg.address.c_str());
  g_key_file_set_int64(kf.get(), kGroup, "time_ms", reg.time_ms);
  g_key_file_set_string_list(kf.get(), kGroup, "tags", tags.data(), tags.size());
  gsize length = 0;
  GCharPtr data(g_key_file_to_data(kf.get(), &length, nullptr));

  s = records->Put("services/" + EscapeName(reg.type) + "/" + EscapeName(reg.id),
                   std::string(data.get(), length));
  if (!s.ok()) {
    ZSDS_LOG(ERROR) << "registration of " << reg.type << " " << reg.id << ": " << s.Message();
    return s;
  }
  ZSDS_LOG(DEBUG) << "registered " << reg.type << " " << reg.id << " at " << reg.address;
  return Status::OK();
}

// One bad or vanished record does not fail the call; it is skipped. Only an invalid type or a
// failed listing returns an error, and no live service gives OK with an empty list.
Status ServiceCatalog::ListUp(const std::string& type, std::vector<Registration>* out) const {
  out->clear();
  Status s = CheckName("type", type);
  if (!s.ok()) return s;
  const std::string dir = "services/" + EscapeName(type);
  std::vector<std::string> leaves;
  s = records->List(dir, &leaves);
  if (!s.ok()) return s;
  const int64_t now = NowMs();
  for (const std::string& leaf : leaves) {
    std::string data;
    Registration reg;
    if (!records->Get(dir + "/" + leaf, &data).ok()) continue;  // removed meanwhile
    if (!ParseRegistration(data, &reg) || reg.type != type) {
      ZSDS_LOG(WARNING) << "ignoring unreadable registration " << dir << "/" << leaf;
      continue;
    }
    const std::string* up = FindTag(reg, "tag.up");
    if (up == nullptr || *up != "true") continue;
    // With an expiry of 30 s, a record 29,999 ms old still counts and one of 30,000 ms does not.
    // The absolute value applies the same limit to times in the future, so a service whose clock
    // runs far ahead is not kept up indefinitely.
    if (std::llabs(now - reg.time_ms) >= expiry_s * 1000) continue;
    out->push_back(std::move(reg));
  }
  // Listing order depends on the store; sorting by identifier makes the result repeatable, and
  // Link relies on it to break ties.
  std::sort(out->begin(), out->end(),
            [](const Registration& a, const Registration& b) { return a.id < b.id; });
  return Status::OK();
}

Status ServiceCatalog::LinkName(const ContainerId& id, const std::string& type,
                                std::string* name) const {
  Status s = CheckName("type", type);
  if (!s.ok()) return s;
  // Account and container go into the record name unescaped, unlike the type, so they have to pass
  // this check first.
  if (!IsSafeComponent(id.account) || !IsSafeComponent(id.container)) {
    return Status(ZELK_ERR_BAD_REQUEST,
                  "invalid container name \"" + id.account + "/" + id.container + "\"");
  }
  *name = "links/" + id.account + "/" + id.container + "/" + EscapeName(type);
  return Status::OK();
}

namespace {

// The entries of a link record.
Status ParseLinks(const std::string& name, const std::string& data,
                  std::vector<std::string>* entries) {
  KeyFilePtr kf(g_key_file_new());
  gsize count = 0;
  StrvPtr list;
  if (g_key_file_load_from_data(kf.get(), data.data(), data.size(), G_KEY_FILE_NONE, nullptr)) {
    list.reset(g_key_file_get_string_list(kf.get(), kGroup, "services", &count, nullptr));
  }
  // A damaged record is an error and not an empty list, since ListLinks uses an empty list for a
  // container that has no link.
  if (!list) {
    ZSDS_LOG(ERROR) << "unreadable link record " << name;
    return Status(ZELK_ERR_INTERNAL, "unreadable link record " + name);
  }
  for (gsize i = 0; i < count; ++i) entries->emplace_back(list.get()[i]);
  return Status::OK();
}

}  // namespace

Status ServiceCatalog::ListLinks(const ContainerId& id, const std::string& type,
                                 std::vector<std::string>* entries) const {
  entries->clear();
  std::string name;
  Status s = LinkName(id, type, &name);
  if (!s.ok()) return s;
  std::string data;
  s = records->Get(name, &data);
  // No record means not linked yet, which is a normal answer: OK with no entries.
  if (s.Code() == ZELK_ERR_NOT_FOUND) return Status::OK();
  if (!s.ok()) return s;
  return ParseLinks(name, data, entries);
}

Status ServiceCatalog::Link(const ContainerId& id, const std::string& type, bool link_if_missing,
                            std::vector<std::string>* entries) {
  entries->clear();
  std::string name;
  Status s = LinkName(id, type, &name);
  if (!s.ok()) return s;

  s = ListLinks(id, type, entries);
  // Without `link_if_missing` this is a pure lookup, and an empty result is returned as OK.
  if (!s.ok() || !entries->empty() || !link_if_missing) return s;

  std::vector<Registration> up;
  s = ListUp(type, &up);
  if (!s.ok()) return s;
  if (up.empty()) {
    return Status(ZELK_ERR_UNAVAILABLE, "no service of type " + type + " is up");
  }
  // The most idle service; on a tie the first identifier, for a stable choice.
  const Registration* best = &up[0];
  // Only a strictly greater value replaces the choice. With a at 10, b at 40 and c at 40, b is
  // taken.
  for (const Registration& reg : up) {
    if (CpuIdle(reg) > CpuIdle(*best)) best = &reg;
  }
  // Type "t" at address "h:1" gives "1,t,h:1,".
  std::string entry = "1," + type + "," + best->address + ",";

  KeyFilePtr kf(g_key_file_new());
  const gchar* list[] = {entry.c_str()};
  g_key_file_set_string_list(kf.get(), kGroup, "services", list, 1);
  gsize length = 0;
  GCharPtr data(g_key_file_to_data(kf.get(), &length, nullptr));
  std::string stored;
  // Another caller may have linked the container since the lookup above. `stored` then holds that
  // caller's record, and the entries are parsed from it rather than from the choice made here, so
  // both return the same link.
  s = records->PutIfAbsent(name, std::string(data.get(), length), &stored);
  if (!s.ok()) {
    ZSDS_LOG(ERROR) << "link of " << id.account << "/" << id.container << ": " << s.Message();
    return s;
  }
  s = ParseLinks(name, stored, entries);
  if (s.ok() && entries->size() == 1 && (*entries)[0] == entry) {
    ZSDS_LOG(INFO) << "linked " << id.account << "/" << id.container << " to " << type << " "
                   << best->address;
  }
  return s;
}

}  // namespace zelksds
