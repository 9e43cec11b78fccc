#!/usr/bin/env bash
# Boots a Debian system in a container with a user who enabled both the connector's unit and
# "Open at login", logs that user in to an emulated desktop (Xvfb and a session target, as
# Plasma starts one) and drives the packaged connector the way people use it: a real Flatpak
# main application, GnuPG's pinentry answered or cancelled on the screen, a session without a
# display, and another Flatpak app that must get nothing. Needs root; without what booting a
# container takes it says why and skips.
#
# Output (screenshots, journals, what each client printed) goes to $ONDRIK_LAB_OUTPUT, by
# default build/desktop-lab/. The prepared tree is cached in /var/cache/ondrik-desktop-lab
# ($ONDRIK_LAB_CACHE), keyed by what goes into it.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
lab_files=$top/scripts/desktop-lab
started=$SECONDS

skip() {
    echo "desktop lab skipped: $*"
    exit 0
}
fail() {
    echo "desktop lab FAILED: $*" >&2
    exit 1
}
note() { echo "desktop lab: $* ($((SECONDS - started)) s)"; }

# Only what stops a container from booting at all is a reason to skip.
[ "$(id -u)" -eq 0 ] || skip "booting a container needs root"
name=ondrik-desktop-lab-$$
if [ -f /sys/fs/cgroup/cgroup.controllers ]; then
    cgroup_roots=(/sys/fs/cgroup)
else
    cgroup_roots=(/sys/fs/cgroup/systemd)
    [ ! -f /sys/fs/cgroup/unified/cgroup.controllers ] || cgroup_roots+=(/sys/fs/cgroup/unified)
fi
for root in "${cgroup_roots[@]}"; do
    if ! mkdir "$root/$name" 2>/dev/null; then
        skip "no writable cgroup hierarchy at $root"
    fi
    rmdir "$root/$name"
done
unshare --mount --uts --ipc --net --pid --fork true 2>/dev/null ||
    skip "this machine cannot make the namespaces a container needs"

bash scripts/setup-debian.sh debootstrap systemd-container
systemd-nspawn --version >/dev/null 2>&1 || skip "systemd-nspawn does not run here"

output=${ONDRIK_LAB_OUTPUT:-$top/build/desktop-lab}
cache=${ONDRIK_LAB_CACHE:-/var/cache/ondrik-desktop-lab}
rm -rf "$output"
mkdir -p "$output" "$cache"

# Everything this run makes is undone on the way out, however it ends.
work=""
# nspawn leaves its empty runtime folders behind; those this run made go too.
nspawn_runtime=""
[ -d /run/systemd/nspawn ] || nspawn_runtime=/run/systemd/nspawn
init_pid=""
nspawn_pid=""
mounted=()
stop_container() {
    [ -n "$nspawn_pid" ] || return 0
    [ -z "$init_pid" ] || kill -RTMIN+4 "$init_pid" 2>/dev/null || true
    local deadline=$((SECONDS + 60))
    while kill -0 "$nspawn_pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do
        sleep 0.2
    done
    if kill -0 "$nspawn_pid" 2>/dev/null; then
        echo "desktop lab: the container did not power off within 60 s; killing it" >&2
        [ -z "$init_pid" ] || kill -KILL "$init_pid" 2>/dev/null || true
        kill -KILL "$nspawn_pid" 2>/dev/null || true
    fi
    wait "$nspawn_pid" 2>/dev/null || true
    nspawn_pid=""
    init_pid=""
}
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
# The journals are kept whichever way the run ends.
save_journals() {
    [ -n "$init_pid" ] || return 0
    in_container journalctl -b --no-pager -o short-precise >"$output/journal.txt" 2>&1 || true
    in_container journalctl -b --no-pager -o short-precise \
        _SYSTEMD_USER_UNIT=ondrik-gpg-connector.service + \
        "_SYSTEMD_USER_UNIT=app-com.brisolve.ondrik.gpgconnector@autostart.service" \
        >"$output/connector-journal.txt" 2>&1 || true
}

