#!/usr/bin/env bash
# Makes the WordPress files of Debian's package available to the tests without
# installing the package (that would pull in a web server): the packages are
# downloaded and unpacked into .cache/wordpress/root. Idempotent. Prints the
# WordPress folder (…/root/usr/share/wordpress).
set -euo pipefail
cd "$(dirname "$0")/.."

cache="$PWD/.cache/wordpress"
root="$cache/root"
wordpress="$root/usr/share/wordpress"

# wordpress itself; the rest fill its symlinks or give it a default theme.
PACKAGES=(
  wordpress
  wordpress-theme-twentytwentythree  # the default theme of this WordPress
  php-getid3                         # wp-includes/ID3/*.php
  libjs-underscore                   # wp-includes/js/underscore*.js
  libjs-cropper                      # wp-includes/js/crop/*
)

mkdir -p "$cache"
# Tests may run this script from several processes at once.
exec 9>"$cache/.lock"
flock 9

if [ -f "$root/.complete" ] && [ -f "$wordpress/wp-load.php" ]; then
  echo "$wordpress"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
# apt's download sandbox user cannot write into this folder.
APT_OPTS=()
if [ "$(id -u)" -eq 0 ]; then APT_OPTS=(-o APT::Sandbox::User=root); fi

debs="$cache/debs"
rm -rf "$debs"
mkdir -p "$debs"
download() {
  (cd "$debs" && apt-get "${APT_OPTS[@]}" -q download "${PACKAGES[@]}") >"$cache/download.log" 2>&1
}
if ! download; then
  if grep -qE "Unable to locate package|has no installation candidate|Can't select" "$cache/download.log"; then
    echo "wordpress-files: package lists are missing; running apt-get update" >&2
    $SUDO apt-get update -q >&2
    download || { cat "$cache/download.log" >&2; exit 1; }
  else
    cat "$cache/download.log" >&2
    exit 1
  fi
fi

rm -rf "$root.tmp"
mkdir -p "$root.tmp"
for deb in "$debs"/*.deb; do
  dpkg -x "$deb" "$root.tmp"
done
rm -rf "$root"
mv "$root.tmp" "$root"
touch "$root/.complete"
echo "$wordpress"
