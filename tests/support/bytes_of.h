// The bytes of a text, for fixtures that write resources, bundles and files from string literals.
#pragma once

#include "foundation/types.h"

#include <string>
#include <vector>

namespace ironfern::test {

inline std::vector<u8> bytes_of(const std::string &text) { return std::vector<u8>(text.begin(), text.end()); }

} // namespace ironfern::test
