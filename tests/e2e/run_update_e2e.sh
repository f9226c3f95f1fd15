#!/usr/bin/env bash
# End-to-end test of self-update in the real development shell, run inside run-windowed.sh.
# The development server offers the current release as a signed tarball to an older build of
# the same shell installed in a bundle folder:
#   later    - the offer is declined: no download, the bundle stays as it was;
#   install  - "Install now", pressed in the offer on the display: the package downloads with
#              progress lines, the bundle folder is replaced, "Restart" (pressed too) brings the
#              new version up in a window of its own, whose own check reaches the server with
#              the new version in its User-Agent;
#   no-key   - a shell built without an update key logs only the disabled line, asks nothing;
#   denied   - (when run as root) the bundle belongs to root and the shell runs as an
#              unprivileged user with a stand-in pkexec that refuses: the failure dialog, and
#              the bundle untouched. That user is nobody on X11 and the compositor's own user on
#              Wayland, the one user besides root that may reach its socket.
# The other dialogs are answered through the development build's ZORVI_DEV_DIALOG_ANSWERS.
#
#   run_update_e2e.sh --old BIN --new BIN --no-key BIN --devserver BIN --support DIR
#                     --key-dir DIR --minisign BIN --new-version V --old-version V
#                     --api ORIGIN --artifacts DIR --ca PEM
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source "$here/common.sh"
read_options run_update_e2e "old new no_key devserver support key_dir minisign new_version old_version api artifacts ca" "$@"
wait_limit=120  # seconds for any one awaited event

work="$HOME/update-e2e"
mkdir -p "$work/updates" "$artifacts"
# The shells as a release tree has them: stripped copies, installed as bin/zorvi-dev.
strip -o "$work/old-zorvi-dev" "$old" && strip -o "$work/new-zorvi-dev" "$new" || exit 1

# The release on offer: one top-level folder, signed with the development update key.
mkdir -p "$work/release/zorvi-$new_version/bin"
cp "$work/new-zorvi-dev" "$work/release/zorvi-$new_version/bin/zorvi-dev"
tar -C "$work/release" -czf "$work/updates/zorvi.tar.gz" "zorvi-$new_version" || exit 1
"$minisign" -S -q -s "$key_dir/minisign.key" -t "zorvi $new_version" \
  -m "$work/updates/zorvi.tar.gz" </dev/null || exit 1
signature=$(base64 -w0 "$work/updates/zorvi.tar.gz.minisig")
arch=$(uname -m)
cat >"$work/updates/manifest.json" <<EOS
{"version":"$new_version","notes":"End-to-end release","pub_date":"2026-12-16T12:00:00Z",
 "platforms":{"linux-$arch-tarball":{"url":"$api/updates/packages/zorvi.tar.gz","signature":"$signature"}}}
EOS

source "$support/devserver.sh"
devserver_start "$devserver" "$work/server.log" --updates "$work/updates" || exit 1

trap finish EXIT

# Waits until FILE holds a line with TEXT; false after the limit or when the shell has gone.
wait_for_line() {
  poll "$wait_limit" --while-shell-runs grep -qsF -- "$2" "$1"
}

# A bundle folder with the old shell: <dir>/apps/zorvi/bin/zorvi-dev.
make_bundle() {
  local dir="$1"
  mkdir -p "$dir/apps/zorvi/bin" "$dir/apps/zorvi/share"
  cp "$work/old-zorvi-dev" "$dir/apps/zorvi/bin/zorvi-dev"
  echo "old data" >"$dir/apps/zorvi/share/data.txt"
}

check_count() {
  grep -cF -- "$2" "$1" 2>/dev/null || true
}

# ---- later ----
make_bundle "$work/later"
: >"$work/server.log.mark"
ZORVI_DEV_DIALOG_ANSWERS="Later" "$work/later/apps/zorvi/bin/zorvi-dev" >"$work/later.log" 2>&1 &
shell_pid=$!
wait_for_line "$work/server.log" "GET /updates/linux/$arch/$old_version origin=- ua=zorvi-updater/$old_version" ||
  fail "later: the old shell did not ask for updates"
