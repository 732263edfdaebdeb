// Test support for the storage layer: a namespace configured in temporary
// directories, owners for the layer's handles, and calls turned into values.
#ifndef ZELKSDS_TESTS_SDS_TEST_UTIL_H_
#define ZELKSDS_TESTS_SDS_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/util/s3_fixture.h"
#include "tests/util/test_util.h"
#include "zelksds.h"

namespace zelksds_test {

struct UrlDeleter {
  void operator()(zelk_url_s* url) const { zelk_url_pclean(&url); }
};
using UrlPtr = std::unique_ptr<zelk_url_s, UrlDeleter>;

struct SdsDeleter {
  void operator()(zelk_sds_s* sds) const { zelk_sds_pfree(&sds); }
};
using SdsPtr = std::unique_ptr<zelk_sds_s, SdsDeleter>;

// The outcome of a call: its error code (0 for success) and message.
struct Result {
  int code = 0;
  std::string message;
};
// Takes and frees an error of the layer.
Result Take(zelk_error_s* err);

// An upload source over a string. It can fail (ZELK_READ_ERROR) once
// `fail_at` bytes are given, and hands out at most `piece` bytes a call.
struct StringSource {
  explicit StringSource(std::string data) : data(std::move(data)) {}
  std::string data;
  size_t pos = 0;
  size_t fail_at = std::string::npos;
  size_t piece = 100000;
  static size_t Read(void* ctx, unsigned char* buf, size_t capacity);
};

// One object of a listing, as zelk_sds_list gives it.
struct Listed {
  std::string name;
  uint64_t size = 0;
  int64_t modified_sec = 0;
};
// "NAME:SIZE NAME:SIZE ...", in the order given: one line to compare.
std::string NamesAndSizes(const std::vector<Listed>& listing);

// The backends a test runs on.
enum class Backend { kLocal, kS3 };
std::string BackendName(const ::testing::TestParamInfo<Backend>& info);

// Fixture: namespace "NS" in NS.conf of a temporary configuration directory
// that ZELK_CONF_DIR names. On the local backend its store lives in a
// temporary directory; on S3 in a fresh bucket of the program's S3 server
// (S3Server), and the test skips itself when that server cannot start.
// Fixtures that override SetUp call SdsTest::SetUp first and return when
// IsSkipped().
class SdsTest : public ::testing::Test {
 protected:
  explicit SdsTest(Backend backend = Backend::kLocal);
  ~SdsTest() override;
  void SetUp() override;

  // Rewrites NS.conf (mode 0600): the store's lines (the root, or the S3
  // endpoint, bucket and keys), then `extra` lines.
  void WriteConf(const std::string& extra);
  std::string ConfPath(const std::string& ns = "NS") const;

  // A new handle on namespace NS; fails the test when it cannot be made.
  SdsPtr Open();
  static UrlPtr Url(const std::string& text);

  // Calls on sds() with URL texts; results as codes.
  int Create(const std::string& url);
  int Upload(const std::string& url, const std::string& data);
  int Upload(const std::string& url, StringSource* source, uint64_t size);
  int Delete(const std::string& url);
  // Downloads the ranges (offset, size), appending to *out; returns the code.
  int Download(const std::string& url, const std::vector<std::pair<uint64_t, uint64_t>>& ranges,
               std::string* out, uint64_t* out_size = nullptr);
  // Success when the object holds exactly `expected`.
  ::testing::AssertionResult HasContent(const std::string& url, const std::string& expected);
  int Usage(const std::string& url, zelk_sds_usage_s* usage);
  // Lists container `url` into *out (cleared first), one entry per call of
  // the callback, which stops the listing at its `stop_after`th call.
  int List(const std::string& url, std::vector<Listed>* out, size_t stop_after = SIZE_MAX);

  zelk_sds_s* sds();

  const Backend backend;
  zelkfs::testing::TempDir conf_dir{"zelksds-conf"};
  zelkfs::testing::TempDir store_dir{"zelksds-store"};
  const std::string root;                   // local store
  zelkfs::testing::S3Server* s3 = nullptr;  // S3: the server, not owned
  std::string bucket;                       // S3: this test's bucket
  std::string skip_reason;                  // S3: why the server is missing

 private:
  SdsPtr handle;
};

}  // namespace zelksds_test

#endif  // ZELKSDS_TESTS_SDS_TEST_UTIL_H_
