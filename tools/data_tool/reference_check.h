// What a game's packages must hold, checked before anything is written: every line of a package listing names a
// resource of the source (an error naming the listing's file and line), and every resource that a packaged level or
// script names by a literal is listed by some package, as the engine finds only what a loaded package brought in.
// A script's literal is the resource argument of World.load_level, World.spawn_unit, Unit.crossfade_animation and
// require, written as a quoted string. A missing one is an error when the resource that names it is in the boot
// package (the game cannot start without it), otherwise a warning, as another package the game loads first may
// hold it; both name the file, the line and the listing to add it to. Plain functions on the tool's only thread;
// faults are written to stderr and answer false.
#pragma once

#include "source_files.h"

#include <set>
#include <string>
#include <utility>

namespace ironfern::data_tool {

bool check_package_listings(const SourceTree &tree);

// boot_package: the boot package's name ("" when the settings name none: every fault is then a warning).
// from_mods: resources of the tree that mods bring in through their own packages.
bool check_named_resources(const SourceTree &tree, const std::string &boot_package,
                           const std::set<std::pair<std::string, std::string>> &from_mods = {});

} // namespace ironfern::data_tool
