/*
 * Writes a filesystem's inodes, extended attributes and directory entries as JSON lines, and sends
 * such lines back to a server in batches. Dump pulls records through ForEachInode and
 * ForEachEntry, encodes their byte strings and hands finished lines to LineWriter; a last line
 * carries the counts gathered on the way. Load goes the other way through Loader, which parses,
 * checks and batches: a file is run through once without sending and once more to send, and Fsck
 * then repairs the result. Both directions share one byte encoding, so encode_bytes and
 * decode_bytes must change together.
 */
#include "admin/dump.h"

#include <errno.h>
#include <fcntl.h>
#include <glog/logging.h>
#include <json/json.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <algorithm>
#include <memory>
#include <sstream>

#include "admin/progress.h"
#include "admin/records.h"
#include "zelksds.hpp"

namespace zelkfs {

namespace {

// Entries per "dir" line.
constexpr int kEntriesPerLine = 1000;
// A load batch is sent once it holds about this many bytes or items: well
// below gRPC's message limit, and a script of Redis's that ends in a few
// milliseconds.
constexpr size_t kBatchBytes = 512 * 1024;
// Inodes and directory entries count alike as items. The limits are tested after a whole line was
// added, so a batch can pass them: with 1999 items pending, a line of 1000 entries makes it 2999
// before it is sent.
constexpr int kBatchItems = 2000;

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three bytes make 24 bits, cut from the top into four digits of 6 bits. One or two leftover bytes
// are shifted to the top of the same 24 bits, and digits without input become '='. The single byte
// 0x01 gives v = 0x010000, digits 0 and 16, hence "AQ==".
std::string base64_encode(const std::string& in) {
  std::string out;
  size_t i = 0;
  // Written as an addition because in.size() - 2 would wrap around to a huge number for inputs
  // shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = static_cast<unsigned char>(in[i]) << 16 |
                       static_cast<unsigned char>(in[i + 1]) << 8 |
                       static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kBase64[(v >> s) & 63];
  }
  if (i < in.size()) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += i + 1 < in.size() ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Refuses a length that is no multiple of four, characters outside the alphabet and misplaced
// padding. After false, *out may hold the groups decoded so far, so callers must not use it. An
// empty string decodes to no bytes.
bool base64_decode(const std::string& in, std::string* out) {
  if (in.size() % 4 != 0) return false;
  out->clear();
  for (size_t i = 0; i < in.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      const char c = in[i + k];
      // strchr finds the terminating NUL of kBase64 when asked for '\0', which would pass as digit
      // 64; hence the test before it.
      const char* at = c == '\0' ? nullptr : strchr(kBase64, c);
      // Padding counts only as the third or fourth character of the last group. Anywhere else '='
      // is not in the alphabet and is refused below, as is a digit that follows padding.
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        pad++;
        v <<= 6;
        continue;
      }
      if (at == nullptr || pad > 0) return false;
      v = v << 6 | static_cast<uint32_t>(at - kBase64);
    }
    // Each pad character takes one byte off the three: "AQ==" gives v = 0x010000 with pad 2, so
    // only the top byte, 0x01, is kept.
    out->push_back(static_cast<char>(v >> 16));
    if (pad < 2) out->push_back(static_cast<char>(v >> 8 & 255));
    if (pad < 1) out->push_back(static_cast<char>(v & 255));
  }
  return true;
}

