#!/usr/bin/env bash
# Installs every Debian package the project needs. Safe to run again: when
# everything is present it only asks dpkg and returns.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config
  # libraries
  nlohmann-json3-dev libexpected-dev libcurl4-openssl-dev libsodium-dev libsystemd-dev
  # tests and fuzzing
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
  # network namespaces, routes and rules in the tests
  iproute2 nftables
  # end-to-end tests: the engine and VLESS server, HTTPS servers, a test CA, curl for comparison
  v2ray libcpp-httplib-dev libssl-dev openssl curl
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo=()
if ((EUID != 0)); then sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

# The v2ray package enables its own system service; the tests start v2ray themselves.
if command -v systemctl > /dev/null && [[ -d /run/systemd/system ]]; then
  "${sudo[@]}" systemctl disable --now v2ray.service > /dev/null 2>&1 || true
fi
