/*
 * Sends signed S3 requests through libcurl and builds whole-object reads, writes, listings and
 * create-if-absent on them. Perform borrows a pooled handle and runs Attempt until a result is
 * final or the repeats run out; during an attempt libcurl calls back into a Transfer, which moves
 * headers and body between the request and the response. An OK status from Perform means that an
 * HTTP answer arrived, so callers still test resp.status and turn a bad one into a Status with
 * ErrorOf. PutIfAbsent picks its method by what ConditionalWrites learned about the bucket.
 * Threads share the handle pool, under a mutex, and the atomic probe result.
 */
#include "sds/src/s3_client.h"

#include <curl/curl.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "sds/src/file_util.h"
#include "sds/src/log.h"
#include "zelksds.h"

namespace zelksds {

namespace {

// Keys without '/' never name a container or an object (those are
// ACCOUNT/CONTAINER[/OBJECT]): the layer's own records live there.
constexpr char kProbeKey[] = ".zelksds-probe-conditional-put";
constexpr char kCandidatePrefix[] = ".zelksds-candidate~";
// How long a candidate set must be settled, by the store's clock, before
// the earliest candidate is taken; and how long after writing the chosen
// one all writers wait to read back what the key holds.
constexpr int64_t kSettleMs = 3000;
constexpr int64_t kReadBackMs = 1000;
// Limits what is kept of the body of an answer outside 2xx; a successful body held in memory has
// no such limit.
constexpr size_t kMaxErrorBody = 1 << 20;
// Bytes per second. With a timeout of 30, a transfer slower than this for 30 seconds is ended by
// libcurl as timed out, which TransientCurlError counts as worth repeating.
constexpr long kLowSpeedBytes = 1024;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

std::once_flag curl_init_once;

std::string Lower(std::string s) {
  // The cast matters: tolower is undefined for the negative values a plain char can hold.
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string TrimSpace(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") + 1 - b);
}

// Decodes from left to right without rescanning its output, so "&amp;lt;" gives "&lt;". A named
// entity it does not know is copied through unchanged.
std::string XmlUnescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    size_t semi = s.find(';', i);
    // A '&' with no ';' after it cannot be an entity and stays as text.
    if (semi == std::string::npos) {
      out.push_back(s[i]);
      continue;
    }
    std::string ent = s.substr(i + 1, semi - i - 1);
    if (ent == "amp")
      out.push_back('&');
    else if (ent == "lt")
      out.push_back('<');
    else if (ent == "gt")
      out.push_back('>');
    else if (ent == "quot")
      out.push_back('"');
    else if (ent == "apos")
      out.push_back('\'');
    else if (!ent.empty() && ent[0] == '#') {
      long v = ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X')
                   ? strtol(ent.c_str() + 2, nullptr, 16)
                   : strtol(ent.c_str() + 1, nullptr, 10);
      if (v > 0 && v < 128) out.push_back(static_cast<char>(v));
    } else {
      out += "&" + ent + ";";
    }
    // Resumes at the ';', which the loop's increment then steps over.
    i = semi;
  }
  return out;
}

// Back-off before repeat `attempt` (0 for the first repeat): exponential
// from 100 ms up to 5 s, each wait a random share of 50% to 100% of it.
std::chrono::milliseconds Backoff(int attempt) {
  // One generator per thread, so concurrent requests need no lock here.
  thread_local std::mt19937 gen{std::random_device{}()};
  // Attempt 0 waits 50 to 100 ms and attempt 3 waits 400 to 800 ms; from attempt 6 on, 6400 is cut
  // to 5000, giving 2500 to 5000 ms. Bounding the exponent keeps the shift defined, since the
  // configuration allows up to 3600 retries.
  int64_t full = std::min<int64_t>(5000, 100LL << std::min(attempt, 10));
  std::uniform_int_distribution<int64_t> share(full / 2, full);
  return std::chrono::milliseconds(share(gen));
}

// Server-side failures that may pass. Other statuses, such as 404 or 412, are answers the callers
// act on and go back to them without a repeat.
bool TransientStatus(long status) {
  return status == 500 || status == 502 || status == 503 || status == 504;
}

bool TransientCurlError(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    // libcurl's own repeat on a new connection found the body consumed;
    // Perform repeats the request if its body can be given again.
    case CURLE_SEND_FAIL_REWIND:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

// The state of one attempt, shared with libcurl's callbacks.
struct Transfer {
  S3Request* req = nullptr;
  S3Response* resp = nullptr;
  size_t body_pos = 0;    // of req->body
  uint64_t streamed = 0;  // bytes taken from req->read
  bool final_head = false;
  Status stop;  // why a callback stopped the transfer

  bool Success() const { return resp->status >= 200 && resp->status < 300; }

  // libcurl hands over one header line per call, status lines and the closing blank line included.
  static size_t OnHeader(char* data, size_t size, size_t n, void* ctx) {
    auto* t = static_cast<Transfer*>(ctx);
    const size_t len = size * n;
    std::string line(data, len);
    // A status line begins a new response. One request can bring several, for example 100 Continue
    // and then 200, so what the earlier one left is dropped.
    if (line.rfind("HTTP/", 0) == 0) {
      size_t sp = line.find(' ');
      t->resp->status = sp == std::string::npos ? 0 : strtol(line.c_str() + sp + 1, nullptr, 10);
      t->resp->headers.clear();
      t->final_head = false;
      return len;
    }
    if (line == "\r\n" || line == "\n") {
      // The blank line after an interim 1xx head is passed over, so on_head sees the final head of
      // a successful answer, before its body. Returning 0 makes libcurl abort the transfer, and
      // Attempt then reports t->stop.
      if (t->resp->status >= 200) {
        t->final_head = true;
        if (t->Success() && t->req->on_head) {
          t->stop = t->req->on_head(*t->resp);
          if (!t->stop.ok()) return 0;
        }
      }
      return len;
    }
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      // Names are stored in lower case because HTTP header names are case-insensitive; lookups
      // must use lower case too. A repeated header keeps its last value.
      t->resp->headers[Lower(TrimSpace(line.substr(0, colon)))] = TrimSpace(line.substr(colon + 1));
    }
    return len;
  }

  // The body of a successful answer goes to on_data when there is one. Otherwise it is collected
  // in resp->body, so even a streamed download that is refused leaves its error XML for ErrorCode.
  static size_t OnData(char* data, size_t size, size_t n, void* ctx) {
    auto* t = static_cast<Transfer*>(ctx);
    const size_t len = size * n;
    if (t->Success() && t->req->on_data) {
      t->stop = t->req->on_data(data, len);
      return t->stop.ok() ? len : 0;
    }
    // Claims the piece as consumed although it is dropped: a smaller return value would abort the
    // transfer and hide the HTTP status behind a libcurl error.
    if (t->resp->body.size() + len > kMaxErrorBody && !t->Success()) return len;  // enough to tell
    t->resp->body.append(data, len);
    return len;
  }

  // libcurl rewinds the body to send a request again on a new connection.
  // A body in memory can; a streamed one cannot (Perform decides).
  static int OnSeek(void* ctx, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(ctx);
    if (t->req->read || origin != SEEK_SET || offset < 0 ||
        static_cast<size_t>(offset) > t->req->body.size()) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    t->body_pos = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

  // Gives libcurl the next piece of the request body; returning 0 ends the body.
  static size_t OnRead(char* buf, size_t size, size_t n, void* ctx) {
    auto* t = static_cast<Transfer*>(ctx);
    const size_t capacity = size * n;
    if (t->req->read) {
      size_t count = 0;
      t->stop = t->req->read(buf, capacity, &count);
      if (!t->stop.ok()) return CURL_READFUNC_ABORT;
      // Perform reads this count to decide whether the body can still be sent again.
      t->streamed += count;
      return count;
    }
    // Reaches 0 once body_pos is at the end, and an empty body gives 0 at once.
    size_t count = std::min(capacity, t->req->body.size() - t->body_pos);
    memcpy(buf, t->req->body.data() + t->body_pos, count);
    t->body_pos += count;
    return count;
  }
};

}  // namespace

// The name must be in lower case, as OnHeader stores it. A missing header gives a reference to a
// static empty string, which stays valid after the call.
const std::string& S3Response::Header(const std::string& name) const {
  static const std::string kNone;
  auto it = headers.find(name);
  return it == headers.end() ? kNone : it->second;
}

// Empty when the body has no Code element, as with the answer to a HEAD, which carries no body.
std::string S3Response::ErrorCode() const { return XmlValue(body, "Code"); }

// Marks a write so that its writer can recognise it later: PutIfAbsent sends it as a header or
// ends a candidate's key with it.
std::string NewWriteToken() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s(20, 'x');
  for (char& c : s) c = kChars[gen() % (sizeof(kChars) - 1)];
  return s;
}

