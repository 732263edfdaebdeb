#include "sds/src/s3_store.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include "sds/src/file_util.h"
#include "sds/src/log.h"
#include "zelksds.h"

namespace zelksds {

namespace {

// Objects up to this size are read into memory first, so that a failed PUT
// can be sent again; larger ones stream from the source.
constexpr uint64_t kBufferedUpload = 1 << 20;
constexpr uint64_t kMaxParts = 10000;
constexpr uint64_t kTargetParts = 16;
constexpr uint64_t kMaxGrownPart = 64ull << 20;
// A multipart upload keeps at most this much of its parts in memory, but
// never fewer than two parts: one read from the source while one is sent.
// Objects past 10,000 parts of 64 MiB have larger parts (525 MiB at 5 TiB),
// which upload_threads + 2 of would be gigabytes.
constexpr uint64_t kMaxPartMemory = 1ull << 30;
// Stores with no quota report this much as available.
constexpr uint64_t kUnlimited = 1ull << 50;

std::string Describe(const ContainerId& id) { return id.account + "/" + id.container; }
std::string Describe(const ObjectId& id) { return Describe(id.container) + "/" + id.name; }

Status CheckNames(const ContainerId& id) {
  if (!IsSafeComponent(id.account) || !IsSafeComponent(id.container)) {
    return Status(ZELK_ERR_BAD_REQUEST, "invalid container name \"" + Describe(id) + "\"");
  }
  return Status::OK();
}

Status CheckNames(const ObjectId& id) {
  Status s = CheckNames(id.container);
  if (s.ok() && !IsSafeComponent(id.name)) {
    return Status(ZELK_ERR_BAD_REQUEST, "invalid object name \"" + id.name + "\"");
  }
  return s;
}

std::string RangeError(const ObjectId& id, const ByteRange& range, uint64_t size) {
  return "range of " + std::to_string(range.size) + " bytes at " + std::to_string(range.offset) +
         " reaches past the end of " + Describe(id) + " (" + std::to_string(size) + " bytes)";
}

bool PastEnd(const ByteRange& r, uint64_t size) {
  return r.offset > size || r.size > size - r.offset;
}

// Reads up to `size` bytes of `source` into `out`, fewer only at its end;
// *got = the bytes read.
Status ReadUpTo(UploadSource* source, char* out, size_t size, size_t* got) {
  *got = 0;
  while (*got < size) {
    size_t count = 0;
    Status s = source->Read(reinterpret_cast<unsigned char*>(out + *got), size - *got, &count);
    if (!s.ok()) return s;
    if (count == 0) break;
    *got += count;
  }
  return Status::OK();
}

// ReadUpTo into a string, sized to what was read.
Status ReadFull(UploadSource* source, uint64_t size, std::string* out) {
  out->resize(size);
  size_t got = 0;
  Status s = ReadUpTo(source, &(*out)[0], size, &got);
  out->resize(got);
  return s;
}

// The bytes of one part of a multipart upload. Parts are tens of MiB, so
// the buffer is neither cleared before the source fills it (as a
// std::string's would be) nor made anew for each part: both cost CPU time
// the transfer needs.
struct PartBuffer {
  std::unique_ptr<char[]> bytes;
  size_t capacity = 0;
  size_t size = 0;
};

// Parts of up to 5 GiB are held whole in memory.
static_assert(sizeof(size_t) >= sizeof(uint64_t), "parts need 64-bit sizes");

// Fills `part` with up to `size` bytes of the source (fewer at its end).
Status ReadPart(UploadSource* source, size_t size, PartBuffer* part) {
  if (part->capacity < size) {
    part->bytes.reset(new char[size]);
    part->capacity = size;
  }
  return ReadUpTo(source, part->bytes.get(), size, &part->size);
}

// After the announced bytes the source must be at its end: asks once more.
Status CheckEnd(UploadSource* source) {
  unsigned char extra[16];
  size_t count = 0;
  Status s = source->Read(extra, sizeof(extra), &count);
  if (s.ok() && count != 0) {
    return Status(ZELK_ERR_BAD_REQUEST, "upload source gives more than it announced");
  }
  return s;
}

// The ETag S3 gives an object stored by a multipart upload of parts with
// `part_etags`: the MD5 of the parts' binary MD5s, then "-" and the number
// of parts, quoted. Empty when a part's ETag is not an MD5 (some stores'
// encryption gives other ETags): the object's ETag then proves nothing.
std::string MultipartEtag(const std::vector<std::string>& part_etags) {
  std::unique_ptr<GChecksum, void (*)(GChecksum*)> md5(g_checksum_new(G_CHECKSUM_MD5),
                                                       g_checksum_free);
  for (const std::string& quoted : part_etags) {
    std::string hex = quoted;
    if (hex.size() == 34 && hex.front() == '"' && hex.back() == '"') hex = hex.substr(1, 32);
    if (hex.size() != 32) return "";
    unsigned char digest[16];
    for (size_t i = 0; i < 16; ++i) {
      int high = g_ascii_xdigit_value(hex[2 * i]), low = g_ascii_xdigit_value(hex[2 * i + 1]);
      if (high < 0 || low < 0) return "";
      digest[i] = static_cast<unsigned char>(high * 16 + low);
    }
    g_checksum_update(md5.get(), digest, sizeof(digest));
  }
  return "\"" + std::string(g_checksum_get_string(md5.get())) + "-" +
         std::to_string(part_etags.size()) + "\"";
}

}  // namespace

Status S3Store::Open(const NamespaceConfig& config, std::unique_ptr<ObjectStore>* out) {
  out->reset(new S3Store(config.s3));
  return Status::OK();
}

Status S3Store::Head(const std::string& key, uint64_t* size, std::string* etag,
                     std::string* write_token) {
  S3Request req;
  req.method = "HEAD";
  req.key = key;
  S3Response resp;
  Status s = client.Perform(&req, &resp);
  if (!s.ok()) return s;
  if (resp.status != 200) return client.ErrorOf(resp, "object " + key);
  *size = strtoull(resp.Header("content-length").c_str(), nullptr, 10);
  *etag = resp.Header("etag");
  if (write_token != nullptr) *write_token = resp.Header(kWriteTokenHeader);
  return Status::OK();
}

Status S3Store::CheckContainer(const ContainerId& id) {
  Status s = CheckNames(id);
  if (!s.ok()) return s;
  const std::string marker = Describe(id);
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (known_containers.count(marker) != 0) return Status::OK();
  }
  // A GET, not a HEAD: its error body tells a missing bucket apart.
  std::string content;
  s = client.Get(marker, &content);
  if (s.Code() == ZELK_ERR_NOT_FOUND) {
    return Status(ZELK_ERR_NOT_FOUND, "no such container " + marker);
  }
  if (!s.ok()) return s;
  std::lock_guard<std::mutex> lock(mutex);
  known_containers.insert(marker);
  return Status::OK();
}

