#!/usr/bin/env bash
# Installs the built program into a scratch prefix, builds the Debian
# package, unpacks it (without installing it on this machine), and runs
# each copy through one scripted session.
# Usage: tests/package/check.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: check.sh BUILD_DIR}" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

session() {  # runs one scripted session of the given binary in $scratch/run
  local exe=$1 run="$scratch/run"
  rm -rf "$run" && mkdir "$run"
  printf 'Rook\nn\n92 7 5 10 3\ny\ny\nrook.txt\ny\n' | (cd "$run" && "$exe") >"$scratch/out"
  grep -qx 'Tournamaster: File saved.' "$scratch/out"
  printf 'Rook\n92\n7\n5\n10\n3\n0\n' | cmp - "$run/rook.txt"
  echo "session through $exe: saved rook.txt as expected"
}

echo "-- cmake --install"
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
(cd "$scratch/prefix" && find . -type f | sort)
test -x "$scratch/prefix/bin/tournamaster"
test -f "$scratch/prefix/share/man/man6/tournamaster.6"
man -l "$scratch/prefix/share/man/man6/tournamaster.6" >/dev/null 2>&1 ||
  groff -man -Tutf8 -z "$scratch/prefix/share/man/man6/tournamaster.6"
session "$scratch/prefix/bin/tournamaster"

echo "-- cpack -G DEB"
(cd "$build" && rm -f ./*.deb && cpack -G DEB >/dev/null)
deb=$(ls "$build"/*.deb)
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"
test "$(dpkg-deb --field "$deb" Section)" = games
dpkg-deb --extract "$deb" "$scratch/unpacked"
session "$scratch/unpacked/usr/bin/tournamaster"
