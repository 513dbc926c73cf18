// Shader library and group resources: the writer's bytes read back field for field, and damaged or inconsistent
// libraries refused whole, with the reason, the category and the resource's name, leaving no memory behind.
#include "foundation/id_string.h"
#include "render/material_resource.h"
#include "render/shader_library.h"
#include "render/shader_library_group.h"
#include "resource/memory_input_stream.h"
#include "resource/resource_load_request.h"
#include "resource/stream_reader.h"
#include "support/log_lines.h"
#include "support/shader_library_fixture.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace ironfern {
namespace shader_library_test {

using namespace test;

// Every field as "path=value" lines, once from the writer's description and once from the loaded records, by two
// walks written apart so that a field one side drops or moves shows as a differing line.
class Lines {
public:
    template <class T> void add(const std::string &path, T value)
    {
        std::ostringstream line;
        line << path << "=" << u64(value);
        m_lines.push_back(line.str());
    }
    void bytes(const std::string &path, const u8 *data, u32 size)
    {
        std::ostringstream line;
        line << path << "=[";
        for (u32 i = 0; i < size; ++i)
            line << (i ? " " : "") << u32(data[i]);
        m_lines.push_back(line.str() + "]");
    }
    const std::vector<std::string> &lines() const { return m_lines; }

private:
    std::vector<std::string> m_lines;
};

std::string at(const std::string &path, size_t i)
{
    return path + "[" + std::to_string(i) + "]";
}

template <size_t N, class F> void words(Lines &out, const std::string &path, size_t count, F word)
{
    out.add(path + ".count", count);
    for (size_t i = 0; i < count; ++i)
        for (size_t w = 0; w < N; ++w)
            out.add(at(path, i) + "." + std::to_string(w), word(i, w));
}

std::vector<std::string> described(const ShaderLibraryDesc &d)
{
    Lines out;
    out.add("word", d.library_word);
    out.add("version", d.version);
    for (size_t t = 0; t < d.templates.size(); ++t) {
        const LibraryTemplateDesc &tt = d.templates[t];
        const std::string p = at("template", t);
        out.add(p + ".name", tt.name);
        out.add(p + ".data_size", tt.data_size);
        words<3>(out, p + ".binding", tt.bindings.size(), [&](size_t i, size_t w) { return tt.bindings[i][w]; });
        for (size_t l = 0; l < tt.layouts.size(); ++l) {
            const LibraryLayoutDesc &ll = tt.layouts[l];
            words<5>(out, at(p + ".layout", l) + ".variable", ll.variables.size(),
                     [&](size_t i, size_t w) { return ll.variables[i][w]; });
            out.add(at(p + ".layout", l) + ".size", ll.size);
            out.add(at(p + ".layout", l) + ".base", ll.base_offset);
        }
        for (size_t k = 0; k < tt.passes.size(); ++k) {
            const LibraryPassDesc &pp = tt.passes[k];
            const std::string q = at(p + ".pass", k);
            out.add(q + ".layer", pp.layer_name);
            out.add(q + ".merge", pp.merge);
            out.add(q + ".flag", pp.pass_flag_name);
            out.add(q + ".word", pp.pass_word);
            words<3>(out, q + ".map", pp.instance_variables.size(),
                     [&](size_t i, size_t w) { return pp.instance_variables[i][w]; });
            out.add(q + ".stride", pp.instance_stride);
            out.add(q + ".buffer_handle", pp.buffer_handle_offset);
            for (size_t e = 0; e < 8; ++e)
                out.add(at(q + ".first_element", e), pp.first_element_offsets[e]);
        }
        out.add(p + ".mode", tt.pass_key_mode);
    }
    for (size_t s = 0; s < d.selectors.size(); ++s) {
        const std::string p = at("selector", s);
        out.add(p + ".name", d.selectors[s].name);
        for (size_t l = 0; l < d.selectors[s].layers.size(); ++l) {
            const LibraryLayerDesc &ll = d.selectors[s].layers[l];
            out.add(at(p + ".layer", l) + ".name", ll.layer_name);
            for (size_t c = 0; c < ll.candidates.size(); ++c) {
                out.add(at(at(p + ".layer", l) + ".candidate", c) + ".template", ll.candidates[c].template_name);
                out.bytes(at(at(p + ".layer", l) + ".candidate", c) + ".condition", ll.candidates[c].condition.data(),
                          u32(ll.candidates[c].condition.size()));
            }
        }
    }
    auto settings = [&](const std::string &p, const std::vector<LibraryStateSetting> &list) {
        out.add(p + ".count", list.size());
        for (size_t i = 0; i < list.size(); ++i) {
            out.add(at(p, i) + ".key", list[i].key);
            out.add(at(p, i) + ".flag", list[i].flag);
            out.add(at(p, i) + ".value", list[i].value);
            out.add(at(p, i) + ".extra", list[i].extra);
        }
    };
    for (size_t l = 0; l < d.program_lists.size(); ++l)
        for (size_t k = 0; k < d.program_lists[l].size(); ++k) {
            const LibraryProgramDesc &pr = d.program_lists[l][k];
            const std::string p = at(at("list", l) + ".program", k);
            settings(p + ".states", pr.render_states);
            for (size_t s = 0; s < pr.samplers.size(); ++s) {
                out.add(at(p + ".sampler", s) + ".name", pr.samplers[s].name);
                settings(at(p + ".sampler", s) + ".settings", pr.samplers[s].settings);
            }
            for (size_t g = 0; g < 6; ++g) {
                const LibraryStageDesc &st = pr.stages[g];
                const std::string q = at(p + ".stage", g);
                out.bytes(q + ".code", st.bytecode.data(), u32(st.bytecode.size()));
                words<4>(out, q + ".cb", st.constant_buffers.size(),
                         [&](size_t i, size_t w) { return st.constant_buffers[i][w]; });
                words<4>(out, q + ".res", st.resources.size(), [&](size_t i, size_t w) { return st.resources[i][w]; });
                words<4>(out, q + ".uav", st.unordered_access.size(),
                         [&](size_t i, size_t w) { return st.unordered_access[i][w]; });
                words<3>(out, q + ".smp", st.samplers.size(), [&](size_t i, size_t w) { return st.samplers[i][w]; });
            }
            words<5>(out, p + ".so", pr.stream_output.size(),
                     [&](size_t i, size_t w) { return pr.stream_output[i][w]; });
            out.add(p + ".multiplier", pr.instance_multiplier);
        }
    return out.lines();
}

std::vector<std::string> loaded(const ShaderLibrary &d)
{
    Lines out;
    out.add("word", d.library_word);
    out.add("version", d.version);
    for (u32 t = 0; t < d.templates.size(); ++t) {
        const ShaderTemplateDesc &tt = d.templates[t];
        const std::string p = at("template", t);
        out.add(p + ".name", tt.name);
        out.add(p + ".data_size", tt.layout.data_size);
        const auto &b = tt.layout.bindings;
        words<3>(out, p + ".binding", b.size(), [&](size_t i, size_t w) {
            const u32 v[3] = {b[u32(i)].name, b[u32(i)].kind, b[u32(i)].slot_offset};
            return v[w];
        });
        for (u32 l = 0; l < tt.constant_buffer_layouts.size(); ++l) {
            const ConstantBufferLayout &ll = tt.constant_buffer_layouts[l];
            words<5>(out, at(p + ".layout", l) + ".variable", ll.variables.size(), [&](size_t i, size_t w) {
                const ShaderVariableDesc &v = ll.variables[u32(i)];
                const u32 f[5] = {v.type, v.element_count, v.name, v.offset, v.stride};
                return f[w];
            });
            out.add(at(p + ".layout", l) + ".size", ll.size);
            out.add(at(p + ".layout", l) + ".base", ll.base_offset);
        }
        for (u32 k = 0; k < tt.passes.size(); ++k) {
            const ShaderPassDesc &pp = tt.passes[k];
            const std::string q = at(p + ".pass", k);
            out.add(q + ".layer", pp.layer_name);
            out.add(q + ".merge", pp.merge);
            out.add(q + ".flag", pp.pass_flag_name);
            out.add(q + ".word", pp.pass_word);
            words<3>(out, q + ".map", pp.instance_variables.size(), [&](size_t i, size_t w) {
                const InstanceVariableMap &m = pp.instance_variables[u32(i)];
                const u32 f[3] = {m.source_offset, m.destination_offset, m.size};
                return f[w];
            });
            out.add(q + ".stride", pp.instance_stride);
            out.add(q + ".buffer_handle", pp.buffer_handle_offset);
            for (u32 e = 0; e < 8; ++e)
                out.add(at(q + ".first_element", e), pp.first_element_offsets[e]);
        }
        out.add(p + ".mode", tt.pass_key_mode);
    }
    for (u32 s = 0; s < d.selectors.size(); ++s) {
        const std::string p = at("selector", s);
        out.add(p + ".name", d.selectors[s].name);
        for (u32 l = 0; l < d.selectors[s].layers.size(); ++l) {
            const ShaderLayerDesc &ll = d.selectors[s].layers[l];
            out.add(at(p + ".layer", l) + ".name", ll.layer_name);
            for (u32 c = 0; c < ll.candidates.size(); ++c) {
                out.add(at(at(p + ".layer", l) + ".candidate", c) + ".template", ll.candidates[c].template_name);
                out.bytes(at(at(p + ".layer", l) + ".candidate", c) + ".condition", ll.candidates[c].condition.data(),
                          ll.candidates[c].condition.size());
            }
        }
    }
    auto settings = [&](const std::string &p, const Array<StateSetting> &list) {
        out.add(p + ".count", list.size());
        for (u32 i = 0; i < list.size(); ++i) {
            out.add(at(p, i) + ".key", list[i].id);
            out.add(at(p, i) + ".flag", list[i].kind);
            out.add(at(p, i) + ".value", list[i].value);
            out.add(at(p, i) + ".extra", list[i].extra);
        }
    };
    const auto &lists = d.program_lists->lists;
    for (u32 l = 0; l < lists.size(); ++l)
        for (u32 k = 0; k < lists[l].size(); ++k) {
            const ShaderProgramDesc &pr = lists[l][k];
            const std::string p = at(at("list", l) + ".program", k);
            settings(p + ".states", pr.render_states);
            for (u32 s = 0; s < pr.samplers.size(); ++s) {
                out.add(at(p + ".sampler", s) + ".name", pr.samplers[s].name);
                settings(at(p + ".sampler", s) + ".settings", pr.samplers[s].settings);
            }
            for (u32 g = 0; g < 6; ++g) {
                const ShaderStageDesc &st = pr.stages[g];
                const std::string q = at(p + ".stage", g);
                out.bytes(q + ".code", st.bytecode.data(), st.bytecode.size());
                words<4>(out, q + ".cb", st.constant_buffers.size(), [&](size_t i, size_t w) {
                    const ConstantBufferSlotDesc &e = st.constant_buffers[u32(i)];
                    const u32 f[4] = {e.binding, e.size, e.slot, e.reserved};
                    return f[w];
                });
                words<4>(out, q + ".res", st.resources.size(), [&](size_t i, size_t w) {
                    const ResourceSlotDesc &e = st.resources[u32(i)];
                    const u32 f[4] = {e.sampler_name, e.binding, e.slot, e.reserved};
                    return f[w];
                });
                words<4>(out, q + ".uav", st.unordered_access.size(), [&](size_t i, size_t w) {
                    const UnorderedAccessSlotDesc &e = st.unordered_access[u32(i)];
                    const u32 f[4] = {e.reserved, e.binding, e.slot, e.reserved2};
                    return f[w];
                });
                words<3>(out, q + ".smp", st.samplers.size(), [&](size_t i, size_t w) {
                    const SamplerSlotDesc &e = st.samplers[u32(i)];
                    const u32 f[3] = {e.sampler_name, e.slot, e.reserved};
                    return f[w];
                });
            }
            words<5>(out, p + ".so", pr.stream_output.size(), [&](size_t i, size_t w) {
                const StreamOutputElement &e = pr.stream_output[u32(i)];
                const u32 f[5] = {e.semantic, e.semantic_index, e.start_component, e.component_count, e.output_slot};
                return f[w];
            });
            out.add(p + ".multiplier", pr.instance_multiplier);
        }
    return out.lines();
}

constexpr u64 LIBRARY_NAME = 0x1234abcd5678ef00ull;

// Loads bytes as the loader thread does; the object, or null.
void *load(ResourceLoadFunction callback, const std::vector<u8> &bytes, Allocator &allocator)
{
    SharedRef<InputStream> memory =
        SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(bytes.data(), bytes.size()), allocator);
    StreamReader reader(allocator, memory);
    return callback(nullptr, LIBRARY_NAME, reader, allocator, nullptr);
}

