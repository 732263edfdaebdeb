// Test support for the storage layer: a namespace configured in temporary
// directories, owners for the layer's handles, and calls turned into values.
#ifndef ZELKSDS_TESTS_SDS_TEST_UTIL_H_
#define ZELKSDS_TESTS_SDS_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// Fixture: namespace "NS" whose store lives in a temporary directory, as
// NS.conf in a temporary configuration directory that ZELK_CONF_DIR names.
class SdsTest : public ::testing::Test {
 protected:
  SdsTest();
  ~SdsTest() override;

  // Rewrites NS.conf: the store root line, then `extra` lines.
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

  zelk_sds_s* sds();

  zelkfs::testing::TempDir conf_dir{"zelksds-conf"};
  zelkfs::testing::TempDir store_dir{"zelksds-store"};
  const std::string root;

 private:
  SdsPtr handle;
};

}  // namespace zelksds_test

#endif  // ZELKSDS_TESTS_SDS_TEST_UTIL_H_