// Milliseconds since the epoch, or -1 when the text does not parse. "1970-01-02T00:00:01.500Z"
// gives 86401500. The fraction is optional: six fields are enough, and ms then stays 0.
int64_t ParseIsoTime(const std::string& text) {
  struct tm tm = {};
  int ms = 0;
  if (sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
             &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) < 6) {
    return -1;
  }
  // struct tm counts years from 1900 and months from 0. timegm reads the fields as UTC, where
  // mktime would apply the local time zone.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<int64_t>(timegm(&tm)) * 1000 + ms;
}

// Encodes byte by byte, with the upper-case hex digits that AWS signatures expect. "a b/c" becomes
// "a%20b/c" with keep_slash, for key paths, and "a%20b%2Fc" without it, for query values.
std::string UriEncode(const std::string& text, bool keep_slash) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// A plain text scan, not an XML parser: it matches opening tags without attributes and ends an
// element at the first closing tag of the same name. An element that is not closed ends the scan
// and is left out.
std::vector<std::string> XmlValues(const std::string& xml, const std::string& tag) {
  std::vector<std::string> out;
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  for (size_t pos = 0;;) {
    size_t b = xml.find(open, pos);
    if (b == std::string::npos) break;
    b += open.size();
    size_t e = xml.find(close, b);
    if (e == std::string::npos) break;
    out.push_back(XmlUnescape(xml.substr(b, e - b)));
    pos = e + close.size();
  }
  return out;
}

