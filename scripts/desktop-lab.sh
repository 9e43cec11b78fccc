#!/usr/bin/env bash
# Boots Debian systems in containers, one after the other, with the package installed, and
# drives the connector the way people use it, from a real Flatpak main application:
# - "login": a user who enabled the unit and "Open at login", logged in to an emulated X11
#   desktop (Xvfb and a session target, as Plasma starts one): one connector and its window,
#   no restarts, GnuPG's pinentry answered and cancelled on the screen, a session without a
#   display, another Flatpak app that must get nothing, and a friend's key imported;
# - "first-login": a user who only installed the package, logged in to a Wayland-only desktop
#   (headless sway): served through the socket unit at the first request, the connector gone
#   when quiet and back at the next request, pinentry-qt and pinentry-gnome3 on the Wayland
#   screen with gpg-agent started before the login, and an X11-only pinentry said as such;
# - "trixie": the same fresh install on Debian 13, without a desktop: served through the socket
#   and gone when quiet.
# On both releases the unit's confinement is checked against what the README states.
# Needs root; without what booting a container takes it says why and skips.
#
# Output (screenshots, journals, what each client printed) goes to $ONDRIK_LAB_OUTPUT, by
# default build/desktop-lab/. The prepared trees are cached in /var/cache/ondrik-desktop-lab
# ($ONDRIK_LAB_CACHE), keyed by what goes into them.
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

