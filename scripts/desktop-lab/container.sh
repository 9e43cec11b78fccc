# shellcheck shell=bash disable=SC2154 # the variables named below come from the caller
# Booting the lab's Debian systems: sourced by scripts/desktop-lab.sh, which sets top, output,
# cache, name, cgroup_roots and the functions fail and note before it sources this file.
#
# One system runs at a time. Its state lives in these variables, and stop_system together with
# release_system undo everything it made, also from the EXIT trap.
work=""
init_pid=""
nspawn_pid=""
system_name=""
mounted=()

in_container() {
    nsenter -t "$init_pid" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
# As the user, in their manager's environment (which the login changes), as desktops run apps.
as_tester() {
    timeout 300 nsenter -t "$init_pid" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
        systemd-run -M tester@ --user --quiet --wait --pipe --collect -- "$@"
}
user_manager() { in_container systemctl --user -M tester@ "$@"; }
# Polls COMMAND until it succeeds or SECONDS pass.  wait_until SECONDS WHAT COMMAND...
wait_until() {
    local limit=$1 what=$2
    local deadline=$((SECONDS + limit))
    shift 2
    until "$@" >/dev/null 2>&1; do
        [ $SECONDS -lt $deadline ] || fail "$what did not happen within $limit s"
        sleep 0.2
    done
}

# Runs a command in a cgroup of its own below the run's group, where nspawn makes its groups.
in_cgroup() {
    local group=$1 root
    shift
    for root in "${cgroup_roots[@]}"; do
        mkdir -p "$root/$name/$group"
        echo "$BASHPID" >"$root/$name/$group/cgroup.procs"
    done
    exec "$@"
}
# Runs a command as root in a tree that is not booted.
in_tree() {
    local tree=$1 group=$2
    shift 2
    (in_cgroup "$group" systemd-nspawn -q --register=no --keep-unit -M "$name-$group" -D "$tree" --pipe \
        env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@" </dev/null)
}

# The machine's own mirror and suites, from its one-line and deb822 source lists.
host_sources() {
    local file
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$file" ] || continue
        sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$file" | awk '$1 == "deb" { print $2, $3 }'
    done
    for file in /etc/apt/sources.list.d/*.sources; do
        [ -f "$file" ] || continue
        awk '
            function flush() {
                if (types ~ /(^| )deb( |$)/ && enabled != "no")
                    for (u = 1; u <= nu; u++) for (s = 1; s <= ns; s++) print uris[u], suites[s]
                types = ""; enabled = ""; nu = 0; ns = 0
            }
            /^[ \t]*#/ { next }
            /^[ \t]*$/ { flush(); next }
            { key = tolower($1); sub(/:$/, "", key) }
            key == "types" { types = substr($0, index($0, ":") + 1) }
            key == "enabled" { enabled = tolower($2) }
            key == "uris" { for (i = 2; i <= NF; i++) uris[++nu] = $i }
            key == "suites" { for (i = 2; i <= NF; i++) suites[++ns] = $i }
            END { flush() }' "$file"
    done
}
# "URI SUITE" lines for RELEASE: the host's mirrors of its own release, renamed when RELEASE is
# another one.  release_sources RELEASE
release_sources() {
    local release=$1 own
    # shellcheck source=/dev/null
    own=$(. /etc/os-release && echo "$VERSION_CODENAME")
    host_sources | awk -v c="$own" -v r="$release" '
        $2 ~ "^" c "(-updates|-security|/updates)?$" {
            suite = $2; sub("^" c, r, suite); sub("/updates$", "-security", suite)
            print $1, suite
        }' | sort -u
}

# The cached tree of RELEASE with PACKAGES (names, or .deb files) and the dependencies of the
# package DEB, built when missing, into the variable tree. Only the newest tree of each release
# is kept.  cached_tree RELEASE DEB PACKAGE...
cached_tree() {
    local release=$1 deb=$2
    shift 2
    local sources mirror key staging package packages=()
    for package in "$@"; do
        if [ -f "$package" ]; then
            packages+=("/root/lab/$(basename "$package")")
        else
            packages+=("$package")
        fi
    done
    sources=$(release_sources "$release")
    mirror=$(awk -v r="$release" '$2 == r { print $1; exit }' <<<"$sources")
    [ -n "$mirror" ] || fail "no Debian mirror for $release in /etc/apt/sources.list(.d)"
    key=$({
        echo "$release"
        echo "$sources"
        echo "${packages[*]}"
        dpkg-deb -f "$deb" Depends Recommends
        cat "$top/scripts/desktop-lab/cache-tree.sh"
    } | sha256sum | cut -c1-16)
    tree=$cache/tree-$release-$key
    exec 9>"$cache/lock"
    flock 9
    if [ -d "$tree" ]; then
        note "using the cached tree $tree"
    else
        staging=$(mktemp -d "$cache/staging.XXXXXX")
        work=$staging
        chmod 0755 "$staging"
        note "debootstrap $release from $mirror (cached afterwards in $cache)"
        debootstrap --variant=minbase \
            --include=systemd,systemd-sysv,dbus,dbus-user-session,libpam-systemd \
            "$release" "$staging" "$mirror" >"$output/debootstrap-$release.log" 2>&1 ||
            fail "debootstrap failed; see $output/debootstrap-$release.log"
        awk '{ print "deb", $1, $2, "main" }' <<<"$sources" >"$staging/etc/apt/sources.list"
        echo "ondrik-desktop-lab" >"$staging/etc/hostname"
        mkdir -p "$staging/root/lab"
        cp "$deb" "$top/scripts/desktop-lab/cache-tree.sh" "$staging/root/lab/"
        for package in "$@"; do
            [ ! -f "$package" ] || cp "$package" "$staging/root/lab/"
        done
        note "installing ${packages[*]} and the package's dependencies into $release; making the Flatpak runtime"
        in_tree "$staging" "cache-$release" sh /root/lab/cache-tree.sh \
            "/root/lab/$(basename "$deb")" "${packages[@]}" >"$output/tree-$release.log" 2>&1 ||
            fail "preparing the $release tree failed; see $output/tree-$release.log"
        rm -rf "$staging/root/lab"
        mv "$staging" "$tree"
        work=""
        # Trees named before they carried their release go too.
        find "$cache" -mindepth 1 -maxdepth 1 \( -name "tree-$release-*" -o -name 'staging.*' \
            -o -regex '.*/tree-[0-9a-f]*' \) ! -path "$tree" -exec rm -rf {} +
    fi
    flock -u 9
}

find_init() {
    local pid
    while read -r pid; do
        if awk '$1 == "NSpid:" && $NF == 1 { found = 1 } END { exit !found }' \
            "/proc/$pid/status" 2>/dev/null; then
            init_pid=$pid
            return 0
        fi
    done < <(find "${cgroup_roots[0]}/$name/boot-$system_name" -name cgroup.procs -exec cat {} + \
        2>/dev/null)
    return 1
}
system_ready() {
    local state
    state=$(in_container systemctl is-system-running 2>/dev/null) || true
    [ "$state" = running ] || [ "$state" = degraded ]
}
user_ready() {
    local state
    state=$(user_manager is-system-running 2>/dev/null) || true
    [ "$state" = running ] || [ "$state" = degraded ]
}

# Boots a writable layer over TREE, prepared by prepare.sh with FILES and the given setup, until
# the user's lingering manager runs; what its cases write goes to the folder out.
#   boot_system NAME TREE SETUP FILE...
boot_system() {
    system_name=$1
    local tree=$2 setup=$3
    shift 3
    out=$output/$system_name
    mkdir -p "$out"
    work=$(mktemp -d /var/tmp/ondrik-desktop-lab.XXXXXX)
    local root=$work/root
    mkdir "$work/upper" "$work/overlay-work" "$root"
    mount -t overlay overlay \
        -o "lowerdir=$tree,upperdir=$work/upper,workdir=$work/overlay-work" "$root"
    mounted+=("$root")
    mkdir -p "$root/root/lab"
    cp "$@" "$top/scripts/desktop-lab/prepare.sh" "$root/root/lab/"
    note "$system_name: installing the package, the user's settings ($setup) and the Flatpak apps"
    in_tree "$root" "prepare-$system_name" sh /root/lab/prepare.sh /root/lab "$setup" \
        >"$out/prepare.log" 2>&1 ||
        fail "preparing $system_name failed; see $out/prepare.log"

    # nspawn needs --register=no --keep-unit without a system bus on the machine.
    note "$system_name: booting"
    (in_cgroup "boot-$system_name" setsid systemd-nspawn -q -b --register=no --keep-unit \
        --console=passive -M "$name-$system_name" -D "$root" \
        </dev/null >"$out/console.log" 2>&1) &
    nspawn_pid=$!
    wait_until 30 "the container's init starting" find_init
    wait_until 120 "the container's boot" system_ready
    [ "$(in_container systemctl is-system-running 2>/dev/null || true)" = running ] ||
        echo "desktop lab: $system_name is degraded: $(in_container systemctl --failed --plain --no-legend | awk '{ print $1 }' | xargs)"
    wait_until 60 "the user's lingering manager starting" user_ready
    # nspawn mounts /proc/sys read-only, but the bubblewrap of Flatpak 1.16 (Debian 12's current
    # one) writes max_user_namespaces in each sandbox's own user namespace, where the value is
    # the sandbox's alone, so the app cannot nest namespaces; only that folder is made writable.
    in_container sh -c 'mount --bind /proc/sys/user /proc/sys/user &&
        mount -o remount,bind,rw /proc/sys/user'
    note "$system_name: booted; tester's manager runs"
}

# The journals are kept whichever way the run ends.
save_journals() {
    [ -n "$init_pid" ] || return 0
    in_container journalctl -b --no-pager -o short-precise \
        >"$out/journal.txt" 2>&1 || true
    in_container journalctl -b --no-pager -o short-precise \
        _SYSTEMD_USER_UNIT=ondrik-gpg-connector.service + \
        _SYSTEMD_USER_UNIT=ondrik-gpg-connector.socket + \
        "_SYSTEMD_USER_UNIT=app-com.brisolve.ondrik.gpgconnector@autostart.service" + \
        USER_UNIT=ondrik-gpg-connector.service + USER_UNIT=ondrik-gpg-connector.socket \
        >"$out/connector-journal.txt" 2>&1 || true
}

# Powers the system off and removes its layer.
stop_system() {
    [ -n "$nspawn_pid" ] || return 0
    save_journals
    [ -z "$init_pid" ] || kill -RTMIN+4 "$init_pid" 2>/dev/null || true
    local deadline=$((SECONDS + 60))
    while kill -0 "$nspawn_pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do
        sleep 0.2
    done
    if kill -0 "$nspawn_pid" 2>/dev/null; then
        echo "desktop lab: $system_name did not power off within 60 s; killing it" >&2
        [ -z "$init_pid" ] || kill -KILL "$init_pid" 2>/dev/null || true
        kill -KILL "$nspawn_pid" 2>/dev/null || true
    fi
    wait "$nspawn_pid" 2>/dev/null || true
    nspawn_pid=""
    init_pid=""
    release_system
}
release_system() {
    local index
    for ((index = ${#mounted[@]} - 1; index >= 0; index--)); do
        umount "${mounted[index]}" 2>/dev/null || umount -l "${mounted[index]}" || true
    done
    mounted=()
    [ -z "$work" ] || rm -rf "$work"
    work=""
}
