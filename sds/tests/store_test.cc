// The storage layer's URLs, namespace configuration and local object store,
// exercised for real in temporary directories.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "sds/src/file_util.h"
#include "sds/src/namespace_config.h"
#include "sds/src/s3_store.h"
#include "sds/tests/sds_test_util.h"

namespace zelksds_test {
namespace {

// The names in directory `path`, concatenated.
std::string Listing(const std::string& path) {
  std::string names;
  DIR* d = opendir(path.c_str());
  // A directory that cannot be opened gives a non-empty text with its path, so a comparison with
  // "" fails instead of taking a missing directory for an empty one.
  if (d == nullptr) return "<cannot open " + path + ">";
  while (dirent* e = readdir(d)) {
    // readdir reports "." and ".." even for an empty directory; without this check the result
    // could not be "".
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names += e->d_name;
  }
  closedir(d);
  return names;
}

// The same seed gives the same bytes on every run, because the output of std::mt19937 is fixed by
// the standard. Each call yields 32 bits, of which the cast keeps the low 8. Tests that compare an
// old and a new object use different seeds, so that one content cannot pass for the other.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// ---- URLs ----

TEST(UrlTest, ParsesOrRefuses) {
  // The two lengths lie on either side of the limit for one part of a URL: 255 bytes are accepted,
  // 256 refused.
  const std::string long_part(256, 'x');
  const std::string max_part(255, 'x');
  // A URL has three parts or four. Empty parts, "." and "..", and control characters (0x01,
  // newline, 0x7f) are refused, while a space and "..." are accepted. A trailing slash counts as
  // an empty fourth part.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"NS/acct/1", true},
      {"NS/acct/1/42", true},
      {"NS/acct/" + max_part, true},
      {"NS/a b/c-d.e_f", true},
      {"NS/acct/...", true},
      {"", false},
      {"NS", false},
      {"NS/acct", false},
      {"NS/acct/1/2/3", false},
      {"NS//1", false},
      {"/acct/1", false},
      {"NS/acct/1/", false},
      {"NS/./1", false},
      {"NS/../1", false},
      {"NS/acct/..", false},
      {"NS/acct/1/..", false},
      {"NS/ac\nct/1", false},
      {"NS/acct/\x01", false},
      {"NS/acct/1/\x7f", false},
      {"NS/acct/" + long_part, false},
  };
  for (const Case& c : cases) {
    // The result is null for a refused text, so half of the job is to check the pointer against
    // c.ok; the cleanup below then runs on null pointers as well as on real ones.
    zelk_url_s* url = zelk_url_init(c.text.c_str());
    EXPECT_EQ(c.ok, url != nullptr) << "\"" << c.text << "\"";
    // pclean takes the address of the pointer and leaves it null, also when it was null already,
    // as it is here for each refused text.
    zelk_url_pclean(&url);
    EXPECT_EQ(nullptr, url);
  }
  EXPECT_EQ(nullptr, zelk_url_init(nullptr));
}

TEST(UrlTest, FieldsGetSetAndDup) {
  UrlPtr url(zelk_url_init("NS/acct/cont"));
  ASSERT_NE(nullptr, url);
  EXPECT_STREQ("NS", zelk_url_get(url.get(), ZELKURL_NS));
  EXPECT_STREQ("acct", zelk_url_get(url.get(), ZELKURL_ACCOUNT));
  // The third part, the container, is read under the field name ZELKURL_USER.
  EXPECT_STREQ("cont", zelk_url_get(url.get(), ZELKURL_USER));
  // A URL of three parts has no path; the getter answers null, not an empty string.
  EXPECT_EQ(nullptr, zelk_url_get(url.get(), ZELKURL_PATH));
  // 4 is expected to name no field: the getter answers null here, and the setter below answers -1.
  EXPECT_EQ(nullptr, zelk_url_get(url.get(), static_cast<zelk_url_field_e>(4)));

  UrlPtr copy(zelk_url_dup(url.get()));
  // The largest 64-bit number, 2^64 - 1, goes in as text and must come back digit for digit.
  ASSERT_EQ(0, zelk_url_set(copy.get(), ZELKURL_PATH, "18446744073709551615"));
  EXPECT_STREQ("18446744073709551615", zelk_url_get(copy.get(), ZELKURL_PATH));
  EXPECT_EQ(nullptr, zelk_url_get(url.get(), ZELKURL_PATH)) << "the copy is independent";

  const std::string long_part(256, 'y');
  // The setter applies the rules of the parser to a single part. A refused value must leave the
  // former one in place, which the second check in the loop shows after each attempt.
  for (const char* bad : {"", ".", "..", "a/b", "/", "x\ty", long_part.c_str()}) {
    EXPECT_EQ(-1, zelk_url_set(copy.get(), ZELKURL_PATH, bad)) << "\"" << bad << "\"";
    EXPECT_STREQ("18446744073709551615", zelk_url_get(copy.get(), ZELKURL_PATH)) << bad;
  }
  EXPECT_EQ(-1, zelk_url_set(copy.get(), static_cast<zelk_url_field_e>(4), "x"));
  // Null clears the field, whereas the empty string in the loop above is refused; the two are not
  // interchangeable.
  EXPECT_EQ(0, zelk_url_set(copy.get(), ZELKURL_PATH, nullptr));
  EXPECT_EQ(nullptr, zelk_url_get(copy.get(), ZELKURL_PATH));
  EXPECT_EQ(nullptr, zelk_url_dup(nullptr));
}

// ---- Namespace configuration ----

class ConfTest : public SdsTest {};

TEST_F(ConfTest, BadFilesNameFileAndLine) {
  struct Case {
    std::string extra;  // after line 2, the root line
    std::string where;  // expected in the message
  } cases[] = {
      {"colour = blue\n", ":3: unknown key \"colour\""},
      {"\n# fine\nroot\n", ":5: malformed line"},
      {"= 12\n", ":3: malformed line"},
      {"quota = lots\n", ":3: quota"},
      {"quota = -1\n", ":3: quota"},
      {"quota = 99999999999999999999999\n", ":3: quota"},
      {"service_expiry = 0\n", ":3: service_expiry"},
      {"backend = nfs\n", ":3: unknown backend"},
      {"backend = s3\n", ": backend s3 needs endpoint and bucket"},
      {"endpoint = ftp://host\n", ":3: endpoint must be"},
      {"endpoint = http://host/path\n", ":3: endpoint must be"},
      {"addressing = sideways\n", ":3: addressing must be path or virtual"},
      {"part_size = 1000\n", ":3: part_size must be"},
      {"retries = many\n", ":3: retries must be"},
      {"bucket = a\nbucket = b\n", ":4: key \"bucket\" given twice"},
      {"root = relative/path\n", ":3: root must be an absolute path"},
      {"quota = 1\nquota = 2\n", ":4: key \"quota\" given twice"},
      {"metadata_token_file = token\n", ":3: metadata_token_file must be an absolute path"},
      {"metadata_tls_ca =\n", ":3: metadata_tls_ca must be an absolute path"},
      {"metadata_tls_key = /k\nmetadata_tls_key = /k\n",
       ":4: key \"metadata_tls_key\" given twice"},
      {"metadata_other = /x\n", ":3: unknown key \"metadata_other\""},
  };
  for (const Case& c : cases) {
    WriteConf(c.extra);
    // The pointer starts as a value that is neither null nor usable, so the null check below
    // passes only when a failing init has written null itself.
    zelk_sds_s* sds = reinterpret_cast<zelk_sds_s*>(1);
    Result r = Take(zelk_sds_init(&sds, "NS"));
    EXPECT_EQ(ZELK_ERR_BAD_REQUEST, r.code) << c.extra;
    EXPECT_EQ(nullptr, sds);
    // The path and the expected text are searched for as one string, so the line number must
    // follow directly after the path.
    EXPECT_NE(std::string::npos, r.message.find(ConfPath() + c.where))
        << "conf:\n"
        << c.extra << "message: " << r.message;
    // After a refused init the handle is null, so this also runs pfree on a null handle.
    zelk_sds_pfree(&sds);
  }
}

TEST_F(ConfTest, ValuesAreRead) {
  // The lines vary in form: indentation, no space around '=', trailing spaces, a line of blanks
  // only and an indented comment. None of these may change a value or count as malformed.
  WriteConf("  backend=local  \n\n   # comment\nquota = 4096\nservice_expiry = 7\n");
  zelksds::NamespaceConfig config;
  zelksds::Status s = zelksds::LoadNamespaceConfig("NS", &config);
  ASSERT_TRUE(s.ok()) << s.Message();
  // The root was not given in this text; it comes from the line that WriteConf writes before it.
  EXPECT_EQ(root, config.root);
  EXPECT_EQ(4096u, config.quota);
  EXPECT_EQ(7, config.service_expiry);
  EXPECT_EQ(ConfPath(), config.file);
}

// Only the settings for the metadata service can be asked for through this call. "root" stands in
// the file and is still refused, and so is the bare prefix "metadata_". A known key that is not
// set is no error: it gives code 0 and a null value.
TEST_F(ConfTest, MetadataSettings) {
  WriteConf("metadata_token_file = /etc/zelk/token\nmetadata_tls_ca=/etc/zelk/ca.pem\n");
  struct Case {
    const char* key;
    const char* value;  // null: unset
    int code;
  } cases[] = {
      {"metadata_token_file", "/etc/zelk/token", 0},
      {"metadata_tls_ca", "/etc/zelk/ca.pem", 0},
      {"metadata_tls_cert", nullptr, 0},
      {"metadata_tls_key", nullptr, 0},
      {"root", nullptr, ZELK_ERR_BAD_REQUEST},
      {"metadata_", nullptr, ZELK_ERR_BAD_REQUEST},
  };
  for (const Case& c : cases) {
    // Starting from a non-null value proves that the call writes null itself, both for an unset
    // key and for a refused one.
    char* value = reinterpret_cast<char*>(1);
    Result r = Take(zelk_sds_config_get("NS", c.key, &value));
    EXPECT_EQ(c.code, r.code) << c.key << ": " << r.message;
    if (c.value == nullptr) {
      EXPECT_EQ(nullptr, value) << c.key;
    } else {
      EXPECT_STREQ(c.value, value) << c.key;
    }
    // The caller owns the returned string and releases it with g_free, which ignores null.
    g_free(value);
  }
  // No file: nothing is set. A bad file: an error naming it.
  char* value = nullptr;
  // OTHER has no configuration file, which counts as "nothing set" and not as a failure.
  EXPECT_EQ(0, Take(zelk_sds_config_get("OTHER", "metadata_tls_ca", &value)).code);
  EXPECT_EQ(nullptr, value);
  WriteConf("metadata_tls_ca = relative\n");
  Result r = Take(zelk_sds_config_get("NS", "metadata_tls_ca", &value));
  EXPECT_EQ(ZELK_ERR_BAD_REQUEST, r.code);
  EXPECT_NE(std::string::npos, r.message.find(ConfPath() + ":3:")) << r.message;
  EXPECT_EQ(nullptr, value);
  // A namespace with a slash is refused by this call as it is by zelk_sds_init.
  EXPECT_EQ(ZELK_ERR_BAD_REQUEST, Take(zelk_sds_config_get("a/b", "metadata_tls_ca", &value)).code);
}

TEST_F(ConfTest, NoFileMeansLocalStoreUnderVarLib) {
  zelksds::NamespaceConfig config;
  zelksds::Status s = zelksds::LoadNamespaceConfig("OTHER", &config);
  ASSERT_TRUE(s.ok()) << s.Message();
  // The default root is /var/lib/zelk with the namespace name appended. The empty config.file
  // further down tells a caller that no file was read.
  EXPECT_EQ("/var/lib/zelk/OTHER", config.root);
  EXPECT_EQ("local", config.backend);
  EXPECT_EQ(0u, config.quota);
  EXPECT_EQ(30, config.service_expiry);
  EXPECT_EQ("", config.file);

  // This step comes last because the variable decides where configuration files are looked for:
  // once it is gone, a load would look in /etc/zelk instead of the directory used so far.
  unsetenv("ZELK_CONF_DIR");
  EXPECT_EQ("/etc/zelk", zelksds::ConfigDir());
}

TEST_F(ConfTest, NamespaceMustBeOneSafeName) {
  // The name becomes part of a file path, as in /var/lib/zelk/OTHER, so "../NS" or "a/b" would
  // lead to another directory. All three entry points that take a namespace must refuse such
  // names.
  for (const char* ns : {"", ".", "..", "a/b", "../NS", "x\ny"}) {
    zelk_sds_s* sds = nullptr;
    EXPECT_EQ(ZELK_ERR_BAD_REQUEST, Take(zelk_sds_init(&sds, ns)).code) << "\"" << ns << "\"";
    EXPECT_EQ(nullptr, sds);
    EXPECT_EQ(nullptr, zelk_directory__create_proxy(ns)) << ns;
    EXPECT_EQ(nullptr, zelk_cs_client__create_proxied(ns)) << ns;
  }
}

// ---- Containers and objects ----

TEST_F(ConfTest, S3KeysAndCredentials) {
  // The trailing slash of the endpoint is deliberate input: the loaded value must come without it.
  // Each number differs from the others, so a value stored in the wrong field would show.
  const std::string s3 =
      "backend = s3\nendpoint = https://s3.example.com:9000/\nbucket = b1\nregion = eu-1\n"
      "addressing = virtual\nmultipart_threshold = 10485760\npart_size = 5242880\n"
      "upload_threads = 2\nretries = 0\ntimeout = 7\n";
  struct Case {
    // The file wins over the environment, and each of the two keys is looked up by itself: with
    // only access_key in the file, the pair is AK1 from the file and envS from the environment.
    // The mode matters only when the file holds a secret: 0644 passes without one, while 0640
    // (group may read) and 0604 (others may read) are refused with one.
    std::string keys;  // credential lines
    const char* env_access;
    const char* env_secret;
    mode_t mode;
    std::string access, secret;  // expected; empty access: refused
    std::string message;         // expected in the refusal
  } cases[] = {
      {"access_key = AK1\nsecret_key = SK1\n", "envA", "envS", 0600, "AK1", "SK1", ""},
      {"access_key = AK1\n", "envA", "envS", 0600, "AK1", "envS", ""},
      {"", "envA", "envS", 0644, "envA", "envS", ""},
      {"", nullptr, nullptr, 0600, "", "", "needs access_key and secret_key"},
      {"access_key = AK1\nsecret_key = SK1\n", nullptr, nullptr, 0640, "", "",
       "holds a secret key but other users may read it"},
      {"access_key = AK1\nsecret_key = SK1\n", nullptr, nullptr, 0604, "", "",
       "holds a secret key but other users may read it"},
  };
  for (const Case& c : cases) {
    // std::to_string prints the mode in decimal, so 0600 appears in the trace as 384.
    SCOPED_TRACE(c.keys + " mode " + std::to_string(c.mode));
    WriteConf(s3 + c.keys);
    chmod(ConfPath().c_str(), c.mode);
    for (auto [var, value] :
         {std::pair<const char*, const char*>{"AWS_ACCESS_KEY_ID", c.env_access},
          {"AWS_SECRET_ACCESS_KEY", c.env_secret}}) {
      // A null entry must remove the variable; otherwise a value from the surrounding environment
      // or from the case before would supply a key that the case says is missing.
      if (value != nullptr)
        setenv(var, value, 1);
      else
        unsetenv(var);
    }
    zelksds::NamespaceConfig config;
    zelksds::Status s = zelksds::LoadNamespaceConfig("NS", &config);
    // The variables are cleared straight after the load and before any check, because a failing
    // ASSERT leaves the function and would otherwise hand them on to later tests.
    unsetenv("AWS_ACCESS_KEY_ID");
    unsetenv("AWS_SECRET_ACCESS_KEY");
    // An empty expected access key marks a refusal. The message must name the file and the reason,
    // and the rest of the checks is skipped as there is no configuration to look at.
    if (c.access.empty()) {
      EXPECT_EQ(ZELK_ERR_BAD_REQUEST, s.Code());
      EXPECT_NE(std::string::npos, s.Message().find(ConfPath())) << s.Message();
      EXPECT_NE(std::string::npos, s.Message().find(c.message)) << s.Message();
      EXPECT_EQ(std::string::npos, s.Message().find("SK1")) << "the secret is never shown";
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.Message();
    EXPECT_EQ("s3", config.backend);
    EXPECT_EQ("https://s3.example.com:9000", config.s3.endpoint);
    EXPECT_EQ("b1", config.s3.bucket);
    EXPECT_EQ("eu-1", config.s3.region);
    EXPECT_TRUE(config.s3.virtual_host);
    EXPECT_EQ(10485760u, config.s3.multipart_threshold);
    EXPECT_EQ(5242880u, config.s3.part_size);
    EXPECT_EQ(2, config.s3.upload_threads);
    EXPECT_EQ(0, config.s3.retries);
    EXPECT_EQ(7, config.s3.timeout);
    EXPECT_EQ(c.access, config.s3.access_key);
    EXPECT_EQ(c.secret, config.s3.secret_key);
  }
}

// The value rule: "key = value", the value the rest of the line without
// the white space around it; a '#' starts a comment only at the start of
// the line or after white space. Keys and secrets are taken as issued.
TEST_F(ConfTest, ValuesAreTakenAsWritten) {
  // A complete, valid set of s3 settings. Each case replaces at most one of these lines, so a
  // refusal can be put down to the line under test.
  const std::map<std::string, std::string> s3_lines = {
      {"backend", "s3"},    {"endpoint", "http://s3.example.com"},
      {"bucket", "b1"},     {"region", "us-east-1"},
      {"access_key", "AK"}, {"secret_key", "SK"}};
  // The line under test is the only odd one in its file. "ab#cd" keeps its '#', as no white space
  // precedes it, while "ab#cd # the secret #2" ends before the first '#' that follows a space.
  // White space inside is refused for a secret but accepted in a path such as "/srv/zelk
  // store/NS".
  struct Case {
    std::string line;
    std::string key;       // whose value is checked
    std::string expected;  // empty: the line is refused
  } cases[] = {
      {"secret_key = wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY==", "secret_key",
       "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY=="},
      {"secret_key=a/b+c=d", "secret_key", "a/b+c=d"},
      {"  secret_key\t=\tab#cd  \t", "secret_key", "ab#cd"},
      {"secret_key = ab#cd # the secret #2", "secret_key", "ab#cd"},
      {"secret_key = !\"$%&'()*,-.:;<>?@[\\]^_`{|}~", "secret_key",
       "!\"$%&'()*,-.:;<>?@[\\]^_`{|}~"},
      {"access_key = AK/+=#1\t# comment", "access_key", "AK/+=#1"},
      {"bucket = my-bucket.01 # comment", "bucket", "my-bucket.01"},
      {"region = eu-west-3#x", "region", "eu-west-3#x"},
      {"root = /srv/zelk store/NS   # spaces inside a path", "root", "/srv/zelk store/NS"},
      {"quota = 4096 # bytes", "quota", "4096"},
      {"secret_key = two words", "secret_key", ""},
      {"secret_key = # nothing but a comment", "secret_key", ""},
      {"secret_key = tab\tinside", "secret_key", ""},
      {"secret_key = bell\a", "secret_key", ""},
      {"bucket = a/b", "bucket", ""},
      {"region = eu:1", "region", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string text = c.line + "\n";
    // The default line for the key under test is left out, because a key given twice is an error
    // of its own.
    for (const auto& [key, value] : s3_lines) {
      if (key != c.key) text += key + " = " + value + "\n";
    }
    zelkfs::testing::WriteFile(ConfPath(), text);
    // Nearly all of these files hold a secret key, and one that other users may read is refused
    // before its values count.
    chmod(ConfPath().c_str(), 0600);
    zelksds::NamespaceConfig config;
    zelksds::Status s = zelksds::LoadNamespaceConfig("NS", &config);
    if (c.expected.empty()) {
      EXPECT_EQ(ZELK_ERR_BAD_REQUEST, s.Code());
      // The line under test was written first, hence ":1:". The message names the key as well.
      EXPECT_NE(std::string::npos, s.Message().find(ConfPath() + ":1: " + c.key)) << s.Message();
      // The value is never repeated: it may be a secret.
      const std::string value = c.line.substr(c.line.find('=') + 2);
      // The value is cut from the line two characters after the '=', which skips "= "; a refused
      // case must therefore be written with exactly one space there. "secret_key = two words"
      // gives "two words".
      EXPECT_EQ(std::string::npos, s.Message().find(value)) << s.Message();
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.Message();
    // Numbers are turned back into text so that one comparison serves all keys. A case for a key
    // that is not in this map makes got.at() throw, so new keys have to be added here too.
    const std::map<std::string, std::string> got = {{"secret_key", config.s3.secret_key},
                                                    {"access_key", config.s3.access_key},
                                                    {"bucket", config.s3.bucket},
                                                    {"region", config.s3.region},
                                                    {"root", config.root},
                                                    {"quota", std::to_string(config.quota)}};
    EXPECT_EQ(c.expected, got.at(c.key));
  }
}

// The examples of NS.conf in README.md, comments and all, are read as they
// say.
TEST_F(ConfTest, ReadmeExamplesAreAccepted) {
  // The variable names the source tree; without it the README is looked for in the current
  // directory.
  const char* src = getenv("ZELKFS_SOURCE_DIR");
  std::string readme;
  ASSERT_TRUE(
      zelksds::ReadWholeFile(std::string(src != nullptr ? src : ".") + "/README.md", &readme).ok());
  int examples = 0;
  // An example is recognised by its opening fence followed directly by a comment with the path
  // /etc/zelk/NS.conf. Changing that first line in the README hides the example from this search,
  // which the count at the end then reports.
  const std::string start = "```\n# /etc/zelk/NS.conf";
  for (size_t b = readme.find(start); b != std::string::npos; b = readme.find(start, b + 1)) {
    // The search for the closing fence starts 3 characters on, behind the opening one, which it
    // would otherwise find again.
    const size_t e = readme.find("```", b + 3);
    ASSERT_NE(std::string::npos, e);
    // Four characters are skipped, the three of the fence and its newline, so the text starts with
    // the comment line and ends just before the closing fence.
    const std::string example = readme.substr(b + 4, e - b - 4);
    SCOPED_TRACE(example);
    zelkfs::testing::WriteFile(ConfPath(), example);
    chmod(ConfPath().c_str(), 0600);
    zelksds::NamespaceConfig config;
    zelksds::Status s = zelksds::LoadNamespaceConfig("NS", &config);
    EXPECT_TRUE(s.ok()) << s.Message();
    // The backend tells the two examples apart, and each is checked by values that the README
    // states.
    if (config.backend == "s3") {
      EXPECT_EQ("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", config.s3.secret_key);
      EXPECT_EQ("http://minio.example.net:9000", config.s3.endpoint);
    } else {
      EXPECT_EQ("/srv/zelk/NS", config.root);
    }
    ++examples;
  }
  // Without this count the test would pass when the search finds no example at all.
  EXPECT_EQ(2, examples);
}

// NS.conf names the store, its credentials and the service's secret files:
// a file that others may change, or that belongs to another user than the
// one running the program (or root), is refused.
TEST_F(ConfTest, FileOthersMayChangeIsRefused) {
  // This is null on a system without such a user, which the loop checks before using it.
  const passwd* nobody = getpwnam("nobody");
  // Write permission is what counts here: 0644 passes though all may read the file, but 0620
  // (group) and 0602 (others) are refused. No secret is in the file, so the stricter rule for
  // reading does not come in.
  struct Case {
    mode_t mode;
    bool to_nobody;       // chown to user nobody
    std::string refusal;  // empty: accepted
  } cases[] = {
      {0600, false, ""},
      {0644, false, ""},
      {0400, false, ""},
      {0620, false, " has mode 0620: other users may change it"},
      {0602, false, " has mode 0602: other users may change it"},
      {0666, false, " has mode 0666: other users may change it"},
      {0600, true, " belongs to user "},
  };
  for (const Case& c : cases) {
    char mode[8];
    // Four octal digits with a leading zero, as in the expected messages: 0620 is printed as
    // "0620". With the final NUL that takes 5 of the 8 bytes.
    snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(c.mode));
    SCOPED_TRACE(std::string("mode ") + mode + (c.to_nobody ? ", owned by nobody" : ""));
    unlink(ConfPath().c_str());  // a fresh file, owned by this process
    WriteConf("quota = 1\n");
    // chmod sets the exact bits; a mode given at creation would be reduced by the process's umask,
    // and 0666 could not be relied on.
    ASSERT_EQ(0, chmod(ConfPath().c_str(), c.mode));
    if (c.to_nobody) {
      // Giving a file to another user needs root. Without it the case is reported as a failure,
      // not silently passed over.
      if (geteuid() != 0 || nobody == nullptr) {
        ADD_FAILURE() << "needs root and a user nobody to give the file away";
        continue;
      }
      ASSERT_EQ(0, chown(ConfPath().c_str(), nobody->pw_uid, nobody->pw_gid));
    }
    zelksds::NamespaceConfig config;
    zelksds::Status s = zelksds::LoadNamespaceConfig("NS", &config);
    if (c.refusal.empty()) {
      EXPECT_TRUE(s.ok()) << s.Message();
      EXPECT_EQ(1u, config.quota);
      continue;
    }
    EXPECT_EQ(ZELK_ERR_BAD_REQUEST, s.Code());
    // The expected text follows the path directly, with no line number, since the refusal concerns
    // the file and not one of its lines.
    EXPECT_NE(std::string::npos, s.Message().find(ConfPath() + c.refusal)) << s.Message();
    // The C interface refuses it alike.
    zelk_sds_s* sds = nullptr;
    EXPECT_EQ(ZELK_ERR_BAD_REQUEST, Take(zelk_sds_init(&sds, "NS")).code);
    EXPECT_EQ(nullptr, sds);
  }
}

// ---- Containers and objects, on every backend ----

class StoreTest : public SdsTest, public ::testing::WithParamInterface<Backend> {
 protected:
  // The test parameter selects the backend, so each TEST_P below runs once on the local store and
  // once on S3.
  StoreTest() : SdsTest(GetParam()) {}
  void SetUp() override {
    SdsTest::SetUp();
    // A skip in the base SetUp only leaves that function. Without this check the container would
    // be created in a store that was never set up.
    if (IsSkipped()) return;
    // Each test of this fixture starts with the empty container NS/acct/c.
    ASSERT_EQ(0, Create("NS/acct/c"));
  }
};

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values(Backend::kLocal, Backend::kS3),
                         BackendName);

TEST_P(StoreTest, CreateTwiceKeepsContent) {
  ASSERT_EQ(0, Upload("NS/acct/c/1", "hello"));
  // A second creation is an error, not a silent success, and it must leave the objects alone: the
  // object is read again right after it.
  Result r = Take(zelk_sds_create(sds(), Url("NS/acct/c").get()));
  EXPECT_EQ(ZELK_ERR_EXISTS, r.code);
  EXPECT_NE(std::string::npos, r.message.find("container already exists")) << r.message;
  EXPECT_TRUE(HasContent("NS/acct/c/1", "hello"));
  // Another handle, as another process would have, sees the same.
  SdsPtr other = Open();
  EXPECT_EQ(ZELK_ERR_EXISTS, Take(zelk_sds_create(other.get(), Url("NS/acct/c").get())).code);
  EXPECT_EQ(0, Create("NS/acct/d"));
  // The name "c" is taken in account acct but free in account other, since a container is
  // identified by account and name together.
  EXPECT_EQ(0, Create("NS/other/c"));
}

TEST_P(StoreTest, UrlOfAnotherNamespaceIsRefused) {
  EXPECT_EQ(ZELK_ERR_BAD_REQUEST, Create("NS2/acct/e"));
  EXPECT_EQ(ZELK_ERR_BAD_REQUEST, Upload("NS2/acct/c/1", "x"));
  // The URL is well formed but names a container. An upload needs the fourth part, the object.
  EXPECT_EQ(ZELK_ERR_BAD_REQUEST, Upload("NS/acct/c", "no object name"));
}

// Each store says how large an object it holds; an upload announcing more
// fails before its source is read or anything reaches the store.
TEST_P(StoreTest, UploadLargerThanTheStoreHoldsIsRefusedAtOnce) {
  const uint64_t max = zelk_sds_max_object_size(sds());
  // 5ull << 40 is 5 TiB. The local limit is INT64_MAX, so adding one to either limit below still
  // fits in 64 unsigned bits.
  EXPECT_EQ(backend == Backend::kS3 ? 5ull << 40 : static_cast<uint64_t>(INT64_MAX), max);
  EXPECT_EQ(0u, zelk_sds_max_object_size(nullptr));
  ASSERT_EQ(0, Upload("NS/acct/c/kept", "kept"));
  // One name is new and one is taken: the refusal must neither create the first nor damage the
  // second.
  for (const char* name : {"NS/acct/c/new", "NS/acct/c/kept"}) {
    SCOPED_TRACE(name);
    // Every read fails: a store that asked would report the source's error.
    int reads = 0;
    UrlPtr u = Url(name);
    zelk_sds_ul_src_s src{};
    // ZELK_DST_HOOK selects the callback form for a source as well as for a destination.
    src.type = ZELK_DST_HOOK;
    src.data.cb = [](void* ctx, unsigned char*, size_t) -> size_t {
      ++*static_cast<int*>(ctx);
      return ZELK_READ_ERROR;
    };
    src.data.ctx = &reads;
    src.data.size = max + 1;
    // The 1 after the URL allows an existing object to be replaced, so the refusal cannot come
    // from the name "kept" being taken.
    zelk_sds_ul_dst_s dst{u.get(), 1, 0, 0};
    Result r = Take(zelk_sds_upload(sds(), &src, &dst));
    EXPECT_EQ(ZELK_ERR_BAD_REQUEST, r.code) << r.message;
    EXPECT_NE(std::string::npos, r.message.find("larger than the store's largest")) << r.message;
    // The announced size alone decides; the callback, which counts its calls, must not have been
    // reached.
    EXPECT_EQ(0, reads);
    EXPECT_EQ(0u, dst.out_size);
  }
  std::string got;
  // A range of no bytes is enough to find out whether the object exists.
  EXPECT_EQ(ZELK_ERR_NOT_FOUND, Download("NS/acct/c/new", {{0, 0}}, &got));
  EXPECT_TRUE(HasContent("NS/acct/c/kept", "kept"));
  if (backend == Backend::kS3) {
    EXPECT_EQ(std::vector<std::string>{}, s3->Uploads(bucket)) << "a multipart upload was started";
  }
}

TEST_P(StoreTest, RangedDownloads) {
  // 204807 bytes, a little over three times 64 KiB and no multiple of it, so that the last piece
  // is a short one.
  const std::string data = RandomBytes(200 * 1024 + 7, 1);
  ASSERT_EQ(0, Upload("NS/acct/c/9", data));
  const uint64_t n = data.size();
  // Ranges may come in any order, overlap and be empty, and the output is their bytes one after
  // another in the order given. {65533, 10} takes 3 bytes before the 64 KiB mark and 7 after it.
  // An empty range at offset n, just behind the last byte, is still valid.
  struct Case {
    const char* what;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
  } cases[] = {
      {"first byte", {{0, 1}}},
      {"last byte", {{n - 1, 1}}},
      {"across 64 KiB", {{65536 - 3, 10}}},
      {"across several chunks", {{1000, 150000}}},
      {"whole", {{0, n}}},
      {"empty at the end", {{n, 0}}},
      {"several in order", {{n - 5, 5}, {0, 3}, {65530, 70000}, {7, 0}, {0, n}}},
  };
  for (const Case& c : cases) {
    std::string expected;
    for (const auto& r : c.ranges) expected += data.substr(r.first, r.second);
    std::string got;
    EXPECT_EQ(0, Download("NS/acct/c/9", c.ranges, &got)) << c.what;
    // EXPECT_TRUE on a plain comparison keeps 200 KiB of random bytes out of the failure message,
    // which shows the two lengths instead.
    EXPECT_TRUE(got == expected) << c.what << ": " << got.size() << " bytes, expected "
                                 << expected.size();
  }
}

// Counts what a download hands over without keeping the data. It can also play a consumer that
// gives up: after stop_after_calls accepted calls the next one is refused. The default, SIZE_MAX,
// amounts to no limit.
struct ChunkSink {
  size_t calls = 0;
  size_t largest = 0;
  size_t bytes = 0;
  size_t stop_after_calls = SIZE_MAX;
  static int Hook(void* ctx, const unsigned char*, size_t size) {
    auto* s = static_cast<ChunkSink*>(ctx);
    // The check comes before the counting, so a refused piece adds nothing to calls or bytes. That
    // lets a test compare bytes with the out_size of a stopped download.
    if (s->calls == s->stop_after_calls) return -1;
    ++s->calls;
    s->largest = std::max(s->largest, size);
    s->bytes += size;
    return 0;
  }
};

// Downloads [0, size) of `url` into `sink`; returns the code and out_size.
std::pair<int, uint64_t> SinkDownload(zelk_sds_s* sds, const std::string& url,
                                      std::vector<zelk_sds_range_s> ranges, ChunkSink* sink) {
  UrlPtr u(zelk_url_init(url.c_str()));
  std::vector<zelk_sds_range_s*> pointers;
  // The download takes an array of pointers that ends with null. They point into `ranges`, which
  // must not grow once they are taken, as a reallocation would leave them dangling.
  for (auto& r : ranges) pointers.push_back(&r);
  pointers.push_back(nullptr);
  zelk_sds_dl_src_s src{u.get(), pointers.data()};
  zelk_sds_dl_dst_s dst{};
  // A starting value that no test expects, so a call that leaves out_size untouched is noticed.
  dst.out_size = 12345;
  dst.type = ZELK_DST_HOOK;
  dst.data.cb = ChunkSink::Hook;
  dst.data.ctx = sink;
  int code = Take(zelk_sds_download(sds, &src, &dst)).code;
  return {code, dst.out_size};
}

TEST_P(StoreTest, DownloadStreamsInBoundedChunksAndSinkCanStop) {
  const std::string data = RandomBytes(1 << 20, 2);
  ASSERT_EQ(0, Upload("NS/acct/c/big", data));

  ChunkSink all;
  auto r = SinkDownload(sds(), "NS/acct/c/big", {{0, data.size()}}, &all);
  EXPECT_EQ(0, r.first);
  EXPECT_EQ(data.size(), r.second);
  // No piece may exceed 64 KiB. As 1 MiB is 16 times that, at least 16 calls must come, which
  // shows that the object is not handed over in one go.
  EXPECT_LE(all.largest, 64u * 1024);
  EXPECT_GE(all.calls, 16u);

  ChunkSink stopper;
  // The sink takes two pieces and refuses the third. The download ends with the callback error,
  // and out_size covers the two that were taken.
  stopper.stop_after_calls = 2;
  r = SinkDownload(sds(), "NS/acct/c/big", {{0, data.size()}}, &stopper);
  EXPECT_EQ(ZELK_ERR_CALLBACK, r.first);
  EXPECT_EQ(stopper.bytes, r.second) << "out_size counts what the sink took";
  EXPECT_EQ(2u, stopper.calls);
}

TEST_P(StoreTest, RangePastTheEndSendsNothing) {
  ASSERT_EQ(0, Upload("NS/acct/c/5", "12345"));
  // The object has 5 bytes. {6, 0} is empty but starts beyond the end, so it is refused. In
  // {UINT64_MAX, 1} and {1, UINT64_MAX} offset plus length wraps round to 0 in 64 bits, so a plain
  // comparison of the sum with the size would let them through.
  const std::vector<std::vector<std::pair<uint64_t, uint64_t>>> cases = {
      {{0, 6}},          {{5, 1}},          {{6, 0}},         {{4, 2}},
      {{UINT64_MAX, 1}}, {{1, UINT64_MAX}}, {{0, 5}, {3, 3}},  // a good range first: still nothing
                                                               // is sent
  };
  for (const auto& ranges : cases) {
    std::string got;
    EXPECT_EQ(ZELK_ERR_RANGE, Download("NS/acct/c/5", ranges, &got))
        << ranges.back().first << "+" << ranges.back().second;
    // No byte may have been delivered, even for {0, 5} followed by {3, 3}: all ranges have to be
    // checked before the first is sent.
    EXPECT_EQ("", got);
  }
}

TEST_P(StoreTest, MissingObjectOrContainer) {
  std::string got;
  EXPECT_EQ(ZELK_ERR_NOT_FOUND, Download("NS/acct/c/nothing", {{0, 0}}, &got));
  EXPECT_EQ(ZELK_ERR_NOT_FOUND, Download("NS/acct/nocontainer/1", {{0, 0}}, &got));
  // An upload does not create its container on the way.
  EXPECT_EQ(ZELK_ERR_NOT_FOUND, Upload("NS/acct/nocontainer/1", "data"));
  EXPECT_EQ(ZELK_ERR_NOT_FOUND, Delete("NS/acct/c/nothing"));
  EXPECT_EQ(ZELK_ERR_NOT_FOUND, Delete("NS/acct/nocontainer/1"));
  // Both numbers start at 1, so the zeros checked below must have been written by the failing
  // call.
  zelk_sds_usage_s usage{1, 1};
  EXPECT_EQ(ZELK_ERR_NOT_FOUND, Usage("NS/acct/nocontainer", &usage));
  EXPECT_EQ(0u, usage.used_bytes);
  EXPECT_EQ(0u, usage.quota_bytes);
}

TEST_P(StoreTest, DeleteThenNotFound) {
  ASSERT_EQ(0, Upload("NS/acct/c/7", "seven"));
  EXPECT_EQ(0, Delete("NS/acct/c/7"));
  EXPECT_EQ(ZELK_ERR_NOT_FOUND, Delete("NS/acct/c/7"));
  std::string got;
  EXPECT_EQ(ZELK_ERR_NOT_FOUND, Download("NS/acct/c/7", {{0, 0}}, &got));
}

TEST_P(StoreTest, ReplaceAndRefuseToReplace) {
  ASSERT_EQ(0, Upload("NS/acct/c/1", "old"));
  ASSERT_EQ(0, Upload("NS/acct/c/1", "newer content"));
  EXPECT_TRUE(HasContent("NS/acct/c/1", "newer content"));
  // An empty upload replaces the content with nothing; it does not delete the object.
  ASSERT_EQ(0, Upload("NS/acct/c/1", ""));
  EXPECT_TRUE(HasContent("NS/acct/c/1", ""));

  StringSource source("other");
  UrlPtr u = Url("NS/acct/c/1");
  zelk_sds_ul_src_s src{};
  src.type = ZELK_DST_HOOK;
  src.data = {StringSource::Read, &source, 5};
  // With 0 as the second member an existing object is not replaced, and the upload fails with
  // ZELK_ERR_EXISTS. This holds for an empty object too, which is what the name refers to at this
  // point.
  zelk_sds_ul_dst_s dst{u.get(), 0, 0, 0};
  EXPECT_EQ(ZELK_ERR_EXISTS, Take(zelk_sds_upload(sds(), &src, &dst)).code);
  EXPECT_TRUE(HasContent("NS/acct/c/1", ""));
}

TEST_P(StoreTest, FailedUploadKeepsThePreviousObject) {
  const std::string old = RandomBytes(100000, 3);
  const std::string next = RandomBytes(300000, 4);
  ASSERT_EQ(0, Upload("NS/acct/c/1", old));
  // Each way a source can fail is listed with the error it gives: a read error becomes
  // ZELK_ERR_CALLBACK, a length other than the announced one ZELK_ERR_BAD_REQUEST. The source has
  // 300000 bytes, and the last two cases announce 300001 and 299999. npos as fail_at means that it
  // does not fail.
  struct Case {
    const char* what;
    size_t fail_at;      // source fails once this many bytes are given
    uint64_t announced;  // size given to the upload
    int code;
  } cases[] = {
      {"source fails at once", 0, next.size(), ZELK_ERR_CALLBACK},
      {"source fails mid-way", 150000, next.size(), ZELK_ERR_CALLBACK},
      {"source fails at its end", next.size(), next.size(), ZELK_ERR_CALLBACK},
      {"source shorter than announced", std::string::npos, next.size() + 1, ZELK_ERR_BAD_REQUEST},
      {"source longer than announced", std::string::npos, next.size() - 1, ZELK_ERR_BAD_REQUEST},
  };
  for (const Case& c : cases) {
    StringSource source(next);
    source.fail_at = c.fail_at;
    source.piece = 7000;  // several calls, not aligned with anything
    EXPECT_EQ(c.code, Upload("NS/acct/c/1", &source, c.announced)) << c.what;
    // The check runs after each case, so every attempt starts with the old object known to be
    // intact.
    EXPECT_TRUE(HasContent("NS/acct/c/1", old)) << c.what;
  }
  zelk_sds_usage_s usage{};
  ASSERT_EQ(0, Usage("NS/acct/c", &usage));
  // Bytes written by the failed attempts must not be counted.
  EXPECT_EQ(old.size(), usage.used_bytes);
}

// An upload of 1000000 bytes to NS/acct/c/1 in a child process, which
// pauses half-way until the test resumes it (or kills it).
class ChildUpload {
 public:
  // Two pipes connect the processes: the child writes one byte to `paused` at the half-way point
  // and then blocks reading `resume` until the parent writes there. Run never returns, so the
  // child does not go on with the test that created it.
  ChildUpload() {
    EXPECT_EQ(0, pipe(paused));
    EXPECT_EQ(0, pipe(resume));
    pid = fork();
    if (pid == 0) Run();
    // The parent must drop its copy of the child's writing end. Otherwise, if the child died
    // early, the read in WaitPaused would wait for ever instead of seeing the end of the pipe.
    close(paused[1]);
    close(resume[0]);
  }
  ~ChildUpload() {
    close(paused[0]);
    close(resume[1]);
    // After Reap the pid is -1, and kill(-1) would signal every process this user may signal. The
    // check also keeps a child from being waited for twice.
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // True once the child has given half of its bytes and waits.
  bool WaitPaused() {
    char c = 0;
    // A child that dies before the half-way point closes the pipe; read then gives 0 and the
    // result is false.
    return read(paused[0], &c, 1) == 1;
  }
  // Lets the child finish; returns its exit status (0: upload stored).
  int Resume() {
    char c = 'r';
    EXPECT_EQ(1, write(resume[1], &c, 1));
    // This is the raw status from waitpid: 0 for a child that exited with 0, but 1024 (4 << 8) for
    // one that left with _exit(4).
    return Reap();
  }
  // Kills the child; true when it died of the signal.
  bool Kill() {
    kill(pid, SIGKILL);
    int status = Reap();
    // A child that had already ended by itself would not count: the status must show death by
    // SIGKILL.
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  static constexpr size_t kSize = 1000000;

 private:
  int Reap() {
    int status = 0;
    EXPECT_EQ(pid, waitpid(pid, &status, 0));
    // Marks the child as gone for the destructor.
    pid = -1;
    return status;
  }

  struct Source {
    ChildUpload* up;
    size_t given = 0;
    static size_t Read(void* ctx, unsigned char* buf, size_t capacity) {
      auto* s = static_cast<Source*>(ctx);
      // The pause happens at exactly 500000 bytes, which the piece size computed below is sure to
      // hit. It happens once, because the same call goes on to give at least one byte.
      if (s->given == kSize / 2) {
        char c = 'p';
        if (write(s->up->paused[1], &c, 1) != 1) _exit(3);
        if (read(s->up->resume[0], &c, 1) != 1) _exit(3);
      }
      if (s->given == kSize) return ZELK_READ_EOF;
      // A piece stops at the half-way mark and at the end. With 499000 bytes given and room for
      // 65536, the middle term is 500000 - 499000 = 1000, so 1000 bytes are given and the next
      // call starts on the mark.
      size_t n = std::min({capacity, kSize / 2 - s->given % (kSize / 2), kSize - s->given});
      memset(buf, 'k', n);
      s->given += n;
      return n;
    }
  };

  [[noreturn]] void Run() {
    // The child gives up the parent's ends. Holding resume[1] itself, it would not see the end of
    // that pipe when the parent is gone.
    close(paused[0]);
    close(resume[1]);
    zelk_sds_s* sds = nullptr;
    // The child opens a handle of its own, as an independent process would. The exit code tells
    // where it failed: 2 for the opening, 3 for a pipe, 4 for the upload.
    if (zelk_sds_init(&sds, "NS") != nullptr) _exit(2);
    zelk_url_s* url = zelk_url_init("NS/acct/c/1");
    Source source{this};
    zelk_sds_ul_src_s src{};
    src.type = ZELK_DST_HOOK;
    src.data = {Source::Read, &source, kSize};
    zelk_sds_ul_dst_s dst{url, 1, 0, 0};
    zelk_error_s* err = zelk_sds_upload(sds, &src, &dst);
    // _exit skips the exit handlers and the flushing of stdio buffers that were copied from the
    // parent by fork; exit would run them a second time.
    _exit(err == nullptr ? 0 : 4);
  }

  int paused[2];
  int resume[2];
  pid_t pid = -1;
};

TEST_P(StoreTest, ProcessKilledMidUploadLeavesThePreviousObject) {
  const std::string old = RandomBytes(70000, 5);
  ASSERT_EQ(0, Upload("NS/acct/c/1", old));
  zelk_sds_usage_s before{};
  // The usage is taken before the child starts, so that the figure after its death can be compared
  // with it.
  ASSERT_EQ(0, Usage("NS/acct/c", &before));
  {
    ChildUpload child;
    ASSERT_TRUE(child.WaitPaused()) << "the child never reached the middle of its upload";
    ASSERT_TRUE(child.Kill());
  }
  EXPECT_TRUE(HasContent("NS/acct/c/1", old));
  zelk_sds_usage_s after{};
  ASSERT_EQ(0, Usage("NS/acct/c", &after));
  EXPECT_EQ(before.used_bytes, after.used_bytes);
  if (backend == Backend::kLocal) {
    // The usage call removed what the dead upload left behind.
    EXPECT_EQ("", Listing(root + "/containers/acct/c/tmp"));
  } else {
    // No multipart upload may be left in the bucket either.
    EXPECT_EQ(std::vector<std::string>{}, s3->Uploads(bucket));
  }
  // The dead process must not have left anything behind that blocks a later upload to the same
  // name.
  EXPECT_EQ(0, Upload("NS/acct/c/1", "after"));
  EXPECT_TRUE(HasContent("NS/acct/c/1", "after"));
}

TEST_P(StoreTest, CleanupLeavesUploadsInProgressAlone) {
  ASSERT_EQ(0, Upload("NS/acct/c/1", "old"));
  ChildUpload child;
  ASSERT_TRUE(child.WaitPaused());
  zelk_sds_usage_s usage{};
  // The counterpart of the test above: the same call removes what a dead upload left, but here the
  // uploader is alive and its data must stay.
  ASSERT_EQ(0, Usage("NS/acct/c", &usage));  // cleans stale temporaries
  EXPECT_EQ(3u, usage.used_bytes) << "an upload in progress is not counted";
  EXPECT_TRUE(HasContent("NS/acct/c/1", "old"));
  // Had the cleanup taken the temporary data away, the second half of the upload could not have
  // been stored, and the child would leave with a status other than 0.
  ASSERT_EQ(0, child.Resume()) << "the upload failed after the cleanup";
  EXPECT_TRUE(HasContent("NS/acct/c/1", std::string(ChildUpload::kSize, 'k')));
}

TEST_P(StoreTest, UsageCountsObjectsAndQuota) {
  ASSERT_EQ(0, Upload("NS/acct/c/1", std::string(1000, 'a')));
  ASSERT_EQ(0, Upload("NS/acct/c/2", std::string(70000, 'b')));
  ASSERT_EQ(0, Upload("NS/acct/c/3", ""));
  ASSERT_EQ(0, Create("NS/acct/elsewhere"));
  ASSERT_EQ(0, Upload("NS/acct/elsewhere/1", std::string(5000, 'c')));

  zelk_sds_usage_s usage{};
  ASSERT_EQ(0, Usage("NS/acct/c", &usage));
  // 1000 + 70000 + 0; the 5000 bytes in the container "elsewhere" do not count.
  EXPECT_EQ(71000u, usage.used_bytes);
  if (backend == Backend::kLocal) {
    // No quota configured: used bytes plus the free space of the disk.
    struct statvfs vfs;
    ASSERT_EQ(0, statvfs(root.c_str(), &vfs));
    // f_bavail counts blocks of f_frsize bytes that an unprivileged user may still fill. The
    // product is formed in floating point, which EXPECT_NEAR needs anyway.
    const double expected = 71000.0 + static_cast<double>(vfs.f_bavail) * vfs.f_frsize;
    // Other programs write on this disk meanwhile: allow them 256 MiB.
    EXPECT_NEAR(expected, static_cast<double>(usage.quota_bytes), 256.0 * 1024 * 1024);
  } else {
    // A bucket has no size: a large value stands for "no limit".
    EXPECT_EQ(71000u + (1ull << 50), usage.quota_bytes);
  }

  WriteConf("quota = 1048576\n");
  // A new handle is opened because the configuration has just been rewritten; the calls through
  // sds() below go on with the handle opened earlier.
  SdsPtr configured = Open();
  ASSERT_EQ(0, Take(zelk_sds_get_usage(configured.get(), Url("NS/acct/c").get(), &usage)).code);
  EXPECT_EQ(71000u, usage.used_bytes);
  EXPECT_EQ(1048576u, usage.quota_bytes);

  ASSERT_EQ(0, Delete("NS/acct/c/2"));
  ASSERT_EQ(0, Usage("NS/acct/c", &usage));
  EXPECT_EQ(1000u, usage.used_bytes);
}

// Every object of the container with its size, in byte order of the names
// on both backends, each stored within the last minute.
TEST_P(StoreTest, ListingGivesEveryObjectInByteOrder) {
  // The order is that of unsigned bytes, not of a language or of numbers: "10" comes before "9",
  // "B" (0x42) before "_" (0x5f) before "a" (0x61), and "a b" before "a-" before "a.b". The name
  // made of the bytes c3 a9 comes after "~" (0x7e); a comparison of signed chars would put it
  // first.
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, size_t>> objects;  // name, size
    std::vector<std::string> deleted;
    std::string expected;
  } cases[] = {
      {"empty container", {}, {}, ""},
      {"sizes", {{"zero", 0}, {"one", 1}, {"big", 70 * 1024}}, {}, "big:71680 one:1 zero:0"},
      {"byte order",
       {{"b", 1},
        {"B", 1},
        {"a", 1},
        {"10", 1},
        {"9", 1},
        {"a-", 1},
        {"a.b", 1},
        {"a b", 1},
        {"~", 1},
        {"_", 1},
        {"\xc3\xa9", 1}},
       {},
       "10:1 9:1 B:1 _:1 a:1 a b:1 a-:1 a.b:1 b:1 ~:1 \xc3\xa9:1"},
      {"deleted objects", {{"kept", 2}, {"gone", 3}}, {"gone"}, "kept:2"},
  };
  // One container for every case, emptied after each (a new container on
  // S3 takes seconds).
  const std::string container = "NS/acct/c";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [name, size] : c.objects) {
      ASSERT_EQ(0, Upload(container + "/" + name, RandomBytes(size, 1)));
    }
    for (const std::string& name : c.deleted) ASSERT_EQ(0, Delete(container + "/" + name));
    std::vector<Listed> listing;
    ASSERT_EQ(0, List(container, &listing));
    EXPECT_EQ(c.expected, NamesAndSizes(listing));
    const int64_t now = time(nullptr);
    for (const Listed& l : listing) {
      // A minute either way allows for slow uploads and for a small difference between this clock
      // and the store's.
      EXPECT_NEAR(now, l.modified_sec, 60) << l.name;
      // Deleting what was listed empties the container for the next case. An object missing from
      // the listing would therefore turn up again in the case after it.
      ASSERT_EQ(0, Delete(container + "/" + l.name));
    }
  }
}

TEST_P(StoreTest, ListingStopsAndFails) {
  for (const char* name : {"1", "2", "3", "4", "5"}) {
    ASSERT_EQ(0, Upload(std::string("NS/acct/c/") + name, name));
  }
  std::vector<Listed> listing;
  // The last argument makes the callback ask for a stop at the third object. The call then fails
  // with ZELK_ERR_CALLBACK, and the objects seen up to there remain in the list.
  EXPECT_EQ(ZELK_ERR_CALLBACK, List("NS/acct/c", &listing, 3));
  EXPECT_EQ("1:1 2:1 3:1", NamesAndSizes(listing)) << "no call after the one that stopped it";

  EXPECT_EQ(ZELK_ERR_NOT_FOUND, List("NS/acct/missing", &listing));
  EXPECT_EQ(ZELK_ERR_NOT_FOUND, List("NS/other/c", &listing));
  EXPECT_EQ(ZELK_ERR_BAD_REQUEST, List("OTHER/acct/c", &listing));
  // Three entries were in the list before the failing calls, so an empty list shows that nothing
  // stale is left after a refusal.
  EXPECT_TRUE(listing.empty());
  // A listing without a callback is refused, not treated as a listing with no output.
  EXPECT_EQ(ZELK_ERR_BAD_REQUEST,
            Take(zelk_sds_list(sds(), Url("NS/acct/c").get(), nullptr, nullptr)).code);
}

// An upload in progress is no object yet: the listing shows the previous
// one, and the new one once it is stored.
TEST_P(StoreTest, ListingLeavesOutUploadsInProgress) {
  ASSERT_EQ(0, Upload("NS/acct/c/1", "old"));
  ChildUpload child;
  ASSERT_TRUE(child.WaitPaused());
  if (backend == Backend::kLocal) {
    // Makes sure that there is something to leave out; without a temporary file the check of the
    // listing would prove nothing.
    ASSERT_NE("", Listing(root + "/containers/acct/c/tmp")) << "no temporary to leave out";
  }
  std::vector<Listed> listing;
  ASSERT_EQ(0, List("NS/acct/c", &listing));
  EXPECT_EQ("1:3", NamesAndSizes(listing));
  ASSERT_EQ(0, child.Resume());
  ASSERT_EQ(0, List("NS/acct/c", &listing));
  EXPECT_EQ("1:" + std::to_string(ChildUpload::kSize), NamesAndSizes(listing));
}

TEST_P(StoreTest, StoreSurvivesReopening) {
  ASSERT_EQ(0, Upload("NS/acct/c/1", "kept"));
  SdsPtr other = Open();
  std::string out;
  zelk_sds_range_s range{0, 4};
  // The transfer is written out by hand because the fixture's Download takes no handle, and here
  // the new handle has to be the one that reads.
  zelk_sds_range_s* ranges[] = {&range, nullptr};
  UrlPtr u = Url("NS/acct/c/1");
  zelk_sds_dl_src_s src{u.get(), ranges};
  zelk_sds_dl_dst_s dst{};
  dst.type = ZELK_DST_HOOK;
  dst.data.cb = [](void* ctx, const unsigned char* data, size_t size) {
    static_cast<std::string*>(ctx)->append(reinterpret_cast<const char*>(data), size);
    return 0;
  };
  dst.data.ctx = &out;
  EXPECT_EQ(0, Take(zelk_sds_download(other.get(), &src, &dst)).code);
  EXPECT_EQ("kept", out);
}

TEST_P(StoreTest, Counters) {
  // The counters take no handle: they belong to the whole process, and tests that ran before have
  // raised them.
  zelk_sds_stats_reset();
  ASSERT_EQ(0, Upload("NS/acct/c/1", std::string(300, 'x')));
  ASSERT_EQ(0, Upload("NS/acct/c/2", std::string(20, 'y')));
  // Failed calls are part of the expected totals: this upload raises the count of uploads but adds
  // no bytes.
  EXPECT_EQ(ZELK_ERR_NOT_FOUND, Upload("NS/acct/none/2", "zz"));
  std::string got;
  ASSERT_EQ(0, Download("NS/acct/c/1", {{0, 100}, {200, 50}}, &got));
  EXPECT_EQ(ZELK_ERR_RANGE, Download("NS/acct/c/2", {{0, 21}}, &got));
  ASSERT_EQ(0, Delete("NS/acct/c/2"));
  EXPECT_EQ(ZELK_ERR_NOT_FOUND, Delete("NS/acct/c/2"));

  zelk_sds_stats_s stats{};
  zelk_sds_stats_get(&stats);
  // Three uploads with one failed among them, and 300 + 20 bytes from the two that succeeded.
  // Likewise there are two downloads but only the 100 + 50 bytes of the first, and two deletions
  // of which the second found nothing.
  EXPECT_EQ(3u, stats.uploads);
  EXPECT_EQ(320u, stats.upload_bytes);
  EXPECT_EQ(2u, stats.downloads);
  EXPECT_EQ(150u, stats.download_bytes);
  EXPECT_EQ(2u, stats.deletes);
  zelk_sds_stats_reset();
  zelk_sds_stats_get(&stats);
  EXPECT_EQ(0u, stats.uploads + stats.upload_bytes + stats.downloads + stats.download_bytes +
                    stats.deletes);
}

// A deterministic stream of bytes: `seed` picks the stream.
struct PatternSource {
  // The content is computed from seed and position and not stored, so objects of any size can be
  // sent and checked again later. The struct owns its checksum and must be passed by pointer: a
  // copy would free the same checksum twice.
  uint64_t seed;
  uint64_t size;
  uint64_t pos = 0;
  uint64_t fail_at = UINT64_MAX;  // ZELK_READ_ERROR once this many bytes are given
  uint64_t extra = 0;             // bytes given beyond `size`
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  ~PatternSource() { g_checksum_free(sum); }

