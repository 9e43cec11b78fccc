#!/bin/sh
# Runs as root inside the booted lab system: compares what the connector's process PID, run by
# USER's manager from the unit, really gets with what the README states for this release.
# Prints each finding; exits 1 when one differs, 2 on wrong use.
#   Usage: confinement.sh PID USER
set -u

[ $# -eq 2 ] || {
    echo "usage: confinement.sh PID USER" >&2
    exit 2
}
pid=$1
user=$2
failures=0

finding() {
    verdict=$1
    shift
    echo "confinement: $verdict $*"
    [ "$verdict" = ok ] || failures=$((failures + 1))
}
# expect WHAT EXPECTED SEEN
expect() {
    if [ "$2" = "$3" ]; then
        finding ok "$1: $3"
    else
        finding FAIL "$1: $3, the README says $2"
    fi
}
# status_field FIELD [PROCESS]: a field of the process's status.
status_field() { awk -v field="$1:" '$1 == field { print $2 }' "/proc/${2:-$pid}/status"; }
# The mount at PATH that PROCESS sees, the last one mounted there: its id, root and options.
mount_at() { awk -v path="$2" '$5 == path { seen = $1 " " $4 " " $6 } END { print seen }' "/proc/$1/mountinfo"; }

# shellcheck source=/dev/null
release=$(. /etc/os-release && echo "${VERSION_ID:-unknown}")
case $release in
12 | 13) ;;
*)
    echo "confinement: the README states the unit's confinement for Debian 12 and 13 only, not $release" >&2
    exit 1
    ;;
esac
[ -r "/proc/$pid/status" ] || {
    echo "confinement: no process $pid" >&2
    exit 1
}
uid=$(id -u "$user") || exit 2
gid=$(id -g "$user") || exit 2
home=$(getent passwd "$user" | cut -d: -f6)
manager=$(status_field PPid)
echo "confinement: Debian $release, process $pid of $user, started by $manager ($(cat "/proc/$manager/comm"))"

expect "runs as" "$uid" "$(status_field Uid)"
# The same claims hold on both releases: system-call filters, and no namespace of its own.
expect "mount namespace" "its manager's" \
    "$([ "$(readlink "/proc/$pid/ns/mnt")" = "$(readlink "/proc/$manager/ns/mnt")" ] && echo "its manager's" || echo "its own")"
expect "user namespace (root's files stay root's)" "the system's" \
    "$([ "$(readlink "/proc/$pid/ns/user")" = "$(readlink /proc/1/ns/user)" ] && echo "the system's" || echo "its own, mapping $(tr -s ' \n' ' ' <"/proc/$pid/uid_map")")"
root_options=$(mount_at "$pid" / | cut -d' ' -f3)
expect "/ mounted" rw "${root_options%%,*}"
expect "/tmp" "its manager's" \
    "$([ "$(mount_at "$pid" /tmp)" = "$(mount_at "$manager" /tmp)" ] && echo "its manager's" || echo "its own")"
expect NoNewPrivs 1 "$(status_field NoNewPrivs)"
expect "Seccomp (2: filtered)" 2 "$(status_field Seccomp)"
# A container may filter its whole system already; the unit's filters come on top of those.
filters=$(status_field Seccomp_filters)
inherited=$(status_field Seccomp_filters "$manager")
if [ -z "$filters" ]; then
    finding ok "Seccomp_filters: not shown by this kernel"
elif [ "$filters" -gt "${inherited:-0}" ]; then
    finding ok "Seccomp_filters: $filters, its manager has $inherited"
else
    finding FAIL "Seccomp_filters: $filters, no more than its manager's $inherited"
fi

# Writes as the process's user in its namespaces: the file system is not confined, so inside
# the keyring and the runtime folder and outside them alike they go through.
enter="nsenter -t $pid -m"
[ "$(readlink "/proc/$pid/ns/user")" = "$(readlink /proc/1/ns/user)" ] || enter="$enter -U"
for folder in "$home/.gnupg" "/run/user/$uid" "$home" /var/tmp /tmp; do
    if [ ! -d "$folder" ]; then
        finding ok "a write in $folder: not tried, the folder is not there yet"
        continue
    fi
    probe="$folder/.ondrik-confinement-check.$$"
    # shellcheck disable=SC2016 # expanded by the probing shell
    # shellcheck disable=SC2086 # $enter is words
    if result=$($enter -S "$uid" -G "$gid" -- \
        sh -c 'touch "$1" 2>&1 && rm -f "$1"' probe "$probe"); then
        seen=allowed
    else
        seen="refused (${result##*: })"
    fi
    expect "a write in $folder" allowed "$seen"
done

[ "$failures" -eq 0 ] || {
    echo "confinement: $failures findings differ from the README" >&2
    exit 1
}
echo "confinement: what the README states for Debian $release holds"
