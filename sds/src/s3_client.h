// HTTP requests to one S3 bucket through libcurl, signed by libcurl's own
// SigV4 (CURLOPT_AWS_SIGV4).
//
// Every request has a connect limit and a stall limit (a transfer that moves
// less than 1 KiB/s for `timeout` seconds fails); requests without a body of
// ours also have a total limit. Transient failures (5xx, 503 SlowDown,
// connection refused or reset, timeouts) are retried `retries` times with
// exponential back-off and jitter, as far as the request can be repeated.
//
// libcurl 7.88 signs the query string as it is written: requests give their
// parameters already in canonical form (sorted, each "name=value" with the
// value percent-encoded), "uploads=" rather than "uploads".
//
// Thread-safe: easy handles come from a pool guarded by `mutex`, so
// connections are reused by later requests of any thread; each request owns
// its handle while it runs.
#ifndef ZELKSDS_SRC_S3_CLIENT_H_
#define ZELKSDS_SRC_S3_CLIENT_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sds/src/namespace_config.h"
#include "sds/src/status.h"

namespace zelksds {

// What a request sends.
struct S3Request {
  std::string method = "GET";  // GET, HEAD, PUT, POST, DELETE
  std::string key;             // object key; empty: the bucket itself
  // Query parameters in canonical order (see the file comment); values are
  // encoded here.
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::string> headers;  // "Name: value"
  // The body: `body` in memory, or `read` for a streamed one of
  // `body_size` bytes. `read` fills up to `capacity` bytes and returns the
  // count, or a status that stops the request.
  std::string body;
  std::function<Status(char* buf, size_t capacity, size_t* count)> read;
  uint64_t body_size = 0;
  // For 2xx answers: called once the status and headers are in, before any
  // body byte (an error status stops the request), then with each piece of
  // the body (an error status stops it). Without `on_data` the body is kept
  // in S3Response::body.
  std::function<Status(const struct S3Response& head)> on_head;
  std::function<Status(const char* data, size_t size)> on_data;
  // Before each repeat: false when the request cannot be repeated (a body
  // already partly read from a source that cannot rewind); may change the
  // request (a download resumes where it stopped).
  std::function<bool(S3Request* req)> before_retry;
  // On a new connection. libcurl sends a request again by itself when a
  // reused connection closes before any answer, unseen by before_retry; a
  // caller that must know of every repeat asks for a new connection, where
  // libcurl does not.
  bool fresh_connection = false;
};

// What came back. Header names in lower case.
struct S3Response {
  long status = 0;
  std::map<std::string, std::string> headers;
  std::string body;  // the body when no on_data took it, or an error's body

  const std::string& Header(const std::string& name) const;
  // <Code> of an S3 error body, or "".
  std::string ErrorCode() const;
};

// Percent-encoding of S3: every byte but A-Z a-z 0-9 - _ . ~ (and '/' when
// `keep_slash`) as %XX.
std::string UriEncode(const std::string& text, bool keep_slash);

// A write that may have to tell later whether the object under its key is
// its own (its answer can be lost, and a repeat then meets the object it
// stored) carries a fresh token in this user metadata header: the object
// holds the token of the write that stored it.
constexpr char kWriteTokenHeader[] = "x-amz-meta-zelksds-write";
// A token for one write: 20 random letters and digits.
std::string NewWriteToken();

// "2026-12-16T18:26:18.000Z" as milliseconds since the epoch; -1 if not.
int64_t ParseIsoTime(const std::string& text);

// The texts of every <tag>...</tag> in `xml`, unescaped, in order.
std::vector<std::string> XmlValues(const std::string& xml, const std::string& tag);
// The first one, or "".
std::string XmlValue(const std::string& xml, const std::string& tag);

// One key of a bucket listing.
struct S3ListEntry {
  std::string key;
  uint64_t size = 0;
  std::string last_modified;  // as the store gives it: "2026-12-18T11:00:56.000Z"
};

// One page of a bucket listing (up to 1000 keys, the store's page size).
struct S3ListPage {
  std::vector<S3ListEntry> entries;
  int64_t server_time = -1;  // the store's clock at its answer, ms; -1 unknown
};

class S3Client {
 public:
  explicit S3Client(const S3Config& config);
  ~S3Client();
  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;

