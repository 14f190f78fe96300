#!/usr/bin/env bash
# Installs the build into a temporary prefix (DESTDIR) and builds the Debian
# package from it: the program, the desktop entry and the icons land where a
# launcher finds them, the entry is valid, and the package holds exactly
# those files and names the libraries it needs.
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

for tool in desktop-file-validate dpkg-deb dpkg-shlibdeps cpack; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup.sh installs it)"
done

DESTDIR="$work/root" cmake --install "$build" --prefix /usr >"$work/install.log" \
  || fail "cmake --install: $(cat "$work/install.log")"
root="$work/root/usr"
[[ -x "$root/bin/orvane" ]] || fail "no executable orvane under the prefix's bin"
# The page module the program loads once its window is shown.
module=$(cd "$work/root" && find ./usr/lib -name liborvane-page.so)
[[ $(wc -w <<<"$module") == 1 ]] || fail "expected one liborvane-page.so under the prefix's lib, found: $module"
entry="$root/share/applications/io.orvane.desktop.desktop"
[[ -f "$entry" ]] || fail "no desktop entry named by the identifier"
validation=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $validation"
[[ -z "$validation" ]] || fail "desktop-file-validate: $validation"
declare -A want=([Name]="Hey Orvane" [Exec]=orvane [Icon]=io.orvane.desktop [StartupWMClass]=io.orvane.desktop
                 [Type]=Application)
for key in "${!want[@]}"; do
  grep -qxF "$key=${want[$key]}" "$entry" || fail "desktop entry lacks $key=${want[$key]}"
done
grep -qE '^Comment=.+' "$entry" && grep -qE '^Categories=.+;$' "$entry" || fail "desktop entry lacks Comment or Categories"
# The sizes launchers, task switchers and software centres ask for.
icon_sizes=(48 64 128 256)
icon_paths=()
for size in "${icon_sizes[@]}"; do
  icon_paths+=("./usr/share/icons/hicolor/${size}x${size}/apps/io.orvane.desktop.png")
  icon="$root/share/icons/hicolor/${size}x${size}/apps/io.orvane.desktop.png"
  [[ -f "$icon" ]] || fail "no ${size}x${size} icon in the hicolor theme"
  # PNG signature, then the IHDR width and height (big-endian 32-bit).
  side=$(printf '%08x' "$size")
  [[ $(od -An -tx1 -N24 "$icon" | tr -d ' \n') == "89504e470d0a1a0a0000000d49484452$side$side" ]] \
    || fail "the ${size}x${size} icon is not a ${size}x${size} PNG"
done

(cd "$work" && cpack -G DEB -B "$work/package" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1) \
  || fail "cpack: $(cat "$work/cpack.log")"
shopt -s nullglob
packages=("$work/package"/orvane_*.deb)
((${#packages[@]} == 1)) || fail "expected one orvane_*.deb, found: $(ls "$work/package")"
deb="${packages[0]}"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort)
expected=$(printf '%s\n' ./usr/bin/orvane "$module" ./usr/share/applications/io.orvane.desktop.desktop "${icon_paths[@]}" | sort)
[[ "$files" == "$expected" ]] || fail "package files:
$files
expected:
$expected"
[[ $(dpkg-deb -f "$deb" Package) == orvane ]] || fail "package name"
version=$(dpkg-deb -f "$deb" Version)
[[ -n "$version" && "$deb" == *"orvane_${version}_"*.deb ]] || fail "package version $version in $deb"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libwebkit2gtk-4.1-0 libpulse0 libportaudio2 libsecret-1-0; do
  grep -q "$library" <<<"$depends" || fail "the package does not depend on $library: $depends"
done
echo "installed and packaged: $(basename "$deb")"