// Whether `s` is UTF-8 (no overlong forms, no surrogates) without control
// characters: such bytes travel as a plain JSON string.
bool plain_text(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x20 || c == 0x7f) return false;
    if (c < 0x80) {
      i++;
      continue;
    }
    int extra;
    uint32_t cp;
    if ((c & 0xe0) == 0xc0) {
      extra = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // i + extra is the index of the sequence's last byte, so a sequence cut off by the end of the
    // string is refused before the loop reads past it.
    if (i + extra >= n) return false;
    for (int k = 1; k <= extra; k++) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
      cp = cp << 6 | (p[i + k] & 0x3f);
    }
    // The least code point that needs 1, 2 or 3 continuation bytes; a smaller one is an overlong
    // form. C0 AF decodes to 0x2f, below 0x80, and is refused, while E2 82 AC decodes to 0x20ac,
    // above 0x800, and passes.
    static const uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    // C1 controls are control characters too.
    if (cp >= 0x80 && cp < 0xa0) return false;
    i += extra + 1;
  }
  return true;
}

// Names and values may be any bytes, but a JSON string holds only text. Bytes that are not plain
// text go into an object with the single member "base64", so a reader tells the two forms apart by
// JSON type and a plain string never needs escaping rules of its own.
Json::Value encode_bytes(const std::string& bytes) {
  if (plain_text(bytes)) return Json::Value(bytes);
  Json::Value v(Json::objectValue);
  v["base64"] = base64_encode(bytes);
  return v;
}

bool decode_bytes(const Json::Value& v, std::string* out) {
  if (v.isString()) {
    *out = v.asString();
    return true;
  }
  // Exactly one member, so an object with anything beside "base64" is refused rather than partly
  // read.
  if (v.isObject() && v.size() == 1 && v["base64"].isString()) {
    return base64_decode(v["base64"].asString(), out);
  }
  return false;
}

std::string line_of(const Json::Value& v) {
  static const std::unique_ptr<Json::StreamWriter> writer = [] {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
  }();
  std::ostringstream out;
  writer->write(v, &out);
  out << '\n';
  return out.str();
}

// Writes lines to a file or standard output, and fails loudly: a dump
// that lost a line without saying so would be worse than none.
class LineWriter {
 public:
  int Open(const std::string& path) {
    this->path = path;
    if (path == "-") {
      file = stdout;
      return 0;
    }
    // O_EXCL makes the existence test and the creation one step, so a file that appears at the
    // last moment is not overwritten either. Mode 0600 lets only the owner read the names and
    // attributes in the dump.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Saved at once, because the logging that follows may change errno.
      const int err = errno;
      LOG(ERROR) << "Cannot create " << path << ": " << strerror(err)
                 << (err == EEXIST ? " (a dump is never written over a file)" : "");
      return -err;
    }
    file = fdopen(fd, "w");
    if (file == nullptr) {
      // fdopen takes over the descriptor only when it succeeds, so here it must still be closed.
      close(fd);
      return -EIO;
    }
    return 0;
  }

  // stdio buffers the bytes, so a full disk may show only at a later Write or in Close. A dump
  // counts as written only once Close has returned 0.
  int Write(const std::string& line) {
    if (fwrite(line.data(), 1, line.size(), file) != line.size()) return failed();
    return 0;
  }

  // Flushes, and for a file makes it durable and closes it.
  int Close() {
    if (fflush(file) != 0) return failed();
    if (file == stdout) return 0;
    // fsync covers only what the kernel already has, so it must come after the fflush above.
    if (fsync(fileno(file)) != 0) return failed();
    // The member is cleared before fclose, because the stream is gone even when fclose fails and
    // the destructor would otherwise close it a second time.
    FILE* f = file;
    file = nullptr;
    if (fclose(f) != 0) return failed();
    return 0;
  }

  // Closes the file when the dump was given up before Close. What was written stays on disk
  // without an end line, and Load refuses it for that.
  ~LineWriter() {
    if (file != nullptr && file != stdout) fclose(file);
  }

 private:
  // Turns errno into the result; the fallback to EIO keeps it from being 0, which callers would
  // take for success.
  int failed() {
    const int err = errno != 0 ? errno : EIO;
    LOG(ERROR) << "Cannot write " << path << ": " << strerror(err);
    return -err;
  }

  std::string path;
  // Null before Open succeeds and again after Close on a file; Write and Close need it set.
  FILE* file = nullptr;
};

}  // namespace

