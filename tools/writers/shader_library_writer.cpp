/*
 * Turns shader and material descriptions into bytes by appending to an output vector. Small
 * helpers write integers, counted lists and records, and the larger writers nest them, so a
 * template or program has the same encoding in a library and in a blob. A library carries counts
 * but no offsets and has to be read from front to back, while blobs and material resources start
 * with a header of offsets and sizes.
 */
#include "writers/shader_library_writer.h"

#include "foundation/array.h"
#include "foundation/expression_compiler.h"
#include "foundation/memory.h"

#include <cstring>

namespace ironfern::test {

namespace shader_library_writer_detail {

void u8_(std::vector<u8> &out, u8 v)
{
    out.push_back(v);
}

// Shifts the value out low byte first, so the result is little-endian on any host and needs no
// alignment.
void u32_(std::vector<u8> &out, u32 v)
{
    for (u32 i = 0; i < 4; ++i)
        out.push_back(u8(v >> (8 * i)));
}

void u64_(std::vector<u8> &out, u64 v)
{
    u32_(out, u32(v));
    u32_(out, u32(v >> 32));
}

void bytes_(std::vector<u8> &out, const std::vector<u8> &bytes)
{
    u32_(out, u32(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// The count is of records, not words: two records of three words give a count of 2 and 28 bytes in
// all. The record width N is not stored, so a reader must know it.
template <size_t N> void words_(std::vector<u8> &out, const std::vector<std::array<u32, N>> &records)
{
    u32_(out, u32(records.size()));
    for (const std::array<u32, N> &r : records)
        for (u32 w : r)
            u32_(out, w);
}

// Each setting takes 13 bytes, since the flag is a single byte without padding; whatever follows
// may be unaligned.
void settings_(std::vector<u8> &out, const std::vector<LibraryStateSetting> &settings)
{
    u32_(out, u32(settings.size()));
    for (const LibraryStateSetting &s : settings) {
        u32_(out, s.key);
        u8_(out, s.flag);
        u32_(out, s.value);
        u32_(out, s.extra);
    }
}

void program_(std::vector<u8> &out, const LibraryProgramDesc &p)
{
    settings_(out, p.render_states);
    u32_(out, u32(p.samplers.size()));
    for (const LibrarySamplerDesc &s : p.samplers) {
        u32_(out, s.name);
        settings_(out, s.settings);
    }
    // All six stages are written in array order with no count or stage tag, so an absent one must
    // still take its place: five zero counts, 20 bytes.
    for (const LibraryStageDesc &stage : p.stages) {
        bytes_(out, stage.bytecode);
        words_(out, stage.constant_buffers);
        words_(out, stage.resources);
        words_(out, stage.unordered_access);
        words_(out, stage.samplers);
    }
    words_(out, p.stream_output);
    u32_(out, p.instance_multiplier);
}

void template_(std::vector<u8> &out, const LibraryTemplateDesc &t)
{
    u32_(out, t.name);
    u32_(out, t.data_size);
    words_(out, t.bindings);
    u32_(out, u32(t.layouts.size()));
    for (const LibraryLayoutDesc &l : t.layouts) {
        words_(out, l.variables);
        u32_(out, l.size);
        u32_(out, l.base_offset);
    }
    u32_(out, u32(t.passes.size()));
    for (const LibraryPassDesc &p : t.passes) {
        u32_(out, p.layer_name);
        u8_(out, p.merge);
        u32_(out, p.pass_flag_name);
        u32_(out, p.pass_word);
        words_(out, p.instance_variables);
        u32_(out, p.instance_stride);
        u32_(out, p.buffer_handle_offset);
        for (u32 o : p.first_element_offsets)
            u32_(out, o);
    }
    u32_(out, t.pass_key_mode);
}

// Overwrites four bytes that must already exist; write_shader_blob uses it to fill its header once
// a part's position is known.
void put_u32(std::vector<u8> &out, size_t at, u32 v)
{
    std::memcpy(out.data() + at, &v, 4);
}

} // namespace shader_library_writer_detail

namespace slw = shader_library_writer_detail;

void append_shader_templates(std::vector<u8> &out, const std::vector<LibraryTemplateDesc> &templates)
{
    slw::u32_(out, u32(templates.size()));
    for (const LibraryTemplateDesc &t : templates)
        slw::template_(out, t);
}

void append_shader_program_lists(std::vector<u8> &out, const std::vector<std::vector<LibraryProgramDesc>> &lists)
{
    slw::u32_(out, u32(lists.size()));
    for (const std::vector<LibraryProgramDesc> &list : lists) {
        slw::u32_(out, u32(list.size()));
        for (const LibraryProgramDesc &p : list)
            slw::program_(out, p);
    }
}

std::vector<u8> write_shader_library(const ShaderLibraryDesc &library)
{
    std::vector<u8> out;
    slw::u32_(out, library.library_word);
    slw::u32_(out, library.version);
    append_shader_templates(out, library.templates);
    slw::u32_(out, u32(library.selectors.size()));
    for (const LibrarySelectorDesc &s : library.selectors) {
        slw::u32_(out, s.name);
        slw::u32_(out, u32(s.layers.size()));
        for (const LibraryLayerDesc &l : s.layers) {
            slw::u32_(out, l.layer_name);
            slw::u32_(out, u32(l.candidates.size()));
            for (const LibraryCandidateDesc &c : l.candidates) {
                slw::u32_(out, c.template_name);
                slw::bytes_(out, c.condition);
            }
        }
    }
    append_shader_program_lists(out, library.program_lists);
    return out;
}

std::vector<u8> write_shader_library_group(const std::vector<u64> &libraries, u32 version)
{
    std::vector<u8> out;
    slw::u32_(out, version);
    slw::u32_(out, u32(libraries.size()));
    for (u64 name : libraries)
        slw::u64_(out, name);
    return out;
}

// On failure out stays empty, because it is cleared first and filled only after a successful
// compile. out_error is written only on failure, so a caller must go by the return value and not
// by old text in it.
bool compile_shader_condition(const std::string &text, std::vector<u8> &out, std::string &out_error)
{
    out.clear();
    if (text.empty())
        return true;
    Array<u8> blob(*default_allocator());
    const ExpressionCompileResult result = compile(blob, text.c_str());
    if (result.status != EXPRESSION_OK) {
        out_error = result.message ? result.message : "the condition does not compile";
        return false;
    }
    out.assign(blob.begin(), blob.end());
    return true;
}

std::vector<u8> write_shader_blob(const ShaderBlobDesc &blob)
{
    constexpr size_t HEADER_WORDS = 13;
    // Reserves the 52 header bytes as zeros first, so that out.size() is a position from the
    // blob's start from here on and the words can be patched as each part is placed.
    std::vector<u8> out(HEADER_WORDS * 4, 0);
    slw::put_u32(out, 0, blob.words[0]);
    slw::put_u32(out, 4, blob.words[1]);
    slw::put_u32(out, 8, blob.shader_name);
    // Conditions are laid out one after another from a base; candidates without one get -1.
    std::vector<u8> conditions;
    slw::put_u32(out, 12, u32(out.size()));
    slw::put_u32(out, 16, u32(blob.layers.size()));
    for (const BlobLayerDesc &layer : blob.layers) {
        slw::u32_(out, layer.layer_name);
        slw::u32_(out, u32(layer.candidates.size()));
        for (const BlobCandidateDesc &c : layer.candidates) {
            slw::u32_(out, c.template_name);
            if (c.condition.empty()) {
                slw::u32_(out, ~0u);
            } else {
                // The offset counts from the start of the condition bytes, not of the blob: after
                // a first condition of 5 bytes the second gets 5. No length is stored.
                slw::u32_(out, u32(conditions.size()));
                conditions.insert(conditions.end(), c.condition.begin(), c.condition.end());
            }
        }
    }
    // The base is known only once the layer table is complete; one layer with one candidate puts
    // it at 52 + 8 + 8 = 68.
    slw::put_u32(out, 20, u32(out.size()));
    out.insert(out.end(), conditions.begin(), conditions.end());
    // Five condition bytes from 68 end at 73, so three zeros bring the defaults to 76.
    while (out.size() % 4)
        out.push_back(0);
    slw::put_u32(out, 24, u32(out.size()));
    out.insert(out.end(), blob.defaults.begin(), blob.defaults.end());
    while (out.size() % 4)
        out.push_back(0);
    slw::put_u32(out, 28, u32(out.size()));
    // This list's count lives in the header, so the ids follow without one, unlike the two regions
    // below, which begin with their own counts.
    slw::put_u32(out, 32, u32(blob.render_configs.size()));
    for (u64 id : blob.render_configs)
        slw::u64_(out, id);
    const size_t templates = out.size();
    append_shader_templates(out, blob.templates);
    slw::put_u32(out, 36, u32(templates));
    slw::put_u32(out, 40, u32(out.size() - templates));
    const size_t programs = out.size();
    append_shader_program_lists(out, blob.program_lists);
    slw::put_u32(out, 44, u32(programs));
    slw::put_u32(out, 48, u32(out.size() - programs));
    return out;
}

std::vector<u8> write_single_material_data(const SingleMaterialDesc &material)
{
    std::vector<u8> out;
    slw::u32_(out, material.shader_name);
    slw::u64_(out, material.shader_name64);
    slw::u32_(out, u32(material.textures.size()));
    for (const auto &[variable, texture] : material.textures) {
        slw::u32_(out, variable);
        slw::u64_(out, texture);
    }
    slw::u32_(out, u32(material.pairs.size()));
    for (const auto &[a, b] : material.pairs) {
        slw::u32_(out, a);
        slw::u32_(out, b);
    }
    slw::words_(out, material.variables);
    slw::bytes_(out, material.values);
    return out;
}

// Entries carry no byte size, so finding the next one means parsing all of the current one.
std::vector<u8> write_material_list_data(const std::vector<std::pair<u32, SingleMaterialDesc>> &materials)
{
    std::vector<u8> out;
    slw::u32_(out, u32(materials.size()));
    for (const auto &[name, material] : materials) {
        slw::u32_(out, name);
        const std::vector<u8> data = write_single_material_data(material);
        out.insert(out.end(), data.begin(), data.end());
    }
    return out;
}

std::vector<u8> write_material_resource(const MaterialResourceDesc &material)
{
    constexpr u32 HEADER_BYTES = 24;
    std::vector<u8> out;
    slw::u32_(out, material.word0);
    slw::u32_(out, material.single ? 1 : 0);
    slw::u32_(out, HEADER_BYTES);
    slw::u32_(out, u32(material.material_data.size()));
    // The blob follows the data directly, without padding: 100 data bytes put it at 124.
    const u32 blob_offset = HEADER_BYTES + u32(material.material_data.size());
    // Without a blob the offset is ~0u and the size 0, and bytes left in shader_blob are ignored.
    slw::u32_(out, material.has_shader_blob ? blob_offset : ~0u);
    slw::u32_(out, material.has_shader_blob ? u32(material.shader_blob.size()) : 0);
    out.insert(out.end(), material.material_data.begin(), material.material_data.end());
    if (material.has_shader_blob)
        out.insert(out.end(), material.shader_blob.begin(), material.shader_blob.end());
    return out;
}

} // namespace ironfern::test
