#!/usr/bin/env bash
# Installs the build into a temporary prefix (DESTDIR) and builds the Debian
# package from it: the program (stripped, while the build tree's keeps its
# debug information), the desktop entry and the icons land where a launcher
# finds them, the entry is valid, and the package holds exactly those files
# and names the libraries it needs. Then installs from a tree of the same
# sources in which the program, or the program and its icons, were never
# built: each install fails naming what to build, and installs nothing.
# Usage: install_test.sh <build dir> <source dir>
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

for tool in desktop-file-validate dpkg-deb dpkg-shlibdeps cpack readelf rsvg-convert; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup.sh installs it)"
done

# Sections only a program built with debug information or symbols has.
debug_sections() { readelf -S --wide "$1" | grep -oE '\.(debug_[a-z_]+|symtab)' | sort -u | tr '\n' ' '; }
size_of() { stat -c %s "$1"; }

built_program_sum=$(sha256sum <"$build/orvane")
DESTDIR="$work/root" cmake --install "$build" --prefix /usr >"$work/install.log" \
  || fail "cmake --install: $(cat "$work/install.log")"
root="$work/root/usr"
[[ -x "$root/bin/orvane" ]] || fail "no executable orvane under the prefix's bin"
[[ -z $(debug_sections "$root/bin/orvane") ]] \
  || fail "the installed program is not stripped: it has $(debug_sections "$root/bin/orvane")"
[[ $(sha256sum <"$build/orvane") == "$built_program_sum" ]] || fail "the install changed the build tree's program"
if [[ -n $(debug_sections "$build/orvane") ]]; then
  (($(size_of "$root/bin/orvane") < $(size_of "$build/orvane"))) \
    || fail "the installed program is no smaller than the build's, which has debug information"
fi
# The page module the program loads once its window is shown.
module=$(cd "$work/root" && find ./usr/lib -name liborvane-page.so)
[[ $(wc -w <<<"$module") == 1 ]] || fail "expected one liborvane-page.so under the prefix's lib, found: $module"
[[ -z $(debug_sections "$work/root/$module") ]] \
  || fail "the installed page module is not stripped: it has $(debug_sections "$work/root/$module")"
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
svg_path=./usr/share/icons/hicolor/scalable/apps/io.orvane.desktop.svg
icon_paths+=("$svg_path")
rsvg-convert --width=256 --height=256 --output="$work/scalable.png" "$work/root/$svg_path" \
  || fail "the scalable icon does not render"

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
dpkg-deb -x "$deb" "$work/unpacked"
[[ -z $(debug_sections "$work/unpacked/usr/bin/orvane") ]] || fail "the packaged program is not stripped"
[[ -z $(debug_sections "$work/unpacked/$module") ]] || fail "the packaged page module is not stripped"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libwebkit2gtk-4.1-0 libpulse0 libportaudio2 libsecret-1-0; do
  grep -q "$library" <<<"$depends" || fail "the package does not depend on $library: $depends"
done

# A tree of the same sources, configured but not built; then with only the
# icons built. Its install must stop before copying anything.
scratch="$work/unbuilt"
generator=$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$build/CMakeCache.txt")
cmake -S "$source_dir" -B "$scratch" -G "$generator" -DORVANE_BUILD_TESTS=OFF -DORVANE_BUILD_BENCHMARKS=OFF \
  -DORVANE_PREBUILT_PAGE="$build/web/dist" >"$work/configure.log" 2>&1 || fail "configure: $(cat "$work/configure.log")"
unbuilt_icons=()
for size in "${icon_sizes[@]}"; do unbuilt_icons+=("$scratch/icons/${size}x${size}/io.orvane.desktop.png"); done
declare -A lacking=([nothing]="$scratch/orvane $scratch/liborvane-page.so ${unbuilt_icons[*]}"
                    [orvane_icons]="$scratch/orvane $scratch/liborvane-page.so")
declare -A present=([nothing]="" [orvane_icons]="${unbuilt_icons[*]}")
for built in nothing orvane_icons; do
  if [[ $built != nothing ]]; then
    cmake --build "$scratch" --target "$built" >"$work/build.log" 2>&1 || fail "building $built: $(cat "$work/build.log")"
  fi
  prefix="$work/partial-$built"
  if cmake --install "$scratch" --prefix "$prefix" >"$work/install.log" 2>&1; then
    fail "the install of a tree where $built was built succeeded"
  fi
  message=$(tr -s ' \n' ' ' <"$work/install.log")
  grep -qF "Nothing was installed" <<<"$message" || fail "no 'Nothing was installed' when $built was built: $message"
  grep -qF "Build the app first: cmake --build $scratch --target orvane" <<<"$message" \
    || fail "the failed install does not say what to build: $message"
  for file in ${lacking[$built]}; do
    grep -qF " $file " <<<"$message" || fail "the failed install does not name $file: $message"
  done
  for file in ${present[$built]}; do
    ! grep -qF " $file " <<<"$message" || fail "the failed install names $file, which was built: $message"
  done
  left=$(find "$prefix" -type f 2>/dev/null || true)
  [[ -z $left ]] || fail "the failed install left files: $left"
done

echo "installed and packaged: $(basename "$deb")"
echo "program: installed $(size_of "$root/bin/orvane") bytes, build tree $(size_of "$build/orvane") bytes"
for size in "${icon_sizes[@]}"; do
  echo "icon ${size}x${size}: $(size_of "$root/share/icons/hicolor/${size}x${size}/apps/io.orvane.desktop.png") bytes"
done
echo "icon scalable: $(size_of "$work/root/$svg_path") bytes"