std::string refusal_prefix(const char *what)
{
    return std::string("ShaderLibraryLoader: ") + what + " " + format_id64(IdString64::from_id(LIBRARY_NAME)) +
           " is refused: ";
}

TEST(ShaderLibrary, TheWrittenLibraryReadsBackFieldForFieldWhateverItsVersionWord)
{
    for (u32 version : {72u, 71u, 0xffffffffu}) {
        ShaderLibraryDesc desc = rich_shader_library();
        desc.version = version;
        TestAllocator memory("library");
        LogLines log;
        auto *library = static_cast<ShaderLibrary *>(load(shader_library_load, write_shader_library(desc), memory));
        ASSERT_NE(library, nullptr) << (log.errors.empty() ? "" : log.errors[0]);
        EXPECT_EQ(loaded(*library), described(desc));
        EXPECT_TRUE(log.errors.empty() && log.warnings.empty());
        // Links are the loader's: nothing is linked by reading.
        for (const ShaderTemplateDesc &t : library->templates)
            EXPECT_EQ(t.programs, nullptr);
        shader_library_unload(nullptr, library, memory, nullptr);
        EXPECT_EQ(memory.live_blocks(), 0u);
    }
}

// One change to the rich library, and the words its refusal must say.
struct Damage {
    const char *name;
    std::function<void(ShaderLibraryDesc &)> change;
    std::function<void(std::vector<u8> &)> patch; // on the written bytes, after change
    const char *reason;
};

