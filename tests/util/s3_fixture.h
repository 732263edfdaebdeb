// A real S3 server for tests: OpenStack Swift with its s3api, started by the
// project's start-s3 tool in a temporary directory once per test program
// (on first use) and stopped by stop-s3 when the program ends. Tests make a
// fresh bucket each and reach it through the storage layer, or directly
// with the curl tool (its own SigV4 signing) to check what the store holds.
//
// Its secret key has the form of one AWS issues, '/', '+' and '=' included.
//
// The tools are looked up in $ZELKFS_S3_TOOLS, then in shared/services/s3
// beside the source tree.
#ifndef ZELKFS_TESTS_UTIL_S3_FIXTURE_H_
#define ZELKFS_TESTS_UTIL_S3_FIXTURE_H_

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/util/test_util.h"

namespace zelkfs {
namespace testing {

class S3Server {
 public:
  // The server of this program, started on first use; null when it cannot
  // start, with the reason in *why (tests then skip with it).
  static S3Server* Shared(std::string* why);

  ~S3Server();
  S3Server(const S3Server&) = delete;
  S3Server& operator=(const S3Server&) = delete;

  const std::string& endpoint() const { return info.endpoint; }  // "http://127.0.0.1:PORT"
  int port() const { return info.port; }
  const std::string& access_key() const { return info.access_key; }
  const std::string& secret_key() const { return info.secret_key; }
  const std::string& region() const { return info.region; }

  // Makes a new empty bucket and returns its name.
  std::string NewBucket();
  // The NS.conf lines of the S3 backend on `bucket` (with the keys).
  std::string ConfLines(const std::string& bucket) const;
  // A signed request by the curl tool: `method` on "/BUCKET[/KEY][?QUERY]"
  // (already encoded). Returns the HTTP status, the body in *body.
  int Curl(const std::string& method, const std::string& path, std::string* body = nullptr,
           const std::string& upload_file = "");
  // The multipart uploads in progress in `bucket` (their keys).
  std::vector<std::string> Uploads(const std::string& bucket);

 private:
  S3Server() = default;
  bool Start(std::string* why);

  // What start-s3 printed; set once by Start.
  struct Info {
    int port = 0;
    std::string endpoint, access_key, secret_key, region;
  };

  std::string tools;             // where start-s3 and stop-s3 are
  std::unique_ptr<TempDir> dir;  // holds the server's state directory
  std::string state;
  Info info;
  bool running = false;
  std::mutex mutex;
  int buckets = 0;  // guarded by mutex: buckets made so far
};

}  // namespace testing
}  // namespace zelkfs

#endif  // ZELKFS_TESTS_UTIL_S3_FIXTURE_H_
