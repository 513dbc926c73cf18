/*
 * Turns the bytes of a shader library into records and refuses the library when they do not fit
 * together. Nested readers first take the templates, selectors and program lists from the stream
 * in file order; then the checks walk the finished arrays and compare them with each other,
 * without the stream. Errors travel as one text pointer: null means nothing wrong so far, and the
 * first text set ends the work and goes up to the load callback, which logs it and frees the
 * partly filled library.
 */
#include "render/shader_library.h"

#include "foundation/expression_machine.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "render/record_reading.h"
#include "render/shader_variable_block.h"
#include "resource/stream_reader.h"

namespace ironfern {

namespace shader_library_detail {

constexpr const char *CATEGORY = "ShaderLibraryLoader";

// The fewest bytes each record takes in the file: a list count is believed only when that many records could fit.
constexpr u64 TEMPLATE_BYTES = 24;
constexpr u64 BINDING_BYTES = 12;
constexpr u64 LAYOUT_BYTES = 12;
constexpr u64 VARIABLE_BYTES = 20;
// The fields before the offsets take 25 bytes: layer name 4, merge 1, flag name 4, pass word 4,
// map count 4, stride 4 and handle offset 4. The other 32 are first_element_offsets, which
// read_pass reads by its size in memory, so a change to that array has to change this number too.
constexpr u64 PASS_BYTES = 57;
constexpr u64 INSTANCE_MAP_BYTES = 12;
constexpr u64 SELECTOR_BYTES = 8;
constexpr u64 SELECTOR_LAYER_BYTES = 8;
constexpr u64 CANDIDATE_BYTES = 8;
constexpr u64 PROGRAM_LIST_BYTES = 4;
// A stage with nothing in it is still five list counts of 4 bytes each.
constexpr u64 STAGE_BYTES = 20;
// State count, sampler count, the stages, stream-output count and instance multiplier: with six
// stages, 4 + 4 + 120 + 4 + 4 = 136 bytes for a program whose lists are all empty.
constexpr u64 PROGRAM_BYTES = 4 + 4 + PROGRAM_STAGE_COUNT * STAGE_BYTES + 4 + 4;
constexpr u64 STATE_SETTING_BYTES = 13;
constexpr u64 SAMPLER_BYTES = 8;
constexpr u64 SLOT4_BYTES = 16;
constexpr u64 SLOT3_BYTES = 12;
constexpr u64 STREAM_OUTPUT_BYTES = 20;

// The list's count, checked; the array sized to it.
template <class T>
bool read_count(StreamReader &reader, Array<T> &out, u64 min_bytes, const char *what, const char *&out_error)
{
    // The count comes from the file, so it is tested before resize allocates for it: 1000
    // templates at 24 bytes need 24000 bytes still unread. min_bytes may be below a record's real
    // size but must not be above it, or good files would be refused.
    const u32 count = reader.read_u32();
    if (!record_count_fits(reader, count, min_bytes, what, out_error))
        return false;
    out.resize(count);
    return true;
}

// A list of plain records of `width` file bytes each, read whole (the in-memory record has exactly those fields).
template <class T> bool read_plain_list(StreamReader &reader, Array<T> &out, const char *what, const char *&out_error)
{
    // The file's bytes land directly on the elements, so T needs its fields in file order and
    // without padding. A field added to such a struct changes the file format with it.
    static_assert(sizeof(T) % 4 == 0 && alignof(T) == 4, "u32 fields only");
    if (!read_count(reader, out, sizeof(T), what, out_error))
        return false;
    reader.read_bytes(out.data(), u32(sizeof(T) * out.size()));
    // When the read failed, the comma expression sets the text and yields false.
    return !reader.failed() || (out_error = format_message("the data ends inside %s", what), false);
}

// A record is 4 + 1 + 4 + 4 bytes in the file, and the lone byte would not match an aligned
// struct, so the fields are read one by one instead of as a block.
bool read_state_settings(StreamReader &reader, Array<StateSetting> &out, const char *&out_error)
{
    if (!read_count(reader, out, STATE_SETTING_BYTES, "render states", out_error))
        return false;
    for (StateSetting &s : out) {
        s.id = reader.read_u32();
        s.kind = reader.read_u8();
        s.value = reader.read_u32();
        s.extra = reader.read_u32();
    }
    return true;
}

bool read_stage(StreamReader &reader, ShaderStageDesc &stage, const char *&out_error)
{
    // The order of the operands is the order in the file, and && stops at the first list that
    // fails, so its text is the one reported.
    return read_checked_byte_array(reader, stage.bytecode, "stage byte code", out_error) &&
           read_plain_list(reader, stage.constant_buffers, "constant-buffer slots", out_error) &&
           read_plain_list(reader, stage.resources, "resource slots", out_error) &&
           read_plain_list(reader, stage.unordered_access, "unordered-access slots", out_error) &&
           read_plain_list(reader, stage.samplers, "sampler slots", out_error);
}

bool read_program(StreamReader &reader, ShaderProgramDesc &program, const char *&out_error)
{
    if (!read_state_settings(reader, program.render_states, out_error))
        return false;
    if (!read_count(reader, program.samplers, SAMPLER_BYTES, "samplers", out_error))
        return false;
    for (SamplerDesc &sampler : program.samplers) {
        sampler.name = reader.read_u32();
        if (!read_state_settings(reader, sampler.settings, out_error))
            return false;
    }
    for (ShaderStageDesc &stage : program.stages)
        if (!read_stage(reader, stage, out_error))
            return false;
    if (!read_plain_list(reader, program.stream_output, "stream-output elements", out_error))
        return false;
    // This read is not tested here; read_shader_program_lists asks the reader once, after the last
    // program.
    program.instance_multiplier = reader.read_u32();
    return true;
}

bool read_pass(StreamReader &reader, ShaderPassDesc &pass, const char *&out_error)
{
    pass.layer_name = reader.read_u32();
    pass.merge = reader.read_u8();
    pass.pass_flag_name = reader.read_u32();
    pass.pass_word = reader.read_u32();
    if (!read_plain_list(reader, pass.instance_variables, "instance-variable maps", out_error))
        return false;
    pass.instance_stride = reader.read_u32();
    pass.buffer_handle_offset = reader.read_u32();
    reader.read_bytes(pass.first_element_offsets, sizeof pass.first_element_offsets);
    return true;
}

bool read_template(StreamReader &reader, ShaderTemplateDesc &t, const char *&out_error)
{
    t.name = reader.read_u32();
    t.layout.data_size = reader.read_u32();
    if (!read_plain_list(reader, t.layout.bindings, "bindings", out_error))
        return false;
    if (!read_count(reader, t.constant_buffer_layouts, LAYOUT_BYTES, "constant-buffer layouts", out_error))
        return false;
    // Each layout's size and base offset follow its variables in the file, so variables can be
    // checked against the size only once everything is read, in check_template.
    for (ConstantBufferLayout &layout : t.constant_buffer_layouts) {
        if (!read_plain_list(reader, layout.variables, "variables", out_error))
            return false;
        layout.size = reader.read_u32();
        layout.base_offset = reader.read_u32();
    }
    if (!read_count(reader, t.passes, PASS_BYTES, "passes", out_error))
        return false;
    for (ShaderPassDesc &pass : t.passes)
        if (!read_pass(reader, pass, out_error))
            return false;
    t.pass_key_mode = reader.read_u32();
    return true;
}

// Bytes from a variable's offset to the end of its last element.
u64 variable_storage(const ShaderVariableDesc &v)
{
    // An array with an element count of 0 counts as one element. The last element takes its own
    // size, not a whole stride: 3 elements of 12 bytes at a stride of 16 reach 2 * 16 + 12 = 44
    // bytes, not 48.
    const u64 count = shader_variable_is_array(v.type) && v.element_count ? v.element_count : 1;
    return (count - 1) * v.stride + shader_variable_element_size(v.type);
}

bool is_constant_buffer_kind(u32 kind)
{
    // This holds only while the constant-buffer kinds are the lowest values of the enumeration; a
    // new kind numbered among them would be treated as a buffer.
    return kind <= BINDING_CONSTANT_BUFFER_2;
}

bool has_sampler(const ShaderProgramDesc &program, u32 name)
{
    for (const SamplerDesc &s : program.samplers)
        if (s.name == name)
            return true;
    return false;
}

// Checks one template against itself and answers the first broken rule. The template is not const
// because a merged pass with an unsuitable stride is changed here instead of refused.
const char *check_template(ShaderTemplateDesc &t, u64 resource_name)
{
    const char *name = format_id32(IdString32::from_id(t.name));
    const u64 data_size = t.layout.data_size;
    u32 buffer_bindings = 0;
    for (u32 i = 0; i < t.layout.bindings.size(); ++i) {
        const ShaderBinding &b = t.layout.bindings[i];
        const bool buffer = is_constant_buffer_kind(b.kind);
        buffer_bindings += buffer ? 1 : 0;
        // A constant-buffer binding keeps a whole ConstantBufferReference in the data image, the
        // other kinds a 4-byte slot. Because slot is 64 bits wide, the sum below cannot wrap
        // around for an offset near the top of 32 bits.
        const u64 slot = buffer ? sizeof(ConstantBufferReference) : 4;
        if (b.slot_offset + slot > data_size)
            return format_message("template %s: binding %u's slot at %u passes the data size %llu", name, i,
                                  b.slot_offset, (unsigned long long)data_size);
    }
    // Only constant-buffer bindings have a layout: two buffers and three other bindings need
    // exactly two layouts.
    if (t.constant_buffer_layouts.size() != buffer_bindings)
        return format_message("template %s: %u constant-buffer layouts for %u constant-buffer bindings", name,
                              t.constant_buffer_layouts.size(), buffer_bindings);
    for (u32 l = 0; l < t.constant_buffer_layouts.size(); ++l) {
        const ConstantBufferLayout &layout = t.constant_buffer_layouts[l];
        // Widened before adding: in 32 bits a base of 0xfffffff0 plus a size of 32 would wrap to
        // 16 and pass.
        if (u64(layout.base_offset) + layout.size > data_size)
            return format_message("template %s: layout %u (%u bytes at %u) passes the data size %llu", name, l,
                                  layout.size, layout.base_offset, (unsigned long long)data_size);
        // Variable offsets count from the start of their layout, so they are held against its
        // size. The layout was just shown to lie inside the data image, which puts the variables
        // inside it as well.
        for (const ShaderVariableDesc &v : layout.variables)
            if (v.offset + variable_storage(v) > layout.size)
                return format_message("template %s: variable %s of layout %u passes the layout's %u bytes", name,
                                      format_id32(IdString32::from_id(v.name)), l, layout.size);
    }
    if (t.passes.size() > MAX_SHADER_PASSES)
        return format_message("template %s: %u passes (at most %u)", name, t.passes.size(), MAX_SHADER_PASSES);
    for (u32 p = 0; p < t.passes.size(); ++p) {
        ShaderPassDesc &pass = t.passes[p];
        // Each map must end within one instance: 16 bytes to offset 32 fit a stride of 48 but not
        // one of 40.
        for (const InstanceVariableMap &m : pass.instance_variables)
            if (u64(m.destination_offset) + m.size > pass.instance_stride)
                return format_message("template %s: pass %u maps %u bytes to %u, past its instance stride %u", name, p,
                                      m.size, m.destination_offset, pass.instance_stride);
        // A stride of 40 leaves 8 and clears the flag; 48 keeps it. This has to happen before
        // compute_pass_keys runs, since that turns the flag into a bit of the sort key.
        if (pass.merge && pass.instance_stride % 16 != 0) {
            log_warning(CATEGORY,
                        format_message("Shader library %s: template %s pass %u has an instance stride of %u "
                                       "bytes (not a multiple of 16); loaded unmerged",
                                       format_id64(IdString64::from_id(resource_name)), name, p, pass.instance_stride));
            pass.merge = 0;
        }
    }
    return nullptr;
}

// Shared by the slot kinds that name a binding by index. registers is a count, so with 14 of them
// the highest slot accepted is 13; a template without bindings accepts no slot at all.
template <class Slot>
const char *check_slots(const Array<Slot> &slots, u32 binding_count, u32 registers, const char *what)
{
    for (const Slot &s : slots) {
        if (s.binding >= binding_count)
            return format_message("%s slot names binding %u of %u", what, s.binding, binding_count);
        if (s.slot >= registers)
            return format_message("%s slot uses register %u (at most %u)", what, s.slot, registers - 1);
    }
    return nullptr;
}

// Checks a program's stages against the bindings of the template it belongs to. Within a stage,
// why keeps the first fault, and each later check runs only while it is null.
const char *check_program(const ShaderProgramDesc &program, const ShaderTemplateDesc &t)
{
    const u32 bindings = t.layout.bindings.size();
    static const char *const STAGE_NAMES[PROGRAM_STAGE_COUNT] = {"vertex",   "domain", "hull",
                                                                 "geometry", "pixel",  "compute"};
    for (u32 s = 0; s < PROGRAM_STAGE_COUNT; ++s) {
        const ShaderStageDesc &stage = program.stages[s];
        const char *why =
            check_slots(stage.constant_buffers, bindings, SHADER_CONSTANT_BUFFER_REGISTERS, "a constant-buffer");
        if (!why)
            why = check_slots(stage.resources, bindings, SHADER_RESOURCE_REGISTERS, "a resource");
        if (!why)
            why =
                check_slots(stage.unordered_access, bindings, SHADER_UNORDERED_ACCESS_REGISTERS, "an unordered-access");
        // A sampler name of 0 on a resource slot means that it pairs with none. Any other name
        // must be among the program's own samplers.
        for (u32 i = 0; !why && i < stage.resources.size(); ++i)
            if (stage.resources[i].sampler_name && !has_sampler(program, stage.resources[i].sampler_name))
                why = format_message("a resource slot pairs with sampler %s, which the program lacks",
                                     format_id32(IdString32::from_id(stage.resources[i].sampler_name)));
        // Sampler slots refer to a sampler by name, not to a binding, so check_slots does not
        // serve them. Here a name of 0 gets no exception.
        for (u32 i = 0; !why && i < stage.samplers.size(); ++i) {
            const SamplerSlotDesc &slot = stage.samplers[i];
            if (slot.slot >= SHADER_SAMPLER_REGISTERS)
                why = format_message("a sampler slot uses register %u (at most %u)", slot.slot,
                                     SHADER_SAMPLER_REGISTERS - 1);
            else if (!has_sampler(program, slot.sampler_name))
                why = format_message("a sampler slot names sampler %s, which the program lacks",
                                     format_id32(IdString32::from_id(slot.sampler_name)));
        }
        if (why)
            return format_message("%s stage: %s", STAGE_NAMES[s], why);
    }
    for (const StreamOutputElement &e : program.stream_output)
        if (e.output_slot >= SHADER_STREAM_OUTPUT_SLOTS)
            return format_message("a stream-output element writes slot %u (at most %u)", e.output_slot,
                                  SHADER_STREAM_OUTPUT_SLOTS - 1);
    return nullptr;
}

// The library holds its program lists by plain pointer and does not delete them itself, so they go
// first, while the pointer can still be read. Both must come from the allocator passed in.
void destroy_library(ShaderLibrary *library, Allocator &allocator)
{
    allocator.make_delete(library->program_lists);
    allocator.make_delete(library);
}

} // namespace shader_library_detail

namespace sld = shader_library_detail;

bool read_shader_templates(StreamReader &reader, Array<ShaderTemplateDesc> &out, const char *&out_error)
{
    if (!sld::read_count(reader, out, sld::TEMPLATE_BYTES, "templates", out_error))
        return false;
    for (ShaderTemplateDesc &t : out)
        if (!sld::read_template(reader, t, out_error))
            return false;
    // Plain fields are read without a test each; this one test after the loop catches data that
    // ended in any of them. Until it passes, the values in out mean nothing.
    return !reader.failed() || (out_error = "the data ends inside the templates", false);
}

// Reads three nested levels: selectors, their layers, and each layer's candidates, kept in file
// order. Conditions are only copied as bytes here; whether they can run is left to
// check_shader_condition.
bool read_shader_selectors(StreamReader &reader, Array<ShaderSelector> &out, const char *&out_error)
{
    if (!sld::read_count(reader, out, sld::SELECTOR_BYTES, "selectors", out_error))
        return false;
    for (ShaderSelector &selector : out) {
        selector.name = reader.read_u32();
        if (!sld::read_count(reader, selector.layers, sld::SELECTOR_LAYER_BYTES, "selector layers", out_error))
            return false;
        for (ShaderLayerDesc &layer : selector.layers) {
            layer.layer_name = reader.read_u32();
            if (!sld::read_count(reader, layer.candidates, sld::CANDIDATE_BYTES, "candidates", out_error))
                return false;
            for (ShaderCandidateDesc &candidate : layer.candidates) {
                candidate.template_name = reader.read_u32();
                if (!read_checked_byte_array(reader, candidate.condition, "a condition", out_error))
                    return false;
            }
        }
    }
    return !reader.failed() || (out_error = "the data ends inside the selectors", false);
}

// The outer index is the template's and the inner one the pass's. Nothing here can test that, so
// check_shader_records compares the counts once both sides are read.
bool read_shader_program_lists(StreamReader &reader, Array<Array<ShaderProgramDesc>> &out, const char *&out_error)
{
    if (!sld::read_count(reader, out, sld::PROGRAM_LIST_BYTES, "program lists", out_error))
        return false;
    for (Array<ShaderProgramDesc> &list : out) {
        if (!sld::read_count(reader, list, sld::PROGRAM_BYTES, "programs", out_error))
            return false;
        for (ShaderProgramDesc &program : list)
            if (!sld::read_program(reader, program, out_error))
                return false;
    }
    return !reader.failed() || (out_error = "the data ends inside the program lists", false);
}

const char *check_shader_condition(const Array<u8> &condition)
{
    // No bytes at all stands for a candidate without a condition, which is valid.
    if (condition.empty())
        return nullptr;
    // The order matters: expression_size reads the header, so the bytes must cover it first, and
    // the size the header declares must equal the bytes held before the blob is validated.
    if (condition.size() < EXPRESSION_HEADER_SIZE)
        return format_message("a condition of %u bytes is shorter than its header", condition.size());
    const u32 expected = expression_size(condition.data());
    if (expected != condition.size())
        return format_message("a condition of %u bytes declares %u", condition.size(), expected);
    const ExpressionResult checked = validate_expression_blob(condition.data(), condition.size());
    if (checked.status != EXPRESSION_OK)
        return format_message("a condition the expression machine refuses (status %u)", checked.status);
    return nullptr;
}

const char *check_shader_records(Array<ShaderTemplateDesc> &templates, const Array<ShaderSelector> &selectors,
                                 const Array<Array<ShaderProgramDesc>> &program_lists, u64 resource_name)
{
    // Comes first because the loop below indexes program_lists with the template's number.
    if (program_lists.size() != templates.size())
        return format_message("%u program lists for %u templates", program_lists.size(), templates.size());
    for (u32 i = 0; i < templates.size(); ++i) {
        ShaderTemplateDesc &t = templates[i];
        if (const char *why = sld::check_template(t, resource_name))
            return why;
        const Array<ShaderProgramDesc> &programs = program_lists[i];
        // One program for each pass: a template with 3 passes needs a list of 3. The program
        // checks below rely on the template itself having passed.
        if (programs.size() != t.passes.size())
            return format_message("template %s: %u programs for %u passes", format_id32(IdString32::from_id(t.name)),
                                  programs.size(), t.passes.size());
        for (u32 p = 0; p < programs.size(); ++p)
            if (const char *why = sld::check_program(programs[p], t))
                return format_message("template %s pass %u: %s", format_id32(IdString32::from_id(t.name)), p, why);
    }
    for (const ShaderSelector &selector : selectors)
        for (const ShaderLayerDesc &layer : selector.layers)
            for (const ShaderCandidateDesc &candidate : layer.candidates)
                if (const char *why = check_shader_condition(candidate.condition))
                    return format_message("shader %s: %s", format_id32(IdString32::from_id(selector.name)), why);
    return nullptr;
}

void *shader_library_load(void *, u64 name, StreamReader &reader, Allocator &allocator, void *)
{
    auto *library = allocator.make_new<ShaderLibrary>(allocator);
    // Made before anything is read, so the last reader has somewhere to write and destroy_library
    // finds a complete pair whenever loading stops.
    library->program_lists = allocator.make_new<ShaderProgramLists>(allocator);
    const char *why = nullptr;
    library->library_word = reader.read_u32();
    library->version = reader.read_u32();
    // Each reader starts where the one before it stopped, so the order is fixed by the file, and a
    // failure skips the rest.
    const bool read = !reader.failed() && read_shader_templates(reader, library->templates, why) &&
                      read_shader_selectors(reader, library->selectors, why) &&
                      read_shader_program_lists(reader, library->program_lists->lists, why);
    // A list reader that fails leaves its own text in why. If reading stopped and why is still
    // null, the two header words were cut short.
    if (read)
        why = check_shader_records(library->templates, library->selectors, library->program_lists->lists, name);
    else if (!why)
        why = "the data ends inside its header";
    if (why) {
        log_error(sld::CATEGORY,
                  format_message("Shader library %s is refused: %s", format_id64(IdString64::from_id(name)), why));
        sld::destroy_library(library, allocator);
        return nullptr;
    }
    return library;
}

void shader_library_unload(void *, void *resource, Allocator &allocator, void *)
{
    if (resource)
        sld::destroy_library(static_cast<ShaderLibrary *>(resource), allocator);
}

} // namespace ironfern