  // The stream is made of 64-bit words: i / 8 selects the word and i % 8 the byte in it. Byte 17
  // is byte 1 of the third word, shifted down by 8 bits. As nothing depends on the bytes before, a
  // position can be computed directly and pieces of any size give the same stream.
  static unsigned char Byte(uint64_t seed, uint64_t i) {
    uint64_t x = (i / 8 + 1) * 0x9E3779B97F4A7C15ull ^ seed * 0xBF58476D1CE4E5B9ull;
    x ^= x >> 31;
    x *= 0x94D049BB133111EBull;
    return static_cast<unsigned char>(x >> (8 * (i % 8)));
  }
  static size_t Read(void* ctx, unsigned char* buf, size_t capacity) {
    auto* s = static_cast<PatternSource*>(ctx);
    // The failure is tested before the end. With fail_at equal to size, all bytes are given first
    // and the next call reports the error instead of the end.
    if (s->pos >= s->fail_at) return ZELK_READ_ERROR;
    // `extra` makes the source longer than the size it announces; fail_at cuts it short, and the
    // piece that reaches it ends exactly there.
    const uint64_t end = std::min(s->size + s->extra, s->fail_at);
    if (s->pos == end) return ZELK_READ_EOF;
    size_t n = static_cast<size_t>(std::min<uint64_t>(capacity, end - s->pos));
    for (size_t i = 0; i < n; ++i) buf[i] = Byte(s->seed, s->pos + i);
    // The checksum covers the bytes really handed out, in order, and so can be compared with that
    // of a download.
    g_checksum_update(s->sum, buf, n);
    s->pos += n;
    return n;
  }
  std::string Content() const {
    // Only the announced `size` bytes are built; those counted by `extra` are not part of the
    // object.
    std::string out(size, '\0');
    for (uint64_t i = 0; i < size; ++i) out[i] = static_cast<char>(Byte(seed, i));
    return out;
  }
};

// Uploads a PatternSource through `sds`; returns the code.
int UploadPattern(zelk_sds_s* sds, const std::string& url, PatternSource* source) {
  UrlPtr u(zelk_url_init(url.c_str()));
  zelk_sds_ul_src_s src{};
  src.type = ZELK_DST_HOOK;
  // The announced size is source->size without `extra`, so a source with extra bytes gives more
  // than it announced.
  src.data = {PatternSource::Read, source, source->size};
  zelk_sds_ul_dst_s dst{u.get(), 1, 0, 0};
  return Take(zelk_sds_upload(sds, &src, &dst)).code;
}

// Downloads [0, size) of `url` into a string through `sds`.
int DownloadAll(zelk_sds_s* sds, const std::string& url, uint64_t size, std::string* out,
                std::string* message = nullptr) {
  UrlPtr u(zelk_url_init(url.c_str()));
  zelk_sds_range_s range{0, size};
  zelk_sds_range_s* ranges[] = {&range, nullptr};
  zelk_sds_dl_src_s src{u.get(), ranges};
  zelk_sds_dl_dst_s dst{};
  dst.type = ZELK_DST_HOOK;
  // The data is appended to `out`, which the caller should pass in empty; after a failed download
  // it holds whatever arrived before.
  dst.data.cb = [](void* ctx, const unsigned char* data, size_t n) {
    static_cast<std::string*>(ctx)->append(reinterpret_cast<const char*>(data), n);
    return 0;
  };
  dst.data.ctx = out;
  Result r = Take(zelk_sds_download(sds, &src, &dst));
  if (message != nullptr) *message = r.message;
  return r.code;
}

// One handle, several threads: uploads of one object race each other and
// the downloads of it, beside uploads and downloads of objects of their
// own. Every download sees one whole version; every call succeeds.
TEST_P(StoreTest, ConcurrentTransfersOnOneHandle) {
  // 6 MiB objects: on S3 each upload goes in two parts.
  WriteConf("multipart_threshold = 5242880\npart_size = 5242880\n");
  // The handle is opened after the settings have been written, so it works with the 5 MiB
  // threshold that a 6 MiB object exceeds.
  SdsPtr shared = Open();
  constexpr uint64_t kSize = 6 << 20;
  constexpr int kWriters = 3, kReaders = 3, kRounds = 3;
  std::vector<std::string> versions;
  // The nine contents that the writers will upload, with seeds 100 to 108. A reader may get any
  // one of them, but nothing mixed from two.
  for (int v = 0; v < kWriters * kRounds; ++v)
    versions.push_back(PatternSource{100u + v, kSize}.Content());
  {
    // The object exists before the threads start, so a reader cannot fail for want of it. Seed 100
    // is that of versions[0], which makes this first content a known version too.
    PatternSource first{100, kSize};
    ASSERT_EQ(0, UploadPattern(shared.get(), "NS/acct/c/shared", &first));
  }
  std::mutex mutex;
  std::vector<std::string> failures;  // guarded by mutex
  // Threads collect their failures here under the lock, and the main thread checks the list after
  // joining them.
  auto fail = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    failures.push_back(what);
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int round = 0; round < kRounds; ++round) {
        // Each upload has its own seed: writer 2 in round 1 uses 100 + 2 * 3 + 1 = 107.
        PatternSource source{100u + w * kRounds + round, kSize};
        int code = UploadPattern(shared.get(), "NS/acct/c/shared", &source);
        if (code != 0)
          fail("writer " + std::to_string(w) + ": upload gives " + std::to_string(code));
        const std::string own = "NS/acct/c/own" + std::to_string(w);
        // The writer's own object has 2 MiB, below the multipart threshold, so uploads of both
        // kinds run side by side. No other thread touches it, so it must read back exactly.
        PatternSource mine{900u + w, kSize / 3};
        code = UploadPattern(shared.get(), own, &mine);
        std::string back;
        if (code == 0) code = DownloadAll(shared.get(), own, kSize / 3, &back);
        if (code != 0 || back != mine.Content())
          fail("writer " + std::to_string(w) + ": own object");
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      // Twice as many rounds as a writer has, so that downloads and replacements overlap for
      // longer.
      for (int round = 0; round < 2 * kRounds; ++round) {
        std::string got, message;
        int code = DownloadAll(shared.get(), "NS/acct/c/shared", kSize, &got, &message);
        if (code != 0) {
          fail("reader " + std::to_string(r) + ": " + message);
        } else if (std::find(versions.begin(), versions.end(), got) == versions.end()) {
          fail("reader " + std::to_string(r) + ": a download that is no whole version");
        }
      }
    });
  }
  // All threads must have ended before `failures` is read without the lock and before the objects
  // they refer to go out of scope.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(std::vector<std::string>{}, failures);
  std::string last;
  ASSERT_EQ(0, DownloadAll(shared.get(), "NS/acct/c/shared", kSize, &last));
  // Which writer finished last is left open; the final object only has to be one of the versions
  // as a whole.
  EXPECT_NE(versions.end(), std::find(versions.begin(), versions.end(), last));
}

