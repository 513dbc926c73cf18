/*
 * Compiles shader libraries, single shaders and library groups from config text into resource
 * bytes. For the first two, LibraryReader walks templates, then passes, then stages, and turns
 * names into ids and binding names into indices; the shaders that refer to those templates are
 * read last. Faults collect in the shared SourceText, and nothing is written while it holds one.
 * The written bytes of a library or shader are then read back with the engine's own reader, and
 * only bytes it accepts replace the caller's.
 */
#include "shader_library_source.h"

#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "platform/d3d11/shader_bytecode.h"
#include "render/shader_library.h"
#include "render/shader_resource.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"
#include "source_values.h"
#include "writers/sbc1_writer.h"
#include "writers/shader_library_writer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

namespace ironfern::data_tool {

namespace shader_library_source_detail {

// A stage's byte code: far more than any compiled shader, well inside what the format's byte-string count holds.
constexpr u64 MAX_BYTE_CODE = 0x10000000;

using test::LibraryPassDesc;
using test::LibraryProgramDesc;
using test::LibraryStageDesc;
using test::LibraryStateSetting;
using test::LibraryTemplateDesc;

// Names a list element in a fault's path, counted from 0: "passes" and 2 give "passes[2]".
std::string at(const std::string &path, u32 i)
{
    return path + "[" + std::to_string(i) + "]";
}

// An object's members in name order: config objects keep no order of their own, and the bytes must not depend on
// the hash layout.
std::vector<std::pair<std::string, const ConfigValue *>> by_name(const ConfigValue &object)
{
    // The pairs hold pointers into the object, so the list is good only while the config value
    // lives. The argument must be an object; the callers test that first.
    std::vector<std::pair<std::string, const ConfigValue *>> out;
    for (const auto &member : *object.object())
        out.push_back({std::string(member.key.c_str()), &member.value});
    // Names are compared as plain strings, so capitals sort before small letters: "B" comes before
    // "a".
    std::sort(out.begin(), out.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    return out;
}

// Reads a library source: every fault is reported on the way, so one build shows them all.
class LibraryReader {
public:
    // The source and the compiler are held by reference and must outlive the reader. names may be
    // null when the caller does not want the texts behind the ids.
    LibraryReader(SourceText &source, const std::string &relative, const std::filesystem::path &folder,
                  std::vector<std::string> *names, HlslCompiler &hlsl)
        : m_source(source), m_relative(relative), m_folder(folder), m_names(names), m_hlsl(hlsl)
    {}

    // A whole number 0 .. 0xffffffff; absent: out keeps its default unless required.
    bool word(const ConfigValue &object, const std::string &path, const char *key, bool required, u32 &out)
    {
        const ConfigValue *value = object.find_member(key);
        // A nil value counts as absent. The answer is then true for an optional key, with out
        // untouched, and false for a required one.
        if (!value || value->is_nil()) {
            if (required)
                m_source.fail(path.empty() ? key : path, std::string("\"") + key + "\" is missing");
            return !required;
        }
        const f64 x = value->number();
        // The range test keeps the cast to u32 defined: -1, 2.5 and 4294967296 are refused. A NaN
        // passes both range tests but fails the last one, as it is unequal to itself. out is not
        // written on refusal.
        if (!value->is_number() || x < 0 || x > 4294967295.0 || std::floor(x) != x) {
            m_source.fail(key_path(path, key), "not a whole number from 0 to 4294967295");
            return false;
        }
        out = u32(x);
        return true;
    }

    // Reads an optional switch as 0 or 1. Absent or nil is a success that leaves the caller's
    // default in out; a number such as 1 is refused, since only true and false count.
    bool flag(const ConfigValue &object, const std::string &path, const char *key, u8 &out)
    {
        const ConfigValue *value = object.find_member(key);
        if (!value || value->is_nil())
            return true;
        if (!value->is_bool()) {
            m_source.fail(key_path(path, key), "not true or false");
            return false;
        }
        out = value->bool_value() ? 1 : 0;
        return true;
    }

    // A name's IdString32; absent: 0 unless required.
    bool name(const ConfigValue &object, const std::string &path, const char *key, bool required, u32 &out)
    {
        std::string text;
        if (!m_source.text(object, path, key, required, text))
            return false;
        // An empty text that was accepted leaves out as it was, so it has the same effect as
        // leaving the key away.
        if (!text.empty())
            out = hash(text);
        return true;
    }

    // Beside giving the id, this adds the text to the caller's list, once per call and without
    // removing repeats. Names that should appear in that list must therefore be hashed here and
    // not through IdString32 directly.
    u32 hash(const std::string &text)
    {
        if (m_names)
            m_names->push_back(text);
        return IdString32(text.c_str()).id;
    }

    // The elements of a list member that are objects, with their paths; others are reported.
    template <class F> void each_object(const ConfigValue &object, const std::string &path, const char *key, F &&f)
    {
        // A null list gives no calls. The index handed to f is the place in the source list,
        // refused elements included, so it matches the index in the fault's path.
        const ConfigValue *list = m_source.array(object, path, key);
        const std::string base = key_path(path, key);
        for (u32 i = 0; list && i < list->array_size(); ++i) {
            const ConfigValue &element = (*list->array())[i];
            if (!element.is_object()) {
                m_source.fail(at(base, i), "not an object ({ key = value })");
                continue;
            }
            f(element, at(base, i), i);
        }
    }

    // Reads one list of state settings, used for a pass's render states and for a sampler's
    // settings alike. The keys are read in a fixed order in which later ones override earlier
    // ones: "float" replaces "value", while "kind" and "extra" replace what "variable" set.
    std::vector<LibraryStateSetting> settings(const ConfigValue &object, const std::string &path, const char *key)
    {
        static const char *const KEYS[] = {"key", "value", "float", "variable", "kind", "extra", nullptr};
        std::vector<LibraryStateSetting> out;
        each_object(object, path, key, [&](const ConfigValue &s, const std::string &p, u32) {
            m_source.only_keys(s, p, "a state setting", KEYS);
            LibraryStateSetting setting;
            word(s, p, "key", true, setting.key);
            word(s, p, "value", false, setting.value);
            if (const ConfigValue *f = s.find_member("float")) {
                const f32 x = f32(f->number());
                if (!f->is_number() || !std::isfinite(x))
                    m_source.fail(key_path(p, "float"), "not a finite number");
                // The float's bits are stored in the value word, not a rounded number: 1.0 is kept
                // as 0x3f800000.
                std::memcpy(&setting.value, &x, 4);
            }
            // Naming a variable marks the setting as kind 1 and puts the name's id in extra, so {
            // key = 3, variable = "x" } needs neither "kind" nor "extra".
            if (s.find_member("variable")) {
                setting.flag = 1;
                name(s, p, "variable", true, setting.extra);
            }
            // Starts from the flag chosen so far, so an absent "kind" keeps it. A wider word is
            // used because word() writes a u32.
            u32 kind = setting.flag;
            word(s, p, "kind", false, kind);
            word(s, p, "extra", false, setting.extra);
            // Tested before the narrowing to u8 below, which would otherwise turn 256 into 0.
            if (kind > 255)
                m_source.fail(key_path(p, "kind"), "a setting's kind is 0 (a value), 1 (a variable) or 2 (not set)");
            setting.flag = u8(kind);
            out.push_back(setting);
        });
        return out;
    }

    // A binding named or counted from 0.
    bool binding(const ConfigValue &object, const std::string &path, const LibraryTemplateDesc &t,
                 const std::map<std::string, u32> &bindings, u32 &out)
    {
        // With bindings "a" and "b", both "b" and 1 give index 1, while "c" and 2 are refused.
        // t.bindings and the name map must be complete before this is called, which is why
        // template_() reads its bindings ahead of its passes.
        const ConfigValue *value = object.find_member("binding");
        if (value && value->is_string()) {
            auto found = bindings.find(std::string(value->c_str(), value->string_length()));
            if (found == bindings.end()) {
                m_source.fail(key_path(path, "binding"),
                              "the template has no binding named \"" + std::string(value->c_str()) + "\"");
                return false;
            }
            out = found->second;
            return true;
        }
        if (!word(object, path, "binding", true, out))
            return false;
        // Keeps the index below the number of bindings; for a template without bindings each
        // number is refused.
        if (out >= t.bindings.size()) {
            m_source.fail(key_path(path, "binding"),
                          "the template has " + std::to_string(t.bindings.size()) + " bindings");
            return false;
        }
        return true;
    }

    // Fills out.bytecode from the one origin the stage names. stage is the position in pass()'s
    // list of stage names and picks the matching ShaderStage from the table below, so the two
    // lists must keep the same order.
    bool byte_code(const ConfigValue &stage_object, const std::string &path, u32 stage, LibraryStageDesc &out)
    {
        static const ShaderStage TEST_STAGES[6] = {ShaderStage::vertex,   ShaderStage::domain, ShaderStage::hull,
                                                   ShaderStage::geometry, ShaderStage::pixel,  ShaderStage::compute};
        std::string file, test_name;
        const bool has_file = stage_object.find_member("byte_code") != nullptr;
        const bool has_test = stage_object.find_member("test_byte_code") != nullptr;
        const bool has_hlsl = stage_object.find_member("hlsl") != nullptr;
        // The three tests add up as 0 or 1 each, so naming no origin is refused just like naming
        // two.
        if (int(has_file) + int(has_test) + int(has_hlsl) != 1) {
            m_source.fail(path, "a stage has one of \"byte_code\" (a file), \"test_byte_code\" (a name) or "
                                "\"hlsl\" (a source file)");
            return false;
        }
        if (has_hlsl)
            return hlsl(stage_object, path, TEST_STAGES[stage], out);
        if (has_test) {
            if (!m_source.text(stage_object, path, "test_byte_code", true, test_name))
                return false;
            if (test_name.size() > 0xffff) {
                m_source.fail(key_path(path, "test_byte_code"), "a test byte code's name has at most 65535 characters");
                return false;
            }
            out.bytecode = test::sbc1_bytecode(TEST_STAGES[stage], test_name);
            return true;
        }
        if (!m_source.text(stage_object, path, "byte_code", true, file))
            return false;
        // Byte-code files are looked for beside the library source on disk, as m_folder is the
        // folder that source lies in.
        const std::filesystem::path where = m_folder / file;
        // Only a plain file is read, and only one whose size a byte string can count.
        std::error_code error;
        const bool regular = std::filesystem::is_regular_file(where, error);
        // The size is asked only of a regular file, and it reuses the same error object. A failure
        // of either call therefore ends in the one report below.
        const u64 size = regular ? std::filesystem::file_size(where, error) : 0;
        if (!regular || error) {
            m_source.fail(key_path(path, "byte_code"), "cannot read the byte-code file \"" + where.string() + "\"");
            return false;
        }
        // Tested on the size from the file system, before the contents are taken into memory.
        if (size > MAX_BYTE_CODE) {
            m_source.fail(key_path(path, "byte_code"), "the byte-code file \"" + where.string() +
                                                           "\" holds more than " + std::to_string(MAX_BYTE_CODE) +
                                                           " bytes");
            return false;
        }
        std::ifstream in(where, std::ios::binary);
        if (in)
            out.bytecode.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // A file that could not be opened has its fail bit set without the end-of-file bit and is
        // reported here. Without this test it would be reported as empty below.
        if (!in && !in.eof()) {
            m_source.fail(key_path(path, "byte_code"), "cannot read the byte-code file \"" + where.string() + "\"");
            return false;
        }
        // An empty string must not go on: the library report, for one, takes a stage without byte
        // code as absent.
        if (out.bytecode.empty()) {
            m_source.fail(key_path(path, "byte_code"), "the byte-code file \"" + where.string() + "\" is empty");
            return false;
        }
        return true;
    }

    // An HLSL source compiled for the Vulkan device; the compiler's own lines name the HLSL file and line, the
    // failure names the library's.
    bool hlsl(const ConfigValue &stage_object, const std::string &path, ShaderStage stage, LibraryStageDesc &out)
    {
        HlslStageSource source;
        std::string file;
        // The tests are joined by ||, so the first of the three keys that is missing or wrong ends
        // the reading of this stage's source.
        if (!m_source.text(stage_object, path, "hlsl", true, file) ||
            !m_source.text(stage_object, path, "entry_point", true, source.entry_point) ||
            !m_source.text(stage_object, path, "profile", true, source.profile))
            return false;
        ShaderStage profiled;
        if (!profile_stage(source.profile, profiled)) {
            m_source.fail(key_path(path, "profile"), "\"" + source.profile +
                                                         "\" is not a profile (vs_5_0, ps_5_0, cs_5_0, gs_5_0, "
                                                         "hs_5_0, ds_5_0)");
            return false;
        }
        // A known profile can still be the wrong one: "ps_5_0" under "vertex" gets past
        // profile_stage and is refused here.
        if (profiled != stage) {
            m_source.fail(key_path(path, "profile"), "\"" + source.profile + "\" is not a profile for this stage");
            return false;
        }
        bool ok = true;
        const ConfigValue *defines = m_source.array(stage_object, path, "defines");
        for (u32 i = 0; defines && i < defines->array_size(); ++i) {
            const ConfigValue &define = (*defines->array())[i];
            // An element that is not a string becomes an empty text, which the test for an empty
            // name below refuses with the same message.
            const std::string text = define.is_string() ? std::string(define.c_str(), define.string_length()) : "";
            const size_t equals = text.find('=');
            // The text is split at its first equals sign: "A=1=2" gives the name "A" and the value
            // "1=2". Without a sign the whole text is the name and the value stays empty; "=1" has
            // no name and is refused. Only the name is tested for blanks.
            const std::string name = text.substr(0, equals);
            if (name.empty() || name.find_first_of(" \t\n") != std::string::npos) {
                m_source.fail(at(key_path(path, "defines"), i), "a define is \"NAME\" or \"NAME=value\"");
                // The loop goes on so that each bad define is named; the compiler is not started
                // after it if one was bad.
                ok = false;
                continue;
            }
            source.defines.push_back({name, equals == std::string::npos ? "" : text.substr(equals + 1)});
        }
        if (!ok)
            return false;
        // The file is named beside the library source, and errors name it from the source folder.
        source.file = (std::filesystem::path(m_relative).parent_path() / file).lexically_normal().generic_string();
        std::string error;
        if (!m_hlsl.compile(source, out.bytecode, error)) {
            // A single line without ": error" is taken as a message about the compile as a whole,
            // not a list of source faults, and is put at the "hlsl" key as it stands.
            if (error.find('\n') == std::string::npos && error.find(": error") == std::string::npos) {
                m_source.fail(key_path(path, "hlsl"), error);
                return false;
            }
            // Walks the compiler's text line by line. A last line without a line break ends at the
            // text's size, and line_start then lands one past it, which ends the loop. Empty lines
            // are dropped.
            size_t line_start = 0;
            while (line_start < error.size()) {
                size_t line_end = error.find('\n', line_start);
                if (line_end == std::string::npos)
                    line_end = error.size();
                const std::string line = error.substr(line_start, line_end - line_start);
                // The compiler's count of its errors says nothing the lines did not.
                if (!line.empty() && line.find("error generated") == std::string::npos &&
                    line.find("errors generated") == std::string::npos)
                    std::fprintf(stderr, "data_tool: %s\n", line.c_str());
                line_start = line_end + 1;
            }
            // The lines above were printed directly and do not mark the source as faulty; this
            // report does, so the build stops.
            m_source.fail(key_path(path, "hlsl"), "\"" + source.file + "\" did not compile (" + source.entry_point +
                                                      ", " + source.profile + ")");
            return false;
        }
        return true;
    }

    // Reads one stage: its byte code, then four lists of slots. Each slot becomes a small array of
    // words whose order is that of the record and not that of the keys, and it differs between the
    // lists. Words that are not given stay 0. Elements with faults are still added, which does no
    // harm as the recorded fault stops the write.
    void stage(const ConfigValue &s, const std::string &path, u32 index, const LibraryTemplateDesc &t,
               const std::map<std::string, u32> &bindings, LibraryStageDesc &out)
    {
        static const char *const KEYS[] = {"byte_code", "test_byte_code",   "hlsl",      "entry_point",      "profile",
                                           "defines",   "constant_buffers", "resources", "unordered_access", "samplers",
                                           nullptr};
        m_source.only_keys(s, path, "a stage", KEYS);
        // The answer is not needed: a failure is already recorded in m_source, and the slots below
        // are read all the same to report their faults too.
        byte_code(s, path, index, out);
        static const char *const CB_KEYS[] = {"binding", "size", "slot", "reserved", nullptr};
        each_object(s, path, "constant_buffers", [&](const ConfigValue &e, const std::string &p, u32) {
            m_source.only_keys(e, p, "a constant-buffer slot", CB_KEYS);
            // Word order: binding index, size, slot, reserved.
            std::array<u32, 4> w = {0, 0, 0, 0};
            binding(e, p, t, bindings, w[0]);
            word(e, p, "size", true, w[1]);
            word(e, p, "slot", true, w[2]);
            word(e, p, "reserved", false, w[3]);
            out.constant_buffers.push_back(w);
        });
        static const char *const RES_KEYS[] = {"binding", "slot", "sampler", "reserved", nullptr};
        each_object(s, path, "resources", [&](const ConfigValue &e, const std::string &p, u32) {
            m_source.only_keys(e, p, "a resource slot", RES_KEYS);
            // Word order: sampler id, binding index, slot, reserved. The sampler is optional here,
            // and 0 stands for none.
            std::array<u32, 4> w = {0, 0, 0, 0};
            name(e, p, "sampler", false, w[0]);
            binding(e, p, t, bindings, w[1]);
            word(e, p, "slot", true, w[2]);
            word(e, p, "reserved", false, w[3]);
            out.resources.push_back(w);
        });
        static const char *const UAV_KEYS[] = {"binding", "slot", "reserved", "reserved2", nullptr};
        each_object(s, path, "unordered_access", [&](const ConfigValue &e, const std::string &p, u32) {
            m_source.only_keys(e, p, "an unordered-access slot", UAV_KEYS);
            // Word order: reserved, binding index, slot, reserved2. The reserved word leads,
            // unlike in the constant-buffer record.
            std::array<u32, 4> w = {0, 0, 0, 0};
            word(e, p, "reserved", false, w[0]);
            binding(e, p, t, bindings, w[1]);
            word(e, p, "slot", true, w[2]);
            word(e, p, "reserved2", false, w[3]);
            out.unordered_access.push_back(w);
        });
        static const char *const SMP_KEYS[] = {"sampler", "slot", "reserved", nullptr};
        each_object(s, path, "samplers", [&](const ConfigValue &e, const std::string &p, u32) {
            m_source.only_keys(e, p, "a sampler slot", SMP_KEYS);
            // Word order: sampler id, slot, reserved. There is no binding index, as a sampler slot
            // refers to its sampler by name id, which is therefore required.
            std::array<u32, 3> w = {0, 0, 0};
            name(e, p, "sampler", true, w[0]);
            word(e, p, "slot", true, w[1]);
            word(e, p, "reserved", false, w[2]);
            out.samplers.push_back(w);
        });
    }

    // Fills two records from one source object: out takes the layer, merge, flag and instance
    // data, while program takes the render states, samplers, stages and stream output. template_()
    // adds both at the same index. t and bindings are only read, to resolve the binding names used
    // in the stages.
    void pass(const ConfigValue &p, const std::string &path, const LibraryTemplateDesc &t,
              const std::map<std::string, u32> &bindings, LibraryPassDesc &out, LibraryProgramDesc &program)
    {
        static const char *const KEYS[] = {"layer",
                                           "merge",
                                           "flag",
                                           "word",
                                           "instance_variables",
                                           "instance_stride",
                                           "buffer_handle_offset",
                                           "first_element_offsets",
                                           "render_states",
                                           "samplers",
                                           "stages",
                                           "stream_output",
                                           "instance_multiplier",
                                           nullptr};
        m_source.only_keys(p, path, "a pass", KEYS);
        name(p, path, "layer", false, out.layer_name);
        flag(p, path, "merge", out.merge);
        name(p, path, "flag", false, out.pass_flag_name);
        word(p, path, "word", false, out.pass_word);
        static const char *const MAP_KEYS[] = {"source", "destination", "size", nullptr};
        each_object(p, path, "instance_variables", [&](const ConfigValue &e, const std::string &q, u32) {
            m_source.only_keys(e, q, "an instance variable", MAP_KEYS);
            // Word order: source, destination, size; all three must be given.
            std::array<u32, 3> w = {0, 0, 0};
            word(e, q, "source", true, w[0]);
            word(e, q, "destination", true, w[1]);
            word(e, q, "size", true, w[2]);
            out.instance_variables.push_back(w);
        });
        word(p, path, "instance_stride", false, out.instance_stride);
        word(p, path, "buffer_handle_offset", false, out.buffer_handle_offset);
        if (const ConfigValue *offsets = m_source.array(p, path, "first_element_offsets")) {
            // Too many offsets are reported once, and the loop below still stops at 8, so the
            // index into first_element_offsets stays from 0 to 7.
            if (offsets->array_size() > 8)
                m_source.fail(key_path(path, "first_element_offsets"), "at most 8 offsets");
            for (u32 i = 0; i < offsets->array_size() && i < 8; ++i) {
                const ConfigValue &v = (*offsets->array())[i];
                const f64 x = v.number();
                // The same range rule as in word(), repeated because these are list elements and
                // not members with a key. Places that are not listed keep their default.
                if (!v.is_number() || x < 0 || x > 4294967295.0 || std::floor(x) != x)
                    m_source.fail(at(key_path(path, "first_element_offsets"), i), "not a whole number");
                else
                    out.first_element_offsets[i] = u32(x);
            }
        }
        // Must come before nothing else in particular, but replaces the whole list, unlike the
        // samplers below, which are added one at a time.
        program.render_states = settings(p, path, "render_states");
        static const char *const SAMPLER_KEYS[] = {"name", "settings", nullptr};
        each_object(p, path, "samplers", [&](const ConfigValue &e, const std::string &q, u32) {
            m_source.only_keys(e, q, "a sampler", SAMPLER_KEYS);
            test::LibrarySamplerDesc sampler;
            name(e, q, "name", true, sampler.name);
            sampler.settings = settings(e, q, "settings");
            program.samplers.push_back(sampler);
        });
        // The position in this list is the stage's index in program.stages and in byte_code()'s
        // table: "vertex" is 0 and "compute" is 5. The closing null is for only_keys; the loop
        // stops at 6 before it.
        static const char *const STAGES[] = {"vertex", "domain", "hull", "geometry", "pixel", "compute", nullptr};
        if (const ConfigValue *stages = m_source.object(p, path, "stages")) {
            const std::string base = key_path(path, "stages");
            m_source.only_keys(*stages, base, "the stages", STAGES);
            for (u32 k = 0; k < 6; ++k)
                if (const ConfigValue *s = m_source.object(*stages, base, STAGES[k]))
                    stage(*s, key_path(base, STAGES[k]), k, t, bindings, program.stages[k]);
        }
        static const char *const SO_KEYS[] = {"semantic", "index", "start", "count", "slot", nullptr};
        each_object(p, path, "stream_output", [&](const ConfigValue &e, const std::string &q, u32) {
            m_source.only_keys(e, q, "a stream-output element", SO_KEYS);
            // Word order: semantic, index, start, count, slot. Only the semantic and the count
            // must be given.
            std::array<u32, 5> w = {0, 0, 0, 0, 0};
            const ConfigValue *semantic = e.find_member("semantic");
            static const char *const SEMANTICS[] = {"POSITION", "NORMAL", "TEXCOORD"};
            bool known = false;
            // The semantic is stored as its position in the list, so "TEXCOORD" gives 2. A missing
            // value or one that is not a string skips the loop and is reported as unknown, with
            // the same message as a wrong name.
            for (u32 k = 0; semantic && semantic->is_string() && k < 3; ++k)
                if (std::strcmp(semantic->c_str(), SEMANTICS[k]) == 0) {
                    w[0] = k;
                    known = true;
                }
            if (!known)
                m_source.fail(key_path(q, "semantic"), "\"POSITION\", \"NORMAL\" or \"TEXCOORD\"");
            word(e, q, "index", false, w[1]);
            word(e, q, "start", false, w[2]);
            word(e, q, "count", true, w[3]);
            word(e, q, "slot", false, w[4]);
            program.stream_output.push_back(w);
        });
        word(p, path, "instance_multiplier", false, program.instance_multiplier);
    }

    // Turns a type into its number. The plain names count from 0 and the array forms lie 8 higher:
    // "vector3" is 2 and "vector3_array" is 10. A number is also taken and goes through word(),
    // which sets no upper limit of 15.
    bool variable_type(const ConfigValue &v, const std::string &path, u32 &out)
    {
        static const char *const TYPES[] = {"scalar",    "vector2", "vector3", "vector4",
                                            "matrix4x4", "integer", "word",    "boolean"};
        const ConfigValue *type = v.find_member("type");
        if (type && type->is_string()) {
            const std::string text(type->c_str(), type->string_length());
            for (u32 k = 0; k < 8; ++k) {
                if (text == TYPES[k]) {
                    out = k;
                    return true;
                }
                if (text == std::string(TYPES[k]) + "_array") {
                    out = k + 8;
                    return true;
                }
            }
            m_source.fail(key_path(path, "type"),
                          "\"" + text +
                              "\" is not a variable type (scalar, vector2, vector3, "
                              "vector4, matrix4x4, integer, word, boolean, or one with \"_array\")");
            return false;
        }
        return word(v, path, "type", true, out);
    }

    // Fills a template and its programs. Bindings are read first because the slots inside the
    // passes refer to them by name or index. out and programs are expected to be empty, so that
    // binding indices and pass positions count from 0.
    void template_(const ConfigValue &object, const std::string &path, const std::string &template_name,
                   LibraryTemplateDesc &out, std::vector<LibraryProgramDesc> &programs)
    {
        static const char *const KEYS[] = {"data_size", "bindings",      "constant_buffers",
                                           "passes",    "pass_key_mode", nullptr};
        m_source.only_keys(object, path, "a template", KEYS);
        out.name = hash(template_name);
        word(object, path, "data_size", true, out.data_size);
        word(object, path, "pass_key_mode", false, out.pass_key_mode);
        // Maps a binding's name to its place in out.bindings, for binding() to look up.
        std::map<std::string, u32> bindings;
        static const char *const BINDING_KEYS[] = {"name", "kind", "slot", nullptr};
        each_object(object, path, "bindings", [&](const ConfigValue &b, const std::string &p, u32 i) {
            m_source.only_keys(b, p, "a binding", BINDING_KEYS);
            // Word order: name id, kind, slot.
            std::array<u32, 3> w = {0, 0, 0};
            std::string text;
            if (m_source.text(b, p, "name", true, text)) {
                w[0] = hash(text);
                // If a name repeats, insert keeps the first place, so the name goes on meaning the
                // earlier binding. i equals the place in out.bindings as long as no element was
                // refused, and a refused one stops the write anyway.
                bindings.insert({text, i});
            }
            word(b, p, "kind", true, w[1]);
            word(b, p, "slot", true, w[2]);
            out.bindings.push_back(w);
        });
        static const char *const LAYOUT_KEYS[] = {"size", "base", "variables", nullptr};
        static const char *const VARIABLE_KEYS[] = {"name", "type", "count", "offset", "stride", nullptr};
        each_object(object, path, "constant_buffers", [&](const ConfigValue &l, const std::string &p, u32) {
            m_source.only_keys(l, p, "a constant buffer", LAYOUT_KEYS);
            test::LibraryLayoutDesc layout;
            word(l, p, "size", true, layout.size);
            word(l, p, "base", false, layout.base_offset);
            each_object(l, p, "variables", [&](const ConfigValue &v, const std::string &q, u32) {
                m_source.only_keys(v, q, "a variable", VARIABLE_KEYS);
                // Word order: type, count, name id, offset, stride. The count starts at 1, so a
                // variable without "count" is a single one.
                std::array<u32, 5> w = {0, 1, 0, 0, 0};
                variable_type(v, q, w[0]);
                word(v, q, "count", false, w[1]);
                name(v, q, "name", true, w[2]);
                word(v, q, "offset", true, w[3]);
                // The type's own size is put in first, and a given "stride" then replaces it: a
                // vector3 gets 12 unless the source says, for example, 16. The type must be read
                // before this line.
                w[4] = shader_variable_size(w[0]);
                word(v, q, "stride", false, w[4]);
                layout.variables.push_back(w);
            });
            out.layouts.push_back(layout);
        });
        const ConfigValue *passes = m_source.array(object, path, "passes");
        // The fault is placed at the first pass too many, whose index equals the limit. The passes
        // are still read below so that their own faults show as well.
        if (passes && passes->array_size() > MAX_SHADER_PASSES)
            m_source.fail(at(key_path(path, "passes"), MAX_SHADER_PASSES),
                          "a template has at most " + std::to_string(MAX_SHADER_PASSES) + " passes");
        each_object(object, path, "passes", [&](const ConfigValue &p, const std::string &q, u32) {
            // A pass and its program are added together, so they share an index. The references
            // from back() stay good during pass(), which adds to neither of the two vectors.
            out.passes.emplace_back();
            programs.emplace_back();
            pass(p, q, out, bindings, out.passes.back(), programs.back());
        });
    }

    // Gives the size in bytes of one element. The low three bits drop the array mark, so 10
    // (vector3_array) is looked up as 2 and gives 12. Type numbers from 16 up give 0.
    static u32 shader_variable_size(u32 type)
    {
        static const u32 SIZES[8] = {4, 8, 12, 16, 64, 4, 4, 4};
        return type < 16 ? SIZES[type & 7] : 0;
    }

    // Reads the shaders, each a set of layers with candidate templates. Shaders and layers come
    // out in name order, while a layer's candidates keep the order of their list. templates must
    // hold the library's full set by now, since a name not found there is refused.
    void selectors(const ConfigValue &root, const std::map<std::string, u32> &templates,
                   std::vector<test::LibrarySelectorDesc> &out)
    {
        const ConfigValue *shaders = m_source.object(root, "", "shaders");
        if (!shaders)
            return;
        static const char *const CANDIDATE_KEYS[] = {"template", "condition", nullptr};
        for (const auto &[shader_name, shader_value] : by_name(*shaders)) {
            const ConfigValue &shader = *shader_value;
            const std::string path = key_path("shaders", shader_name.c_str());
            if (!shader.is_object()) {
                m_source.fail(path, "a shader is an object of layers, each a list of { template = \"...\" }");
                continue;
            }
            test::LibrarySelectorDesc selector;
            selector.name = hash(shader_name);
            for (const auto &[layer_name, layer_value] : by_name(shader)) {
                // Tested here so that a layer of the wrong type gets a message showing the form it
                // should have, and no empty layer is added for it.
                if (!layer_value->is_array()) {
                    m_source.fail(key_path(path, layer_name.c_str()),
                                  "a layer is a list of candidates ([{ template = \"...\" }])");
                    continue;
                }
                test::LibraryLayerDesc desc;
                desc.layer_name = hash(layer_name);
                each_object(shader, path, layer_name.c_str(), [&](const ConfigValue &c, const std::string &p, u32) {
                    m_source.only_keys(c, p, "a candidate", CANDIDATE_KEYS);
                    test::LibraryCandidateDesc candidate;
                    std::string template_name, condition;
                    // The id is stored even when the template is unknown; the fault keeps it from
                    // being written. Candidates refer to templates by this id alone and not by
                    // index.
                    if (m_source.text(c, p, "template", true, template_name)) {
                        if (!templates.count(template_name))
                            m_source.fail(key_path(p, "template"),
                                          "the library has no template \"" + template_name + "\"");
                        candidate.template_name = hash(template_name);
                    }
                    // An absent or empty condition leaves candidate.condition empty, which the
                    // library report prints as a candidate without a condition. A text that is
                    // given is compiled to bytes right here, so its errors can name the key.
                    if (m_source.text(c, p, "condition", false, condition) && !condition.empty()) {
                        std::string error;
                        if (!test::compile_shader_condition(condition, candidate.condition, error))
                            m_source.fail(key_path(p, "condition"), error);
                    }
                    desc.candidates.push_back(candidate);
                });
                selector.layers.push_back(desc);
            }
            out.push_back(selector);
        }
    }

private:
    // Shared with the calling compile function, which asks it at the end whether a fault was
    // recorded.
    SourceText &m_source;
    // The library source's path from the source root; hlsl() builds the HLSL file's name from its
    // parent folder.
    std::string m_relative;
    // The library source's folder on disk, where byte_code() opens files.
    std::filesystem::path m_folder;
    // Null when the caller wants no names; hash() tests for that.
    std::vector<std::string> *m_names;
    // Either the caller's compiler or a local one of the compile function; not owned here.
    HlslCompiler &m_hlsl;
};

// What the engine's reader says of the bytes: null when it takes them.
std::string engine_refusal(const std::vector<u8> &bytes)
{
    Allocator &allocator = *default_allocator();
    SharedRef<InputStream> stream =
        SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(bytes.data(), bytes.size()), allocator);
    StreamReader reader(allocator, stream);
    ShaderLibrary library(allocator);
    ShaderProgramLists lists(allocator);
    const char *why = nullptr;
    // The reads must follow the order of the stream: library word, version, templates, selectors,
    // program lists. Another order would take one part's bytes for another's.
    library.library_word = reader.read_u32();
    library.version = reader.read_u32();
    // The first part that cannot be read ends the chain and leaves its reason in why. The check
    // across the records runs only when all three parts were read, since it compares them with
    // each other.
    if (read_shader_templates(reader, library.templates, why) &&
        read_shader_selectors(reader, library.selectors, why) && read_shader_program_lists(reader, lists.lists, why))
        why = check_shader_records(library.templates, library.selectors, lists.lists, 0);
    // No reason becomes an empty string, which compile_shader_library_source takes as acceptance.
    return why ? why : "";
}

} // namespace shader_library_source_detail

namespace slsd = shader_library_source_detail;

namespace shader_library_source_detail {

// The templates and shaders of a library or single-shader source, in name order; what is wrong is reported.
void read_library(SourceText &source, LibraryReader &reader, const ConfigValue &root_value,
                  test::ShaderLibraryDesc &library)
{
    // Holds the templates read so far with their ids; it serves both the clash test below and the
    // look-up in selectors().
    std::map<std::string, u32> templates;
    if (const ConfigValue *list = source.object(root_value, "", "templates")) {
        for (const auto &[name, value] : by_name(*list)) {
            const std::string path = key_path("templates", name.c_str());
            if (!value->is_object()) {
                source.fail(path, "a template is an object ({ data_size = ... passes = [...] })");
                continue;
            }
            // Hashed directly and not through the reader, as template_() hashes the same name and
            // adds it to the caller's list; going through the reader here would list it twice.
            const u32 id = IdString32(name.c_str()).id;
            // Different names can hash to the same 32-bit id. Since candidates carry only the id,
            // two such templates could not be told apart, so each earlier one with this id is
            // reported.
            for (const auto &[other, other_id] : templates)
                if (other_id == id)
                    source.fail(path, "\"" + name + "\" and \"" + other + "\" have the same id; rename one");
            templates.insert({name, id});
            // Both lists grow together, so the program list at an index belongs to the template at
            // that index. A template that is not an object was skipped before this and adds to
            // neither.
            library.templates.emplace_back();
            library.program_lists.emplace_back();
            reader.template_(*value, path, name, library.templates.back(), library.program_lists.back());
        }
    }
    // Comes last, because a shader may name any template of the source and the map is complete
    // only now.
    reader.selectors(root_value, templates, library.selectors);
}

} // namespace shader_library_source_detail

bool compile_shader_library_source(const std::string &relative, const std::filesystem::path &root,
                                   std::vector<u8> &in_out_bytes, std::vector<std::string> *out_names,
                                   HlslCompiler *hlsl)
{
    SourceText source(relative, std::string(in_out_bytes.begin(), in_out_bytes.end()));
    if (!source.ok())
        return false;
    const ConfigValue &root_value = source.root();
    static const char *const KEYS[] = {"library_word", "templates", "shaders", nullptr};
    source.only_keys(root_value, "", "a shader library", KEYS);
    // Used only when the caller passes no compiler. It is declared before the reader, which keeps
    // a reference to it and so must be gone first.
    HlslCompiler uncached(root);
    slsd::LibraryReader reader(source, relative, (root / relative).parent_path(), out_names, hlsl ? *hlsl : uncached);
    test::ShaderLibraryDesc library;
    reader.word(root_value, "", "library_word", false, library.library_word);
    slsd::read_library(source, reader, root_value, library);
    // Stops before the write if a fault was recorded anywhere above, as the description may then
    // hold half-filled records.
    if (!source.ok())
        return false;
    // Written to a separate vector, so a library that the trial read refuses leaves the caller's
    // bytes as they were.
    std::vector<u8> bytes = test::write_shader_library(library);
    const std::string refusal = slsd::engine_refusal(bytes);
    if (!refusal.empty()) {
        source.fail("templates", "the engine would refuse the library: " + refusal);
        return false;
    }
    in_out_bytes = std::move(bytes);
    return true;
}

// Reads its templates and shader the way a library does, then moves them into the blob form of a
// single shader, which adds the render configurations. The library record is only a stop on the
// way and is not written out itself.
bool compile_shader_source(const std::string &relative, const std::filesystem::path &root,
                           std::vector<u8> &in_out_bytes, std::vector<std::string> *out_names, HlslCompiler *hlsl)
{
    SourceText source(relative, std::string(in_out_bytes.begin(), in_out_bytes.end()));
    if (!source.ok())
        return false;
    const ConfigValue &root_value = source.root();
    static const char *const KEYS[] = {"templates", "shaders", "compatible_with", nullptr};
    source.only_keys(root_value, "", "a shader", KEYS);
    HlslCompiler uncached(root);
    slsd::LibraryReader reader(source, relative, (root / relative).parent_path(), out_names, hlsl ? *hlsl : uncached);
    test::ShaderLibraryDesc library;
    slsd::read_library(source, reader, root_value, library);
    // ok() is asked first because a shader refused for another fault is not in the list; without
    // that, one fault would also draw a misleading count.
    if (source.ok() && library.selectors.size() != 1)
        source.fail("shaders",
                    "a shader resource holds exactly one shader, not " + std::to_string(library.selectors.size()));
    test::ShaderBlobDesc blob;
    const ConfigValue *configs = source.array(root_value, "", "compatible_with");
    // A null list can also mean a value of the wrong type, so this message is kept for a key that
    // is not there at all.
    if (!configs && !root_value.find_member("compatible_with"))
        source.fail("compatible_with", "a shader lists the render configurations it is for: "
                                       "compatible_with = [\"forward\"]");
    for (u32 i = 0; configs && i < configs->array_size(); ++i) {
        const ConfigValue &element = (*configs->array())[i];
        if (!element.is_string() || element.string_length() == 0) {
            source.fail(slsd::at("compatible_with", i), "not a render configuration's name");
            continue;
        }
        // Render configurations are known by 64-bit ids, unlike the 32-bit ids of shaders and
        // templates, and these names are not added to out_names.
        blob.render_configs.push_back(IdString64(std::string(element.c_str(), element.string_length()).c_str()).id);
    }
    if (!source.ok())
        return false;
    // Index 0 exists here: any count other than one was recorded as a fault above, and the
    // function has returned by now if there was one.
    const test::LibrarySelectorDesc &selector = library.selectors[0];
    blob.shader_name = selector.name;
    for (const test::LibraryLayerDesc &layer : selector.layers) {
        // Starts with no candidates; the loop below copies the template id and the compiled
        // condition of each, in the same order.
        test::BlobLayerDesc out{layer.layer_name, {}};
        for (const test::LibraryCandidateDesc &c : layer.candidates)
            out.candidates.push_back({c.template_name, c.condition});
        blob.layers.push_back(out);
    }
    // The two lists are taken over unchanged, so they stay matched by index.
    blob.templates = library.templates;
    blob.program_lists = library.program_lists;
    std::vector<u8> bytes = test::write_shader_blob(blob);
    Allocator &allocator = *default_allocator();
    const char *why = nullptr;
    // A trial read of the finished bytes by the engine's reader. The object itself is not used;
    // whether the pointer is null decides the outcome, and why then holds the reason.
    ShaderResource *read = read_shader_blob(allocator, bytes.data(), u32(bytes.size()), 0, why);
    destroy_shader_resource(read);
    if (!read) {
        source.fail("templates", std::string("the engine would refuse the shader: ") + (why ? why : ""));
        return false;
    }
    in_out_bytes = std::move(bytes);
    return true;
}

// Turns a list of library names into their 64-bit ids. has_library answers whether a library of
// that name exists and is asked once per usable entry.
bool compile_shader_library_group_source(const std::string &relative, const HasLibrary &has_library,
                                         std::vector<u8> &in_out_bytes)
{
    SourceText source(relative, std::string(in_out_bytes.begin(), in_out_bytes.end()));
    if (!source.ok())
        return false;
    static const char *const KEYS[] = {"libraries", nullptr};
    source.only_keys(source.root(), "", "a shader library group", KEYS);
    std::vector<u64> names;
    const ConfigValue *list = source.array(source.root(), "", "libraries");
    // Only an absent key gets this message; an empty list is a list and passes.
    if (!list && !source.root().find_member("libraries"))
        source.fail("libraries", "a group lists its libraries: libraries = [\"name\"]");
    for (u32 i = 0; list && i < list->array_size(); ++i) {
        const ConfigValue &element = (*list->array())[i];
        const std::string path = slsd::at("libraries", i);
        if (!element.is_string() || element.string_length() == 0) {
            source.fail(path, "not a library's resource name");
            continue;
        }
        const std::string name(element.c_str(), element.string_length());
        // An unknown library is reported and its id still added; the fault keeps the list from
        // being written.
        if (!has_library(name))
            source.fail(path, "there is no shader library \"" + name + "\" (a \"" + name + ".shader_library\")");
        names.push_back(IdString64(name.c_str()).id);
    }
    if (!source.ok())
        return false;
    // The ids are written in the order of the source list, without sorting.
    in_out_bytes = test::write_shader_library_group(names);
    return true;
}

} // namespace ironfern::data_tool
