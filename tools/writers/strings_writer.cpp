/*
 * Builds a strings resource in two passes over the texts. The first collects and sorts the
 * language and key ids, which fixes the size of the table; the second looks up each text's row and
 * column by binary search, stores its offset and appends the text to a tail that is joined on at
 * the end.
 */
#include "writers/strings_writer.h"

#include "foundation/id_string.h"

#include <algorithm>
#include <cstring>

namespace ironfern::test {

std::vector<u8> write_strings_resource(const StringsTexts &texts, const std::vector<std::string> &extra_keys)
{
    std::vector<u32> languages, keys;
    for (const auto &[language, by_key] : texts) {
        languages.push_back(IdString32(language.c_str()).id);
        for (const auto &entry : by_key)
            keys.push_back(IdString32(entry.first.c_str()).id);
    }
    for (const std::string &key : extra_keys)
        keys.push_back(IdString32(key.c_str()).id);
    std::sort(languages.begin(), languages.end());
    std::sort(keys.begin(), keys.end());
    // Removes only neighbours, so it relies on the sort; a key used by several languages gets one
    // column.
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<u32> words = {0, u32(languages.size()), u32(keys.size())};
    words.insert(words.end(), languages.begin(), languages.end());
    words.insert(words.end(), keys.begin(), keys.end());
    const size_t table = words.size();
    // Pairs without a text keep this 0.
    words.resize(table + languages.size() * keys.size(), 0);
    std::vector<u8> tail;
    for (const auto &[language, by_key] : texts) {
        const size_t row =
            std::lower_bound(languages.begin(), languages.end(), IdString32(language.c_str()).id) - languages.begin();
        for (const auto &[key, text] : by_key) {
            const size_t column = std::lower_bound(keys.begin(), keys.end(), IdString32(key.c_str()).id) - keys.begin();
            // The word array no longer grows, so its byte size is where the tail will start. With
            // two languages and one key there are 3 + 2 + 1 + 2 = 8 words: the first text is at 32
            // and, if it is "Hello" with its zero, the next at 38.
            words[table + row * keys.size() + column] = u32(words.size() * 4 + tail.size());
            tail.insert(tail.end(), text.begin(), text.end());
            tail.push_back(0);
        }
    }
    std::vector<u8> bytes(words.size() * 4);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

} // namespace ironfern::test
