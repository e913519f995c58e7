#!/usr/bin/env bash
# The whole product in a sandbox, for trying it on a Debian machine without
# touching the machine's own network:
#
#   scripts/demo.sh           build, start the sandbox, run the application
#   scripts/demo.sh --check   build, start the sandbox, and check the tunnel
#                             through the service's socket instead
#
# Two network namespaces, named tavro-demo-<pid>-client and -net:
#
#   client  eth0 10.99.0.2/24, default route via 10.99.0.1, its own
#           resolv.conf. The user's computer: the service and the
#           application run here.
#   net     uplink 10.99.0.1/24 and no route off the machine. The internet
#           (the first two servers of the list are these two addresses, so
#           their latency is measured; the third does not resolve):
#             203.0.113.7:443    VLESS server (Debian's v2ray, plain VLESS;
#                                its traffic leaves from this address)
#             198.51.100.20:443  development backend (HTTPS), with its IP
#                                echo /ip and speed-test file /speedtest
#
# The engine directory holds v2ray behind the end-to-end tests' xray
# wrapper, small generated geo files and the project's tun2socks
# (tools/tun2socks): while connected, every program's plain traffic in the
# sandbox goes through the adapter, the engine and the VLESS server.
#
# Ctrl-C, the application's end or any failure removes everything the demo
# made: processes, namespaces, /etc/netns entries, the relay, files.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
readonly ROOT
readonly BUILD=$ROOT/build/demo
readonly SYSTEM_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

readonly CLIENT_NS=tavro-demo-$$-client
readonly NET_NS=tavro-demo-$$-net
readonly CLIENT_IP=10.99.0.2
readonly GATEWAY_IP=10.99.0.1
readonly VLESS_IP=203.0.113.7
readonly BACKEND_IP=198.51.100.20
readonly VLESS_ID=6f1c3a52-8d0e-4b7a-9c21-5e4d3b2a1f00
readonly LINK="vless://$VLESS_ID@$VLESS_IP:443?type=tcp&security=none&encryption=none#Demo"

# The variables a desktop session needs, kept across sudo for the application.
readonly SESSION_VARS=DISPLAY,XAUTHORITY,WAYLAND_DISPLAY,XDG_RUNTIME_DIR,DBUS_SESSION_BUS_ADDRESS

RUN_DIR=
RELAY_PID=
SERVICE_PID=

say() { printf '[demo] %s\n' "$*"; }
die() {
  printf '[demo] error: %s\n' "$*" >&2
  exit 1
}
show_log() {
  [[ -s $1 ]] || return 0
  printf -- '--- %s (last lines) ---\n' "${1##*/}" >&2
  tail -n 20 "$1" >&2
}

# Prints a member of the JSON object on standard input; a dotted path reaches
# into nested objects. Booleans print as true/false; a missing member, or
# input that is not JSON, as "".
json_get() {
  python3 -c '
import json, sys
try:
    value = json.load(sys.stdin)
except ValueError:
    value = None
for key in sys.argv[1].split("."):
    value = value.get(key) if isinstance(value, dict) else None
print(json.dumps(value) if isinstance(value, bool) else "" if value is None else value)' "$1"
}

# Runs COMMAND until it succeeds, for up to SECONDS, while process PID lives;
# otherwise shows the process's LOG and stops the demo.
wait_for() {
  local pid=$1 log=$2 seconds=$3 what=$4
  shift 4
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    if ! kill -0 "$pid" 2> /dev/null; then
      show_log "$log"
      die "$what ended before it was ready"
    fi
    if ((SECONDS >= deadline)); then
      show_log "$log"
      die "$what was not ready after $seconds s"
    fi
    sleep 0.1
  done
}

port_open() { ip netns exec "$1" bash -c "exec 3<> /dev/tcp/$2/$3" 2> /dev/null; }

# ---------------------------------------------------------------- privileges

# Namespaces and the service need root: come back through sudo, keeping the
# desktop session's variables and the user's PATH (sudo replaces it).
become_root() {
  ((EUID == 0)) && return
  command -v sudo > /dev/null || die "run this as root (sudo is not installed)"
  export TAVRO_DEMO_USER_PATH=$PATH
  exec sudo --preserve-env="$SESSION_VARS,TAVRO_DEMO_USER_PATH" -- "$ROOT/scripts/demo.sh" "$@"
}

