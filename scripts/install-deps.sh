#!/usr/bin/env bash
# Installs every Debian package the project needs. Safe to run again: when
# everything is present it only asks dpkg and returns.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config
  # libraries
  nlohmann-json3-dev libexpected-dev libcurl4-openssl-dev libsodium-dev libsystemd-dev
  # the engine's tun2socks (tools/tun2socks)
  liblwip-dev
  # tests and fuzzing
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
  # network namespaces, routes and rules in the tests
  iproute2 nftables
  # end-to-end tests: the engine and VLESS server, HTTPS servers, a test CA, curl for comparison
  v2ray libcpp-httplib-dev libssl-dev openssl curl
  # the application window: GTK 3, WebKitGTK 4.1 (libsoup 3 comes with it)
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # the tray icon (StatusNotifierItem with its D-Bus menu) and desktop notices
  libayatana-appindicator3-dev libnotify-dev
  # page and window tests: a browser, a virtual display, a private session bus, WebDriver
  chromium xvfb xauth dbus dbus-x11 webkit2gtk-driver python3-selenium fonts-dejavu-core
  # the emoji the page uses (the chat's attachment marks), as a desktop has them
  fonts-noto-color-emoji
  # the desktop tests watch the window on the virtual display (xev, xprop, xwininfo)
  x11-utils
  # desktop integration: the link handler and auto-start entries are read by GLib and xdg-utils
  libglib2.0-bin xdg-utils python3-dbus python3-gi
  # the sandboxed demo: a relay from the host's loopback into its namespace
  socat
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done

# Node.js with npm runs the page tests; a machine may already carry its own build (with npm inside), which
# Debian's npm package would conflict with.
if ! command -v npm > /dev/null; then missing+=(nodejs npm); fi

if ((${#missing[@]} > 0)); then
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
fi

# The page's npm packages (the Inter font, the page tests' browser driver), pinned by the lock file.
page_dir="$(dirname "$0")/../frontend"
if [[ ! -d "$page_dir/node_modules/@fontsource-variable/inter" || ! -d "$page_dir/node_modules/playwright-core" ]]; then
  (cd "$page_dir" && npm ci --no-audit --no-fund --loglevel=error)
fi
