/*
 * Runs the C calls of the storage layer against a namespace set up for one test, and turns their
 * errors and output parameters into codes and strings. The constructor names the configuration
 * directory in the environment and writes NS.conf; the call wrappers then share one handle, opened
 * at the first call. Errors go through Take, which frees them, so wrappers return plain codes.
 * Some wrappers also check the sizes the layer reports, so a test can fail inside them.
 */
#include "sds/tests/sds_test_util.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

namespace zelksds_test {

Result Take(zelk_error_s* err) {
  Result r;
  if (err != nullptr) {
    r.code = zelk_error_code(err);
    r.message = zelk_error_message(err);
    zelk_error_pfree(&err);
  }
  return r;
}

size_t StringSource::Read(void* ctx, unsigned char* buf, size_t capacity) {
  auto* s = static_cast<StringSource*>(ctx);
  // Failure is checked before the end of the data: with 10 bytes and fail_at 10, the source gives
  // all 10 and then fails where it would otherwise report the end.
  if (s->pos >= s->fail_at) return ZELK_READ_ERROR;
  if (s->pos == s->data.size()) return ZELK_READ_EOF;
  // With 10 bytes of data, piece 4 and fail_at 6, the calls give 4 bytes, then 2, then the error.
  // The check above keeps fail_at - pos from wrapping below zero.
  size_t n = std::min({capacity, s->piece, s->data.size() - s->pos, s->fail_at - s->pos});
  memcpy(buf, s->data.data() + s->pos, n);
  s->pos += n;
  return n;
}

std::string NamesAndSizes(const std::vector<Listed>& listing) {
  std::string text;
  for (const Listed& l : listing) {
    text += (text.empty() ? "" : " ") + l.name + ":" + std::to_string(l.size);
  }
  return text;
}

std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::kLocal ? "Local" : "S3";
}

SdsTest::SdsTest(Backend backend) : backend(backend), root(store_dir.Sub("store")) {
  setenv("ZELK_CONF_DIR", conf_dir.path().c_str(), 1);
  if (backend == Backend::kS3) {
    s3 = zelkfs::testing::S3Server::Shared(&skip_reason);
    // Without a server `s3` stays null, WriteConf falls back to the local root, and SetUp skips
    // the test.
    if (s3 != nullptr) bucket = s3->NewBucket();
  }
  WriteConf("");
}

void SdsTest::SetUp() {
  if (backend == Backend::kS3 && s3 == nullptr) {
    GTEST_SKIP() << "no S3 server for this test: " << skip_reason;
  }
}

SdsTest::~SdsTest() {
  // Members are destroyed after this body, so the handle is released by hand while ZELK_CONF_DIR
  // is still set.
  handle.reset();
  unsetenv("ZELK_CONF_DIR");
}

std::string SdsTest::ConfPath(const std::string& ns) const { return conf_dir.Sub(ns + ".conf"); }

void SdsTest::WriteConf(const std::string& extra) {
  std::string store = "root = " + root + "\n";
  if (s3 != nullptr) store = s3->ConfLines(bucket);
  zelkfs::testing::WriteFile(ConfPath(), "# test store\n" + store + extra);
  chmod(ConfPath().c_str(), 0600);
}

SdsPtr SdsTest::Open() {
  zelk_sds_s* sds = nullptr;
  Result r = Take(zelk_sds_init(&sds, "NS"));
  EXPECT_EQ(0, r.code) << r.message;
  return SdsPtr(sds);
}

zelk_sds_s* SdsTest::sds() {
  // Opened on first use, so a test can call WriteConf before it. Later calls of WriteConf do not
  // replace this handle.
  if (!handle) handle = Open();
  return handle.get();
}

UrlPtr SdsTest::Url(const std::string& text) {
  UrlPtr url(zelk_url_init(text.c_str()));
  EXPECT_NE(nullptr, url) << text;
  return url;
}

int SdsTest::Create(const std::string& url) {
  // The temporary URL lives until the end of the full expression, and so outlasts the call that
  // uses its pointer.
  return Take(zelk_sds_create(sds(), Url(url).get())).code;
}

