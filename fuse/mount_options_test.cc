// Command-line parsing of zelkfs-fuse: which options fill the record, which
// arguments are left for libfuse.
#include "fuse/mount_options.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace zelkfs {
namespace {

// Turns argument lists into a plain snapshot of what the option parser produced, and compares it
// with expected values. Parse builds an argv, starts from make_mount_options, runs
// parse_mount_options, optionally fills the defaults, and copies the texts and the remaining
// arguments into a Parsed before the C memory is released. The tests therefore compare ordinary
// strings and numbers and own nothing. HasMountOption builds its own argument list instead,
// because the function it checks reads the arguments without filling a record.
struct Parsed {
  int rc = 0;
  int verbose = 0;
  int timeout = 0;
  unsigned long long cache_size = 0;
  int cache_free = 0;
  int attr_cache = 0;
  std::string syslog_id = "(null)";
  std::string user_url = "(null)";
  std::string server_address = "(null)";
  std::string cache_dir = "(null)";
  std::string metrics_address = "(null)";
  std::vector<std::string> kept;  // what libfuse gets
};

// Keeps an unset text apart from an empty one: after the defaults, the server address is "" while
// the syslog id is still "(null)".
std::string text(const char* s) { return s == nullptr ? "(null)" : s; }

// Parses "zelkfs-fuse" followed by `args`; with `defaults`, fills the
// defaults afterwards.
Parsed Parse(const std::vector<std::string>& args, bool defaults = false) {
  // The program name has to come first, since fuse_opt_parse copies argv[0] through and starts
  // matching at the next argument.
  std::vector<std::string> storage = {"zelkfs-fuse"};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of storage, so storage must not grow or change from here
  // on.
  for (std::string& s : storage) argv.push_back(&s[0]);
  argv.push_back(nullptr);

  // FUSE_ARGS_INIT marks argv as borrowed, so libfuse won't free it. The count comes from storage
  // and leaves out the closing null.
  struct fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(storage.size()), argv.data());
  mount_options opts = make_mount_options();
  Parsed p;
  p.rc = parse_mount_options(&fargs, &opts);
  // Comes after the parse so that a text given as empty is replaced as well as one never given.
  if (defaults) fill_default_options(&opts);
  p.verbose = opts.verbose;
  p.timeout = opts.timeout;
  p.cache_size = opts.cache_size;
  p.cache_free = opts.cache_free;
  p.attr_cache = opts.attr_cache;
  p.syslog_id = text(opts.syslog_id);
  p.user_url = text(opts.user_url);
  p.server_address = text(opts.server_address);
  p.cache_dir = text(opts.cache_dir);
  p.metrics_address = text(opts.metrics_address);
  // Only a successful parse swaps the output list into fargs; after a failure it still holds the
  // input, which would pass for kept arguments.
  if (p.rc == 0) {
    for (int i = 0; i < fargs.argc; i++) p.kept.push_back(fargs.argv[i]);
  }
  fuse_opt_free_args(&fargs);
  free_mount_options(&opts);
  // free_mount_options leaves the syslog id allocated for the logger. No logger uses it here and p
  // has its own copy, so it is released separately.
  free(opts.syslog_id);
  return p;
}

