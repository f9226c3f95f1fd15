#!/usr/bin/env bash
# Checks the packages that scripts/package.sh makes, as a user would meet them: lintian on the
# .deb; the desktop entry and the AppStream data validated and named after the application id;
# then the .deb's tree (unpacked with dpkg -x) and the tarball (unpacked, then moved) each run
# from where they lie: --version, --help, a refused argument, and a window under Xvfb that
# registers the application id on the session bus and carries it as its window class.
#   check_packages.sh PACKAGE_DIR RUN_WINDOWED
# Exits 77 (skipped) when PACKAGE_DIR holds no packages.
set -uo pipefail

packages="$1"
run_windowed="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

deb=$(ls "$packages"/zorvi_*.deb 2>/dev/null | head -n1)
tarball=$(ls "$packages"/zorvi-*.tar.gz 2>/dev/null | head -n1)
if [ -z "$deb" ] || [ -z "$tarball" ]; then
  echo "no packages in $packages: run scripts/package.sh first"
  exit 77
fi
echo "checking $deb and $tarball"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

work=$(mktemp -d "${TMPDIR:-/tmp}/zorvi-packages-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

version=$(dpkg-deb -f "$deb" Version)

# lintian fails on errors only; its warnings are printed for the reader.
lintian --fail-on error "$deb" >"$work/lintian.txt" 2>&1 ||
  fail "lintian reports errors: $(cat "$work/lintian.txt")"
cat "$work/lintian.txt"

# The installed tree, from the .deb's own data.
dpkg -x "$deb" "$work/deb" || fail "dpkg -x $deb"
root="$work/deb/usr"
desktop=$(ls "$root"/share/applications/*.desktop 2>/dev/null | head -n1)
[ -n "$desktop" ] || fail "no desktop entry in share/applications"
id=$(basename "$desktop" .desktop)
desktop-file-validate "$desktop" || fail "desktop-file-validate $desktop"
# A distribution reviewer takes warnings as seriously as errors; the images of the screenshots
# are on the web, hence --no-net.
metainfo="$root/share/metainfo/$id.metainfo.xml"
appstreamcli validate --no-net "$metainfo" >"$work/appstream.txt" 2>&1 ||
  fail "appstreamcli validate $id.metainfo.xml: $(cat "$work/appstream.txt")"
grep -E "^(E|W):" "$work/appstream.txt" &&
  fail "appstreamcli warns about $id.metainfo.xml: $(cat "$work/appstream.txt")"
[ -f "$root/share/icons/hicolor/scalable/apps/$id.svg" ] || fail "no icon named $id.svg"
for size in 128 256; do
  png="$root/share/icons/hicolor/${size}x${size}/apps/$id.png"
  file "$png" 2>/dev/null | grep -q "PNG image data, $size x $size," ||
    fail "no $size px PNG icon named $id.png: $(file "$png")"
done
entry() { sed -n "s/^$1=//p" "$desktop"; }
[ "$(entry Icon)" = "$id" ] || fail "Icon=$(entry Icon), expected $id"
[ "$(entry StartupWMClass)" = "$id" ] || fail "StartupWMClass=$(entry StartupWMClass), expected $id"
[ "$(entry Exec)" = "zorvi %u" ] || fail "Exec=$(entry Exec)"
[ "$(entry MimeType)" = "x-scheme-handler/zorvi;" ] || fail "MimeType=$(entry MimeType)"
[ "$(entry DBusActivatable)" = true ] || fail "DBusActivatable=$(entry DBusActivatable)"
[ "$(entry X-GNOME-UsesNotifications)" = true ] ||
  fail "X-GNOME-UsesNotifications=$(entry X-GNOME-UsesNotifications)"
[ -n "$(entry Keywords)" ] || fail "no Keywords"
# One of the freedesktop menu specification's main categories, so that menus file it.
grep -Eq "(^|;)(AudioVideo|Audio|Video|Development|Education|Game|Graphics|Network|Office|Science|Settings|System|Utility)(;|$)" <<<"$(entry Categories)" ||
  fail "Categories=$(entry Categories) names no main category"
service="$root/share/dbus-1/services/$id.service"
[ "$(sed -n 's/^Name=//p' "$service" 2>/dev/null)" = "$id" ] ||
  fail "no D-Bus service file for $id in share/dbus-1/services"
[ "$(sed -n 's/^Exec=//p' "$service")" = "/usr/bin/zorvi --gapplication-service" ] ||
  fail "the D-Bus service runs $(sed -n 's/^Exec=//p' "$service")"
has() { grep -q "$1" "$metainfo" || fail "the metainfo has no $2"; }
has "<launchable type=\"desktop-id\">$id.desktop</launchable>" "launchable $id.desktop"
has "<release version=\"$version\"" "release $version"
has "<developer id=" "developer"
has "<content_rating type=\"oars-1.1\">" "OARS content rating"
has "<color type=\"primary\" scheme_preference=\"light\">" "light branding colour"
has "<color type=\"primary\" scheme_preference=\"dark\">" "dark branding colour"
[ "$(grep -c "<screenshot" "$metainfo")" -ge 2 ] || fail "the metainfo has no screenshots"
[ "$(grep -c "<caption>" "$metainfo")" = "$(grep -c "<screenshot[ >]" "$metainfo")" ] ||
  fail "a screenshot has no caption"

# The tarball: exactly one top-level folder, moved after unpacking so nothing can rely on
# where it was made or first unpacked.
mkdir -p "$work/unpacked" "$work/elsewhere/deeper"
tar -xzf "$tarball" -C "$work/unpacked" || fail "tar -xzf $tarball"
tops=$(ls -A "$work/unpacked")
[ "$(wc -l <<<"$tops")" = 1 ] || fail "the tarball holds more than one top-level entry: $tops"
[ "$tops" = "$(basename "$tarball" .tar.gz)" ] || fail "the top-level folder is $tops"
mv "$work/unpacked/$tops" "$work/elsewhere/deeper/zorvi"
bundle="$work/elsewhere/deeper/zorvi"
diff -r "$root/share/applications" "$bundle/share/applications" >/dev/null ||
  fail "the tarball's desktop entry differs from the .deb's"

# zorvi: links reach the desktop entry once its folder's database is updated: the .deb's tree
# as a system data folder (what Debian's trigger does), and the tarball registered for a user
# as the README describes.
handles_links() {  # DATA_DIRS PATH
  update-desktop-database "$1/applications" 2>/dev/null
  HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_DATA_DIRS="$1" PATH="$2" \
    gio mime x-scheme-handler/zorvi >"$work/gio.txt" 2>&1
  grep -qx "[[:space:]]*$id.desktop" "$work/gio.txt"
}
handles_links "$root/share" "$root/bin:/usr/bin:/bin" ||
  fail "the .deb's desktop entry does not handle zorvi: links: $(cat "$work/gio.txt")"
rm -f "$root/share/applications/mimeinfo.cache"
mkdir -p "$work/home/.local/bin" "$work/home/.local/share"
ln -s "$bundle/bin/zorvi" "$work/home/.local/bin/zorvi"
cp -r "$bundle/share/applications" "$bundle/share/icons" "$work/home/.local/share/"
handles_links "$work/home/.local/share" "$work/home/.local/bin:/usr/bin:/bin" ||
  fail "the tarball, registered for a user, does not handle zorvi: links: $(cat "$work/gio.txt")"

for shell in "$root/bin/zorvi" "$bundle/bin/zorvi"; do
  echo "== $shell"
  out=$("$shell" --version 2>&1)
  [ "$out" = "Zorvi $version" ] || fail "$shell --version printed '$out', expected 'Zorvi $version'"
  out=$("$shell" --help)
  grep -q -- "--version" <<<"$out" || fail "$shell --help does not list --version: $out"
  out=$("$shell" https://app.zorvi.example/ 2>&1)
  status=$?
  [ "$status" = 2 ] || fail "$shell refused a web link with status $status, expected 2"
  grep -q "is not a zorvi: link" <<<"$out" || fail "$shell refused a web link with: $out"
  "$run_windowed" --dbus --timeout 120 -- bash "$here/window_opens.sh" "$shell" "$id" ||
    fail "$shell did not open its window as $id"
  "$run_windowed" --dbus --timeout 120 -- bash "$here/activates.sh" "$shell" "$id" "$service" ||
    fail "$shell was not started by D-Bus activation of $id"
done

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "packages: all checks passed"