// The first match in document order. A missing element and an empty one both give "".
std::string XmlValue(const std::string& xml, const std::string& tag) {
  std::vector<std::string> v = XmlValues(xml, tag);
  return v.empty() ? "" : v[0];
}

void S3Client::EasyDeleter::operator()(void* easy) const { curl_easy_cleanup(easy); }

// The string names libcurl's signing provider, for example "aws:amz:us-east-1:s3". libcurl's
// global setup runs once per process, however many clients are made.
S3Client::S3Client(const S3Config& config)
    : config(config), sigv4("aws:amz:" + config.region + ":s3") {
  std::call_once(curl_init_once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

S3Client::~S3Client() = default;

// Reusing a handle keeps its open connections, which saves a new TCP and TLS handshake. The last
// one released is taken first, as its connection is the likeliest to be still open. A new handle
// is made outside the lock and may be null, which Perform checks.
S3Client::EasyPtr S3Client::Acquire() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!idle.empty()) {
      EasyPtr easy = std::move(idle.back());
      idle.pop_back();
      return easy;
    }
  }
  return EasyPtr(curl_easy_init());
}

// The pool has no limit; it grows to the largest number of requests that were running at once.
void S3Client::Release(EasyPtr easy) {
  std::lock_guard<std::mutex> lock(mutex);
  idle.push_back(std::move(easy));
}

std::string S3Client::Url(const S3Request& req) const {
  std::string url;
  if (config.virtual_host) {
    size_t host = config.endpoint.find("://") + 3;
    url = config.endpoint.substr(0, host) + config.bucket + "." + config.endpoint.substr(host) +
          "/" + UriEncode(req.key, true);
  } else {
    url = config.endpoint + "/" + config.bucket;
    // An empty key addresses the bucket itself, as a listing does.
    if (!req.key.empty()) url += "/" + UriEncode(req.key, true);
  }
  char sep = '?';
  for (const auto& [name, value] : req.query) {
    url += sep + name + "=" + UriEncode(value, false);
    sep = '&';
  }
  return url;
}

