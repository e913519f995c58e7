#!/bin/sh
# Runs a command with the host's systemd-resolved out of its sight:
#
#   ip netns exec NS scripts/demo/without-resolved.sh NS COMMAND...
#
# The service points DNS at its adapter through resolvectl when resolved
# runs. From inside a network namespace that would reach the host's
# resolved, which knows nothing of the namespace's links and would apply the
# setting to a host interface of the same index. With resolved's directory
# hidden, the service falls back to rewriting /etc/resolv.conf, which
# `ip netns exec` has already replaced with the namespace's own file.
#
# `ip netns exec` gives the command a mount namespace of its own, so these
# mounts stay inside it.
set -eu
namespace=$1
shift

if [ -e /run/systemd/resolve ]; then
  mount -t tmpfs -o mode=0755 tavro-demo /run/systemd/resolve
  # When /etc/resolv.conf is a link into the hidden directory, the
  # namespace's file was mounted over the link's target: mount it again.
  resolv=$(readlink -f /etc/resolv.conf)
  if [ ! -e "$resolv" ]; then
    : > "$resolv"
    mount --bind "/etc/netns/$namespace/resolv.conf" "$resolv"
  fi
fi
exec "$@"