// ---- The local backend ----

class LocalStoreTest : public SdsTest {
 protected:
  void SetUp() override {
    SdsTest::SetUp();
    ASSERT_EQ(0, Create("NS/acct/c"));
  }
};

// A source made of runs of one byte value (or of a pattern with scattered
// zero bytes, for fill < 0), given in pieces of at most `piece` bytes.
struct RunSource {
  // A fill from 0 to 255 is the value of every byte in the run; a negative fill stands for the
  // pattern computed in At.
  struct Run {
    uint64_t length;
    int fill;
  };
  std::vector<Run> runs;
  size_t piece = SIZE_MAX;
  uint64_t pos = 0;

  uint64_t Size() const {
    uint64_t n = 0;
    for (const Run& r : runs) n += r.length;
    return n;
  }
  // The byte at `i`: no 4 KiB of the pattern is all zeros.
  unsigned char At(uint64_t i) const {
    // Walks the runs and keeps the offset at which each begins. The pattern depends on the
    // position in the whole object: i % 251 + 1 lies between 1 and 251, and every seventh byte is
    // set to 0, so single zeros occur in the data without forming a block.
    uint64_t start = 0;
    for (const Run& r : runs) {
      if (i < start + r.length) {
        if (r.fill >= 0) return static_cast<unsigned char>(r.fill);
        return i % 7 == 0 ? 0 : static_cast<unsigned char>(i % 251 + 1);
      }
      start += r.length;
    }
    return 0;
  }
  std::string Bytes(uint64_t offset, uint64_t size) const {
    std::string out(size, '\0');
    for (uint64_t i = 0; i < size; ++i) out[i] = static_cast<char>(At(offset + i));
    return out;
  }
  static size_t Read(void* ctx, unsigned char* buf, size_t capacity) {
    auto* s = static_cast<RunSource*>(ctx);
    uint64_t start = 0;
    for (const Run& r : s->runs) {
      // The first run that ends after pos is the one to read from; runs of length 0 are passed
      // over. A piece does not cross into the next run, so zeros and data never come in the same
      // call.
      if (s->pos < start + r.length) {
        const size_t n = static_cast<size_t>(
            std::min<uint64_t>({capacity, s->piece, start + r.length - s->pos}));
        if (r.fill >= 0) {
          // Long runs are filled in one step, as calling At for each byte of 4.5 GiB would take
          // far too long.
          memset(buf, r.fill, n);
        } else {
          for (size_t i = 0; i < n; ++i) buf[i] = s->At(s->pos + i);
        }
        s->pos += n;
        return n;
      }
      start += r.length;
    }
    return ZELK_READ_EOF;
  }
};