Status S3Store::CreateContainer(const ContainerId& id) {
  Status s = CheckNames(id);
  if (!s.ok()) return s;
  const std::string marker = Describe(id);
  bool created = false;
  std::string stored;
  char content[64];
  snprintf(content, sizeof(content), "zelksds container %" PRId64 "\n",
           static_cast<int64_t>(time(nullptr)));
  s = client.PutIfAbsent(marker, content, &created, &stored);
  if (!s.ok()) return s;
  {
    std::lock_guard<std::mutex> lock(mutex);
    known_containers.insert(marker);
  }
  if (!created) return Status(ZELK_ERR_EXISTS, "container already exists: " + marker);
  ZSDS_LOG(DEBUG) << "created container " << marker;
  return Status::OK();
}

Status S3Store::Upload(const ObjectId& id, bool replace, UploadSource* source, uint64_t* stored) {
  *stored = 0;
  Status s = CheckNames(id);
  if (s.ok()) s = CheckContainer(id.container);
  if (!s.ok()) return s;
  const std::string key = Describe(id);
  if (!replace) {
    uint64_t size;
    std::string etag;
    s = Head(key, &size, &etag);
    if (s.ok()) return Status(ZELK_ERR_EXISTS, "object exists: " + key);
    if (s.Code() != ZELK_ERR_NOT_FOUND) return s;
  }
  const uint64_t size = source->Size();
  s = size > client.settings().multipart_threshold ? PutMultipart(key, source, size)
                                                   : PutSingle(key, source, size);
  if (!s.ok()) {
    if (s.Code() != ZELK_ERR_CALLBACK && s.Code() != ZELK_ERR_BAD_REQUEST) {
      ZSDS_LOG(ERROR) << "upload of " << key << ": " << s.Message();
    }
    return s;
  }
  *stored = size;
  ZSDS_LOG(DEBUG) << "stored object " << key << ", " << size << " bytes";
  return Status::OK();
}

