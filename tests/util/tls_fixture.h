// Throw-away TLS material for tests, made with the openssl program in a
// temporary directory: a CA, a server certificate for 127.0.0.1 and
// localhost and a client certificate, both signed by it, and a second CA
// that signed nothing.
#ifndef ZELKFS_TESTS_UTIL_TLS_FIXTURE_H_
#define ZELKFS_TESTS_UTIL_TLS_FIXTURE_H_

#include <string>

#include "tests/util/test_util.h"

namespace zelkfs {
namespace testing {

class TestCertificates {
 public:
  // Throws when openssl fails.
  TestCertificates();

  // Paths of PEM files.
  std::string ca() const { return dir_.Sub("ca.pem"); }
  std::string other_ca() const { return dir_.Sub("other-ca.pem"); }
  std::string server_cert() const { return dir_.Sub("server.pem"); }
  std::string server_key() const { return dir_.Sub("server.key"); }  // mode 0600
  std::string client_cert() const { return dir_.Sub("client.pem"); }
  std::string client_key() const { return dir_.Sub("client.key"); }  // mode 0600

 private:
  TempDir dir_;
};

}  // namespace testing
}  // namespace zelkfs

#endif  // ZELKFS_TESTS_UTIL_TLS_FIXTURE_H_
