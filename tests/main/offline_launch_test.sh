#!/usr/bin/env bash
# Runs the launch tests on a machine that has no network but its loopback interface: in a
# network namespace of their own (unshare --net, with "lo" brought up and no route off it)
# whose resolver asks a recording name server on 127.0.0.1. Passes when the tests pass and no
# name other than a loopback one ("localhost") was looked up.
#
#   offline_launch_test.sh NAME-RECORDER TESTS-BINARY...
#
# The test binaries run one after the other and learn the record file from
# VANTIRO_TEST_NAME_RECORD. Exits 77 (skipped) when no network namespace can be made here.
set -uo pipefail

recorder=$1
shift

if [ "${VANTIRO_IN_OFFLINE_NAMESPACE:-}" != 1 ]; then
  # A user namespace as well when this user may not make network namespaces by itself.
  if unshare --net --mount true 2>/dev/null; then
    how=(unshare --net --mount)
  elif unshare --user --map-root-user --net --mount true 2>/dev/null; then
    how=(unshare --user --map-root-user --net --mount)
  else
    echo "no network namespace can be made here; skipped" >&2
    exit 77
  fi
  VANTIRO_IN_OFFLINE_NAMESPACE=1 exec "${how[@]}" bash "$0" "$recorder" "$@"
fi

# Inside the namespace: only loopback, and name lookups go to the recorder. The resolver asks
# nothing at all on a machine whose only addresses are loopback ones (getaddrinfo's
# AI_ADDRCONFIG), which would hide a lookup; so the namespace also gets an address from the
# documentation range on a veth pair whose two ends both stay in it. There is no route: no
# packet can leave.
ip link set lo up || exit 1
if ip link add vantiro0 type veth peer name vantiro1 2>/dev/null; then
  ip address add 192.0.2.1/32 dev vantiro0 && ip link set vantiro0 up && ip link set vantiro1 up || exit 1
else
  echo "warning: no veth pair here; a lookup the resolver skips goes unseen" >&2
fi
work=$(mktemp -d)
trap 'kill "${recorder_pid:-}" 2>/dev/null; umount /etc/resolv.conf 2>/dev/null; rm -rf "$work"' EXIT
printf 'nameserver 127.0.0.1\noptions attempts:1 timeout:1\n' > "$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf || exit 1
"$recorder" "$work/names.txt" &
recorder_pid=$!
for _ in $(seq 1 100); do
  [ -e "$work/names.txt" ] && break
  sleep 0.05
done
[ -e "$work/names.txt" ] || { echo "the name recorder did not start" >&2; exit 1; }

echo "interfaces and routes in this namespace:"
ip -brief address
ip route
export VANTIRO_TEST_NAME_RECORD=$work/names.txt
status=0
for tests in "$@"; do
  "$tests" || status=1
done

looked_up=$(grep -v -x -i -E '(.*\.)?localhost\.?' "$work/names.txt" | sort -u)
if [ -n "$looked_up" ]; then
  echo "names looked up during the run (none may be):" >&2
  echo "$looked_up" >&2
  status=1
fi
exit "$status"