Status S3Store::PutSingle(const std::string& key, UploadSource* source, uint64_t size) {
  S3Request req;
  req.method = "PUT";
  req.key = key;
  req.headers = {"Content-Type: application/octet-stream"};
  uint64_t given = 0;
  if (size <= kBufferedUpload) {
    Status s = ReadFull(source, size, &req.body);
    if (s.ok() && req.body.size() < size) {
      return Status(ZELK_ERR_BAD_REQUEST, "upload source ended early");  // HookSource says first
    }
    if (s.ok()) s = CheckEnd(source);
    if (!s.ok()) return s;
  } else {
    req.body_size = size;
    // The source's error, or the extra bytes it gives, stop the PUT before
    // its last byte goes out, so the store never keeps such an object.
    req.read = [source, size, &given](char* buf, size_t capacity, size_t* count) {
      *count = 0;
      if (given == size) return Status::OK();
      size_t want = static_cast<size_t>(std::min<uint64_t>(capacity, size - given));
      Status s;
      while (*count == 0 && s.ok()) {
        s = source->Read(reinterpret_cast<unsigned char*>(buf), want, count);
        if (s.ok() && *count == 0) {
          return Status(ZELK_ERR_BAD_REQUEST, "upload source ended early");
        }
      }
      given += *count;
      if (s.ok() && given == size) s = CheckEnd(source);
      return s;
    };
  }
  S3Response resp;
  Status s = client.Perform(&req, &resp);
  if (!s.ok()) return s;
  if (resp.status != 200) return client.ErrorOf(resp, "upload of " + key);
  return Status::OK();
}

uint64_t MultipartPartSize(uint64_t size, uint64_t part_size) {
  const uint64_t grown = std::min((size + kTargetParts - 1) / kTargetParts, kMaxGrownPart);
  return std::max({part_size, grown, (size + kMaxParts - 1) / kMaxParts});
}

size_t MultipartBuffers(uint64_t part_size, int upload_threads) {
  const uint64_t fit = kMaxPartMemory / part_size;
  const uint64_t wanted = static_cast<uint64_t>(std::max(upload_threads, 1)) + 2;
  return static_cast<size_t>(std::max<uint64_t>(2, std::min(fit, wanted)));
}