int Dump(Connection* connection, const std::string& path, DumpCounts* counts) {
  *counts = DumpCounts();
  int64_t mounts_before = 0;
  int r = LiveMounts(connection, &mounts_before);
  if (r != 0) return r;
  ScanTotals totals;
  r = ScanTotalsOf(connection, &totals);
  if (r != 0) return r;
  // Opened only after the server has answered both calls above, so an unreachable server leaves no
  // empty file behind to block the next try.
  LineWriter out;
  r = out.Open(path);
  if (r != 0) return r;

  Json::Value header(Json::objectValue);
  header["format"] = "zelkfs-dump";
  header["version"] = kDumpVersion;
  header["filesystem"] = connection->user_url();
  header["dumped_at"] = Json::Int64(time(nullptr));
  header["allocated"] = Json::Int64(totals.allocated);
  r = out.Write(line_of(header));
  if (r != 0) return r;

  Progress progress("dumping", "inodes", totals.allocated);
  // A nonzero result of the callback, such as a failed write, is what ends the dump with an error;
  // returning 0 after skipping an inode just goes on to the next. An inode left out here also has
  // no entries lines, though entries in other directories may still name it.
  r = ForEachInode(connection, [&](const StoredInode& in) -> int {
    progress.Add();
    const InodeFields f = ParseFields(in);
    if (in.record_type() != "hash" || !f.usable) {
      LOG(WARNING) << "Inode " << in.ino() << " has no usable record: left out of the dump";
      return 0;
    }
    // Nothing names it and no mount of the loaded filesystem could hold it.
    if (in.ino() != 1 && f.nlink == 0) return 0;
    Json::Value line(Json::objectValue);
    line["inode"] = Json::Int64(in.ino());
    Json::Value& fields = line["fields"] = Json::Value(Json::objectValue);
    for (const StoredField& field : in.fields()) {
      // Where the allocator starts looking: of no use in another store.
      if (field.name() == "bitmap_hint") continue;
      fields[field.name()] = encode_bytes(field.value());
    }
    Json::Value& xattrs = line["xattrs"] = Json::Value(Json::arrayValue);
    for (const StoredField& x : in.xattrs()) {
      Json::Value pair(Json::arrayValue);
      pair.append(encode_bytes(x.name()));
      pair.append(encode_bytes(x.value()));
      xattrs.append(pair);
    }
    int w = out.Write(line_of(line));
    if (w != 0) return w;
    // Counted only once written, since Loader compares this number with the inode lines it reads.
    counts->inodes++;
    if (!f.is_dir()) return 0;

    Json::Value page(Json::arrayValue);
    // Writes the gathered entries as one "dir" line and starts a new page. A directory of 2500
    // entries gives lines of 1000, 1000 and 500; with exactly 2000, the last call finds the page
    // empty and writes nothing.
    auto flush_page = [&]() -> int {
      if (page.empty()) return 0;
      Json::Value dir(Json::objectValue);
      dir["dir"] = Json::Int64(in.ino());
      dir["entries"] = page;
      page = Json::Value(Json::arrayValue);
      return out.Write(line_of(dir));
    };
    w = ForEachEntry(connection, in.ino(), [&](const StoredEntry& e) -> int {
      Json::Value entry(Json::arrayValue);
      entry.append(Json::Int64(e.ino()));
      entry.append(encode_bytes(e.name()));
      entry.append(Json::Int64(e.cookie()));
      page.append(entry);
      counts->entries++;
      return page.size() >= kEntriesPerLine ? flush_page() : 0;
    });
    if (w != 0) return w;
    return flush_page();
  });
  if (r != 0) return r;
  int64_t mounts_after = 0;
  r = LiveMounts(connection, &mounts_after);
  if (r != 0) return r;
  // Counted at both ends, so a mount seen at either one marks the dump as taken live: 2 before and
  // 0 after gives 2.
  counts->live_mounts = std::max(mounts_before, mounts_after);

  // Written last and only when the whole scan succeeded, so its presence tells Loader that nothing
  // was cut off.
  Json::Value end(Json::objectValue);
  end["end"] = true;
  end["inodes"] = Json::Int64(counts->inodes);
  end["entries"] = Json::Int64(counts->entries);
  end["live_mounts"] = Json::Int64(counts->live_mounts);
  r = out.Write(line_of(end));
  if (r != 0) return r;
  return out.Close();
}

