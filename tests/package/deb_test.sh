#!/bin/bash
# The Debian package as a user meets it: built from this build with cpack,
# checked by lintian (no error, no warning), its files as listed, the agent
# in it running without the dependency prefix (its version, then the whole
# loopback demonstration), and its installation, service user, work and
# state folders, check of the settings as root, and purge (what the package
# made goes, what an operator added stays and is named) in a throw-away copy
# of this machine.
#
#   deb_test.sh BUILD_DIR SOURCE_DIR
#
# Exit status 77: skipped (needs root for the namespaces).
set -euo pipefail

build=$(realpath "$1")
src=$(realpath "$2")
prefix=${VENTORELLE_DEPS_PREFIX:-/opt/ventorelle-deps}

if [ "$(id -u)" -ne 0 ]; then
    echo "deb_test: needs root (mount namespaces); skipped" >&2
    exit 77
fi

out=$(mktemp -d "$build/package-test.XXXXXX")
trap 'rm -rf "$out"' EXIT
started=$(date +%s.%N)
step() {
    awk -v now="$(date +%s.%N)" -v t0="$started" -v what="$*" \
        'BEGIN { printf "\n== [%5.1f s] %s\n", now - t0, what }'
}
fail() {
    printf 'FAIL: %s\n' "$*" >&2
    exit 1
}
# Runs a command with the dependency prefix hidden behind an empty folder.
without_prefix() {
    unshare --mount sh -c 'mount --make-rprivate / && mount -t tmpfs -o ro hidden "$0" && exec "$@"' \
        "$prefix" "$@"
}

