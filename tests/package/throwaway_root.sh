#!/bin/sh
# Runs a command as root of a throw-away copy of this machine: an overlay
# over / whose changes live in memory and vanish with the command, in mount
# and PID namespaces of its own. The dependency prefix of scripts/bootstrap
# is hidden, so what runs there must do without it, as on a clean Debian 12;
# /tmp and /run start empty. Packages can be installed and removed there for
# real without touching this machine.
#
#   throwaway_root.sh [-b DIR]... COMMAND [ARG...]
#
# -b shows DIR of this machine at the same path inside (needed for anything
# below /tmp). Exits with the command's status, or 77 (skipped) without the
# privilege to make namespaces.
set -eu

if [ "${THROWAWAY_ROOT_INSIDE:-}" != 1 ]; then
    if [ "$(id -u)" -ne 0 ] || ! unshare --mount --pid --fork true 2>/dev/null; then
        echo "throwaway_root: needs root and namespaces; skipped" >&2
        exit 77
    fi
    export THROWAWAY_ROOT_INSIDE=1
    exec unshare --mount --pid --fork --kill-child "$0" "$@"
fi
unset THROWAWAY_ROOT_INSIDE

binds=
while [ "${1:-}" = "-b" ]; do
    binds="$binds $(realpath "$2")"
    shift 2
done

# Nothing of this is seen outside the namespace, and nothing is left behind:
# the scratch space is a memory file system over this namespace's /run.
mount --make-rprivate /
mount -t tmpfs -o mode=0755 throwaway /run
mkdir /run/upper /run/work /run/root
root=/run/root
mount -t overlay overlay -o lowerdir=/,upperdir=/run/upper,workdir=/run/work "$root"
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --rbind /dev "$root/dev"
mount -t tmpfs -o mode=1777 tmp "$root/tmp"
for dir in $binds; do
    mkdir -p "$root$dir"
    mount --bind "$dir" "$root$dir"
done
prefix=${VENTORELLE_DEPS_PREFIX:-/opt/ventorelle-deps}
if [ -d "$root$prefix" ]; then
    mount -t tmpfs -o ro,mode=0755 hidden "$root$prefix"
fi
mount -t tmpfs -o mode=0755 run "$root/run"
exec chroot "$root" "$@"
