#!/usr/bin/env bash
# A data_tool build onto a disk too small for its output must fail: exit code 1, the system's "No space left on
# device" and the name of the file that did not fit, and no half-written file under a final name (every file the
# failed build left must equal the same file of a complete build, and no temporary is left behind).
# The small disk is a tmpfs in a mount namespace of its own, so nothing outside this test sees it; where the
# machine allows no such namespace the test is skipped (exit 77).
# Usage: full_disk_test.sh <data_tool> <work folder> <layout: database|bundles> <game source> [<mod source>...]
set -uo pipefail
tool=$1 work=$2 layout=$3 source=$4
shift 4
mods=("$@")

rm -rf "$work"
mkdir -p "$work/reference" "$work/small"
if ! unshare -rm sh -c "mount -t tmpfs -o size=8k none '$work/small'" 2>/dev/null; then
  echo "full_disk_test: no mount namespace with a tmpfs can be made here; skipped"
  exit 77
fi

if ! "$tool" build "--$layout" "$source" "$work/reference" "${mods[@]}" >"$work/reference.log" 2>&1; then
  echo "full_disk_test: the reference build failed"; cat "$work/reference.log"; exit 1
fi
reference_kib=$(du -s -k "$work/reference" | cut -f1)

failures=0
size=8
while :; do
  # The tool runs inside the namespace; what it left is copied out before the tmpfs goes away with it.
  rm -rf "$work/left" "$work/out.log"
  mkdir -p "$work/left"
  unshare -rm bash -c '
    mount -t tmpfs -o size='"$size"'k none "$1/small" || exit 99
    "$2" build "--$3" "$4" "$1/small/out" "${@:5}" >"$1/out.log" 2>&1
    code=$?
    [ -d "$1/small/out" ] && cp -a "$1/small/out/." "$1/left/"
    exit $code' bash "$work" "$tool" "$layout" "$source" "${mods[@]}" 2>/dev/null
  code=$?
  [ $code -eq 99 ] && { echo "full_disk_test: mounting a ${size} KiB tmpfs failed"; exit 1; }
  if [ $code -eq 0 ]; then
    if ! diff -r "$work/reference" "$work/left" >/dev/null; then
      echo "full_disk_test: a ${size} KiB disk: exit 0 but the output differs from the reference build"
      exit 1
    fi
    echo "full_disk_test: $layout: $failures sizes from 8 KiB failed as they should; ${size} KiB holds the build"
    exit 0
  fi
  failures=$((failures + 1))
  problem=""
  [ $code -eq 1 ] || problem="exit code $code, expected 1"
  grep -q "No space left on device" "$work/out.log" || problem="$problem; no \"No space left on device\""
  grep -q "\"$work/small/out/[^\"]*\"" "$work/out.log" || problem="$problem; no file named"
  while IFS= read -r -d '' file; do
    relative=${file#"$work/left/"}
    case $relative in
      *.partial-*) problem="$problem; temporary \"$relative\" left behind" ;;
      *) cmp -s "$file" "$work/reference/$relative" || problem="$problem; \"$relative\" is not whole" ;;
    esac
  done < <(find "$work/left" -type f -print0)
  if [ -n "$problem" ]; then
    echo "full_disk_test: $layout on a ${size} KiB disk:${problem#;}"
    cat "$work/out.log"
    exit 1
  fi
  size=$((size + 4))
  if [ $size -gt $((reference_kib * 4 + 1024)) ]; then
    echo "full_disk_test: $layout never fits, up to ${size} KiB (the reference takes ${reference_kib} KiB)"
    exit 1
  fi
done