Status S3Store::PutMultipart(const std::string& key, UploadSource* source, uint64_t size) {
  const S3Config& config = client.settings();
  const uint64_t part_size = MultipartPartSize(size, config.part_size);
  const uint64_t parts = (size + part_size - 1) / part_size;

  // The object gets this upload's token, so that a completion whose answer
  // is lost can tell its own object from another writer's.
  const std::string token = NewWriteToken();
  S3Request start;
  start.method = "POST";
  start.key = key;
  start.query = {{"uploads", ""}};
  start.headers = {"Content-Type: application/octet-stream",
                   std::string(kWriteTokenHeader) + ": " + token};
  // Every repeat must be seen: each may leave an upload behind.
  start.fresh_connection = true;
  bool repeated = false;
  start.before_retry = [&repeated](S3Request*) {
    repeated = true;
    return true;
  };
  S3Response resp;
  const auto started = std::chrono::steady_clock::now();
  Status s = client.Perform(&start, &resp);
  if (!s.ok()) return s;
  if (resp.status != 200) return client.ErrorOf(resp, "start of the multipart upload of " + key);
  const std::string upload_id = XmlValue(resp.body, "UploadId");
  if (upload_id.empty()) {
    return Status(ZELK_ERR_INTERNAL, "no upload id for the multipart upload of " + key);
  }
  if (repeated) {
    AbortLostUploads(key, upload_id,
                     std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - started));
  }

  // Parts go from this thread, which reads the source, to the workers
  // through a queue of one part: reading a part from the source is far
  // quicker than sending it, so one part read ahead keeps every worker busy.
  // Each part is read into one of `buffers` buffers, which bounds the
  // memory; a worker needs a buffer besides the one being read.
  struct Part {
    uint64_t number;
    PartBuffer data;
  };
  std::mutex m;
  std::condition_variable changed;
  std::deque<Part> queue;                 // guarded by m
  std::vector<PartBuffer> spare;          // guarded by m: buffers of parts sent
  size_t made = 0;                        // guarded by m: buffers in use or spare
  bool done_reading = false;              // guarded by m
  Status failure;                         // guarded by m: the first failure
  std::vector<std::string> etags(parts);  // each slot written by one worker
  const size_t buffers = MultipartBuffers(part_size, config.upload_threads);
  const size_t threads = std::min(static_cast<size_t>(config.upload_threads), buffers - 1);

  auto worker = [&] {
    for (;;) {
      Part part;
      {
        std::unique_lock<std::mutex> lock(m);
        changed.wait(lock, [&] { return !queue.empty() || done_reading || !failure.ok(); });
        if (!failure.ok() || queue.empty()) return;
        part = std::move(queue.front());
        queue.pop_front();
        changed.notify_all();
      }
      S3Request req;
      req.method = "PUT";
      req.key = key;
      // Canonical order: partNumber < uploadId.
      req.query = {{"partNumber", std::to_string(part.number)}, {"uploadId", upload_id}};
      size_t sent = 0;
      req.body_size = part.data.size;
      req.read = [&part, &sent](char* buf, size_t capacity, size_t* count) {
        *count = std::min(capacity, part.data.size - sent);
        memcpy(buf, part.data.bytes.get() + sent, *count);
        sent += *count;
        return Status::OK();
      };
      req.before_retry = [&sent](S3Request*) {
        sent = 0;
        return true;
      };
      S3Response presp;
      Status ps = client.Perform(&req, &presp);
      {
        std::lock_guard<std::mutex> lock(m);
        spare.push_back(std::move(part.data));
        changed.notify_all();
      }
      if (ps.ok() && presp.status != 200) {
        ps = client.ErrorOf(presp, "part " + std::to_string(part.number) + " of " + key);
      }
      if (ps.ok() && presp.Header("etag").empty()) {
        ps = Status(ZELK_ERR_INTERNAL, "no ETag for part " + std::to_string(part.number));
      }
      std::lock_guard<std::mutex> lock(m);
      if (!ps.ok()) {
        if (failure.ok()) failure = ps;
        changed.notify_all();
        return;
      }
      etags[part.number - 1] = presp.Header("etag");
    }
  };
  std::vector<std::thread> workers;
  for (size_t i = 0; i < threads && i < parts; ++i) workers.emplace_back(worker);

  Status read_status;
  for (uint64_t n = 1; n <= parts && read_status.ok(); ++n) {
    Part part{n, {}};
    {
      std::unique_lock<std::mutex> lock(m);
      changed.wait(lock, [&] { return !spare.empty() || made < buffers || !failure.ok(); });
      if (!failure.ok()) break;
      if (!spare.empty()) {
        part.data = std::move(spare.back());
        spare.pop_back();
      } else {
        ++made;  // filled by ReadPart
      }
    }
    const uint64_t want = std::min(part_size, size - (n - 1) * part_size);
    read_status = ReadPart(source, want, &part.data);
    if (read_status.ok() && part.data.size < want) {
      read_status = Status(ZELK_ERR_BAD_REQUEST, "upload source ended early");
    }
    if (read_status.ok() && n == parts) read_status = CheckEnd(source);
    if (!read_status.ok()) break;
    std::unique_lock<std::mutex> lock(m);
    changed.wait(lock, [&] { return queue.empty() || !failure.ok(); });
    if (!failure.ok()) break;
    queue.push_back(std::move(part));
    changed.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(m);
    done_reading = true;
    if (!read_status.ok() && failure.ok()) failure = read_status;
    changed.notify_all();
  }
  for (std::thread& t : workers) t.join();

  if (failure.ok()) {
    std::string xml = "<CompleteMultipartUpload>";
    for (uint64_t n = 1; n <= parts; ++n) {
      xml += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>" + etags[n - 1] +
             "</ETag></Part>";
    }
    xml += "</CompleteMultipartUpload>";
    S3Request done;
    done.method = "POST";
    done.key = key;
    done.query = {{"uploadId", upload_id}};
    done.headers = {"Content-Type: application/xml"};
    done.body = xml;
    S3Response dresp;
    failure = client.Perform(&done, &dresp);
    // A completion can fail after its 200 status: the error is in the body.
    if (failure.ok() && (dresp.status != 200 || !dresp.ErrorCode().empty())) {
      // A completion whose answer was lost has done its work: its repeat
      // finds the upload gone (AWS answers NoSuchUpload; some stores
      // answer the repeat with success). Such an answer, or none at all,
      // means success when the object under the key is provably this
      // upload's.
      failure = client.ErrorOf(dresp, "completion of the multipart upload of " + key);
      if (dresp.ErrorCode() == "NoSuchUpload" && IsOurUpload(key, size, token, etags)) {
        return Status::OK();
      }
    } else if (!failure.ok() && IsOurUpload(key, size, token, etags)) {
      return Status::OK();
    }
    if (failure.ok()) return Status::OK();
  }
  AbortUpload(key, upload_id);
  return failure;
}