TEST(MountOptionsTest, FieldsAndArgumentsLeftForLibfuse) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Parsed want;
  };
  // Leaves the cache limits, attribute cache time and metrics address at Parsed's initial values.
  // A parsed record has 10 for cache_free and 1 for attr_cache, not 0, so the loop below must not
  // compare those fields.
  auto make = [](int verbose, int timeout, const char* syslog_id, const char* url,
                 const char* server, const char* cache, std::vector<std::string> kept) {
    Parsed p;
    p.verbose = verbose;
    p.timeout = timeout;
    p.syslog_id = syslog_id;
    p.user_url = url;
    p.server_address = server;
    p.cache_dir = cache;
    p.kept = kept;
    return p;
  };
  // In the last case libfuse gathers the -o lists into one, placed right after the program name:
  // "debug,allow_other" and "ro" become "debug,allow_other,ro". The other arguments keep their
  // order, and -s stays because opt_proc returns 1 for what no template matches.
  const std::vector<Case> cases = {
      {"mount point only",
       {"/mnt"},
       make(0, 30, "(null)", "(null)", "(null)", "(null)", {"zelkfs-fuse", "/mnt"})},
      {"values as next argument",
       {"--zelkfs-cache-dir", "/c", "--zelkfs-timeout", "5", "/mnt", "--zelkfs-user-url", "NS/a/b",
        "--zelkfs-server", "127.0.0.1:9", "--syslog-id", "zid"},
       make(0, 5, "zid", "NS/a/b", "127.0.0.1:9", "/c", {"zelkfs-fuse", "/mnt"})},
      {"values after =",
       {"--zelkfs-cache-dir=/c", "--zelkfs-timeout=7", "--zelkfs-user-url=NS/a/b",
        "--zelkfs-server=127.0.0.1:9", "--syslog-id=zid", "/mnt"},
       make(0, 7, "zid", "NS/a/b", "127.0.0.1:9", "/c", {"zelkfs-fuse", "/mnt"})},
      {"last value wins",
       {"--zelkfs-timeout", "5", "--zelkfs-timeout=9", "--zelkfs-cache-dir=/a",
        "--zelkfs-cache-dir", "/b", "--zelkfs-server", "h:1", "--zelkfs-server=h:2", "/mnt"},
       make(0, 9, "(null)", "(null)", "h:2", "/b", {"zelkfs-fuse", "/mnt"})},
      {"verbose options are counted and consumed",
       {"-v", "/mnt", "--verbose", "-v"},
       make(3, 30, "(null)", "(null)", "(null)", "(null)", {"zelkfs-fuse", "/mnt"})},
      {"FUSE options pass through",
       {"-d", "/mnt", "-f", "-s", "-o", "debug,allow_other", "-oro"},
       make(0, 30, "(null)", "(null)", "(null)", "(null)",
            {"zelkfs-fuse", "-o", "debug,allow_other,ro", "-d", "/mnt", "-f", "-s"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed got = Parse(c.args);
    ASSERT_EQ(0, got.rc);
    EXPECT_EQ(c.want.verbose, got.verbose);
    EXPECT_EQ(c.want.timeout, got.timeout);
    EXPECT_EQ(c.want.syslog_id, got.syslog_id);
    EXPECT_EQ(c.want.user_url, got.user_url);
    EXPECT_EQ(c.want.server_address, got.server_address);
    EXPECT_EQ(c.want.cache_dir, got.cache_dir);
    EXPECT_EQ(c.want.kept, got.kept);
  }
}

TEST(MountOptionsTest, MetricsAddress) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"/mnt"}, "(null)"},
      {{"--zelkfs-metrics", "127.0.0.1:9100", "/mnt"}, "127.0.0.1:9100"},
      {{"/mnt", "--zelkfs-metrics=[::1]:9100"}, "[::1]:9100"},
      {{"--zelkfs-metrics=127.0.0.1:1", "--zelkfs-metrics", "127.0.0.1:2", "/mnt"}, "127.0.0.1:2"},
  };
  for (const auto& c : cases) {
    Parsed got = Parse(c.first);
    ASSERT_EQ(0, got.rc) << c.second;
    EXPECT_EQ(c.second, got.metrics_address);
    // Shows that both words of the two-argument form are consumed; a leftover address would look
    // like another operand to libfuse.
    EXPECT_EQ((std::vector<std::string>{"zelkfs-fuse", "/mnt"}), got.kept) << c.second;
  }
}

TEST(MountOptionsTest, DefaultsFillWhatTheCommandLineLeftEmpty) {
  Parsed none = Parse({"/mnt"}, true);
  EXPECT_EQ("NS/myaccount/1", none.user_url);
  EXPECT_EQ("", none.server_address);
  // Root's cache is its own; nobody else can plant files in it.
  EXPECT_EQ(geteuid() == 0 ? "/var/cache/zelkfs" : default_cache_dir(), none.cache_dir);
  EXPECT_EQ("(null)", none.syslog_id);
  EXPECT_EQ(30, none.timeout);
  EXPECT_EQ(0u, none.cache_size);
  EXPECT_EQ(10, none.cache_free);

  // The "=%s" template stores an empty string for the URL, and set_default treats that like null.
  Parsed empty = Parse({"/mnt", "--zelkfs-user-url=", "--zelkfs-cache-dir", "/c"}, true);
  EXPECT_EQ("NS/myaccount/1", empty.user_url);
  EXPECT_EQ("/c", empty.cache_dir);
}

