#include <gtest/gtest.h>

#include "harness.h"

int main(int argc, char** argv) {
  return netns::Main(argc, argv, [](int n, char** args) {
    testing::InitGoogleTest(&n, args);
    return RUN_ALL_TESTS();
  });
}