namespace {

// Reads a dump line by line and sends it in batches.
class Loader {
 public:
  // `send` false: only reads and checks the dump. The root's highest
  // generation is raised to `generation_floor` when below it.
  Loader(Connection* connection, DumpCounts* counts, bool send, int64_t generation_floor = 0)
      : connection(connection), counts(counts), sending(send), generation_floor(generation_floor) {}

  int Run(std::istream& in) {
    std::string text;
    int64_t number = 0;
    std::unique_ptr<Progress> progress;
    bool ended = false;
    while (std::getline(in, text)) {
      number++;
      if (ended) return refuse(number, "a line after the end line");
      Json::Value line;
      std::string errors;
      if (!reader->parse(text.data(), text.data() + text.size(), &line, &errors) ||
          !line.isObject()) {
        return refuse(number, "not a JSON object" + (errors.empty() ? "" : ": " + errors));
      }
      if (number == 1) {
        if (line["format"] != "zelkfs-dump") return refuse(number, "not a zelkfs dump");
        if (!line["version"].isInt() || line["version"].asInt() != kDumpVersion) {
          return refuse(number, "dump version " + line["version"].toStyledString() +
                                    " (this zelkfs-admin reads version " +
                                    std::to_string(kDumpVersion) + ")");
        }
        const int64_t total = line["allocated"].isInt64() ? line["allocated"].asInt64() : 0;
        progress.reset(new Progress(sending ? "loading" : "reading the dump", "inodes", total));
        continue;
      }
      int r;
      if (line.isMember("inode")) {
        r = add_inode(number, line);
        progress->Add();
      } else if (line.isMember("dir")) {
        r = add_entries(number, line);
      } else if (line.isMember("end")) {
        if (!line["inodes"].isInt64() || line["inodes"].asInt64() != counts->inodes ||
            !line["entries"].isInt64() || line["entries"].asInt64() != counts->entries) {
          return refuse(number, "the end line counts other inodes or entries than the dump holds");
        }
        ended = true;
        r = 0;
      } else {
        r = refuse(number, "neither an inode, a directory's entries nor the end");
      }
      if (r != 0) return r;
      // Tested between lines, so one line's records always travel in one batch.
      if (pending_bytes >= kBatchBytes || pending_items >= kBatchItems) {
        r = send();
        if (r != 0) return r;
      }
    }
    if (in.bad()) {
      LOG(ERROR) << "Cannot read the dump: " << strerror(errno);
      return -EIO;
    }
    // An empty input and one without an end line both leave the loop normally, so they are told
    // apart from a complete dump here, before the last batch goes out.
    if (number == 0) return refuse(0, "the file is empty");
    if (!ended) return refuse(number, "the dump ends early, without its end line: it was cut short");
    return send();
  }

 private:
  int refuse(int64_t line, const std::string& why) {
    LOG(ERROR) << "Cannot load the dump"
               << (line > 0 ? " (line " + std::to_string(line) + ")" : std::string()) << ": "
               << why;
    return -EINVAL;
  }