bool S3Store::IsOurUpload(const std::string& key, uint64_t size, const std::string& token,
                          const std::vector<std::string>& part_etags) {
  uint64_t stored_size = 0;
  std::string etag, stored_token;
  if (!Head(key, &stored_size, &etag, &stored_token).ok()) return false;
  const std::string expected = MultipartEtag(part_etags);
  // The token alone names this upload; the size and the ETag (a digest of
  // the parts we sent) check that the object is its whole result.
  const bool ours =
      stored_token == token && stored_size == size && (expected.empty() || etag == expected);
  if (ours) {
    ZSDS_LOG(INFO) << "completion of the multipart upload of " << key
                   << ": the answer was lost; the object stored is ours";
  }
  return ours;
}

void S3Store::AbortUpload(const std::string& key, const std::string& upload_id) {
  S3Request abort;
  abort.method = "DELETE";
  abort.key = key;
  abort.query = {{"uploadId", upload_id}};
  S3Response aresp;
  Status as = client.Perform(&abort, &aresp);
  if (as.ok() && aresp.status != 204 && aresp.status != 200 && aresp.status != 404) {
    as = client.ErrorOf(aresp, "abort of the multipart upload of " + key);
  }
  if (!as.ok()) {
    // Its parts stay until the bucket's lifecycle rules remove them.
    ZSDS_LOG(ERROR) << "multipart upload " << upload_id << " of " << key
                    << " left behind: " << as.Message();
  }
}