TEST(ShaderLibrary, DamagedAndInconsistentLibrariesAreRefusedWholeWithTheirReason)
{
    const std::vector<Damage> cases = {
        {"a huge template count", nullptr, [](std::vector<u8> &b) { std::memset(&b[8], 0xee, 4); },
         "templates: count 4008636142 does not fit"},
        {"a huge byte-code size", nullptr,
         [](std::vector<u8> &b) {
             // The first stage's byte string follows the first program's states and samplers: find its SBC1 magic.
             for (size_t i = 4; i + 4 <= b.size(); ++i)
                 if (std::memcmp(&b[i], "SBC1", 4) == 0) {
                     std::memset(&b[i - 4], 0xff, 4);
                     break;
                 }
         },
         "stage byte code: count 4294967295 does not fit"},
        {"eight passes",
         [](ShaderLibraryDesc &d) {
             d.templates[1].passes.resize(8, d.templates[1].passes[0]);
             d.program_lists[1].resize(8, d.program_lists[1][0]);
         },
         nullptr, "8 passes (at most 7)"},
        {"fewer program lists than templates", [](ShaderLibraryDesc &d) { d.program_lists.pop_back(); }, nullptr,
         "1 program lists for 2 templates"},
        {"fewer programs than passes", [](ShaderLibraryDesc &d) { d.program_lists[0].pop_back(); }, nullptr,
         "1 programs for 2 passes"},
        {"a slot past the data size", [](ShaderLibraryDesc &d) { d.templates[0].bindings[2][2] = 157; }, nullptr,
         "binding 2's slot at 157 passes the data size 160"},
        {"a layout past the data size", [](ShaderLibraryDesc &d) { d.templates[0].layouts[0].base_offset = 96; },
         nullptr, "layout 0 (80 bytes at 96) passes the data size 160"},
        {"a layout short of the constant-buffer bindings",
         [](ShaderLibraryDesc &d) { d.templates[0].layouts.pop_back(); }, nullptr,
         "1 constant-buffer layouts for 2 constant-buffer bindings"},
        {"a variable past its layout", [](ShaderLibraryDesc &d) { d.templates[0].layouts[0].variables[1][1] = 5; },
         nullptr, "passes the layout's 80 bytes"},
        {"a stage binding past the bindings",
         [](ShaderLibraryDesc &d) { d.program_lists[0][0].stages[STAGE_VERTEX].constant_buffers[1][0] = 4; }, nullptr,
         "vertex stage: a constant-buffer slot names binding 4 of 4"},
        {"a constant-buffer register past the API's",
         [](ShaderLibraryDesc &d) { d.program_lists[0][0].stages[STAGE_VERTEX].constant_buffers[0][2] = 14; }, nullptr,
         "a constant-buffer slot uses register 14 (at most 13)"},
        {"a sampler register past the API's",
         [](ShaderLibraryDesc &d) { d.program_lists[0][0].stages[STAGE_PIXEL].samplers[0][1] = 16; }, nullptr,
         "a sampler slot uses register 16 (at most 15)"},
        {"an unordered-access register past the API's",
         [](ShaderLibraryDesc &d) { d.program_lists[0][1].stages[STAGE_COMPUTE].unordered_access[0][2] = 8; }, nullptr,
         "compute stage: an unordered-access slot uses register 8 (at most 7)"},
        {"a sampler the program lacks",
         [](ShaderLibraryDesc &d) { d.program_lists[0][0].samplers[0].name = shader_id("other"); }, nullptr,
         "pairs with sampler"},
        {"an instance map past the stride", [](ShaderLibraryDesc &d) { d.templates[0].passes[0].instance_stride = 64; },
         nullptr, "pass 0 maps 16 bytes to 64, past its instance stride 64"},
        {"a stream-output slot past 3", [](ShaderLibraryDesc &d) { d.program_lists[0][0].stream_output[1][4] = 4; },
         nullptr, "a stream-output element writes slot 4 (at most 3)"},
        {"a condition longer than its size rule",
         [](ShaderLibraryDesc &d) { d.selectors[0].layers[0].candidates[0].condition.push_back(0); }, nullptr,
         "declares"},
        {"a condition shorter than its header",
         [](ShaderLibraryDesc &d) { d.selectors[0].layers[1].candidates[0].condition.resize(5); }, nullptr,
         "a condition of 5 bytes is shorter than its header"},
    };
    for (const Damage &c : cases) {
        SCOPED_TRACE(c.name);
        ShaderLibraryDesc desc = rich_shader_library();
        if (c.change)
            c.change(desc);
        std::vector<u8> bytes = write_shader_library(desc);
        if (c.patch)
            c.patch(bytes);
        TestAllocator memory("library");
        LogLines log;
        EXPECT_EQ(load(shader_library_load, bytes, memory), nullptr);
        EXPECT_EQ(memory.live_blocks(), 0u);
        ASSERT_FALSE(log.errors.empty());
        const std::string &line = log.errors.back();
        EXPECT_EQ(line.rfind(refusal_prefix("Shader library"), 0), 0u) << line;
        EXPECT_NE(line.find(c.reason), std::string::npos) << line;
    }
}

