#!/usr/bin/env bash
# Cross-builds the Debian package for arm64 as Debian's cross-building
# guide and sbuild do it: crossbuild-essential-arm64 and the arm64 C and
# C++ libraries (what build-essential means for arm64), then the build
# dependencies of the arm64 build with `apt-get build-dep -a arm64`,
# without the test-only ones (nocheck).
# Checks the package's architecture and runs the unpacked program under
# qemu-aarch64 through one session. What it adds to the machine (the
# arm64 architecture and its packages) it takes away again.
# Usage: tests/package/cross-deb.sh   (as root)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d)
added_arch=no
cleanup() {
  if [ "$added_arch" = yes ]; then
    # Foreign packages only: the arm64 libc is essential to arm64 alone.
    DEBIAN_FRONTEND=noninteractive apt-get purge -y crossbuild-essential-arm64 >/dev/null 2>&1 || true
    # shellcheck disable=SC2046
    dpkg --purge --force-remove-essential --force-remove-protected --force-depends \
      $(dpkg-query -W -f '${binary:Package}\n' | grep ':arm64$') >/dev/null 2>&1 || true
    dpkg --remove-architecture arm64 || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
. "$root/tests/package/common.sh"

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  dpkg --add-architecture arm64
  added_arch=yes
  apt-get update >/dev/null
fi
copy_source "$scratch/source"
echo "-- apt-get build-dep -a arm64 --build-profiles=nocheck"
(cd "$scratch/source" && export DEBIAN_FRONTEND=noninteractive &&
  apt-get install -y --no-install-recommends crossbuild-essential-arm64 \
    libc6-dev:arm64 "libstdc++-$(g++ -dumpversion | cut -d. -f1)-dev:arm64" &&
  apt-get build-dep -y -a arm64 --build-profiles=nocheck ./) >"$scratch/deps.log" 2>&1 ||
  { tail -n 50 "$scratch/deps.log"; exit 1; }
grep -E '^(Inst|Setting up) ' "$scratch/deps.log" | sed 's/^/  /' | head -n 20 || true
echo "-- dpkg-buildpackage -a arm64 --build-profiles=nocheck"
(cd "$scratch/source" && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" \
  dpkg-buildpackage -a arm64 --build-profiles=nocheck -b -us -uc) >"$scratch/build.log" 2>&1 ||
  { tail -n 100 "$scratch/build.log"; exit 1; }
deb=$(ls "$scratch"/tournamaster_*_arm64.deb)
architecture=$(dpkg-deb -f "$deb" Architecture)
echo "$(basename "$deb"): Architecture: $architecture"
test "$architecture" = arm64
dpkg-deb --extract "$deb" "$scratch/unpacked"
file "$scratch/unpacked/usr/games/tournamaster"
session qemu-aarch64 -L /usr/aarch64-linux-gnu "$scratch/unpacked/usr/games/tournamaster"
