#!/usr/bin/env bash
# Installs the Debian packages the build, the app and the tests need.
# Usage: scripts/deps.sh [app|app-xvfb|test]   (test adds the test-only tools;
# app-xvfb adds the virtual display run-app.sh uses when there is no display)
set -euo pipefail
mode=${1:-test}

build_pkgs=(
  build-essential cmake ninja-build pkg-config
  nlohmann-json3-dev libboost1.81-dev libboost-url1.81-dev
  libsqlite3-dev libsodium-dev libcurl4-openssl-dev libssl-dev
  libbrotli-dev libarchive-dev libpng-dev libsecret-1-dev
  libglib2.0-dev libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  nodejs npm brotli python3 python3-fonttools python3-brotli
)
runtime_pkgs=(
  gstreamer1.0-plugins-good gstreamer1.0-libav xdg-utils fonts-noto-cjk fonts-dejavu-core dbus pkexec ca-certificates
)
test_pkgs=(
  libgtest-dev libgmock-dev googletest libbenchmark-dev libxtst-dev libxdamage-dev
  xvfb xauth xdotool xclip x11-utils dbus-x11 picom openbox mutter xfwm4 i3-wm minisign chromium sox ffmpeg gnome-keyring tzdata
  desktop-file-utils at-spi2-core python3-pyatspi
  clang-14 libclang-rt-14-dev clang-format-14 clang-tidy-14 clang-tools-14 lld
)

virtual_display_pkgs=(xvfb xauth picom)

want=("${build_pkgs[@]}" "${runtime_pkgs[@]}")
[ "$mode" = test ] && want+=("${test_pkgs[@]}")
[ "$mode" = app-xvfb ] && want+=("${virtual_display_pkgs[@]}")

missing=()
for p in "${want[@]}"; do
  # Node may come from outside Debian on some machines; accept any working node/npm.
  case "$p" in
    nodejs) command -v node >/dev/null 2>&1 && continue ;;
    npm) command -v npm >/dev/null 2>&1 && continue ;;
  esac
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
