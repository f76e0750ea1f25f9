#!/usr/bin/env bash
# Builds the Debian package in a scratch copy of the source and runs its
# autopkgtest (debian/tests) on this machine with the null runner: the
# package is installed, its end-to-end suites run against
# /usr/games/tournamaster, and the package is removed again afterwards.
# Usage: tests/package/autopkgtest.sh   (as root: it installs the package)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d)
installed_before=$(dpkg-query -W -f '${Status}' tournamaster 2>/dev/null || true)
cleanup() {
  case "$installed_before" in
    *"ok installed"*) ;;
    *) dpkg --purge tournamaster >/dev/null 2>&1 || true ;;
  esac
  rm -rf "$scratch"
}
trap cleanup EXIT
. "$root/tests/package/common.sh"

echo "-- dpkg-buildpackage -b -us -uc --build-profiles=nocheck"
copy_source "$scratch/source"
(cd "$scratch/source" && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" \
  dpkg-buildpackage -b -us -uc --build-profiles=nocheck) >"$scratch/build.log" 2>&1 ||
  { tail -n 100 "$scratch/build.log"; exit 1; }
deb=$(ls "$scratch"/tournamaster_*.deb)

echo "-- autopkgtest $(basename "$deb") -- null"
status=0
autopkgtest --output-dir "$scratch/results" "$deb" "$scratch/source" -- null ||
  status=$?
cat "$scratch/results/summary"
# 2: some test was skipped, as the summary says; anything else failed.
if [ "$status" -ne 0 ] && [ "$status" -ne 2 ]; then
  exit "$status"
fi