// Blocks of zeros become holes: a file written only at 4.5 GiB takes a few
// blocks of disk, and every object reads back exactly, zeros and data.
TEST_F(LocalStoreTest, ZeroBlocksAreStoredAsHoles) {
  constexpr uint64_t KiB = 1ull << 10, MiB = 1ull << 20, GiB = 1ull << 30;
  // The disk usage has to lie between two bounds: at least the real data, such as 5000 + 70000
  // bytes in the second case, and less than the zero run would take, here 256 KiB against 3 MiB.
  // The ranges of the first case cross the 4 GiB mark, where an offset cut to 32 bits would give
  // wrong bytes.
  struct Case {
    const char* what;
    std::vector<RunSource::Run> runs;
    size_t piece;
    uint64_t min_disk, max_disk;                        // bounds of st_blocks * 512
    std::vector<std::pair<uint64_t, uint64_t>> ranges;  // read back; none: all of it
  } cases[] = {
      {"4.5 GiB of zeros, then one byte",
       {{4 * GiB + GiB / 2, 0}, {1, 'x'}},
       SIZE_MAX,
       1,
       MiB,
       {{4 * GiB + GiB / 2 - 4, 5}, {4 * GiB - 100, 200}, {0, 64 * KiB}, {3 * GiB + 12345, 9}}},
      {"data, a zero run, data, in odd pieces",
       {{5000, -1}, {3 * MiB + 100, 0}, {70000, -1}},
       7777,
       75000,
       256 * KiB,
       {}},
      {"data, then zeros to the end",
       {{10000, -1}, {2 * MiB + 3, 0}},
       SIZE_MAX,
       10000,
       64 * KiB,
       {}},
      {"data only", {{MiB + 1, -1}}, 4096 + 1, MiB + 1, 2 * MiB, {}},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "sparse" + std::to_string(index++);
    RunSource source{c.runs, c.piece};
    const uint64_t size = source.Size();
    UrlPtr u = Url("NS/acct/c/" + name);
    zelk_sds_ul_src_s src{};
    src.type = ZELK_DST_HOOK;
    src.data = {RunSource::Read, &source, size};
    zelk_sds_ul_dst_s dst{u.get(), 1, 0, 0};
    Result r = Take(zelk_sds_upload(sds(), &src, &dst));
    ASSERT_EQ(0, r.code) << r.message;
    EXPECT_EQ(size, dst.out_size);

    struct stat st;
    // Looks at the file itself, which lies under the name of the object in the container's objects
    // directory.
    ASSERT_EQ(0, stat((root + "/containers/acct/c/objects/" + name).c_str(), &st));
    // The length covers the holes, also when the object ends in zeros and nothing was written at
    // its end.
    EXPECT_EQ(size, static_cast<uint64_t>(st.st_size));
    // st_blocks is counted in units of 512 bytes, whatever the block size of the file system.
    const uint64_t disk = static_cast<uint64_t>(st.st_blocks) * 512;
    EXPECT_GE(disk, c.min_disk);
    EXPECT_LE(disk, c.max_disk);

    std::vector<std::pair<uint64_t, uint64_t>> ranges = c.ranges;
    // Without ranges of its own the object is read as a whole; the large one names a few places
    // instead, so that 4.5 GiB need not be held in memory.
    if (ranges.empty()) ranges.push_back({0, size});
    std::string want, got;
    for (const auto& range : ranges) want += source.Bytes(range.first, range.second);
    ASSERT_EQ(0, Download("NS/acct/c/" + name, ranges, &got));
    EXPECT_TRUE(want == got) << "the object reads back otherwise";
  }
}

