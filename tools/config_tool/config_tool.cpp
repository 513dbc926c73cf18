// config_tool: reads a config text file and writes it back, the way a developer checks a settings file.
//   config_tool <input> [<output>]          the text as the engine writes it (to standard output by default)
//   config_tool --blob <input> [<output>]   the compiled settings blob: its bytes to <output>, or a listing of its
//                                           records to standard output
// Exit codes: 0 done, 1 the input could not be read or parsed (the parse error goes to standard error), 2 usage.
// INCLUDE members are kept as they stand: resolving them is the application's work, not the text's.
#include "foundation/compiled_settings.h"
#include "foundation/config_reader.h"
#include "foundation/config_value.h"
#include "foundation/config_writer.h"
#include "foundation/const_config_value.h"
#include "foundation/system_allocator.h"
#include "foundation/temp_memory_pool.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace ironfern {
namespace config_tool {

// Appends to out_bytes without clearing it. After a read error the bytes that came before it stay
// in the vector, so the contents count only when this answers true.
bool read_file(const char *path, std::vector<char> &out_bytes)
{
    FILE *f = std::fopen(path, "rb");
    if (!f)
        return false;
    char chunk[65536];
    size_t n;
    // fread gives 0 both at the end of the file and on an error, so the loop ends the same way for
    // both and ferror tells them apart. It has to be asked before fclose, which ends the life of
    // f.
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        out_bytes.insert(out_bytes.end(), chunk, chunk + n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// A null path means standard output, which stays open.
bool write_output(const char *path, const void *bytes, size_t size)
{
    if (!path)
        return std::fwrite(bytes, 1, size, stdout) == size;
    FILE *f = std::fopen(path, "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(bytes, 1, size, f) == size;
    // fclose stands first so that it runs even after a short write; with the operands swapped, a
    // failed write would leave the file open. Its own result counts too, since buffered bytes may
    // reach the disk only here.
    return std::fclose(f) == 0 && ok;
}

// The position in the table is the type number, so the order of the names must follow those
// numbers. From 7 up the answer is "unknown" instead of a read past the table.
const char *type_name(u32 type)
{
    static const char *const names[] = {"nil", "bool", "integer", "float", "string", "array", "object"};
    return type < 7 ? names[type] : "unknown";
}

// Appends one value and, by recursion, all it holds. The caller has already written the
// indentation and the label ("[2] " or "name: "), so the text starts in mid-line, and each case
// ends it with a newline. Children sit two spaces deeper: members of the root at 2, their members
// at 4.
void list_value(std::string &out, const ConstConfigValue &v, int indent)
{
    // Holds only numbers and fixed words. Strings and member names can be of any length, so they
    // go straight to `out`, where this buffer would cut them off.
    char line[256];
    switch (ConfigBlobType(v.type)) {
    case ConfigBlobType::Nil: out += "nil\n"; return;
    case ConfigBlobType::Bool: out += v.value ? "bool true\n" : "bool false\n"; return;
    case ConfigBlobType::Integer: std::snprintf(line, sizeof line, "integer %d\n", i32(v.value)); break;
    case ConfigBlobType::Float:
        // Nine significant digits tell any two 32-bit floats apart, and the raw word shows the
        // exact bits: 0.1 is listed as 0.100000001 (0x3dcccccd).
        std::snprintf(line, sizeof line, "float %.9g (0x%08x)\n", double(v.float_value(0)), v.value);
        break;
    case ConfigBlobType::String:
        std::snprintf(line, sizeof line, "string @%u \"", v.value);
        out += line;
        out += v.string_value();
        out += "\"\n";
        return;
    case ConfigBlobType::Array:
        std::snprintf(line, sizeof line, "array @%u, elements: %u %s\n", v.value, v.array_size(),
                      type_name(v.element_type()));
        out += line;
        for (u32 i = 0; i < v.array_size(); ++i) {
            out.append(size_t(indent + 1) * 2, ' ');
            std::snprintf(line, sizeof line, "[%u] ", i);
            out += line;
            list_value(out, v.element(i), indent + 1);
        }
        return;
    case ConfigBlobType::Object:
        std::snprintf(line, sizeof line, "object @%u, members: %u\n", v.value, v.member_count());
        out += line;
        for (u32 i = 0; i < v.member_count(); ++i) {
            out.append(size_t(indent + 1) * 2, ' ');
            out += v.member_name(i);
            out += ": ";
            list_value(out, v.member_value(i), indent + 1);
        }
        return;
    default: std::snprintf(line, sizeof line, "type %u word 0x%08x\n", v.type, v.value); break;
    }
    out += line;
}

int usage()
{
    std::fprintf(stderr, "usage: config_tool [--blob] <input> [<output>]\n");
    return 2;
}

int run(int argc, char **argv, Allocator &allocator)
{
    bool blob = false;
    const char *paths[2] = {nullptr, nullptr};
    int path_count = 0;
    for (int i = 1; i < argc; ++i) {
        // The option may stand anywhere among the arguments. Only a leading "--" marks an option,
        // so "-x" is taken as a path.
        if (std::strcmp(argv[i], "--blob") == 0)
            blob = true;
        else if (argv[i][0] == '-' && argv[i][1] == '-')
            return usage();
        else if (path_count < 2)
            paths[path_count++] = argv[i];
        else
            return usage();
    }
    if (path_count == 0)
        return usage();

    std::vector<char> text;
    if (!read_file(paths[0], text)) {
        std::fprintf(stderr, "config_tool: cannot read %s\n", paths[0]);
        return 1;
    }
    // The parser takes a 32-bit length. Without this test the cast below would wrap, and a text of
    // 4294967306 bytes would be parsed as its first 10.
    if (text.size() > 0xffffffffu) {
        std::fprintf(stderr, "config_tool: %s is too large\n", paths[0]);
        return 1;
    }
    ConfigValue root(allocator);
    // A null answer is success; otherwise it is the message to print.
    if (const char *error = config_text_parse(text.data(), u32(text.size()), root)) {
        std::fprintf(stderr, "%s: %s\n", paths[0], error);
        return 1;
    }

    if (!blob) {
        Array<char> out(allocator);
        if (!config_text_write(root, out, true))
            return 1;
        if (!write_output(paths[1], out.data(), out.size())) {
            std::fprintf(stderr, "config_tool: cannot write %s\n", paths[1] ? paths[1] : "the output");
            return 1;
        }
        return 0;
    }

    // The blob comes from `allocator` and belongs to this function, which must give it back below.
    ConfigBlob compiled = config_to_blob(allocator, root);
    if (!compiled.blob)
        return 1;
    bool ok;
    if (paths[1]) {
        ok = write_output(paths[1], compiled.blob, compiled.size);
    } else {
        std::string listing = std::to_string(compiled.size) + " bytes\n";
        list_value(listing, ConstConfigValue::root(compiled.blob), 0);
        ok = write_output(nullptr, listing.data(), listing.size());
    }
    // Both branches meet here before any return, so the blob is released whether or not the write
    // worked. It cannot go earlier: the listing is read straight out of it.
    allocator.deallocate(compiled.blob);
    if (!ok)
        std::fprintf(stderr, "config_tool: cannot write %s\n", paths[1] ? paths[1] : "the output");
    return ok ? 0 : 1;
}

} // namespace config_tool
} // namespace ironfern

int main(int argc, char **argv)
{
    ironfern::SystemAllocator allocator("config_tool");
    // The blob compiler's scratch memory comes from this thread's pool.
    ironfern::set_thread_temp_memory_sources(&allocator, 65536, &allocator);
    // The exit code is kept in a variable so the pools can be destroyed after run() has released
    // its own values and while the allocator they draw from still exists.
    int code = ironfern::config_tool::run(argc, argv, allocator);
    ironfern::destroy_thread_temp_memory_pools();
    return code;
}
