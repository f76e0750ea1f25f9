# What the package checks share; sourced with $root and $scratch set.

# One scripted session of the program "$@" (an emulator may come first)
# in $scratch/run: it must save exactly the record typed.
session() {
  local run="$scratch/run"
  rm -rf "$run" && mkdir "$run"
  printf 'Rook\nn\n92 7 5 10 3\ny\ny\nrook.txt\ny\n' | (cd "$run" && "$@") >"$scratch/out"
  grep -qx 'Tournamaster: File saved.' "$scratch/out"
  printf 'Rook\n92\n7\n5\n10\n3\n0\n' | cmp - "$run/rook.txt"
  test "$(ls -A "$run")" = rook.txt
  echo "session through $*: saved rook.txt as expected"
}

# The source as committed and as changed, without a build folder, in
# DEST: dpkg-buildpackage writes beside the tree it builds.
copy_source() {
  mkdir "$1"
  (cd "$root" && git ls-files -z --cached --others --exclude-standard |
    xargs -0 cp --parents -t "$1")
}