remove_cgroups() {
    local root
    for root in "${cgroup_roots[@]}"; do
        [ -d "$root/$name" ] || continue
        # Processes the kernel still reaps keep a group busy for a moment.
        for _ in $(seq 50); do
            find "$root/$name" -depth -type d -exec rmdir {} + 2>/dev/null || true
            [ -d "$root/$name" ] || break
            sleep 0.1
        done
        [ ! -d "$root/$name" ] || echo "desktop lab: could not remove $root/$name" >&2
    done
}
cleanup() {
    local status=$?
    trap - EXIT INT TERM HUP
    save_journals
    stop_container
    local index
    for ((index = ${#mounted[@]} - 1; index >= 0; index--)); do
        umount "${mounted[index]}" 2>/dev/null || umount -l "${mounted[index]}" || true
    done
    remove_cgroups
    [ -z "$work" ] || rm -rf "$work"
    if [ -n "$nspawn_runtime" ]; then
        rmdir "$nspawn_runtime"/* "$nspawn_runtime" 2>/dev/null || true
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'echo "desktop lab FAILED: \"$BASH_COMMAND\" exited with status $? (line $LINENO)" >&2' ERR
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

for root in "${cgroup_roots[@]}"; do
    mkdir "$root/$name"
done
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

# 1. The package, its signed client and the development team key that admits that client.
note "building the package (scripts/package.sh)"
bash scripts/package.sh >"$output/package.log" 2>&1 ||
    fail "scripts/package.sh failed; its output is in $output/package.log"
deb=$(ls build-package/ondrik-gpg-connector_*.deb)
client=build-package/bin/ondrik-gpg-client
if [ ! -x "$client" ] || [ ! -f "$client.ondrik-signature" ]; then
    fail "no signed client in build-package/bin (looked for $client and its .ondrik-signature)"
fi

# 2. The tree, cached by everything that decides its content.
# shellcheck source=/dev/null
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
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
sources=$(host_sources | awk -v c="$codename" '$2 ~ "^" c "(-updates|-security|/updates)?$"' |
    sort -u)
mirror=$(awk -v c="$codename" '$2 == c { print $1; exit }' <<<"$sources")
[ -n "$mirror" ] || fail "no Debian mirror for $codename in /etc/apt/sources.list(.d)"
packages=(xvfb xauth x11-utils xdotool imagemagick gnupg gpg-agent pinentry-gtk2 procps
    flatpak ostree dbus-user-session)
key=$({
    echo "$codename"
    echo "$sources"
    echo "${packages[*]}"
    dpkg-deb -f "$deb" Depends Recommends
    cat "$lab_files/cache-tree.sh"
} | sha256sum | cut -c1-16)
tree=$cache/tree-$key

build_tree() {
    local staging=$1
    note "debootstrap $codename from $mirror (cached afterwards in $cache)"
    debootstrap --variant=minbase \
        --include=systemd,systemd-sysv,dbus,dbus-user-session,libpam-systemd \
        "$codename" "$staging" "$mirror" >"$output/debootstrap.log" 2>&1 ||
        fail "debootstrap failed; see $output/debootstrap.log"
    awk '{ print "deb", $1, $2, "main" }' <<<"$sources" >"$staging/etc/apt/sources.list"
    echo "ondrik-desktop-lab" >"$staging/etc/hostname"
    mkdir -p "$staging/root/lab"
    cp "$deb" "$staging/root/lab/"
    cp "$lab_files/cache-tree.sh" "$staging/root/lab/"
    note "installing ${packages[*]} and the package's dependencies; making the Flatpak runtime"
    in_tree "$staging" cache sh /root/lab/cache-tree.sh "/root/lab/$(basename "$deb")" \
        "${packages[@]}" >"$output/tree.log" 2>&1 || fail "preparing the tree failed; see $output/tree.log"
    rm -rf "$staging/root/lab"
}
exec 9>"$cache/lock"
flock 9
if [ ! -d "$tree" ]; then
    staging=$(mktemp -d "$cache/staging.XXXXXX")
    work=$staging
    chmod 0755 "$staging"
    build_tree "$staging"
    mv "$staging" "$tree"
    work=""
    # Only the tree of this key is kept.
    find "$cache" -mindepth 1 -maxdepth 1 \( -name 'tree-*' -o -name 'staging.*' \) \
        ! -path "$tree" -exec rm -rf {} +
else
    note "using the cached tree $tree"
fi

# 3. A writable layer over the cached tree for this run, prepared before it boots.
work=$(mktemp -d /var/tmp/ondrik-desktop-lab.XXXXXX)
root=$work/root
mkdir "$work/upper" "$work/overlay-work" "$root"
mount -t overlay overlay \
    -o "lowerdir=$tree,upperdir=$work/upper,workdir=$work/overlay-work" "$root"
mounted+=("$root")
mkdir -p "$root/root/lab"
cp "$deb" "$client" "$client.ondrik-signature" "$lab_files/ondrik-lab-session.target" \
    "$lab_files/prepare.sh" "$root/root/lab/"
note "installing the package, the user's settings and the Flatpak apps"
in_tree "$root" prepare sh /root/lab/prepare.sh /root/lab >"$output/prepare.log" 2>&1 ||
    fail "preparing this run failed; see $output/prepare.log"

# 4. Boot, from the run's own cgroup; nspawn needs --register=no --keep-unit without a
# system bus on the machine.
find_init() {
    local pid
    while read -r pid; do
        if awk '$1 == "NSpid:" && $NF == 1 { found = 1 } END { exit !found }' \
            "/proc/$pid/status" 2>/dev/null; then
            init_pid=$pid
            return 0
        fi
    done < <(find "${cgroup_roots[0]}/$name/boot" -name cgroup.procs -exec cat {} + 2>/dev/null)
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
note "booting the container"
(in_cgroup boot setsid systemd-nspawn -q -b --register=no --keep-unit --console=passive \
    -M "$name" -D "$root" </dev/null >"$output/console.log" 2>&1) &
nspawn_pid=$!
wait_until 30 "the container's init starting" find_init
wait_until 120 "the container's boot" system_ready
[ "$(in_container systemctl is-system-running 2>/dev/null || true)" = running ] ||
    echo "desktop lab: the system is degraded: $(in_container systemctl --failed --plain --no-legend | awk '{ print $1 }' | xargs)"
wait_until 60 "the user's lingering manager starting" user_ready
# nspawn mounts /proc/sys read-only, but the bubblewrap of Flatpak 1.16 (Debian 12's current
# one) writes max_user_namespaces in each sandbox's own user namespace, where the value is the
# sandbox's alone, so the app cannot nest namespaces; only that folder is made writable again.
in_container sh -c 'mount --bind /proc/sys/user /proc/sys/user &&
    mount -o remount,bind,rw /proc/sys/user'
note "booted; tester's manager runs"

# 5. A passphrase-protected key (the passphrase given on the command line only here).
passphrase=Lab-Passphrase-42
as_tester gpg --batch --quiet --pinentry-mode loopback --passphrase "$passphrase" \
    --quick-gen-key "Lab Tester <tester@lab.invalid>" future-default default never \
    >"$output/keygen.log" 2>&1 || fail "generating the key failed; see $output/keygen.log"
fingerprint=$(as_tester gpg --batch --with-colons --list-secret-keys 2>>"$output/keygen.log" |
    awk -F: '$1 == "fpr" { print $10; exit }')
[ -n "$fingerprint" ] || fail "the generated key has no fingerprint"
as_tester gpg-connect-agent reloadagent /bye >/dev/null

# 6. The login: a display, its variables in the manager, then the session target.
display=:99
xauthority=/home/tester/.Xauthority
as_tester sh -c "touch $xauthority && xauth -q -f $xauthority add $display . \$(mcookie)"
in_container systemd-run -M tester@ --user --quiet --unit=lab-xvfb -- \
    Xvfb "$display" -auth "$xauthority" -screen 0 1280x800x24 -nolisten tcp
wait_until 30 "Xvfb accepting clients" \
    as_tester env DISPLAY="$display" XAUTHORITY="$xauthority" xdpyinfo
as_tester env DISPLAY="$display" XAUTHORITY="$xauthority" \
    systemctl --user import-environment DISPLAY XAUTHORITY
user_manager start ondrik-lab-session.target
note "logged in on $display"

# 7. The cases. Each prints one line with what it saw; every client call is bounded.
results=()
report() {
    local verdict=$1 case=$2
    shift 2
    results+=("$verdict $case")
    echo "$verdict $case: $*"
}
# One line of a file, for the report.
said() { tr '\n' ' ' <"$1" | sed -e 's/  */ /g' -e 's/ $//' | cut -c1-300; }
# Runs the signed client in the Flatpak app APP.  client_in APP NAME INPUT ARGUMENTS...
client_in() {
    local app=$1 name=$2 input=$3
    shift 3
    as_tester timeout 60 flatpak run "$app" "$@" <"$input" >"$output/$name.out" 2>"$output/$name.err"
}
screenshot() { as_tester import -window root png:- >"$output/$1" 2>/dev/null || true; }
window_pid() {
    local pid
    pid=$(user_manager show -p MainPID --value \
        app-com.brisolve.ondrik.gpgconnector@autostart.service 2>/dev/null) || return 1
    [ "${pid:-0}" -gt 0 ] && as_tester xdotool search --onlyvisible --pid "$pid" >/dev/null &&
        echo "$pid"
}
forget_passphrase() { as_tester gpg-connect-agent reloadagent /bye >/dev/null; }
plain=$output/message.txt
printf 'A message for the desktop lab.\n' >"$plain"

# a. The unit and "Open at login" both enabled: one headless connector, the window shows it.
deadline=$((SECONDS + 30))
pid=""
until pid=$(window_pid) || [ $SECONDS -ge $deadline ]; do sleep 0.2; done
# The session settles: the window must outlive its first seconds.
settled=yes
deadline=$((SECONDS + 5))
while [ $SECONDS -lt $deadline ]; do
    if [ -z "$pid" ] || ! in_container kill -0 "$pid" 2>/dev/null; then
        settled=no
        break
    fi
    sleep 0.5
done
connectors=$(in_container pgrep -u tester -a ondrik-gpg-conn || true)
headless=$(grep -c -- '--headless' <<<"$connectors" || true)
unit_state=$(user_manager show -p ActiveState --value ondrik-gpg-connector.service || true)
windows=()
if [ -n "$pid" ] && [ "$settled" = yes ]; then
    mapfile -t windows < <(as_tester xdotool search --onlyvisible --pid "$pid" || true)
fi
described="" dialogs=0
for window in "${windows[@]}"; do
    title=$(as_tester xdotool getwindowname "$window" 2>/dev/null || true)
    type=$(as_tester xprop -id "$window" _NET_WM_WINDOW_TYPE 2>/dev/null | sed 's/.*= //' || true)
    [[ $type != *DIALOG* ]] || dialogs=$((dialogs + 1))
    described+=" [\"$title\" ${type:-no type}]"
done
screenshot lab-window.png
seen="headless connectors: $headless (unit $unit_state); window process: ${pid:-none}, alive after settling: $settled; visible windows: ${#windows[@]}${described}; processes: $(tr '\n' ';' <<<"$connectors")"
if [ "$headless" -eq 1 ] && [ "$unit_state" = active ] && [ "$settled" = yes ] &&
    [ ${#windows[@]} -eq 1 ] && [ $dialogs -eq 0 ]; then
    report PASS "a. unit and Open at login together" "$seen"
else
    report FAIL "a. unit and Open at login together" "$seen"
fi

# b. The Flatpak main application is served.
status=0
client_in com.brisolve.ondrik b-status /dev/null status || status=$?
encrypted=0
client_in com.brisolve.ondrik b-encrypt "$plain" encrypt --recipient "$fingerprint" || encrypted=$?
cp "$output/b-encrypt.out" "$output/message.asc"
if [ $status -eq 0 ] && [ $encrypted -eq 0 ] && grep -q 'BEGIN PGP MESSAGE' "$output/message.asc"; then
    report PASS "b. Flatpak main application served" "status exit 0 ($(said "$output/b-status.out" | cut -c1-120)); encrypt exit 0, $(wc -c <"$output/message.asc") bytes armored"
else
    report FAIL "b. Flatpak main application served" "status exit $status: $(said "$output/b-status.out") $(said "$output/b-status.err"); encrypt exit $encrypted: $(said "$output/b-encrypt.err")"
fi

# c. Decrypting and signing ask for the passphrase at the desktop's pinentry.
answer_pinentry() {
    local name=$1 keys=$2 shot=$3
    shift 3
    client_in com.brisolve.ondrik "$name" "$@" &
    local client_pid=$! window="" result=0 deadline=$((SECONDS + 30))
    # The pinentry, unless the client gave up before asking.
    while [ -z "$window" ] && [ $SECONDS -lt $deadline ] && kill -0 "$client_pid" 2>/dev/null; do
        window=$(as_tester xdotool search --onlyvisible --class pinentry 2>/dev/null | head -n 1) ||
            sleep 0.2
    done
    if [ -n "$window" ]; then
        [ -z "$shot" ] || screenshot "$shot"
        if [ "$keys" = passphrase ]; then
            as_tester xdotool type --delay 20 "$passphrase"
            as_tester xdotool key Return
        else
            as_tester xdotool key "$keys"
        fi
    fi
    wait "$client_pid" || result=$?
    echo "${window:-none} $result"
}
forget_passphrase
read -r window decrypted < <(answer_pinentry c-decrypt passphrase lab-pinentry.png \
    "$output/message.asc" decrypt)
forget_passphrase
read -r sign_window signed < <(answer_pinentry c-sign passphrase "" "$plain" sign \
    --signer "$fingerprint")
cp "$output/c-sign.out" "$output/message.txt.sig"
# shellcheck disable=SC2016 # expanded by the user's shell
as_tester sh -c 'mkdir -p "$HOME/lab" && cat >"$HOME/lab/message.txt"' <"$plain"
# shellcheck disable=SC2016
as_tester sh -c 'cat >"$HOME/lab/message.txt.sig"' <"$output/message.txt.sig"
verified=0
as_tester gpg --batch --verify /home/tester/lab/message.txt.sig /home/tester/lab/message.txt \
    >"$output/c-verify.err" 2>&1 || verified=$?
seen="decrypt: pinentry $window, exit $decrypted, $(said "$output/c-decrypt.err"); sign: pinentry $sign_window, exit $signed; gpg --verify exit $verified: $(grep -o 'Good signature.*' "$output/c-verify.err" || said "$output/c-verify.err")"
if [ "$window" != none ] && [ "$decrypted" -eq 0 ] && cmp -s "$plain" "$output/c-decrypt.out" &&
    [ "$sign_window" != none ] && [ "$signed" -eq 0 ] && [ $verified -eq 0 ] &&
    grep -q 'Good signature' "$output/c-verify.err"; then
    report PASS "c. decrypt and sign through the pinentry" "$seen"
else
    report FAIL "c. decrypt and sign through the pinentry" "$seen"
fi

# d. Escape at the pinentry cancels the request, and the client says so.
forget_passphrase
read -r window cancelled < <(answer_pinentry d-cancel Escape "" "$output/message.asc" decrypt)
seen="pinentry $window, exit $cancelled, printed: $(said "$output/d-cancel.err")"
if [ "$window" != none ] && [ "$cancelled" -ne 0 ] && grep -qi 'cancelled by the user' "$output/d-cancel.err"; then
    report PASS "d. Escape at the pinentry" "$seen"
else
    report FAIL "d. Escape at the pinentry" "$seen"
fi

# e. After the logout no pinentry can show: the request fails at once, saying why.
user_manager stop ondrik-lab-session.target lab-xvfb.service
user_manager unset-environment DISPLAY XAUTHORITY
forget_passphrase
begun=$SECONDS
refused=0
client_in com.brisolve.ondrik e-no-login "$output/message.asc" decrypt || refused=$?
seen="exit $refused after $((SECONDS - begun)) s, printed: $(said "$output/e-no-login.err")"
if [ "$refused" -ne 0 ] && [ "$refused" -ne 124 ] &&
    grep -qi 'no passphrase prompt is possible' "$output/e-no-login.err"; then
    report PASS "e. no login, no prompt" "$seen"
else
    report FAIL "e. no login, no prompt" "$seen"
fi

# f. Another Flatpak app of the same user finds no connector.
other=0
client_in org.example.Other f-other /dev/null status || other=$?
seen="exit $other, printed: $(said "$output/f-other.out") $(said "$output/f-other.err")"
# Refused means something only beside a main application that is served.
[[ " ${results[*]} " == *"PASS b."* ]] || seen+=" (proves nothing: the main application was not served either)"
if [ "$other" -ne 0 ] && [ "$other" -ne 124 ] && [[ " ${results[*]} " == *"PASS b."* ]]; then
    report PASS "f. another Flatpak app gets nothing" "$seen"
else
    report FAIL "f. another Flatpak app gets nothing" "$seen"
fi

save_journals
stop_container
echo "desktop lab: output in $output:"
for file in lab-window.png lab-pinentry.png journal.txt connector-journal.txt; do
    [ ! -f "$output/$file" ] || echo "  $output/$file"
done
note "done"
failed=$(printf '%s\n' "${results[@]}" | grep -c '^FAIL' || true)
[ "$failed" -eq 0 ] || fail "$failed of ${#results[@]} cases failed"
