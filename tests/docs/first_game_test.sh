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
awk -v work="$work" -f "$(dirname "$0")/extract_first_game.awk" "$readme"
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
# The log of a first run and of a second names what it loads (the names the build wrote beside the data), logs no
# error (a first run finds no save, which is no mistake), and a mod's description prints as its one line.
fail() {
  echo "first_game_test: $1; what the README's commands printed:"
  cat .output.txt
  exit 1
}
! grep -F '#ID[' .output.txt > /dev/null || fail "an id printed as a hash: $(grep -F '#ID[' .output.txt | head -1)"
grep -F 'Loaded `boot`' .output.txt > /dev/null || fail "no \"Loaded \`boot\`\" line"
! grep -F '] error: ' .output.txt > /dev/null || fail "an error logged: $(grep -F '] error: ' .output.txt | head -1)"
! grep -A1 -F 'found a mod: ' .output.txt | grep -x '' > /dev/null || fail "a blank line after a mod's description"
echo "first_game_test: the README's first game built and ran in both layouts"
