/*
 * Builds a throwaway certificate authority with openssl in three runs. The first makes a
 * self-signed P-256 CA. The second makes the server key and a signing request. The third signs
 * that request with the CA, using an extension file that names localhost and the given IPs. Each
 * run is a child process, and a run that cannot start or that fails throws runtime_error.
 */
#include "support/test_ca.h"

#include <stdexcept>

#include "support/temp_dir.h"
#include "sys/process.h"

namespace testing_support {
namespace {

void openssl(const std::vector<std::string>& args) {
  auto proc = sys::Process::Start({.program = "openssl", .args = args});
  if (!proc) throw std::runtime_error(proc.error().Message());
  (*proc)->Wait();
  // The exception carries openssl's own output so that the failure explains itself.
  if (!(*proc)->Succeeded()) throw std::runtime_error("openssl failed: " + (*proc)->Output());
}

}  // namespace

TestCA MakeTestCA(const std::string& dir, const std::vector<std::string>& serverIPs) {
  TestCA ca{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  const std::string curve = "ec_paramgen_curve:prime256v1";
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", curve, "-nodes", "-keyout", dir + "/ca.key", "-out", ca.caFile,
           "-days", "2", "-subj", "/CN=TAVRO Test CA"});
  openssl({"req", "-newkey", "ec", "-pkeyopt", curve, "-nodes", "-keyout", ca.keyFile, "-out", dir + "/server.csr",
           "-subj", "/CN=TAVRO test server"});
  std::string names = "subjectAltName=DNS:localhost";
  for (const auto& ip : serverIPs) names += ",IP:" + ip;
  WriteFile(dir + "/server.ext", names + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  // The server certificate is marked as no CA and for server authentication only, and like the CA
  // it is valid for two days.
  openssl({"x509", "-req", "-in", dir + "/server.csr", "-CA", ca.caFile, "-CAkey", dir + "/ca.key", "-CAcreateserial",
           "-out", ca.certFile, "-days", "2", "-extfile", dir + "/server.ext"});
  return ca;
}

}  // namespace testing_support
