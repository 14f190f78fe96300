#!/usr/bin/env bash
# Installs everything the build and the tests need. Safe to run again: it only
# installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

DEBIAN_PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-all-dev libboost-url1.81-dev libssl-dev nlohmann-json3-dev libyaml-cpp-dev
  portaudio19-dev libasound2-dev libpulse-dev libsecret-1-dev libglib2.0-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev libxtst-dev
  libbrotli-dev brotli
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth xdotool x11-utils desktop-file-utils librsvg2-bin
  dbus dbus-x11 gnome-keyring gcr libglib2.0-bin libsecret-tools
  pulseaudio pulseaudio-utils alsa-utils libasound2-plugins espeak-ng sox
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-libav gstreamer1.0-pulseaudio
  chromium wrk iproute2 procps python3 python3-yaml python3-fusepy curl ca-certificates
  minisign
  at-spi2-core gir1.2-atspi-2.0 python3-gi openbox
  clang libclang-rt-dev llvm
  ccache
)

missing=()
for pkg in "${DEBIAN_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs npm); fi

if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  echo "setup: installing ${missing[*]}" >&2
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [[ -f web/package-lock.json ]]; then
  stamp=web/node_modules/.orvane-lock-stamp
  if [[ ! -f "$stamp" ]] || ! cmp -s web/package-lock.json "$stamp"; then
    (cd web && npm ci --no-audit --no-fund)
    cp web/package-lock.json "$stamp"
  fi
fi