# The person who ran the demo: the build and the application run with their
# rights, so that the checkout stays theirs and the application is an
# ordinary user's, as in real use. Run directly as root, everything is root's.
find_user() {
  DEMO_USER=${SUDO_USER:-}
  [[ $DEMO_USER == root ]] && DEMO_USER=
  USER_PATH=${TAVRO_DEMO_USER_PATH:-$SYSTEM_PATH}
  AS_USER=()
  USER_HOME=$HOME
  if [[ -n $DEMO_USER ]]; then
    AS_USER=(setpriv --reuid="$DEMO_USER" --regid="$(id -g "$DEMO_USER")" --init-groups --)
    USER_HOME=$(getent passwd "$DEMO_USER" | cut -d: -f6)
  fi
}

as_user() { "${AS_USER[@]}" env HOME="$USER_HOME" PATH="$USER_PATH" "$@"; }

# ---------------------------------------------------------------- build

build() {
  say "installing what is missing and building in build/demo"
  as_user "$ROOT/scripts/install-deps.sh"
  # The desktop option builds the window; the tests' option the development backend.
  as_user cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTAVRO_TESTS=ON -DTAVRO_DESKTOP=ON > /dev/null
  as_user cmake --build "$BUILD" -j"$(nproc)" --target tavro-pc tavro-devbackend tun2socks
}

# ---------------------------------------------------------------- the sandbox

make_run_dir() {
  RUN_DIR=$(mktemp -d /tmp/tavro-demo.XXXXXX)
  chmod 0755 "$RUN_DIR" # the user's application reaches the socket and the CA in here
}

make_namespaces() {
  say "making the sandbox: namespaces $CLIENT_NS and $NET_NS"
  # `ip netns exec` mounts this file over /etc/resolv.conf for everything run
  # in the client namespace. Nothing answers there: every address the demo
  # uses is a literal IP.
  mkdir -p "/etc/netns/$CLIENT_NS"
  printf 'nameserver %s\noptions timeout:1 attempts:1\n' "$GATEWAY_IP" > "/etc/netns/$CLIENT_NS/resolv.conf"

  ip netns add "$CLIENT_NS"
  ip netns add "$NET_NS"
  # Both ends are made inside the namespaces, so the host never sees them.
  ip link add name eth0 netns "$CLIENT_NS" type veth peer name uplink netns "$NET_NS"
  ip -n "$CLIENT_NS" link set lo up
  ip -n "$CLIENT_NS" address add "$CLIENT_IP/24" dev eth0
  ip -n "$CLIENT_NS" link set eth0 up
  ip -n "$CLIENT_NS" route add default via "$GATEWAY_IP"
  # Ordinary users may send ICMP echo (the servers' latency), as systemd allows on a desktop.
  ip netns exec "$CLIENT_NS" sysctl -qw net.ipv4.ping_group_range="0 2147483647"
  ip -n "$NET_NS" link set lo up
  ip -n "$NET_NS" address add "$GATEWAY_IP/24" dev uplink
  ip -n "$NET_NS" link set uplink up
  # The servers' addresses are local to the net namespace: no forwarding needed.
  ip -n "$NET_NS" address add "$VLESS_IP/32" dev lo
  ip -n "$NET_NS" address add "$BACKEND_IP/32" dev lo
}

start_vless_server() {
  local config=$RUN_DIR/vless-server.json
  cat > "$config" << EOF
{"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "$VLESS_IP", "port": 443, "protocol": "vless",
               "settings": {"clients": [{"id": "$VLESS_ID"}], "decryption": "none"},
               "streamSettings": {"network": "tcp"}}],
 "outbounds": [{"protocol": "freedom", "sendThrough": "$VLESS_IP"}]}
EOF
  ip netns exec "$NET_NS" v2ray -config "$config" > "$RUN_DIR/vless-server.log" 2>&1 &
  wait_for $! "$RUN_DIR/vless-server.log" 10 "the VLESS server" port_open "$CLIENT_NS" "$VLESS_IP" 443
}