void S3Store::AbortLostUploads(const std::string& key, const std::string& upload_id,
                               std::chrono::milliseconds elapsed) {
  // The uploads in progress of `key`, with the times the store started
  // them, every page of the listing.
  std::vector<std::pair<std::string, int64_t>> uploads;
  std::string key_marker, id_marker;
  for (;;) {
    S3Request req;
    // Canonical order: key-marker < prefix < upload-id-marker < uploads.
    if (!key_marker.empty()) req.query.emplace_back("key-marker", key_marker);
    req.query.emplace_back("prefix", key);
    if (!id_marker.empty()) req.query.emplace_back("upload-id-marker", id_marker);
    req.query.emplace_back("uploads", "");
    S3Response resp;
    Status s = client.Perform(&req, &resp);
    if (s.ok() && resp.status != 200) s = client.ErrorOf(resp, "listing of the uploads of " + key);
    if (!s.ok()) {
      ZSDS_LOG(ERROR) << "uploads of " << key
                      << " started by lost attempts may be left behind: " << s.Message();
      return;
    }
    for (const std::string& item : XmlValues(resp.body, "Upload")) {
      if (XmlValue(item, "Key") != key) continue;  // a longer key with the same start
      uploads.emplace_back(XmlValue(item, "UploadId"), ParseIsoTime(XmlValue(item, "Initiated")));
    }
    key_marker = XmlValue(resp.body, "NextKeyMarker");
    id_marker = XmlValue(resp.body, "NextUploadIdMarker");
    if (XmlValue(resp.body, "IsTruncated") != "true" || key_marker.empty()) break;
  }
  // The listing shows no metadata, so the write token set at initiation
  // cannot tell our lost uploads from another writer's. Their start times
  // can: our lost attempts reached the store after our first attempt was
  // sent and before our last one, so by the store's clock they started at
  // most `elapsed` (measured here, free of any clock difference) before
  // the upload we got, and not after it. Stores that give whole seconds
  // round up, hence one second more. Only another writer's upload of the
  // very same key started in that window of about a second can be aborted
  // too; that writer then fails with NoSuchUpload, and nothing it stored
  // before is touched.
  int64_t ours = -1;
  for (const auto& [id, initiated] : uploads) {
    if (id == upload_id) ours = initiated;
  }
  if (ours < 0) {
    ZSDS_LOG(WARNING) << "upload " << upload_id << " of " << key
                      << " is not in the listing; uploads of lost attempts may be left behind";
    return;
  }
  const int64_t earliest = ours - elapsed.count() - 1000;
  for (const auto& [id, initiated] : uploads) {
    if (id == upload_id || initiated < earliest || initiated > ours) continue;
    ZSDS_LOG(INFO) << "aborting upload " << id << " of " << key << ", started by a lost attempt";
    AbortUpload(key, id);
  }
}

Status S3Store::GetRange(const std::string& key, uint64_t offset, uint64_t size, std::string etag,
                         const DownloadSink& sink, uint64_t* delivered) {
  uint64_t done = 0;
  const bool check_total = etag.empty();
  Status range_error;
  S3Request req;
  req.key = key;
  auto set_headers = [&](S3Request* r) {
    r->headers = {"Range: bytes=" + std::to_string(offset + done) + "-" +
                  std::to_string(offset + size - 1)};
    if (!etag.empty()) r->headers.push_back("If-Match: " + etag);
  };
  set_headers(&req);
  req.on_head = [&](const S3Response& head) {
    if (head.status != 206) {
      return Status(ZELK_ERR_INTERNAL, "object store ignored the range of a read of " + key);
    }
    if (etag.empty()) etag = head.Header("etag");
    if (check_total && done == 0) {
      // "bytes FIRST-LAST/TOTAL": a range past the end fails before its
      // first byte reaches the sink.
      const std::string& cr = head.Header("content-range");
      size_t slash = cr.find('/');
      uint64_t total =
          slash == std::string::npos ? 0 : strtoull(cr.c_str() + slash + 1, nullptr, 10);
      if (slash == std::string::npos || PastEnd({offset, size}, total)) {
        range_error =
            Status(ZELK_ERR_RANGE, "range of " + std::to_string(size) + " bytes at " +
                                       std::to_string(offset) + " reaches past the end of " + key +
                                       " (" + std::to_string(total) + " bytes)");
        return range_error;
      }
    }
    return Status::OK();
  };
  req.on_data = [&](const char* data, size_t n) {
    if (n > size - done) return Status(ZELK_ERR_INTERNAL, "object store sent too much of " + key);
    while (n > 0) {
      size_t piece = std::min(n, kChunkSize);
      Status s = sink(reinterpret_cast<const unsigned char*>(data), piece);
      if (!s.ok()) return s;
      data += piece;
      n -= piece;
      done += piece;
      *delivered += piece;
    }
    return Status::OK();
  };
  // A cut transfer resumes after the bytes delivered, on the same version.
  req.before_retry = [&](S3Request* r) {
    if (done == size) return false;  // all there; only the end of the answer was lost
    set_headers(r);
    return true;
  };
  S3Response resp;
  Status s = client.Perform(&req, &resp);
  if (!range_error.ok()) return range_error;
  if (done == size) return Status::OK();
  if (!s.ok()) return s;
  if (resp.status == 412) {
    return Status(ZELK_ERR_INTERNAL, "object " + key + " was replaced during its download");
  }
  if (resp.status != 206) return client.ErrorOf(resp, "object " + key);
  if (done != size) {
    return Status(ZELK_ERR_INTERNAL, "object store sent " + std::to_string(done) + " of " +
                                         std::to_string(size) + " bytes of " + key);
  }
  return Status::OK();
}

