/*
 * Builds a small certificate tree by running the openssl program step by step in one temporary
 * directory. The constructor makes the CAs first, because signing needs the CA's key, then for
 * server and client a key with a request, an extension file and the signed certificate. A failed
 * openssl step throws.
 */
#include "tests/util/tls_fixture.h"

#include <sys/stat.h>

#include <stdexcept>
#include <vector>

namespace zelkfs {
namespace testing {

namespace {

void Openssl(const std::vector<std::string>& args, const std::string& dir) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  Process::Options options;
  // Puts the output files beside the certificates, so Process makes no directory of its own.
  options.workdir = dir;
  RunResult r = Run(argv, options);
  if (r.code != 0) throw std::runtime_error("openssl " + args[0] + " failed: " + r.err);
}

// A self-signed CA: NAME.pem and NAME.key.
void MakeCa(const TempDir& dir, const std::string& name) {
  // With -x509, req writes a self-signed certificate instead of a request. -nodes and -subj keep
  // openssl from prompting.
  Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", dir.Sub(name + ".key"), "-out", dir.Sub(name + ".pem"), "-days", "2", "-subj",
           "/CN=zelkfs test " + name},
          dir.path());
}

}  // namespace

TestCertificates::TestCertificates() : dir_("zelkfs-tls") {
  MakeCa(dir_, "ca");
  MakeCa(dir_, "other-ca");
  Openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           server_key(), "-out", dir_.Sub("server.csr"), "-subj", "/CN=localhost"},
          dir_.path());
  // Clients that connect by address match the IP entry, not the common name.
  WriteFile(dir_.Sub("ext"), "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  // -CAcreateserial makes the serial number file if there is none yet.
  Openssl({"x509", "-req", "-in", dir_.Sub("server.csr"), "-CA", ca(), "-CAkey", dir_.Sub("ca.key"),
           "-CAcreateserial", "-out", server_cert(), "-days", "2", "-extfile", dir_.Sub("ext")},
          dir_.path());
  chmod(server_key().c_str(), 0600);
  Openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           client_key(), "-out", dir_.Sub("client.csr"), "-subj", "/CN=zelkfs test client"},
          dir_.path());
  // Limits the certificate to client use: a peer that checks the purpose refuses it as a server's.
  WriteFile(dir_.Sub("client-ext"), "extendedKeyUsage=clientAuth\n");
  Openssl(
      {"x509", "-req", "-in", dir_.Sub("client.csr"), "-CA", ca(), "-CAkey", dir_.Sub("ca.key"),
       "-CAcreateserial", "-out", client_cert(), "-days", "2", "-extfile", dir_.Sub("client-ext")},
      dir_.path());
  chmod(client_key().c_str(), 0600);
}

}  // namespace testing
}  // namespace zelkfs
