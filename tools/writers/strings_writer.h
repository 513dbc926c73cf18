// Writes "strings" resources, the texts a Localizer looks up, from the file layout: a u32 the reader skips, the
// language and key counts, the language ids and the key ids (IdString32, each list ascending as unsigned numbers),
// then one u32 offset per (language, key) pair, row by language, to the pair's zero-terminated text after the table
// (0 for a pair without text). Plain functions, any thread; texts must not hold zero bytes.
//   write_strings_resource({{"en", {{"hello", "Hello"}}}, {"fr", {{"hello", "Bonjour"}}}});
#pragma once

#include "foundation/types.h"

#include <map>
#include <string>
#include <vector>

namespace ironfern::test {

using StringsTexts = std::map<std::string, std::map<std::string, std::string>>; // language -> key -> text

// Every key of any language is a column; extra_keys adds columns without texts.
std::vector<u8> write_strings_resource(const StringsTexts &texts, const std::vector<std::string> &extra_keys = {});

} // namespace ironfern::test
