#!/bin/bash
# The systemd unit as installed by `cmake --install` (in a throw-away copy of
# this machine): `systemd-analyze verify` reports nothing, the overall
# exposure of `systemd-analyze security --offline=yes` is 2.0 or less, and
# the settings the agent's life depends on are there.
#
#   unit_test.sh BUILD_DIR SOURCE_DIR
#
# Exit status 77: skipped (needs root for the namespaces).
set -euo pipefail

build=$(realpath "$1")
src=$(realpath "$2")
unit=$src/packaging/linux/ventorelle.service
fail() {
    printf 'FAIL: %s\n' "$*" >&2
    exit 1
}

# What the agent and its users rely on; each line must be in the unit as is.
while read -r line; do
    grep -qxF "$line" "$unit" || fail "the unit lacks '$line'"
done <<'EOF'
ExecStart=/usr/sbin/Ventorelle --foreground
Type=notify
NotifyAccess=main
WatchdogSec=6min
KillSignal=SIGUSR1
KillMode=mixed
Restart=on-failure
RestartSec=5s
User=ventorelle
Group=ventorelle
StateDirectory=ventorelle
StateDirectoryMode=0750
ReadWritePaths=/tmp
DeviceAllow=char-usb_device rw
RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK
EOF
# The work folder is shared with the desktop application, and hot-plug
# messages come from root: neither may be hidden from the service.
! grep -qE '^(PrivateTmp|PrivateUsers|PrivateNetwork|PrivateDevices|DynamicUser)=(yes|true|on|1)' "$unit" ||
    fail "the unit hides the shared /tmp, the network, the devices or root's messages"
echo "unit settings: present"

# The build and source trees are shown inside: the throw-away /tmp starts
# empty, and a clone under /tmp would otherwise vanish there.
"$src/tests/package/throwaway_root.sh" -b "$build" -b "$src" bash -euo pipefail -c '
fail() { printf "FAIL: %s\n" "$*" >&2; exit 1; }
cmake --install "$1" --prefix /usr >/dev/null
cmp -s "$2" /lib/systemd/system/ventorelle.service || fail "the installed unit differs from the source"

report=$(systemd-analyze verify ventorelle.service 2>&1) || fail "systemd-analyze verify: $report"
[ -z "$report" ] || fail "systemd-analyze verify reports: $report"
echo "systemd-analyze verify: clean"

status=0
systemd-analyze security --offline=yes --threshold=20 /lib/systemd/system/ventorelle.service \
    >/tmp/security.txt 2>&1 || status=$?
grep "^✗" /tmp/security.txt || true
figure=$(sed -n "s/.*Overall exposure level for ventorelle.service: \([0-9.]*\).*/\1/p" /tmp/security.txt)
[ -n "$figure" ] || { cat /tmp/security.txt; fail "no exposure figure"; }
echo "overall exposure: $figure (limit 2.0)"
awk -v f="$figure" "BEGIN { exit !(f <= 2.0) }" || fail "exposure $figure is above 2.0"
[ "$status" -eq 0 ] || fail "systemd-analyze security ended with status $status"
' bash "$build" "$unit"
echo "PASS"
