#!/usr/bin/env bash
# Makes the Windows download with cpack, unzips it, checks what it holds
# (the stripped program; README.txt, the guide for the person who runs
# it; LICENSE.txt and NEWS.txt; the text with CR LF line ends)
# and the program's resources (version information, manifest, icon), and
# runs the unzipped program under Wine through one saving session.
# Usage: tests/package/windows-zip.sh BUILD_DIR   (a Windows build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: windows-zip.sh BUILD_DIR}" && pwd)
scratch=$(mktemp -d)
export WINEPREFIX="$scratch/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

echo "-- cpack -G ZIP"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
test -n "$version" || { echo "no project version in $build/CMakeCache.txt" >&2; exit 1; }
name="tournamaster-$version-win64"
(cd "$build" && rm -f ./*.zip && cpack -G ZIP >/dev/null)
unzip -l "$build/$name.zip"
unzip -q "$build/$name.zip" -d "$scratch"
folder="$scratch/$name"
test "$(cd "$folder" && ls | sort | tr '\n' ' ')" = "LICENSE.txt NEWS.txt README.txt tournamaster.exe "
for text in README.txt LICENSE.txt NEWS.txt; do
  if grep -q $'[^\r]$' "$folder/$text" || grep -q $'^$' "$folder/$text"; then
    echo "$text has a line that does not end in CR LF" >&2
    exit 1
  fi
done
# The guide is the user's, not the developers': no build steps, and it
# names this release.
head -n 1 "$folder/README.txt" | grep -q "^Tournamaster $version"$'\r'"\$" ||
  { echo "README.txt does not open with the release" >&2; exit 1; }
title=$(sed -n '1s/\r$//p' "$folder/README.txt")
underline=$(sed -n '2s/\r$//p' "$folder/README.txt")
[ "$underline" = "$(printf '%s' "$title" | tr -c '' '=')" ] ||
  { echo "README.txt's title underline is not as long as its title" >&2; exit 1; }
if grep -qE 'cmake|apt-get|ctest' "$folder/README.txt"; then
  echo "README.txt holds build steps" >&2
  exit 1
fi
grep -q "^$version " "$folder/NEWS.txt" ||
  { echo "NEWS.txt has no entry for $version" >&2; exit 1; }
exe="$folder/tournamaster.exe"
if x86_64-w64-mingw32-objdump -h "$exe" | grep -q '\.debug'; then
  echo "tournamaster.exe still carries debug information" >&2
  exit 1
fi
ls -l "$exe"
cmake -D FILE="$exe" -P "$root/cmake/no_test_seam.cmake"

echo "-- resources (wrestool -l)"
wrestool -l "$exe"
for type in 3 14 16 24; do  # icon, icon group, version, manifest
  wrestool -l --type="$type" "$exe" | grep -q . ||
    { echo "no resource of type $type" >&2; exit 1; }
done
wrestool -x --type=14 "$exe" >"$scratch/icon.ico"
sizes=$(icotool -l "$scratch/icon.ico" | sed -n 's/.*--width=\([0-9]*\).*/\1/p' |
  sort -n | tr '\n' ' ')
echo "icon sizes: $sizes"
case "$sizes" in 16\ *256\ ) ;; *) echo "the icon lacks 16 or 256 pixels" >&2; exit 1 ;; esac
strings -el "$exe" | grep -qx "$version" || { echo "no version string $version" >&2; exit 1; }
for field in ProductName FileDescription FileVersion ProductVersion LegalCopyright; do
  strings -el "$exe" | grep -qx "$field" || { echo "no $field" >&2; exit 1; }
done
wrestool -x --raw --type=24 "$exe" >"$scratch/manifest.xml"
grep -q 'requestedExecutionLevel level="asInvoker"' "$scratch/manifest.xml"
grep -q 'supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"' "$scratch/manifest.xml"
echo "version information, manifest (asInvoker, Windows 10 and 11) and icon present"

echo "-- a saving session under Wine"
sh "$root/tests/wine-prefix.sh" start >/dev/null 2>&1
mkdir "$scratch/run"
session() {
  printf 'Rook\nn\n92 7 5 10 3\ny\ny\nrook.txt\ny\n\n' |
    (cd "$scratch/run" && wine "$exe") >"$scratch/out" 2>"$scratch/err"
}
# A run that failed without a byte of output never reached the program
# (it writes before it reads): Wine's own start, tried once more.
if ! session && [ ! -s "$scratch/out" ] && [ ! -s "$scratch/err" ]; then
  echo "Wine started nothing (no output): tried once more"
  session
fi
cat "$scratch/err" >&2
grep -q $'^Tournamaster: File saved.\r$' "$scratch/out"
printf 'Rook\r\n92\r\n7\r\n5\r\n10\r\n3\r\n0\r\n' | cmp - "$scratch/run/rook.txt"
echo "session through the unzipped $name/tournamaster.exe: saved rook.txt as expected"
