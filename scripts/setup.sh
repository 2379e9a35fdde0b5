#!/usr/bin/env bash
# Installs every Debian package the build, the application and the tests need.
# Idempotent: packages already present are skipped, the package lists are
# refreshed only when missing or older than a day.
set -euo pipefail

PACKAGES=(
  # build
  cmake g++ make pkg-config git
  nlohmann-json3-dev libre2-dev zlib1g-dev libssl-dev libarchive-dev libssh-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libcpp-httplib-dev libglib2.0-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # programs the application runs
  openssh-client tar gzip rclone
  # test-only real components
  openssh-server mariadb-server mariadb-client php-cli php-mysql
  xvfb xauth dbus-x11 chromium
  dbus-daemon systemd
  python3-yaml  # reads the Compose files back in tests
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs npm); fi

if [ "${#missing[@]}" -gt 0 ]; then
  lists=/var/lib/apt/lists
  if [ -z "$(find "$lists" -maxdepth 1 -name '*Packages*' -mmin -1440 2>/dev/null | head -n1)" ]; then
    $SUDO apt-get update -q
  fi
  echo "setup: installing ${missing[*]}" >&2
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The tests start private instances of sshd and MariaDB of their own; they
# never use the machine's services.
bash "$(dirname "${BASH_SOURCE[0]}")/wordpress-files.sh" >/dev/null  # WordPress files for the tests, without the package
