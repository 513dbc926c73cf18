// The data tool's "load" command: loads one package of a built game (a development database or a bundle folder)
// through the engine's own ResourcePackage, the way the engine does at start-up, printing its progress while it
// loads and what came in. Every resource type found in the data is registered as raw bytes. Runs on the tool's
// main thread (the engine's loader thread does the reading); answers the tool's exit code: 0 when every listed
// resource came in, 1 when the package is missing or a resource did not load.
#pragma once

namespace ironfern::data_tool {

int load_package(const char *output, const char *package_name);

} // namespace ironfern::data_tool