step "cpack -G DEB"
(umask 022 && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out") >"$out/cpack.log" 2>&1 ||
    { cat "$out/cpack.log"; fail "cpack failed"; }
deb=$(echo "$out"/ventorelle_*.deb)
[ -f "$deb" ] || fail "no package in $out"
echo "$(basename "$deb"): $(stat -c %s "$deb") bytes"
dpkg-deb -f "$deb" Package Version Architecture Depends

step "lintian"
lintian_status=0
lintian --fail-on error,warning "$deb" >"$out/lintian.txt" 2>&1 || lintian_status=$?
sed 's/^/  /' "$out/lintian.txt"
! grep -qE '^[EW]: ' "$out/lintian.txt" || fail "lintian reports errors or warnings"
[ "$lintian_status" -eq 0 ] || fail "lintian ended with status $lintian_status"
echo "no errors, no warnings"

step "files"
# Exactly these: the simulated device tool, tests and benchmarks stay out.
expected="./lib/systemd/system/ventorelle.service
./lib/udev/rules.d/70-ventorelle.rules
./usr/lib/tmpfiles.d/ventorelle.conf
./usr/sbin/Ventorelle
./usr/share/doc/ventorelle/changelog.gz
./usr/share/doc/ventorelle/copyright
./usr/share/doc/ventorelle/examples/ventorelle.conf.example
./usr/share/lintian/overrides/ventorelle
./usr/share/man/man8/Ventorelle.8.gz
./usr/share/metainfo/com.morvandel.Ventorelle.metainfo.xml"
actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
[ "$actual" = "$expected" ] || fail "package files differ:
$(diff <(echo "$expected") <(echo "$actual") || true)"
echo "$actual"

step "the extracted agent, without $prefix"
dpkg-deb -x "$deb" "$out/root"
agent=$out/root/usr/sbin/Ventorelle
! readelf -d "$agent" | grep -qE 'RPATH|RUNPATH' || fail "the agent carries a library search path"
version=$(without_prefix "$agent" --version)
[ "$version" = "Ventorelle 1.2.2.2" ] || fail "--version printed '$version'"
echo "$version"

step "loopback demonstration with the extracted agent, without $prefix"
without_prefix /usr/bin/python3 "$src/scripts/demo.py" --agent "$agent" "$build" >"$out/demo.txt" 2>&1 ||
    { cat "$out/demo.txt"; fail "the demonstration failed"; }
sed 's/^/  /' "$out/demo.txt"
grep -q "^Agent: $agent\$" "$out/demo.txt" || fail "the demonstration ran another agent"
grep -q "payload DOWNLOAD_OK" "$out/demo.txt" || fail "no DOWNLOAD_OK"
grep -q "payload SUCCESS" "$out/demo.txt" || fail "no SUCCESS"

step "install, run as the service user, purge (throw-away root, without $prefix)"
"$src/tests/package/throwaway_root.sh" -b "$out" bash -euo pipefail -c '
deb=$1
fail() { printf "FAIL: %s\n" "$*" >&2; exit 1; }
dpkg -i "$deb" >/dev/null
IFS=: read -r _ _ uid _ _ home shell < <(getent passwd ventorelle) || fail "no user ventorelle"
[ "$uid" -lt 1000 ] && [ "$home" = /nonexistent ] && [ "$shell" = /usr/sbin/nologin ] ||
    fail "ventorelle is not a system user: $uid $home $shell"
getent group ventorelle >/dev/null || fail "no group ventorelle"
[ "$(stat -c "%U:%G %a" /etc/ventorelle)" = "root:ventorelle 750" ] || fail "/etc/ventorelle: $(stat -c "%U:%G %a" /etc/ventorelle)"
work=/tmp/com.morvandel.Ventorelle
[ "$(stat -c "%U:%G %a" $work)" = "ventorelle:ventorelle 755" ] || fail "$work: $(stat -c "%U:%G %a" $work)"
state=/var/lib/ventorelle
[ "$(stat -c "%U:%G %a" $state)" = "ventorelle:ventorelle 750" ] || fail "$state: $(stat -c "%U:%G %a" $state)"
[ -L /etc/systemd/system/multi-user.target.wants/ventorelle.service ] || fail "the service is not enabled"
echo "user $(id ventorelle), settings, state and work folders made, service enabled"

# The service user reads its settings and runs the agent in its work folder.
printf "sync_server_address = 127.0.0.1\nserver_host_name = localhost\nsync_server_port = 1\n" \
    >/etc/ventorelle/ventorelle.conf
chgrp ventorelle /etc/ventorelle/ventorelle.conf
chmod 0640 /etc/ventorelle/ventorelle.conf
runuser -u ventorelle -- Ventorelle --check-settings
# As root the check opens the files as the service user, who needs its group
# for them.
answer=$(Ventorelle --check-settings)
[ "$answer" = "settings OK: /etc/ventorelle/ventorelle.conf (readable by user ventorelle)" ] ||
    fail "--check-settings as root answered: $answer"
chgrp root /etc/ventorelle/ventorelle.conf
status=0
answer=$(Ventorelle --check-settings 2>&1) || status=$?
[ "$status" -eq 78 ] && [ "$answer" = "Ventorelle: /etc/ventorelle/ventorelle.conf: user ventorelle cannot read the settings file: Permission denied" ] ||
    fail "settings root alone can read: status $status, $answer"
chgrp ventorelle /etc/ventorelle/ventorelle.conf
echo "--check-settings as root tries the files as ventorelle"
runuser -u ventorelle -- Ventorelle --foreground -d 2>/tmp/agent.log &
agent=$!
for _ in $(seq 100); do
    [ -s $work/.Ventorelle-lock ] && break
    sleep 0.1
done
[ "$(cat $work/.Ventorelle-lock 2>/dev/null)" != "" ] || { cat /tmp/agent.log; fail "no lock file"; }
pid=$(cat $work/.Ventorelle-lock)
[ "$(stat -c %U /proc/$pid)" = ventorelle ] || fail "the agent does not run as ventorelle"
kill -USR1 "$pid"
status=0
wait "$agent" || status=$?
[ "$status" -eq 0 ] || { cat /tmp/agent.log; fail "the agent ended with status $status"; }
grep -q "Ventorelle client is running" /tmp/agent.log || fail "no log on standard error"
[ "$(stat -c %U $work/Ventorelle_UserData.json)" = ventorelle ] || fail "status file not written"
echo "agent ran as ventorelle (pid $pid), logged to standard error, stopped with status 0"

# What an operator adds beside the settings, and what the agent will keep.
printf "key\n" >/etc/ventorelle/client.key
printf "VENTORELLE_DEVICE_TOOL=/opt/tool\n" >/etc/default/ventorelle
printf "history\n" >$state/history
purge=$(dpkg --purge ventorelle 2>&1)
[ ! -e /lib/systemd/system/ventorelle.service ] || fail "the unit is still there"
[ ! -e /etc/systemd/system/multi-user.target.wants/ventorelle.service ] || fail "still enabled"
[ ! -e $state ] || fail "the purge left $state"
[ ! -e $work ] || fail "the purge left $work"
for added in /etc/ventorelle/client.key /etc/ventorelle/ventorelle.conf /etc/default/ventorelle; do
    [ -f $added ] || fail "the purge removed $added, which the operator added"
done
notice="ventorelle: purge leaves what an operator added: /etc/ventorelle/client.key /etc/ventorelle/ventorelle.conf /etc/default/ventorelle"
[ "$(printf "%s\n" "$purge" | grep -c "^ventorelle: ")" -eq 1 ] && printf "%s\n" "$purge" | grep -qxF "$notice" ||
    fail "no single notice of what stays: $purge"
echo "purged: $state and $work gone; what the operator added stays, named once"

# Without anything an operator added, nothing stays and nothing is said; a
# work folder of another user is not the package'"'"'s.
rm -f /etc/ventorelle/* /etc/default/ventorelle
dpkg -i "$deb" >/dev/null
chown root:root $work
purge=$(dpkg --purge ventorelle 2>&1)
[ ! -e /etc/ventorelle ] || fail "the purge left the empty /etc/ventorelle"
[ ! -e $state ] || fail "the purge left $state"
[ -d $work ] || fail "the purge removed a work folder of root"
! printf "%s\n" "$purge" | grep -q "^ventorelle: " || fail "a notice with nothing left: $purge"
echo "purged again: nothing left, nothing said, root'"'"'s work folder left alone"
' bash "$deb"
step "PASS"