TEST(ShaderLibrary, EveryCutOfALibraryOrAGroupIsRefusedAndFreesWhatItRead)
{
    const std::vector<u8> library = write_shader_library(rich_shader_library());
    for (size_t cut = 0; cut < library.size(); ++cut) {
        std::vector<u8> bytes(library.begin(), library.begin() + std::ptrdiff_t(cut));
        TestAllocator memory("cut");
        LogLines log;
        ASSERT_EQ(load(shader_library_load, bytes, memory), nullptr) << cut;
        ASSERT_EQ(memory.live_blocks(), 0u) << cut;
        ASSERT_FALSE(log.errors.empty()) << cut;
        ASSERT_EQ(log.errors.back().rfind(refusal_prefix("Shader library"), 0), 0u) << log.errors.back();
    }
    const std::vector<u8> group = write_shader_library_group({1, 2, 3});
    for (size_t cut = 1; cut < group.size(); ++cut) {
        std::vector<u8> bytes(group.begin(), group.begin() + std::ptrdiff_t(cut));
        TestAllocator memory("cut");
        LogLines log;
        ASSERT_EQ(load(shader_library_group_load, bytes, memory), nullptr) << cut;
        ASSERT_EQ(memory.live_blocks(), 0u) << cut;
        ASSERT_EQ(log.errors.back().rfind(refusal_prefix("Shader library group"), 0), 0u) << log.errors.back();
    }
}

