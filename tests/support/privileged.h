#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace testing_support {

// CI sets TAVRO_REQUIRE_PRIVILEGED=1: there a test that cannot get the
// rights or namespaces it needs fails instead of skipping.
inline bool PrivilegedRequired() {
  const char* value = std::getenv("TAVRO_REQUIRE_PRIVILEGED");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace testing_support

// Skips the current test with a reason, or fails it where privileged tests are required.
#define TAVRO_SKIP_UNLESS_PRIVILEGED(reason)                                       \
  do {                                                                             \
    if (::testing_support::PrivilegedRequired()) FAIL() << "required: " << reason; \
    GTEST_SKIP() << reason;                                                        \
  } while (0)
