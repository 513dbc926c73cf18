#!/usr/bin/env bash
# Runs the README's "Your first game" on a fresh folder: every block marked "first-game: file <path>" is written to
# that path, the blocks marked "first-game: run" run in order with the engine and the data tool of this build on
# the path, and every line of the "first-game: expect" blocks must appear in what they printed, in that order.
# Usage: first_game_test.sh <README.md> <folder of data_tool> <folder of ironfern>
set -euo pipefail
readme=$1
tools="$(cd "$2" && pwd):$(cd "$3" && pwd)"
work=$(mktemp -d "${TMPDIR:-/tmp}/ironfern-first-game.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The marked blocks, cut out of the README: "file <path>", "run" or "expect" before a fenced block.
awk -v work="$work" '
  /^<!-- first-game: / { mark = $0; sub(/^<!-- first-game: /, "", mark); sub(/ -->$/, "", mark); next }
  /^```/ {
    if (inside) { inside = 0; close(target); next }
    if (mark != "") {
      inside = 1
      if (mark ~ /^file /) { path = substr(mark, 6); system("mkdir -p \"$(dirname \"" work "/" path "\")\""); target = work "/" path }
      else if (mark == "run") target = work "/.run.sh"
      else if (mark == "expect") target = work "/.expect.txt"
      else { print "unknown first-game mark: " mark > "/dev/stderr"; exit 1 }
      printf "" >> target
      mark = ""
      next
    }
  }
  inside { print >> target }
' "$readme"
for needed in .run.sh .expect.txt my_game/settings.ini; do
  [ -s "$work/$needed" ] || { echo "first_game_test: the README has no $needed block"; exit 1; }
done

cd "$work"
export PATH="$tools:$PATH" XDG_DATA_HOME="$work/user_data" SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy
if ! bash -euo pipefail .run.sh > .output.txt 2>&1; then
  echo "first_game_test: the README's commands failed:"
  cat .output.txt
  exit 1
fi
# Each expected line, in order, after the previous one.
if ! awk 'NR == FNR { want[++n] = $0; next } k < n && index($0, want[k + 1]) == 1 { ++k }
          END { if (k < n) { print "missing, in order: " want[k + 1]; exit 1 } }' .expect.txt .output.txt; then
  echo "first_game_test: what the README's commands printed:"
  cat .output.txt
  exit 1
fi
echo "first_game_test: the README's first game built and ran in both layouts"
