#!/usr/bin/env bash
# The README's "Your first game" with the mistakes a newcomer makes, each on a fresh copy: the data tool must refuse
# (or warn of) each one at build time with the file, the line and the words of the fix, and leave no database behind
# when it refuses; the engine, run on settings with a key of the wrong type, must say so at error level. The run of
# the game as written must name what it loads; bundles built --no-names print ids as hashes.
# Usage: first_game_mistakes_test.sh <README.md> <folder of data_tool> <folder of ironfern>
set -euo pipefail
readme=$1
data_tool="$(cd "$2" && pwd)/data_tool"
engine="$(cd "$3" && pwd)/ironfern"
work=$(mktemp -d "${TMPDIR:-/tmp}/ironfern-first-game-mistakes.XXXXXX")
trap 'rm -rf "$work"' EXIT
awk -v work="$work/readme" -f "$(dirname "$0")/extract_first_game.awk" "$readme"
[ -s "$work/readme/my_game/boot.lua" ] || { echo "first_game_mistakes_test: the README has no my_game/boot.lua"; exit 1; }
export XDG_DATA_HOME="$work/user_data" SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy
failures=0
fault() {
  echo "first_game_mistakes_test: $case: $1"
  [ -f "$work/out.txt" ] && sed 's/^/    /' "$work/out.txt"
  failures=$((failures + 1))
}
# A fresh copy of the game as the README writes it, in $work/game.
fresh() {
  case=$1
  rm -rf "$work/game" "$work/data" "$work/out.txt"
  cp -r "$work/readme/my_game" "$work/game"
}
# The line of the first line of a file that holds a text.
line_of() { grep -n -F -m1 "$2" "$1" | cut -d: -f1; }
# Builds the copy (layout database unless given) and checks the exit code and that each further argument is a line
# of what the data tool wrote (a fixed text).
build_says() {
  local code=$1
  shift
  local actual=0
  "$data_tool" build --database "$work/game" "$work/data" > "$work/out.txt" 2>&1 || actual=$?
  [ "$actual" = "$code" ] || fault "data_tool exit code $actual, expected $code"
  for text in "$@"; do
    grep -F -- "$text" "$work/out.txt" > /dev/null || fault "data_tool did not say: $text"
  done
  if [ "$code" != 0 ] && [ -e "$work/data" ]; then
    fault "a failed build left $(ls "$work/data" | tr '\n' ' ')behind"
  fi
}
without_line() { grep -v -x -F "$2" "$1" > "$1.new" || true; mv "$1.new" "$1"; }

fresh "a level the boot script loads is in no package"
without_line "$work/game/boot.package" "arena.level"
build_says 1 "boot.lua:$(line_of "$work/game/boot.lua" 'World.load_level'): World.load_level names \"arena\", which no package lists; add \"arena.level\" to boot.package"

fresh "a unit the boot package's level places and its script spawns is in no package"
without_line "$work/game/boot.package" "units/box.unit"
build_says 1 \
  "arena.level:$(line_of "$work/game/arena.level" 'units/box'): units[0].unit names \"units/box\", which no package lists; add \"units/box.unit\" to boot.package" \
  "boot.lua:$(line_of "$work/game/boot.lua" 'World.spawn_unit'): World.spawn_unit names \"units/box\", which no package lists; add \"units/box.unit\" to boot.package"

fresh "a script of another package spawns a unit no package lists"
printf 'later.lua\n' > "$work/game/later.package"
printf 'return function(world)\n\treturn ironfern.World.spawn_unit(world, "units/extra")\nend\n' > "$work/game/later.lua"
cp "$work/game/units/box.unit" "$work/game/units/extra.unit"
build_says 0 "warning: later.lua:2: World.spawn_unit names \"units/extra\", which no package lists; add \"units/extra.unit\" to later.package"

fresh "a package lists a file that is not in the source"
printf 'units/crate.unit\n' >> "$work/game/boot.package"
build_says 1 "boot.package:$(line_of "$work/game/boot.package" 'units/crate.unit'): \"units/crate.unit\" is not in the source; add the file or remove the line"

fresh "boot_package is a number"
sed -i 's/^boot_package = .*/boot_package = 5/' "$work/game/settings.ini"
build_says 1 "settings.ini:$(line_of "$work/game/settings.ini" 'boot_package'): boot_package: a string, got a number"

fresh "save_dir is a boolean"
sed -i 's/save_dir = .*/save_dir = true/' "$work/game/settings.ini"
build_says 1 "settings.ini:$(line_of "$work/game/settings.ini" 'save_dir'): win32.save_dir: a string, got a boolean"

fresh "boot_script names a script the boot package does not list"
without_line "$work/game/boot.package" "boot.lua"
printf 'boot.lua\n' > "$work/game/more.package"
build_says 1 "settings.ini:$(line_of "$work/game/settings.ini" 'boot_script'): boot_script: the boot package does not list \"boot.lua\"; add it to boot.package"

# The game as written: its log names what it loads, and the data tool's inspection names what was built.
fresh "the game as written"
build_says 0
"$engine" --data-dir "$work/data" --no-rendering > "$work/out.txt" 2>&1 || fault "the engine failed"
grep -F 'Loaded `boot`' "$work/out.txt" > /dev/null || fault "the log does not name the boot package"
! grep -F '#ID[' "$work/out.txt" > /dev/null || fault "the log prints an id as a hash"
"$data_tool" inspect "$work/data" > "$work/out.txt" 2>&1 || fault "inspect failed"
grep -E '^ +unit +units/box ' "$work/out.txt" > /dev/null || fault "inspect does not name units/box without --source"

# The engine on settings with keys of the wrong type, which a build would refuse: written over the built data.
case="the engine reads boot_package = 5"
sed -i 's/^boot_package = .*/boot_package = 5/' "$work/data/settings.ini"
code=0
"$engine" --data-dir "$work/data" --no-rendering > "$work/out.txt" 2>&1 || code=$?
[ "$code" != 0 ] || fault "the engine ran without a boot package"
grep -F '"boot_package" in the settings has the wrong type: a string is expected, got a number.' "$work/out.txt" \
  > /dev/null || fault "the engine did not say boot_package has the wrong type"

case="the engine reads save_dir = true"
cp "$work/game/settings.ini" "$work/data/settings.ini"
sed -i 's/save_dir = .*/save_dir = true/' "$work/data/settings.ini"
"$engine" --data-dir "$work/data" --no-rendering > "$work/out.txt" 2>&1 || fault "the engine failed"
grep -F '[Save] error: save_dir in settings.ini has the wrong type: a string is expected, got a boolean.' \
  "$work/out.txt" > /dev/null || fault "the engine did not say save_dir has the wrong type, at error level"
grep -F 'my_game: no save_dir in settings.ini, nothing saved' "$work/out.txt" > /dev/null ||
  fault "the game did not run on without saving"

# Bundles built for release leave the names out: the engine prints ids as hashes again.
fresh "bundles built --no-names"
"$data_tool" build --bundles --no-names "$work/game" "$work/data" > "$work/out.txt" 2>&1 || fault "the build failed"
[ ! -e "$work/data/id_names.txt" ] || fault "the names were written"
"$engine" --bundle-dir "$work/data" --no-rendering > "$work/out.txt" 2>&1 || fault "the engine failed"
grep -F 'Loaded `#ID[' "$work/out.txt" > /dev/null || fault "the log names a package the data does not name"

if [ "$failures" != 0 ]; then
  echo "first_game_mistakes_test: $failures faults"
  exit 1
fi
echo "first_game_mistakes_test: every mistake was caught with its file, line and fix"