  // Sends `*req`, repeating it after transient failures. OK for any HTTP
  // answer (look at resp->status), an error status when no answer came
  // (ZELK_ERR_INTERNAL after the last attempt, ZELK_ERR_UNAVAILABLE when the
  // endpoint cannot be reached) or a callback stopped the request (its own
  // status).
  Status Perform(S3Request* req, S3Response* resp);

  // The status for an answer that is not a success: 404 not found, 403 a
  // message naming the bucket and the access key, 416 range, other codes an
  // I/O error. `what` names the operation.
  Status ErrorOf(const S3Response& resp, const std::string& what) const;

  // Stores `data` under `key` unless something is stored there already.
  // *created says which; *stored = the content now under `key`, ours or
  // the earlier one. With a store that honours "If-None-Match: *" this is
  // one conditional PUT, carrying a write token (kWriteTokenHeader): when
  // its answer is lost and its repeat is refused (412), the token in the
  // object tells whether the refusal met our own first attempt. Otherwise
  // every writer puts a candidate under a reserved name and all of them
  // choose the earliest by the store's clock once no earlier one can still
  // appear; the one chosen is then written under `key` and, a second
  // later, read back. That fallback leaves one gap: a candidate whose PUT
  // takes longer than the settling delay (3 s) can make writers choose
  // differently, and one whose read-back comes before the last write then
  // returns another content. A missing bucket or refused credentials fail
  // it like any other call.
  Status PutIfAbsent(const std::string& key, const std::string& data, bool* created,
                     std::string* stored);

  // Plain helpers over Perform. Get: ZELK_ERR_NOT_FOUND when missing; with
  // `headers`, the answer's headers too (names in lower case).
  Status Get(const std::string& key, std::string* data,
             std::map<std::string, std::string>* headers = nullptr);
  Status Put(const std::string& key, const std::string& data);
  // The keys under `prefix` in the store's order (byte order of the keys),
  // one page at a time: `page` is called with each page, and an error
  // status from it stops the listing and is returned. Only one page is
  // held at a time.
  Status ListPages(const std::string& prefix,
                   const std::function<Status(const S3ListPage& page)>& page);
  // Keys (and sizes) under `prefix`, every page of the listing gathered.
  Status List(const std::string& prefix, std::vector<std::pair<std::string, uint64_t>>* out,
              std::vector<std::string>* modified = nullptr, int64_t* server_time = nullptr);

  const S3Config& settings() const { return config; }

 private:
  struct EasyDeleter {
    void operator()(void* easy) const;
  };
  using EasyPtr = std::unique_ptr<void, EasyDeleter>;

  EasyPtr Acquire();
  void Release(EasyPtr easy);
  // One attempt. *retriable says whether a failure may be repeated.
  // *streamed = bytes taken from req->read; *failed_transfer: the failure
  // is libcurl's (not a callback's).
  Status Attempt(void* easy, S3Request* req, S3Response* resp, bool* retriable, uint64_t* streamed,
                 bool* failed_transfer);
  std::string Url(const S3Request& req) const;
  // Whether the store honours "If-None-Match: *"; probed once.
  bool ConditionalWrites();

  const S3Config config;
  const std::string sigv4;  // "aws:amz:REGION:s3"

  std::mutex mutex;
  std::vector<EasyPtr> idle;  // guarded by mutex: handles with their live connections

  std::atomic<int> conditional{-1};  // -1 unknown, 0 no, 1 yes
};

}  // namespace zelksds

#endif  // ZELKSDS_SRC_S3_CLIENT_H_