// Only regular files are objects: a directory or a symbolic link that
// found its way into objects/ is left out.
TEST_F(LocalStoreTest, ListingShowsOnlyRegularFiles) {
  ASSERT_EQ(0, Upload("NS/acct/c/1", "one"));
  const std::string objects = root + "/containers/acct/c/objects";
  ASSERT_EQ(0, mkdir((objects + "/dir").c_str(), 0700));
  // The link points to a real object of 3 bytes. A listing that followed links would show "link:3"
  // beside "1:3".
  ASSERT_EQ(0, symlink("1", (objects + "/link").c_str()));
  std::vector<Listed> listing;
  ASSERT_EQ(0, List("NS/acct/c", &listing));
  EXPECT_EQ("1:3", NamesAndSizes(listing));
}

// ---- The S3 backend ----

class S3StoreTest : public SdsTest {
 protected:
  S3StoreTest() : SdsTest(Backend::kS3) {}
  void SetUp() override {
    SdsTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(0, Create("NS/acct/c"));
  }

  // Opens namespace `ns` described by `conf` (mode 0600); null on failure.
  SdsPtr OpenOther(const std::string& ns, const std::string& conf) {
    zelkfs::testing::WriteFile(ConfPath(ns), conf);
    // The file usually holds a secret key, and loading refuses one that other users may read.
    chmod(ConfPath(ns).c_str(), 0600);
    zelk_sds_s* sds = nullptr;
    Result r = Take(zelk_sds_init(&sds, ns.c_str()));
    EXPECT_EQ(0, r.code) << r.message;
    return SdsPtr(sds);
  }