// Makes one try. OK means that an answer arrived, whatever its HTTP status. Otherwise
// *failed_transfer tells a libcurl failure from a stop asked for by a callback, and *retriable
// says whether a repeat may help.
Status S3Client::Attempt(void* easy, S3Request* req, S3Response* resp, bool* retriable,
                         uint64_t* streamed, bool* failed_transfer) {
  *retriable = false;
  *failed_transfer = false;
  *resp = S3Response();
  Transfer t;
  t.req = req;
  t.resp = resp;
  CURL* h = static_cast<CURL*>(easy);
  // Clears the options of the handle's previous request, such as a HEAD's NOBODY and pointers to a
  // Transfer that is gone, but keeps its connections.
  curl_easy_reset(h);
  const std::string url = Url(*req);
  char errbuf[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Without this libcurl would squash "/./" and "/../" in the path, and the request would name
  // another key.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  // Keeps libcurl from using signals for its timeouts, which a multithreaded program cannot have.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4.c_str());
  curl_easy_setopt(h, CURLOPT_USERNAME, config.access_key.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, config.secret_key.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(config.timeout));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(config.timeout));
  // The total time is limited when both bodies are held in memory: 120 seconds for a timeout of
  // 30. Streamed transfers may last as long as they keep above the low-speed limit.
  if (!req->on_data && !req->read) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(config.timeout) * 4);
  }
  // Fewer, larger pieces for bulk transfers (a sink still gets at most
  // kChunkSize bytes a call).
  if (req->on_data) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 64L * 1024);
  if (req->read || req->body.size() > 64 * 1024) {
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 1024L * 1024);
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::OnData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &Transfer::OnRead);
  curl_easy_setopt(h, CURLOPT_READDATA, &t);
  curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &Transfer::OnSeek);
  curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
  if (req->fresh_connection) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);

  // libcurl cannot hash a streamed body; the payload is sent unsigned (the
  // transport's own checks cover it, TLS on https endpoints).
  curl_slist* raw = curl_slist_append(nullptr, "x-amz-content-sha256: UNSIGNED-PAYLOAD");
  SlistPtr headers(raw);
  for (const std::string& hdr : req->headers) {
    // On failure the append returns null and leaves the list as it was. On success raw is the
    // list's head, normally the pointer already owned, so it is released first: reset alone would
    // free the list it is about to hold.
    raw = curl_slist_append(headers.get(), hdr.c_str());
    if (raw != nullptr) {
      headers.release();
      headers.reset(raw);
    }
  }
  const curl_off_t size = static_cast<curl_off_t>(req->read ? req->body_size : req->body.size());
  // HEAD needs NOBODY, since libcurl would otherwise wait for the body that Content-Length
  // announces. PUT and POST take their bodies from OnRead; other methods, such as DELETE, are sent
  // without one.
  if (req->method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req->method == "PUT") {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, size);
  } else if (req->method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, size);
  } else if (req->method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req->method.c_str());
  }
  // libcurl does not copy the list, so headers must live until the transfer has ended.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  CURLcode rc = curl_easy_perform(h);
  *streamed = t.streamed;
  if (rc == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    resp->status = code;
    return Status::OK();
  }
  // Comes before the look at rc, because libcurl reports a stopped callback as a generic write or
  // abort error. The callback's own status is kept, and with both flags still false Perform
  // neither repeats nor logs it.
  if (!t.stop.ok()) return t.stop;
  *failed_transfer = true;
  *retriable = TransientCurlError(rc);
  std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  std::string what = req->method + " " + (req->key.empty() ? config.bucket : req->key) + " at " +
                     config.endpoint + ": " + detail;
  if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST) {
    return Status(ZELK_ERR_UNAVAILABLE, "cannot reach the object store: " + what);
  }
  return Status(ZELK_ERR_INTERNAL, "object store I/O error: " + what);
}

