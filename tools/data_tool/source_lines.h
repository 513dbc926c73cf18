// Where each key of a config text stands: the line of every object member and array element, by its path
// ("nodes[1].parent", "units[0]", "script_data.hp"), so that a compiler of sources can name the line of a value the
// config reader accepted but the compiler refuses. The reader keeps no positions, so this is a light scan of its own
// over text the reader already parsed: strings, comments and nesting are followed, nothing is checked. Bounded by
// the text's length and CONFIG_MAX_DEPTH; on text the reader refuses it answers what it found before the fault.
// Plain value, one thread.
#pragma once

#include "foundation/types.h"

#include <map>
#include <string>

namespace ironfern::data_tool {

class SourceLines {
public:
    explicit SourceLines(const std::string &text);
    // The line of the path's key (1-based); the line of the closest enclosing path that was found, else 1.
    u32 line_of(const std::string &path) const;

private:
    std::map<u64, u32> m_lines; // by the hash of the path
};

} // namespace ironfern::data_tool
