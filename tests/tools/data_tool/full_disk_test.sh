#!/usr/bin/env bash
# A data_tool build onto a disk too small for its output must fail: exit code 1, the system's "No space left on
# device" and the name of the file that did not fit, and no half-written file under a final name (every file the
# failed build left must equal the same file of a complete build, and no temporary is left behind).
# The small disk is a tmpfs in a mount namespace of its own, so nothing outside this test sees it; where the
# machine allows no such namespace the test is skipped (exit 77).
# The tool writes its files one after another, so which file the disk fills in changes only at the sums of their
# sizes in tmpfs pages, in the order the tool writes them (which a tmpfs's increasing inode numbers tell). The disk
# sizes tried are those: each file's start (the disk full before its first byte), and for a file of several pages
# its middle and its last page; then the whole build's sum, from which the size grows a page at a time until the
# build fits, and that build must equal the reference.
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

# The reference build runs on a roomy tmpfs, whose inode numbers grow in the order the files are created; its
# output and that order (inode, size, name) are copied out.
unshare -rm bash -c '
  mount -t tmpfs -o size=1g none "$1/small" || exit 99
  "$2" build "--$3" "$4" "$1/small/out" "${@:5}" >"$1/reference.log" 2>&1 || exit 98
  cp -a "$1/small/out/." "$1/reference/"
  find "$1/small/out" -type f -printf "%i %s %P\n" | sort -n >"$1/order.txt"' \
  bash "$work" "$tool" "$layout" "$source" "${mods[@]}" 2>/dev/null
code=$?
if [ $code -ne 0 ]; then
  echo "full_disk_test: the reference build failed (exit code $code)"; cat "$work/reference.log"; exit 1
fi
reference_kib=$(du -s -k "$work/reference" | cut -f1)

# The sizes to try, in KiB, ascending (a tmpfs of size 0 would have no limit: the smallest is one page).
sizes=$(awk '
  function add(kib) { if (kib < 4) kib = 4; print kib }
  { pages = int(($2 + 4095) / 4096); if (pages == 0) next
    add(sum * 4)
    if (pages >= 3) add((sum + int(pages / 2)) * 4)
    if (pages >= 2) add((sum + pages - 1) * 4)
    sum += pages }
  END { add(sum * 4) }' "$work/order.txt" | sort -n -u)
files=$(wc -l <"$work/order.txt")
echo "full_disk_test: $layout: $files files, $reference_kib KiB; $(echo $sizes | wc -w) disk sizes from each file's start"

failures=0
next_size() { # the next planned size above $1, else a page more
  local s
  for s in $sizes; do [ "$s" -gt "$1" ] && { echo "$s"; return; }; done
  echo $(($1 + 4))
}
size=$(next_size 0)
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
    echo "full_disk_test: $layout: $failures sizes failed as they should; ${size} KiB holds the build"
    exit 0
  fi
  failures=$((failures + 1))
  problem=""
  [ $code -eq 1 ] || problem="exit code $code, expected 1"
  grep -q "No space left on device" "$work/out.log" || problem="$problem; no \"No space left on device\""
  named=$(grep -o "\"$work/small/out/[^\"]*\"" "$work/out.log" | head -n 1 | tr -d '"')
  [ -n "$named" ] || problem="$problem; no file named"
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
  echo "full_disk_test: $layout: ${size} KiB failed as it should, $(find "$work/left" -type f | wc -l) files whole," \
    "in ${named#"$work/small/out/"}"
  size=$(next_size "$size")
  if [ $size -gt $((reference_kib * 4 + 1024)) ]; then
    echo "full_disk_test: $layout never fits, up to ${size} KiB (the reference takes ${reference_kib} KiB)"
    exit 1
  fi
done
