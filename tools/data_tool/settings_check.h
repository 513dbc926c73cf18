// The game's settings.ini held against the keys the engine reads from it: each key that is there must have the type
// the engine reads ("data_tool: settings.ini:1: boot_package: a string, got a number"), as a value of another type
// counts as absent at run time; the boot package and script must be named and be in the source, and the boot
// script in the boot package. Keys the engine does not read (the game's own) are left alone. Plain function on the
// tool's only thread; every fault is written to stderr with the file and line, and answers false.
#pragma once

#include "source_files.h"

#include <filesystem>
#include <string>

namespace ironfern::data_tool {

// out_boot_package: the boot package's name when the settings name one ("" otherwise).
bool check_settings(const std::filesystem::path &source, const SourceTree &tree, std::string &out_boot_package);

} // namespace ironfern::data_tool
