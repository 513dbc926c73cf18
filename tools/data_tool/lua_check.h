// Compiles the text of a Lua source file without running it, so that a syntax error stops the data build instead
// of surfacing when the game first requires the script. The error names the file (as given) and the line, in
// Lua's own words: "scripts/boot.lua:3: '=' expected near 'x'". A Lua state of its own for each file, on the
// calling thread; a Lua memory error is reported like a syntax error.
#pragma once

#include <string>

namespace ironfern::data_tool {

// True when the text compiles; otherwise false with "data_tool: <error>" written to stderr.
bool check_lua_syntax(const std::string &relative, const char *text, size_t size);

} // namespace ironfern::data_tool