# Starts the development backend, whose link points at the VLESS server, and
# reads the environment it prints for the application into BACKEND_ENV.
start_backend() {
  local log=$RUN_DIR/backend.log
  ip netns exec "$NET_NS" "$BUILD/tools/devbackend/tavro-devbackend" --listen "$BACKEND_IP" --port 443 \
    --data "$RUN_DIR/backend" --vless "$LINK" --server-hosts "$VLESS_IP,$BACKEND_IP" > "$log" 2>&1 &
  wait_for $! "$log" 10 "the development backend" grep -q 'для приложения:' "$log"
  read -ra BACKEND_ENV < <(sed -n 's/.*для приложения: //p' "$log")
  local variable
  for variable in "${BACKEND_ENV[@]}"; do
    case $variable in
      TAVRO_API_BASE_URLS=*) API_BASE=${variable#*=} ;;
      TAVRO_CA_FILE=*) CA_FILE=${variable#*=} ;;
    esac
  done
}

prepare_engine_dir() {
  ENGINE_DIR=$RUN_DIR/engine
  install -d -m 0755 "$ENGINE_DIR"
  install -m 0755 "$ROOT/tests/e2e/xray-wrapper.sh" "$ENGINE_DIR/xray"
  install -m 0755 "$BUILD/tools/tun2socks/tun2socks" "$ENGINE_DIR/tun2socks"
  python3 "$ROOT/scripts/demo/geodata.py" "$ENGINE_DIR"
}

# ---------------------------------------------------------------- the service

ask_service() { printf '%s\n' "$1" | socat -t 120 - "UNIX-CONNECT:$SOCKET"; }
service_answers() { [[ $(ask_service '{"method":"ping"}' 2> /dev/null | json_get ok) == true ]]; }

start_service() {
  say "starting the service in the client namespace"
  SOCKET=$RUN_DIR/service/TavroVpnService.sock
  ip netns exec "$CLIENT_NS" env -i PATH="$SYSTEM_PATH" ProgramData="$RUN_DIR/programdata" \
    TAVRO_SOCKET_PATH="$SOCKET" TAVRO_ENGINE_DIR="$ENGINE_DIR" "${BACKEND_ENV[@]}" \
    "$ROOT/scripts/demo/without-resolved.sh" "$CLIENT_NS" "$BUILD/src/tavro-pc" -service \
    > "$RUN_DIR/service.log" 2>&1 &
  SERVICE_PID=$!
  wait_for "$SERVICE_PID" "$RUN_DIR/service.log" 10 "the service" service_answers
}

# True once the service's first probe through the tunnel has run (it fills
# in the exit address); the status is left in STATUS.
probed() {
  STATUS=$(ask_service '{"method":"status"}')
  [[ -n $(json_get status.internetOk <<< "$STATUS") ]]
}

# What the application does on "connect", done by hand: the backend's link to
# the service; then the exit address from the backend's IP echo and a speed test.
check_tunnel() {
  say "check: connecting through the VLESS server"
  local reply status mbps
  reply=$(ask_service "{\"method\":\"connect\",\"vlessRaw\":\"$LINK\",\"serverName\":\"Demo\"}")
  [[ $(json_get ok <<< "$reply") == true ]] || die "connect failed: $reply"

  wait_for "$SERVICE_PID" "$RUN_DIR/service.log" 30 "the first probe" probed
  status=$STATUS
  [[ $(json_get status.state <<< "$status") == connected ]] || die "not connected: $status"
  [[ $(json_get status.internetOk <<< "$status") == true ]] || die "the probe failed: $status"
  local exit_ip
  exit_ip=$(json_get status.exitIp <<< "$status")
  [[ $exit_ip == "$VLESS_IP" ]] || die "exit address $exit_ip, expected the VLESS server's $VLESS_IP"
  say "check: connected; the backend's IP echo sees $exit_ip"

  # Ordinary traffic, with no proxy option: through tavro0, tun2socks and the VLESS server.
  local plain
  plain=$(ip netns exec "$CLIENT_NS" curl -fsS --max-time 10 --cacert "$CA_FILE" "https://$BACKEND_IP/ip" | json_get ip)
  [[ $plain == "$VLESS_IP" ]] || die "a plain request left from $plain, expected the VLESS server's $VLESS_IP"
  say "check: a plain curl in the sandbox leaves through the VLESS server ($plain)"

  reply=$(ask_service '{"method":"speed_test"}')
  [[ $(json_get ok <<< "$reply") == true ]] || die "speed test failed: $reply"
  printf -v mbps '%.0f' "$(json_get mbps <<< "$reply")"
  say "check: speed test $mbps Mbit/s"

  reply=$(ask_service '{"method":"disconnect"}')
  [[ $(json_get ok <<< "$reply") == true ]] || die "disconnect failed: $reply"
  plain=$(ip netns exec "$CLIENT_NS" curl -fsS --max-time 10 --cacert "$CA_FILE" "https://$BACKEND_IP/ip" | json_get ip)
  [[ $plain == "$CLIENT_IP" ]] || die "after the disconnect a plain request left from $plain, expected $CLIENT_IP"
  say "check: disconnected; a plain curl leaves directly again ($plain)"
  say "check passed"
}

