#!/usr/bin/env bash
# Makes a development shell this user's handler of zorvi:// links, so that `gio open
# zorvi://notes/7` or `xdg-open` reaches it exactly as a link clicked in a browser would: a
# desktop entry for it in $XDG_DATA_HOME/applications (default ~/.local/share/applications)
# and the default for x-scheme-handler/zorvi. Point XDG_DATA_HOME and XDG_CONFIG_HOME at a
# throw-away home to keep a development build out of your real desktop; the end-to-end tests
# do.
#
#   register-dev-links.sh PATH-TO-SHELL
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: register-dev-links.sh PATH-TO-SHELL" >&2; exit 2; }
shell=$(realpath "$1")
[ -x "$shell" ] || { echo "register-dev-links: $shell is not an executable" >&2; exit 1; }
case "$shell" in
  *[\"\`\$\\]*) echo "register-dev-links: the path holds a character a desktop entry cannot quote" >&2; exit 1 ;;
esac

applications="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
mkdir -p "$applications"
entry="$applications/zorvi-dev.desktop"
cat >"$entry" <<EOS
[Desktop Entry]
Type=Application
Name=Zorvi (development)
Exec="$shell" %u
Terminal=false
NoDisplay=true
MimeType=x-scheme-handler/zorvi;
StartupNotify=true
EOS
if command -v desktop-file-validate >/dev/null; then desktop-file-validate "$entry"; fi
if command -v update-desktop-database >/dev/null; then update-desktop-database "$applications"; fi
xdg-mime default zorvi-dev.desktop x-scheme-handler/zorvi
echo "register-dev-links: zorvi:// links open $shell (entry $entry)"
