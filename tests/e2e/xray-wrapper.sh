#!/bin/sh
# Debian's v2ray 4.34 in the place of xray: v2ray reads "-config <path>"
# without the "run" word and finds its data files through
# V2RAY_LOCATION_ASSET. It would send REALITY or XTLS links as plain,
# unencrypted VLESS, so configurations that ask for them are refused.
set -eu
[ "${1:-}" = run ] && shift
config=
previous=
for arg in "$@"; do
  [ "$previous" = -config ] && config=$arg
  previous=$arg
done
if [ -n "$config" ] && grep -Eq '"(realitySettings|xtlsSettings)"|"security": *"(reality|xtls)"|"flow": *"xtls' "$config"; then
  echo "xray wrapper: v2ray 4.34 does not speak REALITY or XTLS; refusing $config" >&2
  exit 1
fi
export V2RAY_LOCATION_ASSET="${XRAY_LOCATION_ASSET:-}"
exec v2ray "$@"