Status S3Store::Download(const ObjectId& id, const std::vector<ByteRange>& ranges,
                         const DownloadSink& sink, uint64_t* delivered) {
  *delivered = 0;
  Status s = CheckNames(id);
  if (!s.ok()) return s;
  const std::string key = Describe(id);
  for (const ByteRange& r : ranges) {
    // No object is that large: such a range cannot even be written down.
    if (r.size > UINT64_MAX - r.offset) return Status(ZELK_ERR_RANGE, RangeError(id, r, 0));
  }
  Status result;
  if (ranges.size() == 1 && ranges[0].size > 0) {
    // One GET: its Content-Range tells the size before any byte is sent.
    result = GetRange(key, ranges[0].offset, ranges[0].size, "", sink, delivered);
  } else {
    uint64_t size = 0;
    std::string etag;
    result = Head(key, &size, &etag);
    for (const ByteRange& r : ranges) {
      if (result.ok() && PastEnd(r, size)) result = Status(ZELK_ERR_RANGE, RangeError(id, r, size));
    }
    for (const ByteRange& r : ranges) {
      if (!result.ok()) break;
      if (r.size > 0) result = GetRange(key, r.offset, r.size, etag, sink, delivered);
    }
  }
  if (result.Code() == ZELK_ERR_NOT_FOUND) {
    return Status(ZELK_ERR_NOT_FOUND, "no such object " + key);
  }
  return result;
}

Status S3Store::Delete(const ObjectId& id) {
  Status s = CheckNames(id);
  if (!s.ok()) return s;
  const std::string key = Describe(id);
  uint64_t size;
  std::string etag;
  s = Head(key, &size, &etag);
  if (s.Code() == ZELK_ERR_NOT_FOUND) return Status(ZELK_ERR_NOT_FOUND, "no such object " + key);
  if (!s.ok()) return s;
  S3Request req;
  req.method = "DELETE";
  req.key = key;
  S3Response resp;
  s = client.Perform(&req, &resp);
  if (!s.ok()) return s;
  if (resp.status != 204 && resp.status != 200) return client.ErrorOf(resp, "deletion of " + key);
  return Status::OK();
}

Status S3Store::GetUsage(const ContainerId& id, uint64_t* used, uint64_t* available) {
  *used = 0;
  *available = 0;
  Status s = CheckContainer(id);
  if (!s.ok()) return s;
  uint64_t total = 0;
  s = client.ListPages(Describe(id) + "/", [&total](const S3ListPage& page) {
    for (const S3ListEntry& entry : page.entries) total += entry.size;
    return Status::OK();
  });
  if (!s.ok()) return s;
  *used = total;
  *available = kUnlimited;
  return Status::OK();
}

Status S3Store::List(const ContainerId& id, const std::function<Status(const ObjectInfo&)>& each) {
  Status s = CheckContainer(id);
  if (!s.ok()) return s;
  const std::string prefix = Describe(id) + "/";
  // The bucket lists keys in byte order; cutting off the common prefix
  // keeps that order for the names.
  return client.ListPages(prefix, [&](const S3ListPage& page) {
    for (const S3ListEntry& entry : page.entries) {
      if (entry.key.compare(0, prefix.size(), prefix) != 0) continue;
      const std::string name = entry.key.substr(prefix.size());
      // A name with '/' was not stored by this layer (an object name is
      // one path component), nor was an unsafe one.
      if (!IsSafeComponent(name)) continue;
      const int64_t ms = ParseIsoTime(entry.last_modified);
      if (ms < 0) {
        // No guess: a time too old could let a collector delete a new object.
        return Status(ZELK_ERR_INTERNAL, "object store gave object " + entry.key +
                                             " an unreadable time \"" + entry.last_modified + "\"");
      }
      Status r = each(ObjectInfo{name, entry.size, ms / 1000});
      if (!r.ok()) return r;
    }
    return Status::OK();
  });
}

}  // namespace zelksds
