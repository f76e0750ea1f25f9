#!/usr/bin/env bash
# Installs the built program into a scratch prefix, builds the Debian
# package the way the README says (dpkg-buildpackage, in a scratch copy of
# the source, since it writes beside the source tree), checks it with
# lintian, unpacks it (without installing it on this machine), and runs
# each copy through one saving session.
# Usage: tests/package/check.sh BUILD_DIR [install]
#   with "install", only the install into a scratch prefix and its session
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: check.sh BUILD_DIR}" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
. "$root/tests/package/common.sh"

# Where the build puts them: the Debian package's build says games/.
cached() {
  sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"
}
bindir=$(cached CMAKE_INSTALL_BINDIR)
mandir=$(cached CMAKE_INSTALL_MANDIR)

echo "-- cmake --install"
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
(cd "$scratch/prefix" && find . -type f | sort)
test -x "$scratch/prefix/${bindir:-bin}/tournamaster"
test -f "$scratch/prefix/${mandir:-share/man}/man6/tournamaster.6"
session "$scratch/prefix/${bindir:-bin}/tournamaster"
if [ "${2:-}" = install ]; then
  exit 0
fi

echo "-- dpkg-buildpackage -b -us -uc"
copy_source "$scratch/source"
(cd "$scratch/source" && DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:-} parallel=$(nproc)" \
  dpkg-buildpackage -b -us -uc) >"$scratch/build.log" 2>&1 ||
  { tail -n 200 "$scratch/build.log"; exit 1; }
version=$("$build/tournamaster" --version | sed -n '1s/^tournamaster //p')
changelog_version=$(cd "$root" && dpkg-parsechangelog -S Version)
if [ "$version" != "$changelog_version" ]; then
  echo "debian/changelog says $changelog_version, project() says $version" >&2
  exit 1
fi
deb=$(ls "$scratch"/tournamaster_"$version"_*.deb)
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"

echo "-- lintian"
lintian --info --display-info --fail-on error,warning "$deb"
echo "lintian: no errors or warnings"

echo "-- the unpacked package"
dpkg-deb --extract "$deb" "$scratch/unpacked"
for file in usr/games/tournamaster usr/share/man/man6/tournamaster.6.gz \
    usr/share/doc/tournamaster/copyright usr/share/doc/tournamaster/changelog.gz \
    usr/share/doc/tournamaster/NEWS.gz usr/share/doc/tournamaster/README.md.gz \
    usr/share/doc/tournamaster/saving.md.gz; do
  test -f "$scratch/unpacked/$file" || { echo "missing: /$file" >&2; exit 1; }
done
test "$(dpkg-deb --field "$deb" Section)" = games
cmake -D FILE="$scratch/unpacked/usr/games/tournamaster" -P "$root/cmake/no_test_seam.cmake"
session "$scratch/unpacked/usr/games/tournamaster"
