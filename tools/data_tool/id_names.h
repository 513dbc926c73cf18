// The names a build hashed, written beside the data it built (ID_STRING_NAMES_FILE, one name a line, sorted) so
// that the engine and `data_tool inspect` print names where they would print "#ID[...]": resource types and names,
// package names, the texts of units, levels and clips (node, bone, placed-unit and event names), and the names
// compiled resources hash (shader library entries, sound events and sounds). Bundles built
// for release leave the file out. Plain functions on the tool's only thread; failures are written to stderr.
#pragma once

#include "source_files.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace ironfern::data_tool {

// Every name of the tree, sorted, each once.
std::vector<std::string> collect_id_names(const SourceTree &tree);

// Writes the names file into the output folder; false (said why) when it cannot be written.
bool write_id_names(const std::filesystem::path &output, const std::vector<std::string> &names);

// Removes a names file an earlier build left (a build without names must not keep stale ones).
void remove_id_names(const std::filesystem::path &output);

// Calls add with every name of the folder's names file; nothing when there is none.
void read_id_names(const std::filesystem::path &folder, const std::function<void(const std::string &)> &add);

} // namespace ironfern::data_tool