TEST(ShaderLibrary, AGroupReadsItsNamesInOrderAndAnEmptyOneIsNoObject)
{
    TestAllocator memory("group");
    LogLines log;
    for (u32 version : {72u, 3u}) {
        auto *group = static_cast<ShaderLibraryGroup *>(load(
            shader_library_group_load, write_shader_library_group({9, 0xffffffffffffffffull, 4}, version), memory));
        ASSERT_NE(group, nullptr);
        ASSERT_EQ(group->libraries.size(), 3u);
        EXPECT_EQ(group->libraries[0], 9u);
        EXPECT_EQ(group->libraries[1], 0xffffffffffffffffull);
        EXPECT_EQ(group->libraries[2], 4u);
        shader_library_group_unload(nullptr, group, memory, nullptr);
    }
    EXPECT_EQ(load(shader_library_group_load, {}, memory), nullptr);
    std::vector<u8> huge = write_shader_library_group({1});
    std::memset(&huge[4], 0xff, 4);
    EXPECT_EQ(load(shader_library_group_load, huge, memory), nullptr);
    shader_library_group_unload(nullptr, nullptr, memory, nullptr);
    shader_library_unload(nullptr, nullptr, memory, nullptr);
    EXPECT_EQ(memory.live_blocks(), 0u);
    ASSERT_EQ(log.errors.size(), 1u);
    EXPECT_NE(log.errors[0].find("library names: count 4294967295 does not fit"), std::string::npos);
}