// Makes at most config.retries + 1 attempts. When they run out on a status such as 503 the result
// is still OK, with that last answer in *resp.
Status S3Client::Perform(S3Request* req, S3Response* resp) {
  EasyPtr easy = Acquire();
  if (!easy) return Status(ZELK_ERR_INTERNAL, "cannot make a libcurl handle");
  Status s;
  bool failed_transfer = false;
  for (int attempt = 0;; ++attempt) {
    bool retriable = false;
    uint64_t streamed = 0;
    s = Attempt(easy.get(), req, resp, &retriable, &streamed, &failed_transfer);
    // An answer is judged by its HTTP status, a failed transfer by its libcurl code.
    const bool transient = s.ok() ? TransientStatus(resp->status) : retriable;
    if (!transient || attempt >= config.retries) break;
    // A streamed body can be sent again only if none of it was read yet
    // (Expect: 100-continue lets a server refuse before the body goes).
    if (streamed > 0 && req->before_retry == nullptr) break;
    // The hook can prepare the request for being sent again; when it returns false, the last
    // result stands.
    if (req->before_retry && !req->before_retry(req)) break;
    std::chrono::milliseconds wait = Backoff(attempt);
    // attempt counts from 0 and the message names the coming try, so with 5 retries the first
    // failure logs "attempt 2 of 6".
    ZSDS_LOG(WARNING) << req->method << " " << req->key << ": "
                      << (s.ok() ? "HTTP " + std::to_string(resp->status) : s.Message())
                      << "; attempt " << attempt + 2 << " of " << config.retries + 1 << " in "
                      << wait.count() << " ms";
    std::this_thread::sleep_for(wait);
  }
  // Every way out of the loop is a break, so the handle gets back to the pool after failures too.
  Release(std::move(easy));
  // A callback's own status is its caller's to report.
  if (!s.ok() && failed_transfer) ZSDS_LOG(ERROR) << s.Message();
  return s;
}

// For answers the caller has already found to be unwanted; it does not test for success. The
// NoSuchBucket case depends on the error body, so a HEAD on a missing bucket comes out as not
// found.
Status S3Client::ErrorOf(const S3Response& resp, const std::string& what) const {
  const std::string code = resp.ErrorCode();
  const std::string detail =
      " (HTTP " + std::to_string(resp.status) + (code.empty() ? "" : " " + code) + ")";
  switch (resp.status) {
    case 404:
      // A missing bucket is the namespace's configuration at fault, not a
      // missing object that callers may take in their stride.
      if (code == "NoSuchBucket") {
        return Status(ZELK_ERR_BAD_REQUEST,
                      "no such bucket " + config.bucket + " at " + config.endpoint);
      }
      return Status(ZELK_ERR_NOT_FOUND, what + ": not found");
    case 403:
      return Status(ZELK_ERR_FORBIDDEN, what + ": access to bucket " + config.bucket + " at " +
                                            config.endpoint + " denied for access key " +
                                            config.access_key + detail);
    case 416:
      return Status(ZELK_ERR_RANGE, what + ": range not satisfiable");
    default:
      return Status(ZELK_ERR_INTERNAL, what + ": object store I/O error" + detail);
  }
}

// *data and *headers change only on a 200. A missing key gives ZELK_ERR_NOT_FOUND, which
// PutIfAbsent relies on.
Status S3Client::Get(const std::string& key, std::string* data,
                     std::map<std::string, std::string>* headers) {
  S3Request req;
  req.key = key;
  S3Response resp;
  Status s = Perform(&req, &resp);
  if (!s.ok()) return s;
  if (resp.status != 200) return ErrorOf(resp, "read of " + key);
  *data = std::move(resp.body);
  if (headers != nullptr) *headers = std::move(resp.headers);
  return Status::OK();
}

// Replaces whatever the key holds. The body is in memory, so Perform can repeat it from the start.
Status S3Client::Put(const std::string& key, const std::string& data) {
  S3Request req;
  req.method = "PUT";
  req.key = key;
  req.body = data;
  S3Response resp;
  Status s = Perform(&req, &resp);
  if (!s.ok()) return s;
  if (resp.status != 200) return ErrorOf(resp, "write of " + key);
  return Status::OK();
}