  int add_inode(int64_t number, const Json::Value& line) {
    const Json::Value& ino = line["inode"];
    if (!ino.isInt64() || ino.asInt64() <= 0 || !line["fields"].isObject() ||
        (line.isMember("xattrs") && !line["xattrs"].isArray())) {
      return refuse(number, "a malformed inode line");
    }
    // Uses the running count, so *counts must be zero when Run starts.
    if (counts->inodes == 0 && ino.asInt64() != 1) {
      return refuse(number, "the first inode is not the root");
    }
    // The record joins the batch before its fields are checked. That is harmless because any
    // refusal ends Run before the next send.
    StoredInode* in = batch.add_inodes();
    in->set_ino(ino.asInt64());
    for (const std::string& name : line["fields"].getMemberNames()) {
      StoredField* f = in->add_fields();
      f->set_name(name);
      if (!decode_bytes(line["fields"][name], f->mutable_value())) {
        return refuse(number, "field " + name + " is not a text");
      }
      // With a floor of 40 and a dumped value of 35 the root is sent with 40; a dumped 50 stays
      // 50. In the checking pass the floor is 0.
      if (ino.asInt64() == 1 && name == "last_generation") {
        const long long dumped = strtoll(f->value().c_str(), nullptr, 10);
        if (dumped < generation_floor) f->set_value(std::to_string(generation_floor));
      }
      pending_bytes += name.size() + f->value().size();
    }
    for (const Json::Value& pair : line["xattrs"]) {
      StoredField* x = in->add_xattrs();
      if (!pair.isArray() || pair.size() != 2 || !decode_bytes(pair[0], x->mutable_name()) ||
          !decode_bytes(pair[1], x->mutable_value())) {
        return refuse(number, "a malformed extended attribute");
      }
      pending_bytes += x->name().size() + x->value().size();
    }
    pending_items++;
    counts->inodes++;
    return 0;
  }

  int add_entries(int64_t number, const Json::Value& line) {
    if (!line["dir"].isInt64() || !line["entries"].isArray()) {
      return refuse(number, "a malformed entries line");
    }
    LoadEntries* dir = batch.add_entries();
    dir->set_dir(line["dir"].asInt64());
    for (const Json::Value& e : line["entries"]) {
      StoredEntry* entry = dir->add_entries();
      if (!e.isArray() || e.size() != 3 || !e[0].isInt64() || !e[2].isInt64() ||
          !decode_bytes(e[1], entry->mutable_name())) {
        return refuse(number, "a malformed entry");
      }
      entry->set_ino(e[0].asInt64());
      entry->set_cookie(e[2].asInt64());
      // The flat 24 on top of the name makes entries with short names count towards the byte limit
      // too.
      pending_bytes += entry->name().size() + 24;
      pending_items++;
      counts->entries++;
    }
    return 0;
  }

  // Empties the batch, after sending it unless this is the checking pass. The batch is cleared
  // only on success, and a failure ends Run.
  int send() {
    if (!sending) {
      batch.Clear();
      pending_bytes = 0;
      pending_items = 0;
      return 0;
    }
    // Nothing left over needs no call, except when no batch has gone out yet: the server then
    // still gets the one marked first.
    if (batch.inodes_size() == 0 && batch.entries_size() == 0 && !first) return 0;
    batch.set_fsid(connection->user_url());
    batch.set_first(first);
    AdminLoadReply reply;
    const int r = connection->Call(&MetaService::Stub::AdminLoad, batch, &reply);
    if (r == -ENOTEMPTY) {
      LOG(ERROR) << connection->user_url()
                 << " is not empty: a dump loads only into a filesystem just made by zelkfs-mkfs";
    } else if (r == -EBUSY) {
      LOG(ERROR) << connection->user_url() << " is mounted: unmount it everywhere first";
    } else if (r == -EINVAL) {
      LOG(ERROR) << "The server refused a record of the dump as malformed";
    }
    if (r != 0) return r;
    first = false;
    batch.Clear();
    pending_bytes = 0;
    pending_items = 0;
    return 0;
  }

