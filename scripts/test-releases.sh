#!/usr/bin/env bash
# Runs the README's test command in throw-away systems of other Debian releases:
#   test-releases.sh [trixie|sid|all] [command...]
# Each release gets a minimal system made with debootstrap and a copy of the
# checkout's files as they are in the working tree (what git ignores left out); the command
# (default: bash scripts/test.sh) runs there as root, in its own mount and pid
# namespaces whose root is that system (pivot_root, not chroot, so the tests can
# make namespaces of their own). Everything made is removed afterwards.
# Needs root and debootstrap (installed when missing).
set -euo pipefail
cd "$(dirname "$0")/.."

mirror=${ONDRIK_DEBIAN_MIRROR:-http://deb.debian.org/debian}
selection=${1:-all}
shift || true
command=("$@")
[ ${#command[@]} -eq 0 ] && command=(bash scripts/test.sh)

case "$selection" in
    all) releases=(trixie sid) ;;
    trixie | sid) releases=("$selection") ;;
    *) echo "usage: $0 [trixie|sid|all] [command...]" >&2; exit 2 ;;
esac
if [ "$(id -u)" -ne 0 ]; then
    echo "$0 needs root: debootstrap and the release's mounts do." >&2
    exit 2
fi
command -v debootstrap >/dev/null || bash scripts/setup-debian.sh debootstrap

workspace=$(mktemp -d /var/tmp/ondrik-releases.XXXXXX)
trap 'rm -rf --one-file-system "$workspace"' EXIT

# The system's root becomes a mount point of a private namespace, so the tests
# can mark mounts private there; the old root is detached before the command runs.
enter_release() {
    local root=$1
    shift
    unshare --mount --pid --fork --propagation private -- bash -euc '
        root=$1; shift
        mount --bind "$root" "$root"
        mount -t proc proc "$root/proc"
        mount --rbind /dev "$root/dev"
        mount --rbind /sys "$root/sys"
        mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
        mkdir -p "$root/.host"
        cd "$root"
        pivot_root . .host
        exec /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
            /bin/bash -c "umount -l /.host && rmdir /.host && cd /work/ondrik && exec \"\$@\"" \
            release "$@"' enter "$root" "$@"
}

make_release() {
    local release=$1 root=$2
    debootstrap --variant=minbase --include=mount,ca-certificates "$release" "$root" "$mirror" \
        >"$workspace/$release.debootstrap.log" 2>&1 ||
        { cat "$workspace/$release.debootstrap.log" >&2; return 1; }
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    # Only here: an unstable snapshot's package index may have expired.
    echo 'Acquire::Check-Valid-Until "false";' >"$root/etc/apt/apt.conf.d/99ondrik-releases"
    mkdir -p "$root/work/ondrik"
    git ls-files -z --cached --others --exclude-standard |
        tar --null -T - --ignore-failed-read -cf - | tar -xf - -C "$root/work/ondrik"
}

results=()
status=0
for release in "${releases[@]}"; do
    started=$(date +%s)
    root="$workspace/$release"
    echo "== $release: making the system" >&2
    if make_release "$release" "$root" && enter_release "$root" "${command[@]}"; then
        outcome=passed
    else
        outcome=failed
        status=1
    fi
    results+=("$release $outcome in $(($(date +%s) - started)) s")
    rm -rf --one-file-system "$root"
done
printf '%s\n' "${results[@]}"
exit $status
