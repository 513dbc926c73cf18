// Writer of config text: prints a ConfigValue tree as text that config_text_parse reads back into an equal tree.
// The root object's members become "key = value" lines without outer braces; nested values are indented with tabs.
// Members whose value is nil (or a number that is not finite) are left out; nil, NaN and infinite array elements
// are written as null. Numbers are written with the shortest text that reads back to the same double.
// The writer appends to the caller's buffer (no terminator) and keeps no state: any thread, one buffer each.
// A tree nested deeper than CONFIG_MAX_DEPTH is refused: the buffer is left as it was and the call answers false.
#pragma once

#include "foundation/array.h"

namespace ironfern {

class ConfigValue;

// multi_line_arrays: every element on a line of its own (what the user settings use) instead of one line
// separated by spaces.
bool config_text_write(const ConfigValue &value, Array<char> &output, bool multi_line_arrays);

} // namespace ironfern
