#!/usr/bin/env bash
# End-to-end test of self-update in the real development shell, run inside run-windowed.sh.
# The development server offers the current release as a signed tarball to an older build of
# the same shell installed in a bundle folder:
#   later    - the offer is declined: no download, the bundle stays as it was;
#   install  - "Install now": the package downloads with progress lines, the bundle folder is
#              replaced, "Restart" brings the new version up, whose own check reaches the
#              server with the new version in its User-Agent;
#   no-key   - a shell built without an update key logs only the disabled line, asks nothing;
#   denied   - (when run as root) the bundle belongs to root and the shell runs as an
#              unprivileged user with a stand-in pkexec that refuses: the failure dialog, and
#              the bundle untouched.
# Dialogs are answered through the development build's ZORVI_DEV_DIALOG_ANSWERS.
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

# ---- install ----
make_bundle "$work/install"
ZORVI_DEV_DIALOG_ANSWERS="Install now,Restart" \
  "$work/install/apps/zorvi/bin/zorvi-dev" >"$work/install.log" 2>&1 &
shell_pid=$!
wait_for_line "$work/install.log" "Desktop auto-update: download finished." ||
  fail "install: the download did not finish"
# The same process image is replaced by the new executable, which asks again with its version.
wait_for_line "$work/server.log" "GET /updates/linux/$arch/$new_version origin=- ua=zorvi-updater/$new_version" ||
  fail "install: the new version did not come up"
wait_for_line "$work/install.log" "Desktop auto-update: no new version available." ||
  fail "install: the new version saw an update"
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
grep -q '\[casement\] development answer to "Update installed": Restart' "$work/install.log" ||
  fail "install: the installed dialog was not shown"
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
# The unprivileged user must reach the test CA the development shell trusts, which lies in the
# build folder.
if [ "$(id -u)" = 0 ] && ! runuser -u nobody -- test -r "$ca"; then
  echo "SKIP denied: nobody cannot read $ca (a build folder inside a private directory)"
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
  cp "$XAUTHORITY" "$denied/home/Xauthority"
  chown -R nobody:nogroup "$denied/home" "$denied/runtime"
  chmod 700 "$denied/runtime"
  env -i PATH="$denied/tools:/usr/bin:/bin" DISPLAY="$DISPLAY" XAUTHORITY="$denied/home/Xauthority" \
    HOME="$denied/home" XDG_RUNTIME_DIR="$denied/runtime" GDK_BACKEND=x11 GTK_A11Y=none \
    NO_AT_BRIDGE=1 ZORVI_DEV_DIALOG_ANSWERS="Install now,Dismiss" \
    setpriv --reuid=nobody --regid=nogroup --clear-groups \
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
