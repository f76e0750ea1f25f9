#!/usr/bin/env bash
# Builds each package twice, from two copies of the source in different
# folders, one after the other, with different time zones, umasks, locales,
# parallelism and source file dates, and compares the results byte for
# byte: the Debian package and its -dbgsym package (dpkg-buildpackage), the
# Windows program and its zip (cmake --preset windows, cpack), and the
# program of the README's own build (cmake -B build, and the second time
# in a folder of another name, with another generator). Prints what
# differs (with diffoscope where it is installed) and fails on any
# difference.
# Usage: tests/package/reproducible.sh [deb] [windows] [plain]   (all if none)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
kinds=("$@")
((${#kinds[@]})) || kinds=(deb windows plain)

# copy FOLDER [DATE]: the source as committed (and as it stands), its files
# dated DATE if given.
copy() {
  mkdir -p "$1"
  (cd "$root" && git ls-files -z --cached --others --exclude-standard |
    xargs -0 cp --parents -t "$1")
  if [ -n "${2:-}" ]; then
    find "$1" -exec touch --no-dereference --date="$2" {} +
  fi
}

# build KIND SOURCE TZ UMASK LOCALE JOBS PLAIN_FOLDER PLAIN_GENERATOR: one
# build, as the README says.
build() {
  local kind=$1 source=$2
  (
    cd "$source"
    umask "$4"
    export TZ=$3 LC_ALL=$5 LANG=$5
    case $kind in
      deb)
        DEB_BUILD_OPTIONS="nocheck parallel=$6" dpkg-buildpackage -b -us -uc
        ;;
      plain)
        cmake -B "$7" -G "$8" -DTOURNAMASTER_TESTS=OFF
        cmake --build "$7" -j "$6"
        cp "$7/tournamaster" "$source/tournamaster"
        ;;
      windows)
        cmake --preset windows -DTOURNAMASTER_TESTS=OFF
        cmake --build --preset windows -j "$6"
        (cd build-windows && cpack -G ZIP)
        ;;
    esac
  ) >"$source.$kind.log" 2>&1 || { tail -40 "$source.$kind.log"; exit 1; }
}

# The products of KIND built in SOURCE.
products() {
  case $1 in
    deb) ls "$(dirname "$2")"/*.deb ;;
    windows) ls "$2"/build-windows/tournamaster.exe "$2"/build-windows/*.zip ;;
    plain) ls "$2"/tournamaster ;;
  esac
}

first="$scratch/one/src"
second="$scratch/another/folder/deeper/src"
copy "$first"
copy "$second" "3 days ago"
for kind in "${kinds[@]}"; do
  echo "-- $kind: two builds"
  build "$kind" "$first" UTC 022 C.UTF-8 "$(nproc)" build Ninja
  build "$kind" "$second" Pacific/Kiritimati 002 C 1 out "Unix Makefiles"
done

failed=no
for kind in "${kinds[@]}"; do
  for one in $(products "$kind" "$first"); do
    other=${one/#$scratch\/one\/src/$second}
    [ "$kind" = deb ] && other="$(dirname "$second")/$(basename "$one")"
    if cmp -s "$one" "$other"; then
      echo "same: $(sha256sum "$one" | cut -c1-64)  $(basename "$one")"
    else
      failed=yes
      echo "DIFFERENT: $(basename "$one")" >&2
      if command -v diffoscope >/dev/null; then
        diffoscope "$one" "$other" >&2 || true
      else
        cmp -l "$one" "$other" | head -20 >&2 || true
      fi
    fi
  done
done
[ "$failed" = no ]