wait_for_line "$work/later.log" '[casement] development answer to "Zorvi update available": Later' ||
  fail "later: the offer was not answered"
stop_shell
grep -q "GET /updates/packages/" "$work/server.log" && fail "later: a package was downloaded"
cmp -s "$work/later/apps/zorvi/bin/zorvi-dev" "$work/old-zorvi-dev" || fail "later: the bundle changed"
[ "$(ls -A "$work/later/apps")" = "zorvi" ] || fail "later: something was left beside the bundle"
grep -q "Desktop auto-update: downloading" "$work/later.log" && fail "later: a download started"
sed 's/^/later: /' "$work/later.log" | grep -E "Desktop auto-update|casement\] development"

# Waits until the display shows a window titled TITLE; false after the limit or when the shell
# has gone.
wait_for_window() {
  poll "$wait_limit" --while-shell-runs window_geometry "$1" >/dev/null
}

# ---- install ----
# A person answers both dialogs on the display: Return takes each one's default button.
make_bundle "$work/install"
"$work/install/apps/zorvi/bin/zorvi-dev" >"$work/install.log" 2>&1 &
shell_pid=$!
if wait_for_window "Zorvi update available"; then
  screenshot "$artifacts/update-offer.png"
  press_in "Zorvi update available" Return || fail "install: Return in the offer"
else
  fail "install: no offer on the display"
fi
wait_for_line "$work/install.log" "Desktop auto-update: download finished." ||
  fail "install: the download did not finish"
if wait_for_window "Update installed"; then
  press_in "Update installed" Return || fail "install: Return in the installed dialog"
else
  fail "install: no installed dialog on the display"
fi
# The same process image is replaced by the new executable, which asks again with its version.
wait_for_line "$work/server.log" "GET /updates/linux/$arch/$new_version origin=- ua=zorvi-updater/$new_version" ||
  fail "install: the new version did not come up"
wait_for_line "$work/install.log" "Desktop auto-update: no new version available." ||
  fail "install: the new version saw an update"
# The old window went with the old process image; the new version shows its own.
if wait_for_window Zorvi; then
  screenshot "$artifacts/update-restarted.png"
else
  fail "install: the new version shows no window"
fi
stop_shell
grep -q "GET /updates/packages/zorvi.tar.gz origin=- ua=zorvi-updater/$old_version" "$work/server.log" ||
  fail "install: the package was not fetched by the updater"
[ "$(check_count "$work/install.log" "Desktop auto-update: downloading version $new_version.")" = 1 ] ||
  fail "install: no single downloading line"
total=$(stat -c %s "$work/updates/zorvi.tar.gz")
progress=$(grep -c "^Desktop auto-update progress: downloaded [0-9]* bytes (total size: $total bytes)\.$" "$work/install.log")
[ "$progress" -ge 1 ] || fail "install: no progress lines with the total"
grep "^Desktop auto-update progress:" "$work/install.log" | grep -v "(total size: $total bytes)\.$" &&
  fail "install: a progress line without the announced total"
cmp -s "$work/install/apps/zorvi/bin/zorvi-dev" "$work/new-zorvi-dev" ||
  fail "install: the bundle does not hold the new version"
[ -e "$work/install/apps/zorvi/share/data.txt" ] && fail "install: the old tree was kept"
[ "$(ls -A "$work/install/apps")" = "zorvi" ] || fail "install: something was left beside the bundle"
sed 's/^/install: /' "$work/install.log" | grep -E "Desktop auto-update|casement\] (development|restart)" |
  grep -v "progress:"

# ---- no-key ----
updates_before=$(grep -c "GET /updates/" "$work/server.log")
"$no_key" >"$work/no-key.log" 2>&1 &
shell_pid=$!
wait_for_line "$work/no-key.log" "Desktop auto-update is disabled: set ZORVI_UPDATE_PUBLIC_KEY when building release artifacts." ||
  fail "no-key: no disabled line"
