/*
 * Gives a test program one S3 server, started by an outside tool on the first call to Shared and
 * reused by later calls. Start picks a port, runs the tool and reads the endpoint and keys back
 * from the name=value lines it prints; the other methods build on that info. NewBucket and Uploads
 * go through Curl, which runs a signed request in a child process and splits its output into body
 * and status. The destructor runs the stop tool only if Start succeeded.
 */
#include "tests/util/s3_fixture.h"

#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

namespace zelkfs {
namespace testing {

namespace {

std::string ToolsDir() {
  const char* env = getenv("ZELKFS_S3_TOOLS");
  // A variable that is set but empty counts as unset, here and for the source directory below.
  if (env != nullptr && *env != '\0') return env;
  const char* src = getenv("ZELKFS_SOURCE_DIR");
  std::string base = src != nullptr && *src != '\0' ? src : ".";
  return base + "/../shared/services/s3";
}

std::string Field(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Matches only at the start of a line, so "key" does not find "access_key=". The value runs to
    // the end of the line and may hold '=' itself, as the secrets do: for "region=abc", substr(7)
    // gives "abc".
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  }
  return "";
}

// A secret key of the form AWS issues: 40 characters of the base64
// alphabet. It always holds '/', '+' and '=', so that every test on S3
// shows that secrets are taken as issued, signatures included.
std::string AwsLikeSecret() {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 gen{std::random_device{}()};
  std::string secret(40, 'x');
  // sizeof counts the closing NUL, so the modulus is 64 and the NUL is never picked.
  for (char& c : secret) c = kChars[gen() % (sizeof(kChars) - 1)];
  secret[7] = '/';
  secret[19] = '+';
  secret[31] = '=';
  return secret;
}

}  // namespace

S3Server* S3Server::Shared(std::string* why) {
  static std::mutex mutex;
  static std::unique_ptr<S3Server> server;
  static std::string failure;
  std::lock_guard<std::mutex> lock(mutex);
  // A start that left a reason in failure is not tried again: later callers get the same reason at
  // once. The lock is held during the start, so other threads wait for its outcome.
  if (!server && failure.empty()) {
    std::unique_ptr<S3Server> s(new S3Server());
    if (s->Start(&failure)) server = std::move(s);
  }
  if (!server && why != nullptr) *why = failure;
  return server.get();
}

bool S3Server::Start(std::string* why) {
  tools = ToolsDir();
  if (access((tools + "/start-s3").c_str(), X_OK) != 0) {
    *why = "no start-s3 in " + tools + " (set ZELKFS_S3_TOOLS)";
    return false;
  }
  dir = std::make_unique<TempDir>("zelkfs-s3");
  state = dir->Sub("server");
  // The server's own storage ports are picked by start-s3; this one by us.
  for (int attempt = 0; attempt < 3 && !running; ++attempt) {
    // Each attempt takes a new port, since another process can grab the last one between FreePort
    // and the server's own bind.
    info.port = FreePort();
    Process::Options options;
    options.env["S3_SECRET_KEY"] = AwsLikeSecret();
    RunResult r = Run({tools + "/start-s3", state, std::to_string(info.port)}, options,
                      std::chrono::seconds(600));
    if (r.code == 0) {
      info.endpoint = Field(r.out, "endpoint");
      info.access_key = Field(r.out, "access_key");
      info.secret_key = Field(r.out, "secret_key");
      info.region = Field(r.out, "region");
      running = !info.endpoint.empty() && !info.secret_key.empty();
    }
    if (!running) *why = "start-s3 failed (exit " + std::to_string(r.code) + "): " + r.err;
  }
  return running;
}

S3Server::~S3Server() {
  // Runs before the members are destroyed, so the state directory in dir still exists while
  // stop-s3 works on it.
  if (running) Run({tools + "/stop-s3", state}, {}, std::chrono::seconds(60));
}

std::string S3Server::NewBucket() {
  int n;
  {
    // Covers the counter only; the slow request below runs unlocked.
    std::lock_guard<std::mutex> lock(mutex);
    n = ++buckets;
  }
  std::string name = "zt-" + std::to_string(getpid()) + "-" + std::to_string(n);
  int status = Curl("PUT", "/" + name);
  if (status != 200) throw std::runtime_error("cannot create bucket " + name);
  return name;
}

std::string S3Server::ConfLines(const std::string& bucket) const {
  return "backend = s3\nendpoint = " + info.endpoint + "\nregion = " + info.region +
         "\nbucket = " + bucket + "\naccess_key = " + info.access_key +
         "\nsecret_key = " + info.secret_key + "\n";
}

int S3Server::Curl(const std::string& method, const std::string& path, std::string* body,
                   const std::string& upload_file) {
  std::vector<std::string> argv = {"curl",        "-sS",
                                   "--max-time",  "60",
                                   "-X",          method,
                                   "--aws-sigv4", "aws:amz:" + info.region + ":s3",
                                   "--user",      info.access_key + ":" + info.secret_key,
                                   "-H",          "x-amz-content-sha256: UNSIGNED-PAYLOAD",
                                   "-w",          "\n%{http_code}"};
  if (!upload_file.empty()) {
    argv.push_back("-T");
    argv.push_back(upload_file);
  }
  argv.push_back(info.endpoint + path);
  // Longer than curl's own 60 s limit, so that curl normally gives up first and reports why.
  RunResult r = Run(argv, {}, std::chrono::seconds(90));
  // The -w option puts a newline and the status after the body, so the last newline is the split
  // even if the body has others: "<a/>\n\n200" gives the body "<a/>\n" and 200.
  size_t nl = r.out.rfind('\n');
  if (r.code != 0 || nl == std::string::npos) return -1;
  if (body != nullptr) *body = r.out.substr(0, nl);
  return atoi(r.out.c_str() + nl + 1);
}

std::vector<std::string> S3Server::Uploads(const std::string& bucket) {
  std::string body;
  std::vector<std::string> keys;
  if (Curl("GET", "/" + bucket + "?uploads=", &body) != 200) return {"<listing failed>"};
  // The ++pos steps past the "<" just matched, so the next find reaches the next upload.
  for (size_t pos = 0; (pos = body.find("<Upload>", pos)) != std::string::npos; ++pos) {
    size_t b = body.find("<Key>", pos), e = body.find("</Key>", pos);
    if (b != std::string::npos && e != std::string::npos)
      keys.push_back(body.substr(b + 5, e - b - 5));
  }
  return keys;
}

}  // namespace testing
}  // namespace zelkfs