// Follows continuation tokens from page to page and holds one page at a time. An error from `page`
// ends the listing and is returned; pages already delivered are not taken back.
Status S3Client::ListPages(const std::string& prefix,
                           const std::function<Status(const S3ListPage& page)>& page) {
  std::string token;
  for (;;) {
    S3Request req;
    // Canonical order: continuation-token < list-type < prefix.
    if (!token.empty()) req.query.emplace_back("continuation-token", token);
    req.query.emplace_back("list-type", "2");
    req.query.emplace_back("prefix", prefix);
    S3Response resp;
    Status s = Perform(&req, &resp);
    if (!s.ok()) return s;
    if (resp.status != 200) return ErrorOf(resp, "listing of " + prefix);
    S3ListPage items;
    // The Date header gives the store's own clock, in whole seconds, so it can be compared with
    // LastModified without trusting the local clock. It is -1 when missing or unreadable.
    time_t t = curl_getdate(resp.Header("date").c_str(), nullptr);
    items.server_time = t < 0 ? -1 : static_cast<int64_t>(t) * 1000;
    for (const std::string& item : XmlValues(resp.body, "Contents")) {
      items.entries.push_back({XmlValue(item, "Key"),
                               strtoull(XmlValue(item, "Size").c_str(), nullptr, 10),
                               XmlValue(item, "LastModified")});
    }
    s = page(items);
    if (!s.ok()) return s;
    token = XmlValue(resp.body, "NextContinuationToken");
    if (XmlValue(resp.body, "IsTruncated") != "true") return Status::OK();
    // Going on without a token would fetch the first page again and again.
    if (token.empty()) {
      return Status(ZELK_ERR_INTERNAL, "listing of " + prefix + " is truncated without a token");
    }
  }
}

// Gathers all pages in memory. modified[i] belongs to (*out)[i], and *server_time ends as that of
// the last page. After an error the output holds the pages read until then.
Status S3Client::List(const std::string& prefix, std::vector<std::pair<std::string, uint64_t>>* out,
                      std::vector<std::string>* modified, int64_t* server_time) {
  out->clear();
  if (modified != nullptr) modified->clear();
  return ListPages(prefix, [&](const S3ListPage& page) {
    if (server_time != nullptr) *server_time = page.server_time;
    for (const S3ListEntry& entry : page.entries) {
      out->emplace_back(entry.key, entry.size);
      if (modified != nullptr) modified->push_back(entry.last_modified);
    }
    return Status::OK();
  });
}

// A negative value means not known yet; 0 and 1 are remembered answers, so later calls send
// nothing.
bool S3Client::ConditionalWrites() {
  int known = conditional.load();
  if (known >= 0) return known == 1;
  // Probe: a second conditional PUT of an existing object must be refused
  // (412). Some stores refuse the header (501) and some ignore it (200).
  int result = 0;
  // The key must exist before the conditional PUT, or even a store that honours the header would
  // accept it.
  if (!Put(kProbeKey, "probe").ok()) return false;  // asked again next time
  {
    S3Request req;
    req.method = "PUT";
    req.key = kProbeKey;
    req.body = "probe";
    req.headers = {"If-None-Match: *"};
    S3Response resp;
    if (Perform(&req, &resp).ok()) {
      result = resp.status == 412 ? 1 : 0;
      if (result == 0) {
        ZSDS_LOG(INFO) << "bucket " << config.bucket << " at " << config.endpoint
                       << " does not honour If-None-Match (HTTP " << resp.status << " "
                       << resp.ErrorCode() << "): creation falls back on candidates";
      }
    }
  }
  conditional.store(result);
  return result == 1;
}

