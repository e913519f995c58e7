#!/usr/bin/env bash
# The project's one test command: installs what is missing, builds, and runs
# every test: the plain build, a bounded fuzz run, and the whole suite again
# under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
configure_and_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" > /dev/null
  cmake --build "$dir" -j "$jobs"
}
run_ctest() {
  ctest --test-dir "$1" -j "$jobs" --output-on-failure --no-tests=error
}

configure_and_build build/debug -DCMAKE_BUILD_TYPE=Debug
run_ctest build/debug

# The fuzz targets need no window.
configure_and_build build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DTAVRO_FUZZ=ON -DTAVRO_TESTS=OFF -DTAVRO_DESKTOP=OFF
scripts/fuzz.sh build/fuzz "${TAVRO_FUZZ_SECONDS:-45}"

configure_and_build build/asan -DCMAKE_BUILD_TYPE=Debug -DTAVRO_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1 UBSAN_OPTIONS=print_stacktrace=1 run_ctest build/asan