# nspawn leaves its empty runtime folders behind; those this run made go too.
nspawn_runtime=""
[ -d /run/systemd/nspawn ] || nspawn_runtime=/run/systemd/nspawn
# shellcheck source=scripts/desktop-lab/container.sh
. "$lab_files/container.sh"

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
# Everything this run makes is undone on the way out, however it ends.
cleanup() {
    local status=$?
    trap - EXIT INT TERM HUP
    stop_system
    release_system
    remove_cgroups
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

# 1. The package, its signed client and the development team key that admits that client.
note "building the package (scripts/package.sh)"
bash scripts/package.sh >"$output/package.log" 2>&1 ||
    fail "scripts/package.sh failed; its output is in $output/package.log"
deb=$(ls build-package/ondrik-gpg-connector_*.deb)
client=build-package/bin/ondrik-gpg-client
if [ ! -x "$client" ] || [ ! -f "$client.ondrik-signature" ]; then
    fail "no signed client in build-package/bin (looked for $client and its .ondrik-signature)"
fi

# 2. The trees, cached by everything that decides their content.
packages=(xvfb xauth x11-utils xdotool imagemagick gnupg gpg-agent pinentry-gtk2 procps
    flatpak ostree dbus-user-session
    sway grim pinentry-gnome3 gcr pinentry-qt qtwayland5 fonts-dejavu-core)
cached_tree bookworm "$deb" "${packages[@]}"
bookworm_tree=$tree
lab_inputs=("$deb" "$client" "$client.ondrik-signature" "$lab_files/ondrik-lab-session.target"
    "$lab_files/confinement.sh")

# What every system's cases use. Each case prints one line with what it saw; every client call
# is bounded.
results=()
report() {
    local verdict=$1 case=$2
    shift 2
    results+=("$verdict $system_name: $case")
    echo "$verdict $system_name: $case: $*"
}
# One line of a file, for the report.
said() { [ -f "$1" ] || return 0; tr '\n' ' ' <"$1" | sed -e 's/  */ /g' -e 's/ $//' | cut -c1-300; }
# Runs the signed client in the Flatpak app APP.  client_in APP NAME INPUT ARGUMENTS...
client_in() {
    local app=$1 name=$2 input=$3
    shift 3
    as_tester timeout 60 flatpak run "$app" "$@" <"$input" >"$out/$name.out" 2>"$out/$name.err"
}
forget_passphrase() { as_tester gpg-connect-agent reloadagent /bye >/dev/null; }
plain=$output/message.txt
printf 'A message for the desktop lab.\n' >"$plain"
passphrase=Lab-Passphrase-42

# A passphrase-protected key (the passphrase given on the command line only here), made before
# the login, so gpg-agent already runs then, as it often does on Debian; and a message to it.
make_key() {
    as_tester gpg --batch --quiet --pinentry-mode loopback --passphrase "$passphrase" \
        --quick-gen-key "Lab Tester <tester@lab.invalid>" future-default default never \
        >"$out/keygen.log" 2>&1 ||
        fail "generating the key failed; see $out/keygen.log"
    fingerprint=$(as_tester gpg --batch --with-colons --list-secret-keys 2>>"$out/keygen.log" |
        awk -F: '$1 == "fpr" { print $10; exit }')
    [ -n "$fingerprint" ] || fail "the generated key has no fingerprint"
    as_tester gpg --batch --armor --trust-model always --recipient "$fingerprint" --encrypt \
        <"$plain" >"$out/message.asc"
    forget_passphrase
}
connector_processes() { in_container pgrep -u tester -a ondrik-gpg-conn || true; }
unit_property() { user_manager show -p "$1" --value "${2:-ondrik-gpg-connector.service}" || true; }
# What the manager logged about the connector's units that a healthy run never logs.
unit_failures() {
    in_container journalctl -b --no-pager -o cat USER_UNIT=ondrik-gpg-connector.service + \
        USER_UNIT=ondrik-gpg-connector.socket |
        grep -E 'Failed with result|Scheduled restart job|code=exited, status=[1-9]|code=killed' || true
}

screenshot() { as_tester import -window root png:- >"$out/$1" 2>/dev/null || true; }
window_pid() {
    local pid
    pid=$(unit_property MainPID app-com.brisolve.ondrik.gpgconnector@autostart.service)
    [ "${pid:-0}" -gt 0 ] && as_tester xdotool search --onlyvisible --pid "$pid" >/dev/null &&
        echo "$pid"
}
# The Flatpak main application's status and an encryption to the lab key.  served NAME (prints what it saw; fails when either failed)
served() {
    local name=$1 status=0 encrypted=0
    client_in com.brisolve.ondrik "$name-status" /dev/null status || status=$?
    client_in com.brisolve.ondrik "$name-encrypt" "$plain" encrypt --recipient "$fingerprint" ||
        encrypted=$?
    if [ $status -eq 0 ] && [ $encrypted -eq 0 ] &&
        grep -q 'BEGIN PGP MESSAGE' "$out/$name-encrypt.out"; then
        echo "status exit 0 ($(said "$out/$name-status.out" | cut -c1-100)); encrypt exit 0, $(wc -c <"$out/$name-encrypt.out") bytes armored"
        return 0
    fi
    echo "status exit $status: $(said "$out/$name-status.out") $(said "$out/$name-status.err"); encrypt exit $encrypted: $(said "$out/$name-encrypt.err")"
    return 1
}

# Served at the first request through the socket unit, which the package enabled.
first_request() {
    local case=$1 before socket_state served_first=0 seen_served unit_state connector seen
    before=$(connector_processes)
    socket_state="$(unit_property ActiveState ondrik-gpg-connector.socket) ($(user_manager is-enabled ondrik-gpg-connector.socket 2>/dev/null || true))"
    seen_served=$(served "${case%.}") || served_first=1
    unit_state=$(unit_property ActiveState)
    connector=$(unit_property MainPID)
    seen="before: ${before:-no connector}; socket $socket_state; $seen_served; then unit $unit_state (pid $connector, NRestarts $(unit_property NRestarts))"
    if [ -z "$before" ] && [[ $socket_state == "active (enabled)" ]] && [ $served_first -eq 0 ] &&
        [ "$unit_state" = active ] && [ "${connector:-0}" -gt 0 ]; then
        report PASS "$case served at the first request, started by the socket" "$seen"
    else
        report FAIL "$case served at the first request, started by the socket" "$seen"
    fi
}

# What the README says the unit confines is what the connector it started gets.
confinement() {
    local case=$1 connector found=0
    connector=$(unit_property MainPID)
    in_container sh /root/lab/confinement.sh "${connector:-0}" tester \
        >"$out/confinement.txt" 2>&1 || found=$?
    if [ $found -eq 0 ]; then
        report PASS "$case the unit's confinement as the README states it" "$(said "$out/confinement.txt")"
    else
        report FAIL "$case the unit's confinement as the README states it" "$(said "$out/confinement.txt")"
    fi
}

# Quiet for the period: no connector runs, and the next request is served again.
quiet_leave() {
    local case=$1 gone=no deadline=$((SECONDS + 60)) left again=0 seen_served failures seen
    while [ $SECONDS -lt $deadline ]; do
        if [ -z "$(connector_processes)" ]; then
            gone=yes
            break
        fi
        sleep 0.5
    done
    left="unit $(unit_property ActiveState), result $(unit_property Result)"
    seen_served=$(served "${case%.}") || again=1
    failures=$(unit_failures)
    seen="connector gone after the quiet period: $gone ($left); next request: $seen_served; NRestarts $(unit_property NRestarts); failure lines: ${failures:-none}"
    if [ $gone = yes ] && [[ $left == "unit inactive, result success" ]] && [ $again -eq 0 ] &&
        [ -z "$failures" ]; then
        report PASS "$case leaves when quiet, served again" "$seen"
    else
        report FAIL "$case leaves when quiet, served again" "$seen"
    fi
}

# 3. A user who enabled the unit and "Open at login", on an X11 desktop.
boot_system login "$bookworm_tree" enabled "${lab_inputs[@]}"
# The pinentry these cases find and answer on the X11 screen.
in_container update-alternatives --quiet --set pinentry /usr/bin/pinentry-gtk-2
make_key

# The login: a display, its variables in the manager, then the session target.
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

# a. The unit, the socket and "Open at login" all enabled: one headless connector, the window
# shows it, and nothing was restarted.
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
connectors=$(connector_processes)
headless=$(grep -c -- '--headless' <<<"$connectors" || true)
unit_state=$(unit_property ActiveState)
restarts=$(unit_property NRestarts)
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
failures=$(unit_failures)
seen="headless connectors: $headless (unit $unit_state, NRestarts $restarts); window process: ${pid:-none}, alive after settling: $settled; visible windows: ${#windows[@]}${described}; processes: $(tr '\n' ';' <<<"$connectors"); failure lines: ${failures:-none}"
if [ "$headless" -eq 1 ] && [ "$unit_state" = active ] && [ "$restarts" = 0 ] &&
    [ "$settled" = yes ] && [ ${#windows[@]} -eq 1 ] && [ $dialogs -eq 0 ] && [ -z "$failures" ]; then
    report PASS "a. unit, socket and Open at login together" "$seen"
else
    report FAIL "a. unit, socket and Open at login together" "$seen"
fi

# b. The Flatpak main application is served.
if seen=$(served b); then
    report PASS "b. Flatpak main application served" "$seen"
else
    report FAIL "b. Flatpak main application served" "$seen"
fi

# c. The unit stops, and the window serves in its place; the unit started again while the window
# serves is not restarted and fails nothing, and the Flatpak is still served.
user_manager stop ondrik-gpg-connector.service
took_over=no
deadline=$((SECONDS + 15))
while [ $SECONDS -lt $deadline ]; do
    if client_in com.brisolve.ondrik c-window-status /dev/null status; then
        took_over=yes
        break
    fi
    sleep 0.5
done
user_manager start ondrik-gpg-connector.service
# Nothing to poll for: a restart loop shows only over time (the unit's RestartSec is 5 s).
sleep 7
restarts=$(unit_property NRestarts)
unit_state=$(unit_property ActiveState)
still=0
seen_served=$(served c) || still=1
failures=$(unit_failures)
seen="window served after the unit stopped: $took_over; unit started again: $unit_state, NRestarts $restarts; $seen_served; failure lines: ${failures:-none}; processes: $(connector_processes | tr '\n' ';')"
if [ "$took_over" = yes ] && [ "$unit_state" = active ] && [ "$restarts" = 0 ] && [ $still -eq 0 ] &&
    [ -z "$failures" ]; then
    report PASS "c. the unit started while the window serves" "$seen"
else
    report FAIL "c. the unit started while the window serves" "$seen"
fi
# d. Decrypting and signing ask for the passphrase at the desktop's pinentry.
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
read -r window decrypted < <(answer_pinentry d-decrypt passphrase lab-pinentry.png \
    "$out/message.asc" decrypt)
forget_passphrase
read -r sign_window signed < <(answer_pinentry d-sign passphrase "" "$plain" sign \
    --signer "$fingerprint")
cp "$out/d-sign.out" "$out/message.txt.sig"
# shellcheck disable=SC2016 # expanded by the user's shell
as_tester sh -c 'mkdir -p "$HOME/lab" && cat >"$HOME/lab/message.txt"' <"$plain"
# shellcheck disable=SC2016
as_tester sh -c 'cat >"$HOME/lab/message.txt.sig"' <"$out/message.txt.sig"
verified=0
as_tester gpg --batch --verify /home/tester/lab/message.txt.sig /home/tester/lab/message.txt \
    >"$out/d-verify.err" 2>&1 || verified=$?
seen="decrypt: pinentry $window, exit $decrypted, $(said "$out/d-decrypt.err"); sign: pinentry $sign_window, exit $signed; gpg --verify exit $verified: $(grep -o 'Good signature.*' "$out/d-verify.err" || said "$out/d-verify.err")"
if [ "$window" != none ] && [ "$decrypted" -eq 0 ] && cmp -s "$plain" "$out/d-decrypt.out" &&
    [ "$sign_window" != none ] && [ "$signed" -eq 0 ] && [ $verified -eq 0 ] &&
    grep -q 'Good signature' "$out/d-verify.err"; then
    report PASS "d. decrypt and sign through the pinentry" "$seen"
else
    report FAIL "d. decrypt and sign through the pinentry" "$seen"
fi

# e. Escape at the pinentry cancels the request, and the client says so.
forget_passphrase
read -r window cancelled < <(answer_pinentry e-cancel Escape "" "$out/message.asc" decrypt)
seen="pinentry $window, exit $cancelled, printed: $(said "$out/e-cancel.err")"
if [ "$window" != none ] && [ "$cancelled" -ne 0 ] && grep -qi 'cancelled by the user' "$out/e-cancel.err"; then
    report PASS "e. Escape at the pinentry" "$seen"
else
    report FAIL "e. Escape at the pinentry" "$seen"
fi

# f. After the logout no pinentry can show: the request fails at once, saying why.
user_manager stop ondrik-lab-session.target lab-xvfb.service
user_manager unset-environment DISPLAY XAUTHORITY
forget_passphrase
begun=$SECONDS
refused=0
client_in com.brisolve.ondrik f-no-login "$out/message.asc" decrypt || refused=$?
seen="exit $refused after $((SECONDS - begun)) s, printed: $(said "$out/f-no-login.err")"
if [ "$refused" -ne 0 ] && [ "$refused" -ne 124 ] &&
    grep -qi 'no passphrase prompt is possible' "$out/f-no-login.err"; then
    report PASS "f. no login, no prompt" "$seen"
else
    report FAIL "f. no login, no prompt" "$seen"
fi

# g. Another Flatpak app of the same user finds no connector.
other=0
client_in org.example.Other g-other /dev/null status || other=$?
seen="exit $other, printed: $(said "$out/g-other.out") $(said "$out/g-other.err")"
# Refused means something only beside a main application that is served.
[[ " ${results[*]} " == *"PASS login: b."* ]] || seen+=" (proves nothing: the main application was not served either)"
if [ "$other" -ne 0 ] && [ "$other" -ne 124 ] && [[ " ${results[*]} " == *"PASS login: b."* ]]; then
    report PASS "g. another Flatpak app gets nothing" "$seen"
else
    report FAIL "g. another Flatpak app gets nothing" "$seen"
fi

# h. A friend's public key, made in a throw-away home, imported into the user's keyring.
# shellcheck disable=SC2016 # expanded by the user's shell
as_tester sh -c 'home=$(mktemp -d) &&
    gpg --homedir "$home" --batch --quiet --pinentry-mode loopback --passphrase "" \
        --quick-gen-key "Friend <friend@lab.invalid>" future-default default never 2>/dev/null &&
    gpg --homedir "$home" --armor --export friend@lab.invalid; status=$?
    gpgconf --homedir "$home" --kill all; rm -rf "$home"; exit $status' >"$out/friend.asc"
imported=0
client_in com.brisolve.ondrik h-import "$out/friend.asc" import || imported=$?
listed=0
as_tester gpg --batch --list-keys friend@lab.invalid >"$out/h-listed.txt" 2>&1 || listed=$?
seen="import exit $imported: $(said "$out/h-import.out") $(said "$out/h-import.err"); gpg --list-keys exit $listed"
if [ $imported -eq 0 ] && [ $listed -eq 0 ]; then
    report PASS "h. a friend's public key imported" "$seen"
else
    report FAIL "h. a friend's public key imported" "$seen"
fi
stop_system


# 4. A user who only installed the package, on a Wayland desktop without X11: the socket starts
# the connector at the first request, the connector leaves when quiet (ten seconds here), and
# passphrase prompts reach the compositor although gpg-agent ran before the login.
boot_system first-login "$bookworm_tree" installed "${lab_inputs[@]}"
make_key
wayland_socket=/run/user/$(in_container id -u tester)/wayland-1
in_container systemd-run -M tester@ --user --quiet --unit=lab-sway -E WLR_BACKENDS=headless \
    -E WLR_LIBINPUT_NO_DEVICES=1 -E WLR_RENDERER=pixman -E XDG_SESSION_TYPE=wayland -- sway
wait_until 30 "sway's Wayland socket" in_container test -S "$wayland_socket"
sway_socket=""
find_sway_socket() {
    sway_socket=$(in_container sh -c 'ls /run/user/*/sway-ipc.*.sock' 2>/dev/null | head -n 1)
    [ -n "$sway_socket" ]
}
wait_until 30 "sway's IPC socket" find_sway_socket
# What GNOME, Plasma and Debian's sway configuration do at the login.
as_tester env WAYLAND_DISPLAY=wayland-1 XDG_SESSION_TYPE=wayland SWAYSOCK="$sway_socket" \
    sh -c 'systemctl --user import-environment WAYLAND_DISPLAY XDG_SESSION_TYPE SWAYSOCK &&
        dbus-update-activation-environment WAYLAND_DISPLAY XDG_SESSION_TYPE SWAYSOCK'
user_manager start ondrik-lab-session.target
note "logged in to sway on wayland-1"

first_request a.
confinement b.

# c. and d. pinentry-qt and pinentry-gnome3 (through gcr's prompter) appear on the Wayland
# screen; closing the window cancels the request.  wayland_prompt CASE PINENTRY APP_ID
wayland_prompt() {
    local case=$1 pinentry=$2 app_id=$3 result=0 shown=no
    local name=${case%%.*}-$pinentry
    in_container update-alternatives --quiet --set pinentry "/usr/bin/$pinentry"
    forget_passphrase
    client_in com.brisolve.ondrik "$name" "$out/message.asc" decrypt &
    local client_pid=$! deadline=$((SECONDS + 30))
    while [ $SECONDS -lt $deadline ] && kill -0 "$client_pid" 2>/dev/null; do
        if as_tester swaymsg -t get_tree | grep -q "\"app_id\": \"$app_id\""; then
            shown=yes
            break
        fi
        sleep 0.2
    done
    if [ $shown = yes ]; then
        as_tester grim - >"$out/wayland-$pinentry.png" 2>/dev/null || true
        as_tester swaymsg "[app_id=\"$app_id\"] kill" >/dev/null
    fi
    wait "$client_pid" || result=$?
    local seen
    seen="window $app_id in sway's tree: $shown; exit $result, printed: $(said "$out/$name.err")"
    if [ $shown = yes ] && [ $result -ne 0 ] && [ $result -ne 124 ] &&
        grep -qi 'cancelled by the user' "$out/$name.err"; then
        report PASS "$case prompt on Wayland with $pinentry" "$seen"
    else
        report FAIL "$case prompt on Wayland with $pinentry" "$seen"
    fi
}
wayland_prompt c. pinentry-qt pinentry-qt
wayland_prompt d. pinentry-gnome3 gcr-prompter

# e. A pinentry that needs X11, on a desktop that has only Wayland: the message names both.
in_container update-alternatives --quiet --set pinentry /usr/bin/pinentry-gtk-2
forget_passphrase
refused=0
client_in com.brisolve.ondrik e-gtk2 "$out/message.asc" decrypt || refused=$?
seen="exit $refused, printed: $(said "$out/e-gtk2.err")"
if [ $refused -ne 0 ] && [ $refused -ne 124 ] && grep -qi 'pinentry-gtk' "$out/e-gtk2.err" &&
    grep -qi 'wayland' "$out/e-gtk2.err" && ! grep -qi 'log in' "$out/e-gtk2.err"; then
    report PASS "e. an X11 pinentry on Wayland, said as such" "$seen"
else
    report FAIL "e. an X11 pinentry on Wayland, said as such" "$seen"
fi

quiet_leave f.
stop_system

# 5. Debian 13, a user who only installed the package, without a desktop: served through the
# socket, confined as the README says, gone when quiet. The package is built on Debian 12, whose
# ICU library it links; Debian 13 has only a newer one, so that one library comes along.
icu=$(dpkg-deb -f "$deb" Depends | grep -o 'libicu[0-9]*' | head -n 1)
mkdir -p "$cache/debs"
icu_debs=("$cache/debs/${icu}"_*.deb)
if [ ! -f "${icu_debs[0]}" ]; then
    (cd "$cache/debs" && apt-get download -q "$icu" >"$output/icu-download.log" 2>&1) ||
        fail "downloading $icu failed; see $output/icu-download.log"
    icu_debs=("$cache/debs/${icu}"_*.deb)
fi
cached_tree trixie "$deb" gnupg gpg-agent procps flatpak ostree dbus-user-session "${icu_debs[0]}"
boot_system trixie "$tree" installed "${lab_inputs[@]}"
make_key
first_request a.
confinement b.
quiet_leave c.
stop_system

echo "desktop lab: output in $output: screenshots, journals and what each client printed"
note "done"
failed=$(printf '%s\n' "${results[@]}" | grep -c '^FAIL' || true)
[ "$failed" -eq 0 ] || fail "$failed of ${#results[@]} cases failed"