// On OK, *stored is what the key holds and *created tells whether this call put it there; finding
// another writer's object is OK with *created false. With conditional writes the store decides the
// race; otherwise the writers each add a candidate object and all apply the same rule to choose
// one.
Status S3Client::PutIfAbsent(const std::string& key, const std::string& data, bool* created,
                             std::string* stored) {
  *created = false;
  if (ConditionalWrites()) {
    // Every attempt carries the same token: Perform repeats a PUT whose
    // answer was lost, and the repeat is then refused by the object that
    // the first attempt stored.
    const std::string token = NewWriteToken();
    // Goes round again when the write was refused but the read then found nothing, as when the
    // object was deleted in between or a competing write had not finished.
    for (int attempt = 0; attempt < 10; ++attempt) {
      S3Request req;
      req.method = "PUT";
      req.key = key;
      req.body = data;
      req.headers = {"If-None-Match: *", std::string(kWriteTokenHeader) + ": " + token};
      S3Response resp;
      Status s = Perform(&req, &resp);
      if (!s.ok()) return s;
      if (resp.status == 200) {
        *created = true;
        *stored = data;
        return Status::OK();
      }
      // 409: another conditional write of the key is in progress (perhaps
      // our own lost attempt).
      if (resp.status != 412 && resp.status != 409) return ErrorOf(resp, "creation of " + key);
      std::map<std::string, std::string> headers;
      // Reads the object back to learn whose it is: the token header comes back with it, and a
      // match means that an earlier attempt of this call stored it.
      s = Get(key, stored, &headers);
      if (s.ok()) {
        *created = headers[kWriteTokenHeader] == token;
        if (*created) {
          ZSDS_LOG(INFO) << "PUT " << key << ": the answer was lost; the object is ours";
        }
      }
      // Ends on a successful read as well as on a real error; only a missing object leads to
      // another try.
      if (s.Code() != ZELK_ERR_NOT_FOUND) return s;
      std::this_thread::sleep_for(Backoff(attempt));
    }
    return Status(ZELK_ERR_INTERNAL, "creation of " + key + " keeps conflicting");
  }

  // An existing object settles the matter at once, with *created still false.
  Status s = Get(key, stored);
  if (s.Code() != ZELK_ERR_NOT_FOUND) return s;
  // The closing '~' keeps the listing for key "a" from taking in the candidates of key "ab".
  const std::string prefix = kCandidatePrefix + EscapeName(key) + "~";
  const std::string mine = prefix + NewWriteToken();
  s = Put(mine, data);
  if (!s.ok()) return s;
  std::string winner;
  // Lists the candidates every 500 ms until the earliest is old enough. The winner has the
  // smallest LastModified and, among equal times, the smallest key, so writers that see the same
  // set choose alike.
  for (int round = 0;; ++round) {
    winner.clear();
    std::vector<std::pair<std::string, uint64_t>> keys;
    std::vector<std::string> modified;
    int64_t now = -1;
    s = List(prefix, &keys, &modified, &now);
    if (!s.ok()) return s;
    int64_t best_time = INT64_MAX;
    for (size_t i = 0; i < keys.size(); ++i) {
      int64_t t = ParseIsoTime(modified[i]);
      if (t < 0) continue;
      if (t < best_time || (t == best_time && keys[i].first < winner)) {
        best_time = t;
        winner = keys[i].first;
      }
    }
    // This writer's own candidate is already stored, so a list still without a usable entry after
    // some 10 seconds of waiting is an error.
    if (winner.empty() && round > 20) {
      return Status(ZELK_ERR_INTERNAL, "candidate " + mine + " never shows in the listing");
    }
    // An earliest candidate of 12:00:00.200 must wait for 12:00:03.200; as Date has whole seconds,
    // the first listing that passes is dated 12:00:04. An unknown server time means another round.
    if (!winner.empty() && now >= 0 && now >= best_time + kSettleMs) break;
    // About 30 seconds of waiting, not counting the listings themselves.
    if (round > 60) return Status(ZELK_ERR_INTERNAL, "candidates for " + key + " do not settle");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // The winner already has its content at hand; the others must fetch the winning candidate's.
  std::string content = data;
  if (winner != mine) {
    s = Get(winner, &content);
    if (!s.ok()) return s;
  }
  s = Put(key, content);  // every writer that chose alike writes the same content
  if (!s.ok()) return s;
  // Writers that chose differently (a candidate too slow to show in time)
  // end on the last content written: read it back once they all wrote.
  std::this_thread::sleep_for(std::chrono::milliseconds(kReadBackMs));
  // *created needs both that this candidate won and that the key still holds its content, since a
  // writer that chose differently may have written last.
  s = Get(key, stored);
  if (!s.ok()) return s;
  *created = winner == mine && *stored == content;
  return Status::OK();
}

}  // namespace zelksds