# ---------------------------------------------------------------- the application

# True when the user's display can be reached from the client namespace. A
# network namespace has its own abstract sockets and TCP, so only a display's
# socket file works there: not X11's abstract socket, not a forwarded
# display like localhost:10.
display_reachable() {
  if [[ -n ${WAYLAND_DISPLAY:-} ]]; then
    local socket=$WAYLAND_DISPLAY
    [[ $socket == /* ]] || socket=${XDG_RUNTIME_DIR:-}/$socket
    [[ -S $socket ]] && return 0
  fi
  [[ ${DISPLAY:-} =~ ^(unix)?:([0-9]+)(\.[0-9]+)?$ && -S /tmp/.X11-unix/X${BASH_REMATCH[2]} ]]
}

free_port() {
  local port
  for port in {47800..47899}; do
    if [[ -z $(ss -Hltn "sport = :$port") ]]; then
      echo "$port"
      return
    fi
  done
  die "no free port in 47800-47899 on the host's loopback"
}

# The page's loopback port inside the namespace, reachable from the host's
# browser on the same port: the page's origin is then the same on both sides.
start_relay() {
  local port=$1
  socat "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork" \
    "EXEC:ip netns exec $CLIENT_NS socat STDIO TCP\:127.0.0.1\:$port" > "$RUN_DIR/relay.log" 2>&1 &
  RELAY_PID=$!
}

# Directories of the application's own: nothing of the user's real profile is
# read or written.
make_app_dirs() {
  APP_DIR=$RUN_DIR/app
  local dir
  for dir in "$APP_DIR" "$APP_DIR"/{home,config,data,cache,state,runtime,tmp}; do
    install -d -m 0700 ${DEMO_USER:+-o "$DEMO_USER"} "$dir"
  done
  # The application asks systemd whether its service is installed; this one
  # runs in the sandbox, so it is shown as installed, and the application
  # never offers to install one on the host.
  install -d -m 0755 "$RUN_DIR/systemd"
  printf '[Unit]\nDescription=TAVRO VPN (the demo runs it in its sandbox)\n' > "$RUN_DIR/systemd/TavroVPN.service"
}

sign_in_code() {
  ip netns exec "$CLIENT_NS" curl -fsS --cacert "$CA_FILE" "${API_BASE}dev/code" | json_get code
}

print_instructions() {
  local code
  code=$(sign_in_code)
  say "-----------------------------------------------------------------"
  say "Sign in with the code $code, then press connect."
  say "Another code: sudo ip netns exec $CLIENT_NS curl -s --cacert $CA_FILE ${API_BASE}dev/code"
  say "Ctrl-C stops the demo and removes everything it made."
  say "-----------------------------------------------------------------"
}

run_app() {
  make_app_dirs
  local env=(
    PATH="$USER_PATH" HOME="$APP_DIR/home" LANG="${LANG:-C.UTF-8}" TMPDIR="$APP_DIR/tmp"
    XDG_CONFIG_HOME="$APP_DIR/config" XDG_DATA_HOME="$APP_DIR/data" XDG_CACHE_HOME="$APP_DIR/cache"
    XDG_STATE_HOME="$APP_DIR/state"
    ProgramData="$RUN_DIR/programdata" TAVRO_SOCKET_PATH="$SOCKET" TAVRO_SYSTEMD_UNIT_DIR="$RUN_DIR/systemd"
    "${BACKEND_ENV[@]}"
  )
  local command=("$BUILD/src/tavro-pc") port=
  if display_reachable; then
    say "the application opens on your display"
    local variable
    for variable in DISPLAY WAYLAND_DISPLAY XDG_RUNTIME_DIR DBUS_SESSION_BUS_ADDRESS; do
      [[ -n ${!variable:-} ]] && env+=("$variable=${!variable}")
    done
    # HOME is a private one now, so name the X cookie file the default way would have found.
    env+=("XAUTHORITY=${XAUTHORITY:-$USER_HOME/.Xauthority}")
    # A bus on an abstract socket is out of the namespace's reach too.
    [[ ${DBUS_SESSION_BUS_ADDRESS:-} == unix:path=* ]] || command=(dbus-run-session -- "${command[@]}")
  else
    port=$(free_port)
    say "no display reachable: the application runs on a virtual one and serves its page on port $port"
    env+=("TAVRO_PAGE_BRIDGE=127.0.0.1:$port" "XDG_RUNTIME_DIR=$APP_DIR/runtime")
    command=(xvfb-run -a dbus-run-session -- "${command[@]}")
    install -d -m 1777 /tmp/.X11-unix # where Xvfb, run as the user, puts its socket
    start_relay "$port"
  fi

  print_instructions
  local log=$RUN_DIR/app.log
  ip netns exec "$CLIENT_NS" "${AS_USER[@]}" env -i "${env[@]}" "${command[@]}" > "$log" 2>&1 &
  local app_pid=$!
  if [[ -n $port ]]; then
    wait_for "$app_pid" "$log" 60 "the application" grep -q '^page: ' "$log"
    say "Open it in your browser: $(grep -m1 '^page: ' "$log")"
  fi

  local code=0
  wait "$app_pid" || code=$?
  ((code == 0)) || show_log "$log"
  say "the application ended (exit code $code)"
  return "$code"
}

# ---------------------------------------------------------------- teardown

# Ends every process in a namespace (asking first, as the service then
# disconnects properly), then deletes the namespace and with it its links.
remove_namespace() {
  local namespace=$1 pids deadline
  ip netns pids "$namespace" > /dev/null 2>&1 || return 0
  mapfile -t pids < <(ip netns pids "$namespace")
  if ((${#pids[@]} > 0)); then
    kill -TERM "${pids[@]}" 2> /dev/null
    deadline=$((SECONDS + 10))
    while [[ -n $(ip netns pids "$namespace") ]] && ((SECONDS < deadline)); do sleep 0.1; done
    mapfile -t pids < <(ip netns pids "$namespace")
    ((${#pids[@]} == 0)) || kill -KILL "${pids[@]}" 2> /dev/null
  fi
  ip netns del "$namespace"
}

teardown() {
  local status=$?
  set +e
  trap '' INT TERM HUP # a second Ctrl-C must not cut the cleanup short
  say "removing the sandbox"
  [[ -n $RELAY_PID ]] && kill "$RELAY_PID" 2> /dev/null
  remove_namespace "$CLIENT_NS"
  remove_namespace "$NET_NS"
  rm -rf "/etc/netns/$CLIENT_NS"
  [[ -n $RUN_DIR ]] && rm -rf "$RUN_DIR"
  wait 2> /dev/null # reap our background jobs
  exit "$status"
}

# ---------------------------------------------------------------- main

main() {
  local check=false
  case ${1:-} in
    "") ;;
    --check) check=true ;;
    *)
      sed -n '2,7p' "$0"
      exit 2
      ;;
  esac
  become_root "$@"
  find_user
  build

  trap teardown EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
  make_run_dir
  make_namespaces
  start_vless_server
  start_backend
  prepare_engine_dir
  start_service

  if $check; then
    check_tunnel
  else
    run_app
  fi
}

main "$@"