  // Uploads objects "0" to "COUNT - 1" of NS/acct/c, object i of i % 7
  // bytes, from a few threads (one at a time would take a minute on the
  // test server). The count of uploads that failed.
  int UploadMany(int count) {
    constexpr int kThreads = 6;
    std::atomic<int> next{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        // next++ gives each number to exactly one thread. A thread stops when its number reaches
        // `count`, so the counter ends a little above it.
        for (int i; (i = next++) < count;) {
          // The number is both the seed and the base of the size: object 10 has 10 % 7 = 3 bytes,
          // and object 7 is empty.
          PatternSource source{static_cast<uint64_t>(i), static_cast<uint64_t>(i % 7)};
          if (UploadPattern(sds(), "NS/acct/c/" + std::to_string(i), &source) != 0) ++failed;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    return failed.load();
  }
};

TEST(MultipartPartSizeTest, PartsGrowToSixteenWithinLimits) {
  constexpr uint64_t MiB = 1ull << 20;
  constexpr uint64_t GiB = 1ull << 30;
  constexpr uint64_t TiB = 1ull << 40;
  // The configured size grows to a sixteenth of the object, up to 64 MiB, and further only where
  // 10,000 parts would not suffice. 100 MiB / 16 gives 6553600 bytes, more than the configured 5
  // MiB. For 1 TiB, 2^40 / 10000 = 109951162.8 is rounded up to 109951163; rounded down, a
  // 10,001st part would be needed.
  struct Case {
    uint64_t size, part_size, expected;
  } cases[] = {
      {65 * MiB, 16 * MiB, 16 * MiB},      // the configured size
      {200 * MiB, 16 * MiB, 16 * MiB},     // 13 parts: still under 16
      {512 * MiB, 16 * MiB, 32 * MiB},     // grown to 16 parts
      {100 * MiB, 5 * MiB, 6553600},       // grown, not rounded
      {1024 * MiB, 16 * MiB, 64 * MiB},    // 16 parts of the largest grown size
      {4096 * MiB, 16 * MiB, 64 * MiB},    // 64 parts: growth stops at 64 MiB
      {1024 * MiB, 100 * MiB, 100 * MiB},  // a larger configured size wins
      {1ull << 40, 16 * MiB, 109951163},   // S3's 10,000 parts at most
      {48 * GiB + 1, 5 * MiB, 64 * MiB},   // past 10,000 parts of the smallest size
      {625 * GiB, 16 * MiB, 64 * MiB},     // exactly 10,000 parts of 64 MiB
      {625 * GiB + 1, 16 * MiB, 64 * MiB + 1},
      {5 * TiB - 1, 16 * MiB, 549755814},
      {5 * TiB, 16 * MiB, 549755814},  // the largest object: 10,000 parts of 525 MiB
      {5 * TiB, 5 * MiB, 549755814},
      {5 * TiB, 5 * GiB, 5 * GiB},  // 1,024 parts of the largest configurable size
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, part_size " + std::to_string(c.part_size));
    const uint64_t part = zelksds::MultipartPartSize(c.size, c.part_size);
    EXPECT_EQ(c.expected, part);
    // S3's limits: 10,000 parts, each at most 5 GiB and, but for the last,
    // at least 5 MiB.
    const uint64_t parts = (c.size + part - 1) / part;
    EXPECT_LE(parts, 10000u);
    EXPECT_LE(part, 5 * GiB);
    EXPECT_GE(part, 5 * MiB);
    // The count of parts is rounded up, so all parts but the last together must be smaller than
    // the object; otherwise the last would have nothing to carry.
    EXPECT_GT(c.size, (parts - 1) * part) << "an empty last part";
  }
  EXPECT_EQ(5 * TiB, zelksds::kMaxS3Object);
}

// Parts in memory: upload_threads + 2 while they fit in 1 GiB, never fewer
// than two (one sent while the next is read).
TEST(MultipartPartSizeTest, PartsInMemoryStayWithinOneGiB) {
  constexpr uint64_t MiB = 1ull << 20;
  // With 64 threads the count would be 66, but only 16 parts of 64 MiB fit in 1 GiB. Four parts of
  // 256 MiB fit, fewer than the 6 that 4 threads would get. Of parts with 549755814 bytes only one
  // fits, and the minimum of two takes over.
  struct Case {
    uint64_t part_size;
    int threads;
    size_t expected;
  } cases[] = {
      {16 * MiB, 4, 6},     // the default settings: every thread busy
      {64 * MiB, 4, 6},     // the largest grown part
      {64 * MiB, 64, 16},   // many threads: 1 GiB of parts
      {256 * MiB, 4, 4},    // configured large parts: fewer in flight
      {549755814, 4, 2},    // 5 TiB: one part sent while the next is read
      {5ull << 30, 64, 2},  // the largest configurable part
      {5 * MiB, 1, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, zelksds::MultipartBuffers(c.part_size, c.threads))
        << c.part_size << " bytes a part, " << c.threads << " threads";
  }
}

TEST_F(S3StoreTest, LargeUploadGoesInPartsAndComesBackWhole) {
  constexpr uint64_t kSize = 200ull << 20;
  PatternSource source{7, kSize};
  ASSERT_EQ(0, UploadPattern(sds(), "NS/acct/c/big", &source));
  // The text is copied into a string because the one returned belongs to the checksum.
  const std::string sent = g_checksum_get_string(source.sum);

  // Stored by a multipart upload: its ETag ends with the number of parts
  // (13 parts of 16 MiB).
  std::string listing;
  // The listing is asked of the server directly, past the store under test. 200 MiB in parts of 16
  // MiB makes 12.5, hence 13 parts, the last of 8 MiB.
  ASSERT_EQ(200, s3->Curl("GET", "/" + bucket + "?list-type=2&prefix=acct%2Fc%2Fbig", &listing));
  EXPECT_NE(std::string::npos, listing.find("-13\"</ETag>")) << listing;
  EXPECT_NE(std::string::npos, listing.find("<Size>209715200</Size>")) << listing;

  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  UrlPtr u = Url("NS/acct/c/big");
  zelk_sds_range_s range{0, kSize};
  zelk_sds_range_s* ranges[] = {&range, nullptr};
  zelk_sds_dl_src_s src{u.get(), ranges};
  zelk_sds_dl_dst_s dst{};
  dst.type = ZELK_DST_HOOK;
  // The download is hashed as it arrives, so the 200 MiB are not collected in memory; equal
  // checksums stand for equal content.
  dst.data.cb = [](void* ctx, const unsigned char* data, size_t n) {
    g_checksum_update(static_cast<GChecksum*>(ctx), data, n);
    return 0;
  };
  dst.data.ctx = sum;
  Result r = Take(zelk_sds_download(sds(), &src, &dst));
  EXPECT_EQ(0, r.code) << r.message;
  EXPECT_EQ(kSize, dst.out_size);
  EXPECT_EQ(sent, std::string(g_checksum_get_string(sum)));
  g_checksum_free(sum);
  // A completed multipart upload must no longer be listed as one in progress.
  EXPECT_EQ(std::vector<std::string>{}, s3->Uploads(bucket));
}

// A source that fails stores nothing: a streamed PUT is cut before its end,
// a multipart upload is aborted (no upload is left in the bucket).
TEST_F(S3StoreTest, FailedUploadsStoreNothing) {
  WriteConf("multipart_threshold = 5242880\npart_size = 5242880\n");
  SdsPtr small_parts = Open();
  PatternSource old{1, 1000};
  ASSERT_EQ(0, UploadPattern(small_parts.get(), "NS/acct/c/1", &old));
  // Objects of 4 MiB lie below the 5 MiB threshold and are streamed; those of 40 MiB go in 8
  // parts. The failure at 22 MiB falls into the fifth part, when earlier parts may have been sent
  // already, and the one at 100 bytes comes before the first part is full.
  struct Case {
    const char* what;
    uint64_t size;
    uint64_t fail_at;
    uint64_t extra;
    int code;
  } cases[] = {
      {"streamed: source fails mid-way", 4u << 20, 3u << 20, 0, ZELK_ERR_CALLBACK},
      {"streamed: source gives more than announced", 4u << 20, UINT64_MAX, 1, ZELK_ERR_BAD_REQUEST},
      {"in parts: source fails mid-way", 40u << 20, 22u << 20, 0, ZELK_ERR_CALLBACK},
      {"in parts: source fails in the first part", 40u << 20, 100, 0, ZELK_ERR_CALLBACK},
      {"in parts: source gives more than announced", 40u << 20, UINT64_MAX, 10,
       ZELK_ERR_BAD_REQUEST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PatternSource source{2, c.size};
    source.fail_at = c.fail_at;
    source.extra = c.extra;
    EXPECT_EQ(c.code, UploadPattern(small_parts.get(), "NS/acct/c/1", &source));
    EXPECT_TRUE(HasContent("NS/acct/c/1", old.Content()));
    // Parts of an unfinished upload do not show up as an object, so the list of uploads in
    // progress is checked separately.
    EXPECT_EQ(std::vector<std::string>{}, s3->Uploads(bucket)) << "the upload was not aborted";
  }
}

TEST_F(S3StoreTest, RefusedCredentialsAndMissingBucket) {
  const std::string wrong_secret = "WRONGSECRETwrongsecret";
  struct Case {
    const char* what;
    std::string conf;
    int code;
    std::vector<std::string> in_message;
  } cases[] = {
      {"wrong secret",
       "backend = s3\nendpoint = " + s3->endpoint() + "\nbucket = " + bucket +
           "\nregion = " + s3->region() + "\naccess_key = " + s3->access_key() +
           "\nsecret_key = " + wrong_secret + "\n",
       ZELK_ERR_FORBIDDEN,
       {"bucket " + bucket, "access key " + s3->access_key()}},
      {"missing bucket",
       s3->ConfLines("zt-nobody-has-this-bucket"),
       ZELK_ERR_BAD_REQUEST,
       {"no such bucket zt-nobody-has-this-bucket"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SdsPtr other = OpenOther("OTHER", c.conf);
    // Opening succeeds with a wrong secret or a missing bucket; the error appears in the first
    // calls that reach the store.
    ASSERT_NE(nullptr, other);
    std::vector<Result> results;
    results.push_back(Take(zelk_sds_create(other.get(), Url("OTHER/acct/d").get())));
    std::string got, message;
    // DownloadAll returns only the code, so code and message are put together here to be checked
    // like the other results.
    results.push_back({DownloadAll(other.get(), "OTHER/acct/c/1", 1, &got, &message), message});
    PatternSource source{3, 100};
    UrlPtr u = Url("OTHER/acct/c/1");
    zelk_sds_ul_src_s src{};
    src.type = ZELK_DST_HOOK;
    src.data = {PatternSource::Read, &source, source.size};
    zelk_sds_ul_dst_s dst{u.get(), 1, 0, 0};
    results.push_back(Take(zelk_sds_upload(other.get(), &src, &dst)));
    for (const Result& r : results) {
      EXPECT_EQ(c.code, r.code) << r.message;
      for (const std::string& part : c.in_message) {
        EXPECT_NE(std::string::npos, r.message.find(part)) << r.message;
      }
      // Neither the wrong secret nor the server's real one may turn up in a message, while the
      // access key has to be named in the case of the wrong secret.
      EXPECT_EQ(std::string::npos, r.message.find(wrong_secret)) << "the secret is never shown";
      EXPECT_EQ(std::string::npos, r.message.find(s3->secret_key())) << r.message;
    }
  }
}

// BUCKET.host/KEY instead of host/BUCKET/KEY; the server knows its buckets
// as names under "localhost".
TEST_F(S3StoreTest, VirtualHostAddressing) {
  SdsPtr other =
      OpenOther("OTHER", "backend = s3\nendpoint = http://localhost:" + std::to_string(s3->port()) +
                             "\naddressing = virtual\nbucket = " + bucket +
                             "\nregion = " + s3->region() + "\naccess_key = " + s3->access_key() +
                             "\nsecret_key = " + s3->secret_key() + "\n");
  ASSERT_NE(nullptr, other);
  EXPECT_EQ(0, Take(zelk_sds_create(other.get(), Url("OTHER/acct/v").get())).code);
  PatternSource source{5, 70000};
  ASSERT_EQ(0, UploadPattern(other.get(), "OTHER/acct/v/1", &source));
  std::string got;
  EXPECT_EQ(0, DownloadAll(other.get(), "OTHER/acct/v/1", 70000, &got));
  EXPECT_TRUE(got == source.Content());
  zelk_sds_usage_s usage{};
  EXPECT_EQ(0, Take(zelk_sds_get_usage(other.get(), Url("OTHER/acct/v").get(), &usage)).code);
  EXPECT_EQ(70000u, usage.used_bytes);
  // The same object, asked for by path.
  std::string body;
  // The key is account/container/object without the namespace. Reading it by path shows that the
  // bucket name in the host part did not end up in the key.
  EXPECT_EQ(200, s3->Curl("GET", "/" + bucket + "/acct/v/1", &body));
  EXPECT_TRUE(body == source.Content());
}

// The usage adds up every page of the bucket's listing (1000 keys a page),
// and only the container's own objects.
TEST_F(S3StoreTest, UsageCountsEveryPageOfTheListing) {
  ASSERT_EQ(0, Create("NS/acct/c2"));
  // "c2" begins with "c", so a search by the prefix "acct/c" without its final slash would add
  // these 5000 bytes to the usage of c.
  ASSERT_EQ(0, Upload("NS/acct/c2/beside", std::string(5000, 'b')));
  // More than 1000, so the listing needs a second page with the last objects.
  constexpr int kObjects = 1030;
  ASSERT_EQ(0, UploadMany(kObjects));
  uint64_t expected = 0;
  for (int i = 0; i < kObjects; ++i) expected += i % 7;
  zelk_sds_usage_s usage{};
  ASSERT_EQ(0, Usage("NS/acct/c", &usage));
  EXPECT_EQ(expected, usage.used_bytes);
}

// More objects than one page of the bucket's listing: all of them come, in
// byte order, and keys under the container's prefix that are no objects of
// it (a deeper key), the marker and the neighbours' keys do not.
TEST_F(S3StoreTest, ListingCrossesPagesAndGivesOnlyTheContainersObjects) {
  ASSERT_EQ(0, Create("NS/acct/c2"));
  ASSERT_EQ(0, Upload("NS/acct/c2/beside", "b"));
  const std::string file = store_dir.Sub("deeper");
  zelkfs::testing::WriteFile(file, "not an object");
  // The key is written straight to the server because a URL of the store cannot name it: after the
  // container it has two parts.
  ASSERT_EQ(200, s3->Curl("PUT", "/" + bucket + "/acct/c/sub/deeper", nullptr, file));
  constexpr int kObjects = 1100;
  ASSERT_EQ(0, UploadMany(kObjects));
  // The bucket's own listing of the prefix takes more than one page.
  std::string page;
  ASSERT_EQ(200, s3->Curl("GET", "/" + bucket + "?list-type=2&prefix=acct%2Fc%2F", &page));
  // Makes sure that the server does split this listing; on a single page the test would not show
  // that pages are followed.
  ASSERT_NE(std::string::npos, page.find("<IsTruncated>true</IsTruncated>")) << page.substr(0, 500);

  std::vector<std::string> names;
  for (int i = 0; i < kObjects; ++i) names.push_back(std::to_string(i));
  // Sorted as text, which is the byte order of the listing: 0, 1, 10, 100, 1000 and so on, with 2
  // much later. The expected text starts "0:0 1:1 10:3 100:2".
  std::sort(names.begin(), names.end());
  std::string expected;
  for (const std::string& name : names) {
    expected += (expected.empty() ? "" : " ") + name + ":" + std::to_string(std::stoi(name) % 7);
  }
  std::vector<Listed> listing;
  ASSERT_EQ(0, List("NS/acct/c", &listing));
  EXPECT_EQ(static_cast<size_t>(kObjects), listing.size());
  EXPECT_EQ(expected, NamesAndSizes(listing));
}

// An endpoint where nothing listens, and one that takes the connection
// but never answers: the calls fail with a clear error after their limits.
TEST_F(S3StoreTest, UnreachableEndpointFailsInBoundedTime) {
  int silent = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  // The socket listens but accept is not called. The kernel still completes the connection, so the
  // client gets through and then waits for an answer that does not come.
  ASSERT_EQ(0, listen(silent, 16));
  socklen_t len = sizeof(addr);
  // The address was bound with port 0, which lets the kernel choose; the chosen port has to be
  // read back.
  getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  const int silent_port = ntohs(addr.sin_port);
  struct Case {
    const char* what;
    int port;
    int code;
    std::string in_message;
  } cases[] = {
      {"nothing listens", zelkfs::testing::FreePort(), ZELK_ERR_UNAVAILABLE,
       "cannot reach the object store"},
      {"never answers", silent_port, ZELK_ERR_INTERNAL, "object store I/O error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(c.port);
    // One second per attempt and two repeats keep the waiting short; the defaults are not used
    // here.
    SdsPtr other =
        OpenOther("OTHER", "backend = s3\nendpoint = " + endpoint + "\nbucket = " + bucket +
                               "\naccess_key = a\nsecret_key = s\n" + "timeout = 1\nretries = 2\n");
    ASSERT_NE(nullptr, other);
    auto start = std::chrono::steady_clock::now();
    std::string got, message;
    int code = DownloadAll(other.get(), "OTHER/acct/c/1", 10, &got, &message);
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    EXPECT_EQ(c.code, code) << message << " (after " << seconds << " s)";
    EXPECT_NE(std::string::npos, message.find(c.in_message)) << message;
    // The message must name the endpoint, so that a wrong address in the configuration can be
    // recognised from it.
    EXPECT_NE(std::string::npos, message.find(endpoint)) << message;
  }
  close(silent);
}

// The fault proxy (fault_proxy.py) in front of the server.
class FaultProxy {
 public:
  FaultProxy(zelkfs::testing::S3Server* s3, const std::string& mode, int count) {
    const char* src = getenv("ZELKFS_SOURCE_DIR");
    std::string script = std::string(src != nullptr ? src : ".") + "/sds/tests/fault_proxy.py";
    zelkfs::testing::Process::Options options;
    // The keys are passed in the environment, where they do not show up among the arguments of the
    // process.
    options.env = {{"S3_ACCESS_KEY", s3->access_key()},
                   {"S3_SECRET_KEY", s3->secret_key()},
                   {"S3_REGION", s3->region()}};
    process = std::make_unique<zelkfs::testing::Process>(
        std::vector<std::string>{"python3", script, std::to_string(s3->port()), mode,
                                 std::to_string(count)},
        options);
    // The proxy reports its port as the first line of its output. Only a finished line counts, as
    // half of a number would read as another port.
    zelkfs::testing::WaitUntil([&] { return process->Stdout().find('\n') != std::string::npos; },
                               std::chrono::seconds(20));
    // If no line came in time, atoi gives 0; the tests check for a port other than 0 before they
    // use the proxy.
    port = atoi(process->Stdout().c_str());
  }
  // Faults injected so far, asked of the proxy itself.
  int Faults() const {
    zelkfs::testing::RunResult r = zelkfs::testing::Run(
        {"curl", "-sS", "http://127.0.0.1:" + std::to_string(port) + "/.faults"});
    // -1 marks a proxy that could not be asked, so a check for the expected number of faults fails
    // in that case too.
    return r.code == 0 ? atoi(r.out.c_str()) : -1;
  }
  std::unique_ptr<zelkfs::testing::Process> process;
  int port = 0;
};

TEST_F(S3StoreTest, TransientFaultsAreRetried) {
  // Two faults are fewer than the default number of repeats can absorb, so the calls succeed. A
  // count of 1000 outlasts them, and the last error is what the caller gets.
  struct Case {
    const char* what;
    std::string mode;
    int count;
    int code;  // of every call
  } cases[] = {
      {"503 SlowDown to the first two attempts", "fail503", 2, 0},
      {"answers cut half-way, twice", "cut", 2, 0},
      {"503 to every attempt", "fail503", 1000, ZELK_ERR_INTERNAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FaultProxy proxy(s3, c.mode, c.count);
    ASSERT_NE(0, proxy.port) << proxy.process->Stderr();
    const std::string conf =
        "backend = s3\nendpoint = http://127.0.0.1:" + std::to_string(proxy.port) +
        "\nbucket = " + bucket + "\nregion = " + s3->region() +
        "\naccess_key = " + s3->access_key() + "\nsecret_key = " + s3->secret_key() +
        "\nmultipart_threshold = 5242880\npart_size = 5242880\n";
    SdsPtr other = OpenOther("OTHER", conf);
    // The container OTHER/acct/c needs no creation: both namespaces use the same bucket, and the
    // keys do not contain the namespace, so it is the one that SetUp created as NS/acct/c.
    ASSERT_NE(nullptr, other);
    // A small object (sent from memory), a streamed one and one in parts.
    for (uint64_t size : {100000ull, 3ull << 20, 12ull << 20}) {
      SCOPED_TRACE(size);
      const std::string url = "OTHER/acct/c/f" + std::to_string(size);
      PatternSource source{size, size};
      EXPECT_EQ(c.code, UploadPattern(other.get(), url, &source));
      // When every attempt fails there is no object to read back or delete.
      if (c.code != 0) continue;
      std::string got, message;
      EXPECT_EQ(0, DownloadAll(other.get(), url, size, &got, &message)) << message;
      EXPECT_TRUE(got == source.Content());
      EXPECT_EQ(0, Take(zelk_sds_delete(other.get(), Url(url).get())).code);
    }
    zelk_sds_usage_s usage{};
    EXPECT_EQ(c.code,
              Take(zelk_sds_get_usage(other.get(), Url("OTHER/acct/c").get(), &usage)).code);
    // Shows that the proxy did interfere; without faults the successful cases would say nothing
    // about repeats.
    EXPECT_GT(proxy.Faults(), 0);
    EXPECT_EQ(std::vector<std::string>{}, s3->Uploads(bucket));
  }
}

// An answer lost after the store did the work: the request's repeat meets
// what the first attempt did, and the call still reports what happened.
// Each mode loses the answer of one kind of request (fault_proxy.py).
TEST_F(S3StoreTest, LostAnswersAreTakenForWhatTheyDid) {
  for (const std::string mode : {"lose-create", "lose-initiation", "lose-completion"}) {
    SCOPED_TRACE(mode);
    FaultProxy proxy(s3, mode, 1);
    ASSERT_NE(0, proxy.port) << proxy.process->Stderr();
    SdsPtr other = OpenOther(
        "OTHER", "backend = s3\nendpoint = http://127.0.0.1:" + std::to_string(proxy.port) +
                     "\nbucket = " + bucket + "\nregion = " + s3->region() +
                     "\naccess_key = " + s3->access_key() + "\nsecret_key = " + s3->secret_key() +
                     "\nmultipart_threshold = 5242880\npart_size = 5242880\n");
    ASSERT_NE(nullptr, other);
    // A conditional write made the container; a second creation is still
    // refused.
    const std::string container = "OTHER/acct/" + mode;
    Result r = Take(zelk_sds_create(other.get(), Url(container).get()));
    // The first attempt created the container and its answer was lost, so the repeat finds it
    // there. That must be reported as success, while the separate call below meets a container
    // that was there before and is refused.
    EXPECT_EQ(0, r.code) << r.message;
    EXPECT_EQ(ZELK_ERR_EXISTS, Take(zelk_sds_create(other.get(), Url(container).get())).code);
    // An upload in three parts.
    PatternSource source{11, 12u << 20};
    // 12 MiB at 5 MiB a part. The loss may hit the start of the upload, whose repeat must not
    // leave a second one open, or its completion, whose repeat may find the upload finished
    // already.
    EXPECT_EQ(0, UploadPattern(other.get(), container + "/1", &source));
    std::string got, message;
    EXPECT_EQ(0, DownloadAll(other.get(), container + "/1", source.size, &got, &message))
        << message;
    EXPECT_TRUE(got == source.Content());
    // Exactly one answer was lost, so the mode did match a request in this run.
    EXPECT_EQ(1, proxy.Faults());
    EXPECT_EQ(std::vector<std::string>{}, s3->Uploads(bucket)) << "an upload is left behind";
  }
}

// The server's secret key holds '/', '+' and '=' (S3Server): written in
// NS.conf as issued, with a comment after it, it signs every request.
TEST_F(S3StoreTest, SecretKeyAsIssued) {
  const std::string secret = s3->secret_key();
  // A check of the precondition: with a key that lacks one of these characters the test would not
  // cover how it is read from the file and used for signing.
  for (char c : {'/', '+', '='}) ASSERT_NE(std::string::npos, secret.find(c)) << secret;
  SdsPtr other =
      OpenOther("OTHER", "backend = s3\nendpoint = " + s3->endpoint() + "\nbucket = " + bucket +
                             "\nregion = " + s3->region() + "\naccess_key = " + s3->access_key() +
                             "\nsecret_key = " + secret + "   # as issued\n");
  ASSERT_NE(nullptr, other);
  // Creating, uploading, reading, measuring and deleting each send requests signed with this key,
  // so a key cut at the '=' or the '#' would fail at the first step.
  ASSERT_EQ(0, Take(zelk_sds_create(other.get(), Url("OTHER/acct/s").get())).code);
  PatternSource source{13, 70000};
  ASSERT_EQ(0, UploadPattern(other.get(), "OTHER/acct/s/1", &source));
  std::string got;
  EXPECT_EQ(0, DownloadAll(other.get(), "OTHER/acct/s/1", source.size, &got));
  EXPECT_TRUE(got == source.Content());
  zelk_sds_usage_s usage{};
  EXPECT_EQ(0, Take(zelk_sds_get_usage(other.get(), Url("OTHER/acct/s").get(), &usage)).code);
  EXPECT_EQ(70000u, usage.used_bytes);
  EXPECT_EQ(0, Take(zelk_sds_delete(other.get(), Url("OTHER/acct/s/1").get())).code);
  // The download confirms that the deletion took effect.
  EXPECT_EQ(ZELK_ERR_NOT_FOUND, DownloadAll(other.get(), "OTHER/acct/s/1", 1, &got));
}

TEST(CpuIdleTest, ShareBetweenZeroAndOne) {
  // The first call has to keep within the bounds as well as those that follow it at once.
  for (int i = 0; i < 3; ++i) {
    double idle = zelk_sys_cpu_idle();
    EXPECT_GE(idle, 0.0);
    EXPECT_LE(idle, 1.0);
  }
}

}  // namespace
}  // namespace zelksds_test