# The page of the app origin has been asked for: start-up is well past the update step.
wait_for_line "$work/server.log" "app GET / " || fail "no-key: the main page was not loaded"
stop_shell
[ "$(grep -c "^Desktop auto-update" "$work/no-key.log")" = 1 ] || fail "no-key: other update lines"
[ "$(grep -c "GET /updates/" "$work/server.log")" = "$updates_before" ] ||
  fail "no-key: the shell asked the update service"

# ---- denied ----
# The unprivileged user must reach the display and the test CA the development shell trusts,
# which lies in the build folder. sway's socket is its own user's (run-windowed.sh).
user=nobody
if on_wayland; then
  socket=$(readlink -f "$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY")
  user=$(stat -c %U "$socket")
fi
if [ "$(id -u)" = 0 ] && [ "$user" = root ]; then
  echo "SKIP denied: the compositor runs as root"
elif [ "$(id -u)" = 0 ] && ! runuser -u "$user" -- test -r "$ca"; then
  echo "SKIP denied: $user cannot read $ca (a build folder inside a private directory)"
elif [ "$(id -u)" = 0 ]; then
  # Outside the private work folder, which only root may enter.
  denied=$(mktemp -d /tmp/zorvi-update-denied-XXXXXX)
  chmod 755 "$denied"
  make_bundle "$denied"
  chmod -R go+rX "$denied/apps"
  mkdir -p "$denied/home" "$denied/runtime" "$denied/tools"
  cat >"$denied/tools/pkexec" <<EOS
#!/bin/sh
# Stands in for polkit's pkexec when the user dismisses the prompt.
printf '%s\n' "\$@" >"$denied/home/pkexec-arguments"
exit 126
EOS
  chmod 755 "$denied/tools/pkexec"
  if on_wayland; then
    # The user's own runtime folder names the socket, as a desktop session's does.
    ln -s "$socket" "$denied/runtime/wayland-0"
    display=(WAYLAND_DISPLAY=wayland-0)
  else
    cp "$XAUTHORITY" "$denied/home/Xauthority"
    display=(DISPLAY="$DISPLAY" XAUTHORITY="$denied/home/Xauthority" GDK_BACKEND=x11)
  fi
  chown -R "$user:$(id -gn "$user")" "$denied/home" "$denied/runtime"
  chmod 700 "$denied/runtime"
  env -i PATH="$denied/tools:/usr/bin:/bin" "${display[@]}" \
    HOME="$denied/home" XDG_RUNTIME_DIR="$denied/runtime" GTK_A11Y=none \
    NO_AT_BRIDGE=1 ZORVI_DEV_DIALOG_ANSWERS="Install now,Dismiss" \
    setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups \
    dbus-run-session -- "$denied/apps/zorvi/bin/zorvi-dev" >"$work/denied.log" 2>&1 &
  shell_pid=$!
  wait_for_line "$work/denied.log" '[casement] development answer to "Update failed": Dismiss' ||
    fail "denied: no failure dialog"
  stop_shell
  head -2 "$denied/home/pkexec-arguments" | tr '\n' ' ' | grep -qF "$denied/apps/zorvi/bin/zorvi-dev --apply-update" ||
    fail "denied: pkexec was not asked to apply the update"
  cmp -s "$denied/apps/zorvi/bin/zorvi-dev" "$work/old-zorvi-dev" || fail "denied: the bundle changed"
  [ "$(ls -A "$denied/apps")" = "zorvi" ] || fail "denied: something was left beside the bundle"
  sed 's/^/denied: /' "$work/denied.log" | grep -E "Desktop auto-update|casement\] development" |
    grep -v "progress:"
  rm -rf "$denied"
fi

if [ "$failures" -ne 0 ]; then
  cp "$work"/*.log "$artifacts/" 2>/dev/null
  echo "run_update_e2e: $failures failure(s)"
  exit 1
fi
echo "run_update_e2e: all passed"
