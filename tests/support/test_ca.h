#pragma once

// A certificate authority made for one test run, with one server
// certificate for the given IP addresses (openssl does the work).

#include <string>
#include <vector>

namespace testing_support {

struct TestCA {
  std::string caFile;    // PEM, to trust (TAVRO_CA_FILE)
  std::string certFile;  // the server's certificate
  std::string keyFile;   // and its key
};

TestCA MakeTestCA(const std::string& dir, const std::vector<std::string>& serverIPs);

}  // namespace testing_support
