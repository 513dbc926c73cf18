// The data tool's "build --mod" command: turns a mod's source tree into one mod bundle, the file a game finds in
// its "mods" directory. Runs on the tool's only thread; answers the tool's exit code (0 done, 1 bad input).
#pragma once

namespace ironfern::data_tool {

int build_mod(const char *source, const char *output_file);

} // namespace ironfern::data_tool