int SdsTest::Upload(const std::string& url, StringSource* source, uint64_t size) {
  UrlPtr u = Url(url);
  zelk_sds_ul_src_s src{};
  src.type = ZELK_DST_HOOK;
  src.data.cb = StringSource::Read;
  src.data.ctx = source;
  src.data.size = size;
  zelk_sds_ul_dst_s dst{u.get(), 1, 0, 0};
  int code = Take(zelk_sds_upload(sds(), &src, &dst)).code;
  // A successful upload must report the announced size, and a failed one 0.
  EXPECT_EQ(code == 0 ? size : 0, dst.out_size);
  return code;
}

int SdsTest::Upload(const std::string& url, const std::string& data) {
  StringSource source(data);
  return Upload(url, &source, data.size());
}

int SdsTest::Delete(const std::string& url) {
  return Take(zelk_sds_delete(sds(), Url(url).get())).code;
}

namespace {
int AppendHook(void* ctx, const unsigned char* data, size_t size) {
  static_cast<std::string*>(ctx)->append(reinterpret_cast<const char*>(data), size);
  return 0;
}
}  // namespace

int SdsTest::Download(const std::string& url,
                      const std::vector<std::pair<uint64_t, uint64_t>>& ranges, std::string* out,
                      uint64_t* out_size) {
  UrlPtr u = Url(url);
  std::vector<zelk_sds_range_s> storage;
  for (const auto& r : ranges) storage.push_back({r.first, r.second});
  std::vector<zelk_sds_range_s*> pointers;
  // Pointers are taken only after `storage` is complete, because push_back may move its elements.
  // A null ends the array.
  for (auto& r : storage) pointers.push_back(&r);
  pointers.push_back(nullptr);
  zelk_sds_dl_src_s src{u.get(), pointers.data()};
  zelk_sds_dl_dst_s dst{};
  dst.type = ZELK_DST_HOOK;
  dst.data.cb = AppendHook;
  dst.data.ctx = out;
  // `out` may already hold data, so its growth is compared with the reported size, for failed
  // downloads as well.
  const size_t before = out->size();
  int code = Take(zelk_sds_download(sds(), &src, &dst)).code;
  EXPECT_EQ(out->size() - before, dst.out_size);
  if (out_size != nullptr) *out_size = dst.out_size;
  return code;
}

::testing::AssertionResult SdsTest::HasContent(const std::string& url,
                                               const std::string& expected) {
  std::string out;
  int code = Download(url, {{0, expected.size()}}, &out);
  if (code != 0) return ::testing::AssertionFailure() << url << ": download gives " << code;
  if (out != expected) return ::testing::AssertionFailure() << url << ": other content";
  // For "hello" the first download reads bytes 0 to 4, and this one asks for a byte at offset 5.
  // Only a range error proves that the object ends there.
  std::string more;
  code = Download(url, {{expected.size(), 1}}, &more);
  if (code != ZELK_ERR_RANGE) {
    return ::testing::AssertionFailure() << url << ": longer than " << expected.size();
  }
  return ::testing::AssertionSuccess();
}

int SdsTest::Usage(const std::string& url, zelk_sds_usage_s* usage) {
  return Take(zelk_sds_get_usage(sds(), Url(url).get(), usage)).code;
}

int SdsTest::List(const std::string& url, std::vector<Listed>* out, size_t stop_after) {
  struct Context {
    std::vector<Listed>* out;
    size_t stop_after;
  } ctx{out, stop_after};
  out->clear();
  auto hook = [](void* ctx, const char* name, uint64_t size, int64_t modified_sec) {
    auto* c = static_cast<Context*>(ctx);
    c->out->push_back({name, size, modified_sec});
    // The entry is stored before the check, so stop_after 2 leaves two entries. With 0 the listing
    // never stops early, since the size is at least 1 here.
    return c->out->size() == c->stop_after ? 1 : 0;
  };
  return Take(zelk_sds_list(sds(), Url(url).get(), hook, &ctx)).code;
}

}  // namespace zelksds_test