// The writer's single-shader blobs and material resources, for the shader resources: every region lies where the
// header says and reads back through the library's own list readers.
TEST(ShaderLibrary, BlobAndMaterialRegionsLieWhereTheirHeadersSay)
{
    const ShaderLibraryDesc rich = rich_shader_library();
    ShaderBlobDesc blob;
    blob.shader_name = shader_id("blob");
    blob.layers = {{shader_id("opaque"), {{shader_id("lit"), shader_condition("render_setting(ssao)")},
                                          {shader_id("unlit"), {}}}}};
    blob.defaults = std::vector<u8>(20, 7);
    blob.render_configs = {IdString64("renderer").id};
    blob.templates = rich.templates;
    blob.program_lists = rich.program_lists;
    const std::vector<u8> bytes = write_shader_blob(blob);
    u32 w[13];
    std::memcpy(w, bytes.data(), sizeof w);
    auto word = [&](u64 at) {
        u32 v = 0;
        EXPECT_LE(at + 4, bytes.size());
        if (at + 4 <= bytes.size())
            std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    EXPECT_EQ(w[2], shader_id("blob"));
    ASSERT_EQ(w[4], 1u);
    EXPECT_EQ(word(w[3]), shader_id("opaque"));
    ASSERT_EQ(word(w[3] + 4), 2u);
    EXPECT_EQ(word(w[3] + 8), shader_id("lit"));
    const u32 condition = w[5] + word(w[3] + 12);
    const std::vector<u8> &expected = blob.layers[0].candidates[0].condition;
    ASSERT_LE(condition + expected.size(), bytes.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin() + condition));
    EXPECT_EQ(word(w[3] + 16), shader_id("unlit"));
    EXPECT_EQ(word(w[3] + 20), 0xffffffffu);
    EXPECT_TRUE(std::equal(blob.defaults.begin(), blob.defaults.end(), bytes.begin() + w[6]));
    ASSERT_EQ(w[8], 1u);
    EXPECT_EQ(word(w[7]) | u64(word(w[7] + 4)) << 32, IdString64("renderer").id);
    ASSERT_EQ(u64(w[11]) + w[12], bytes.size());

    TestAllocator memory("blob");
    {
        auto reader_of = [&](u32 offset, u32 size) {
            return StreamReader(memory, SharedRef<InputStream>::adopt(
                                            memory.make_new<MemoryInputStream>(bytes.data() + offset, size), memory));
        };
        StreamReader templates_reader = reader_of(w[9], w[10]);
        Array<ShaderTemplateDesc> templates(memory);
        const char *why = nullptr;
        EXPECT_TRUE(read_shader_templates(templates_reader, templates, why)) << why;
        EXPECT_EQ(templates.size(), 2u);
        EXPECT_EQ(templates_reader.position(), w[10]);
        StreamReader programs_reader = reader_of(w[11], w[12]);
        Array<Array<ShaderProgramDesc>> programs(memory);
        EXPECT_TRUE(read_shader_program_lists(programs_reader, programs, why)) << why;
        EXPECT_EQ(programs_reader.position(), w[12]);
        Array<ShaderSelector> no_selectors(memory);
        EXPECT_EQ(check_shader_records(templates, no_selectors, programs, 0), nullptr);
    }
    EXPECT_EQ(memory.live_blocks(), 0u);

    SingleMaterialDesc material;
    material.shader_name = shader_id("lit");
    material.textures = {{shader_id("diffuse"), IdString64("textures/crate").id}};
    material.values = {1, 2, 3, 4};
    for (bool with_blob : {false, true}) {
        MaterialResourceDesc resource;
        resource.material_data = write_single_material_data(material);
        resource.has_shader_blob = with_blob;
        resource.shader_blob = bytes;
        const std::vector<u8> written = write_material_resource(resource);
        u32 header[6];
        std::memcpy(header, written.data(), sizeof header);
        EXPECT_EQ(check_material_resource_header(header, written.size()), nullptr);
        EXPECT_EQ(header[1], 1u);
        EXPECT_EQ(header[2], 24u);
        EXPECT_EQ(header[3], resource.material_data.size());
        EXPECT_EQ(header[4], with_blob ? 24u + header[3] : MaterialResource::NO_SHADER_BLOB);
        EXPECT_EQ(written.size(), with_blob ? u64(header[4]) + header[5] : u64(header[2]) + header[3]);
    }
}

} // namespace shader_library_test
} // namespace ironfern
