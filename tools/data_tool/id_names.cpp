/*
 * Gathers the texts of a source tree that could have been hashed as names, writes them one a line,
 * and reads such a file back. All names pass through one std::set, which drops duplicates and
 * leaves them in byte order. name_like guards both directions: a text with a line break would
 * otherwise come back as two names. A source that cannot be read or parsed just adds no texts of
 * its own, while its type and name are still kept.
 */
#include "id_names.h"

#include "foundation/config_reader.h"
#include "foundation/config_value.h"
#include "foundation/id_string_names.h"
#include "foundation/memory.h"
#include "writers/bundle_writer.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace ironfern::data_tool {

namespace id_names_detail {

// A text the engine could hash as a name: one line, not too long.
bool name_like(const char *text, u32 length)
{
    // A text of exactly ID_STRING_NAME_MAX bytes still passes; one byte more is refused.
    if (length == 0 || length > ID_STRING_NAME_MAX)
        return false;
    // The u8 cast lets the bytes of UTF-8 letters through; as signed chars they would be negative
    // and count as control characters.
    for (u32 i = 0; i < length; ++i)
        if (u8(text[i]) < 0x20 || text[i] == 0x7f)
            return false;
    return true;
}

// Every string value of a config text: node, bone, unit and event names among them.
void config_strings(const ConfigValue &value, std::set<std::string> &out)
{
    if (value.is_string()) {
        // The stored length is used, not the first zero byte, so a string with a zero inside is
        // seen whole and refused.
        if (name_like(value.c_str(), value.string_length()))
            out.insert(std::string(value.c_str(), value.string_length()));
    } else if (const Array<ConfigValue> *elements = value.array()) {
        // Lists and objects are walked to any depth. Member keys are not collected, and numbers,
        // booleans and nil add nothing.
        for (u32 i = 0; i < elements->size(); ++i)
            config_strings((*elements)[i], out);
    } else if (const ConfigObject *members = value.object()) {
        for (const auto &member : *members)
            config_strings(member.value, out);
    }
}

} // namespace id_names_detail

std::vector<std::string> collect_id_names(const SourceTree &tree)
{
    std::set<std::string> names = {"package"};
    for (const auto &[key, resource] : tree.resources) {
        names.insert(resource.type);
        names.insert(resource.name);
        if (resource.type != "unit" && resource.type != "level" && resource.type != "animation")
            continue;
        std::vector<u8> bytes;
        if (resource.file.empty() || !read_file(resource.file, bytes))
            continue;
        ConfigValue root(*default_allocator());
        root.set_object(0);
        // A zero result means the text parsed.
        if (!config_text_parse(reinterpret_cast<const char *>(bytes.data()), u32(bytes.size()), root))
            id_names_detail::config_strings(root, names);
    }
    for (const SourcePackage &package : tree.packages)
        names.insert(package.name);
    // Names hashed inside compiled resources: shader library entries, a master's events, a bank's sounds.
    names.insert(tree.names.begin(), tree.names.end());
    std::vector<std::string> sorted;
    // Types, names and packages went in untested, so the filter runs here. Clamping to one past
    // the limit before narrowing to u32 keeps a huge size from wrapping round to an acceptable
    // one.
    for (const std::string &name : names)
        if (id_names_detail::name_like(name.c_str(), u32(std::min<size_t>(name.size(), ID_STRING_NAME_MAX + 1))))
            sorted.push_back(name);
    return sorted;
}

bool write_id_names(const std::filesystem::path &output, const std::vector<std::string> &names)
{
    std::vector<u8> bytes;
    for (const std::string &name : names) {
        bytes.insert(bytes.end(), name.begin(), name.end());
        bytes.push_back('\n');
    }
    const std::string error = test::write_file_in_place((output / ID_STRING_NAMES_FILE).string(), bytes);
    if (error.empty())
        return true;
    std::fprintf(stderr, "data_tool: cannot write %s\n", error.c_str());
    return false;
}

void remove_id_names(const std::filesystem::path &output)
{
    // With an error_code the call does not throw, and a file that was not there is no failure.
    std::error_code error;
    std::filesystem::remove(output / ID_STRING_NAMES_FILE, error);
}

void read_id_names(const std::filesystem::path &folder, const std::function<void(const std::string &)> &add)
{
    std::vector<u8> bytes;
    if (!read_file(folder / ID_STRING_NAMES_FILE, bytes))
        return;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = start;
        while (end < bytes.size() && bytes[end] != '\n')
            ++end;
        // For "rock\r\n" the newline is found at 5, and dropping the carriage return leaves a
        // length of 4.
        size_t length = end - start;
        if (length && bytes[start + length - 1] == '\r')
            --length;
        const char *line = reinterpret_cast<const char *>(bytes.data() + start);
        if (id_names_detail::name_like(line, u32(std::min<size_t>(length, ID_STRING_NAME_MAX + 1))))
            add(std::string(line, length));
        start = end + 1;
    }
}

} // namespace ironfern::data_tool