  // Neither pointer is owned; both must outlive the Loader.
  Connection* const connection;
  DumpCounts* const counts;
  const bool sending;
  const int64_t generation_floor;
  const std::unique_ptr<Json::CharReader> reader{Json::CharReaderBuilder().newCharReader()};
  AdminLoadRequest batch;
  bool first = true;
  size_t pending_bytes = 0;
  int pending_items = 0;
};

}  // namespace

int Load(Connection* connection, const std::string& path, DumpCounts* counts, FsckReport* check) {
  *counts = DumpCounts();
  std::ifstream file;
  std::istream* in = &std::cin;
  if (path != "-") {
    file.open(path, std::ios::in | std::ios::binary);
    if (!file) {
      const int err = errno != 0 ? errno : ENOENT;
      LOG(ERROR) << "Cannot open " << path << ": " << strerror(err);
      return -err;
    }
    in = &file;
  }
  // A file is read through once before anything is sent, so that one cut
  // short or damaged is refused with the filesystem still empty. Standard
  // input cannot be read twice: there a damaged dump is found as it goes.
  if (in == &file) {
    // Counted apart from *counts: the second pass must start from zero, or its root check and its
    // comparison with the end line would go wrong.
    DumpCounts checked;
    Loader reader(connection, &checked, false);
    const int r = reader.Run(*in);
    if (r != 0) return r;
    // Reading to the end left the stream in a failed state, in which seekg would do nothing.
    file.clear();
    file.seekg(0);
  }
  // The dump names objects of the container: they must be there. The
  // highest generation among their names is a floor for the generations
  // the loaded filesystem hands out: the filesystem dumped may have made
  // files after the dump, whose objects are still there, and no new file
  // may take one of their names.
  int64_t highest_object = 0;
  const zelk::sds::Error err =
      connection->sds().List(connection->url(), [&](const zelk::sds::ObjectInfo& o) {
        // From "12.40" this takes 40. Names without a dot are skipped, and a suffix that is no
        // number gives 0, which never raises the maximum.
        const size_t dot = o.name.find('.');
        if (dot != std::string::npos) {
          highest_object = std::max<int64_t>(highest_object,
                                             strtoll(o.name.c_str() + dot + 1, nullptr, 10));
        }
        return true;
      });
  if (!err.ok()) {
    LOG(ERROR) << "Cannot reach the container of " << connection->user_url() << ": " << err.Text()
               << " (the dump's files keep their bytes there)";
    return err.Code() == ZELK_ERR_NOT_FOUND ? -ENOENT : -EIO;
  }
  // Moving to another Redis: its server has no filesystem for the
  // container yet. Making one here touches nothing but that Redis, unlike
  // zelkfs-mkfs, which would have to be forced past the existing container.
  GetattrRequest probe;
  // Asking for the root inode is a cheap test for whether the server knows the filesystem; only
  // -ENODEV leads to making one, and other errors end the load.
  probe.set_fsid(connection->user_url());
  probe.set_ino(1);
  GetattrReply attrs;
  int r = connection->Call(&MetaService::Stub::Getattr, probe, &attrs);
  if (r == -ENODEV) {
    MkfsRequest mkfs;
    mkfs.set_fsid(connection->user_url());
    MkfsReply made;
    r = connection->CallOnce(&MetaService::Stub::Mkfs, mkfs, &made);
    if (r != 0) LOG(ERROR) << "Cannot make the filesystem to load into: " << made.error();
  }
  if (r != 0) return r;
  Loader loader(connection, counts, true, highest_object);
  r = loader.Run(*in);
  if (r == -EINVAL && in != &file) {
    LOG(ERROR) << connection->user_url()
               << " holds part of the dump now: make it again with zelkfs-mkfs --force before "
                  "another load";
  }
  if (r != 0) return r;
  // Needed even after a clean load, since a dump taken under live mounts may not agree with
  // itself. A result of 0 means the check ran; what it found is in *check.
  return Fsck(connection, true, check);
}

}  // namespace zelkfs