// Each case gives one limit and checks that the other keeps its default, 0 for the size or 10 for
// the free share. 1048576 is exactly the 1 MiB minimum, and 2048K is 2048 * 1024 = 2 MiB.
TEST(MountOptionsTest, CacheLimits) {
  struct Case {
    std::string arg;
    unsigned long long size;
    int free;
  };
  const std::vector<Case> cases = {
      {"--zelkfs-cache-size=1048576", 1ull << 20, 10},
      {"--zelkfs-cache-size=64M", 64ull << 20, 10},
      {"--zelkfs-cache-size=64m", 64ull << 20, 10},
      {"--zelkfs-cache-size=2048K", 2ull << 20, 10},
      {"--zelkfs-cache-size=3G", 3ull << 30, 10},
      {"--zelkfs-cache-free=0", 0, 0},
      {"--zelkfs-cache-free=99", 0, 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    Parsed got = Parse({"/mnt", c.arg});
    ASSERT_EQ(0, got.rc);
    EXPECT_EQ(c.size, got.cache_size);
    EXPECT_EQ(c.free, got.cache_free);
    EXPECT_EQ((std::vector<std::string>{"zelkfs-fuse", "/mnt"}), got.kept);
  }
  // libfuse hands opt_proc the joined text "--zelkfs-cache-size8M"; option_value skips the name
  // and leaves "8M".
  Parsed spaced = Parse({"/mnt", "--zelkfs-cache-size", "8M", "--zelkfs-cache-free", "20"});
  ASSERT_EQ(0, spaced.rc);
  EXPECT_EQ(8ull << 20, spaced.cache_size);
  EXPECT_EQ(20, spaced.cache_free);
}

TEST(MountOptionsTest, AttributeCacheTime) {
  EXPECT_EQ(1, Parse({"/mnt"}).attr_cache);
  // Covers both ends of the range. An explicit 0 survives because the default of 1 is set before
  // parsing, not substituted for 0 afterwards.
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {
      {{"/mnt", "--zelkfs-attr-cache=0"}, 0},
      {{"/mnt", "--zelkfs-attr-cache=3600"}, 3600},
      {{"/mnt", "--zelkfs-attr-cache", "5"}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first.back());
    Parsed got = Parse(c.first);
    ASSERT_EQ(0, got.rc);
    EXPECT_EQ(c.second, got.attr_cache);
    EXPECT_EQ((std::vector<std::string>{"zelkfs-fuse", "/mnt"}), got.kept);
  }
}

TEST(MountOptionsTest, HasMountOption) {
  struct Case {
    std::vector<std::string> args;
    bool want;
  };
  // Only a whole item of a -o list counts, so longer names and a bare operand don't match. A final
  // -o without a value fails libfuse's parse, which has_mount_option reports as false.
  const std::vector<Case> cases = {
      {{"/mnt", "-o", "allow_other"}, true},
      {{"/mnt", "-oro,allow_other,noatime"}, true},
      {{"-o", "ro", "/mnt", "-o", "allow_other"}, true},
      {{"/mnt", "-o", "allow_others"}, false},
      {{"/mnt", "-o", "x-allow_other"}, false},
      {{"/mnt", "allow_other"}, false},
      {{"/mnt", "-o"}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> storage = {"zelkfs-fuse"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& s : storage) argv.push_back(&s[0]);
    // has_mount_option parses a copy of this struct, so args keeps its borrowed argv and needs no
    // fuse_opt_free_args.
    struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(c.want, has_mount_option(&args, "allow_other")) << storage.back();
  }
}

TEST(MountOptionsTest, BadValuesFailTheParse) {
  // strtoll alone would take " 5" and "+5"; parse_number refuses them by requiring a digit first.
  // "M" has no digits left once its suffix is removed, and "10" is below 1 MiB. For G the count
  // may be at most LLONG_MAX / 2^30 = 8589934591, so 99999999999999G is refused before the
  // multiplication could overflow. An option that ends the line without a value is refused by
  // libfuse itself.
  const std::vector<std::vector<std::string>> cases = {
      {"/mnt", "--zelkfs-timeout=abc"},
      {"/mnt", "--zelkfs-timeout", "5s"},
      {"/mnt", "--zelkfs-timeout="},
      {"/mnt", "--zelkfs-timeout=99999999999"},
      {"/mnt", "--zelkfs-timeout"},
      {"/mnt", "--zelkfs-cache-dir"},
      {"/mnt", "--zelkfs-timeout=-3"},
      {"/mnt", "--zelkfs-timeout=0"},
      {"/mnt", "--zelkfs-timeout= 5"},
      {"/mnt", "--zelkfs-timeout=+5"},
      {"/mnt", "--zelkfs-timeout=86401"},
      {"/mnt", "--zelkfs-cache-size=abc"},
      {"/mnt", "--zelkfs-cache-size=10"},
      {"/mnt", "--zelkfs-cache-size=64X"},
      {"/mnt", "--zelkfs-cache-size=-64M"},
      {"/mnt", "--zelkfs-cache-size=M"},
      {"/mnt", "--zelkfs-cache-size=99999999999999G"},
      {"/mnt", "--zelkfs-cache-free=100"},
      {"/mnt", "--zelkfs-cache-free=-1"},
      {"/mnt", "--zelkfs-cache-free=5%"},
      {"/mnt", "--zelkfs-cache-free"},
      {"/mnt", "--zelkfs-attr-cache=3601"},
      {"/mnt", "--zelkfs-attr-cache=-1"},
      {"/mnt", "--zelkfs-attr-cache=0.5"},
      {"/mnt", "--zelkfs-attr-cache"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    EXPECT_EQ(-1, Parse(args).rc);
  }
}

}  // namespace
}  // namespace zelkfs
