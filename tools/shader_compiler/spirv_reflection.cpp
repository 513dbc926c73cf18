/*
 * Turns a SPIR-V module into container bytes. spirv_to_container parses the words with
 * SPIRV-Cross, gathers the stage inputs, the outputs and then the resources into one Reflection,
 * and serialises the container held there. The helpers fail by returning false with the text in
 * Reflection::error, which the caller copies out. The container holds bare pointers into the
 * collected names and the stripped words, so both must live until the bytes are written. Semantics
 * are read from the original module and removed only from the copy that is stored.
 */
#include "shader_compiler/shader_compiler.h"

#include "platform/vulkan/vulkan_slot_bindings.h"

#include <spirv_cross/spirv_cross_c.h>

#include <cctype>
#include <cstring>

namespace ironfern::tools {

namespace {

// Working state of one reflection. The compiler, the resource lists and the strings SPIRV-Cross
// returns belong to the context, so destroying it releases them on every return path. Pass it by
// reference: a copy would destroy the same context twice.
struct Reflection {
    spvc_context context = nullptr;
    spvc_compiler compiler = nullptr;
    ShaderContainer container;
    std::vector<std::string> names; // semantics and the entry point; the container points into them
    std::string error;

    ~Reflection()
    {
        // The context is still null when the words were empty and no context was created.
        if (context)
            spvc_context_destroy(context);
    }
};

// "TEXCOORD3" is semantic "TEXCOORD", index 3; no trailing digits is index 0.
void split_semantic(const std::string &full, std::string *out_name, std::uint8_t *out_index)
{
    // Scans back from the end, so digits inside the name stay in it: "A1B12" gives "A1B" and 12.
    std::size_t digits = full.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(full[digits - 1])))
        --digits;
    *out_name = full.substr(0, digits);
    // At most two digits are converted, so the index stays within 99 and fits its byte; a longer
    // run of digits gives index 0.
    const std::string number = full.substr(digits);
    *out_index = number.empty() || number.size() > 2 ? 0 : std::uint8_t(std::stoi(number));
}

// Fills `elements` from one resource list and appends each name to r.names in the same order. The
// semantic pointers are left for spirv_to_container, which pairs them by that order. `out_count`
// is written only on success.
bool reflect_signature(Reflection &r, spvc_resources resources, spvc_resource_type type,
                       ShaderSignatureElement *elements, std::uint8_t *out_count)
{
    const spvc_reflected_resource *list = nullptr;
    size_t count = 0;
    spvc_resources_get_resource_list_for_type(resources, type, &list, &count);
    std::uint8_t made = 0;
    for (size_t i = 0; i < count; ++i) {
        const SpvId id = list[i].id;
        // Built-in variables, such as the clip space position, are not matched by location, so
        // they take no element and need no semantic.
        if (spvc_compiler_has_decoration(r.compiler, id, SpvDecorationBuiltIn))
            continue;
        const char *semantic = spvc_compiler_get_decoration_string(r.compiler, id, SpvDecorationHlslSemanticGOOGLE);
        if (!semantic || !*semantic) {
            r.error = std::string("stage input or output '") + list[i].name + "' has no semantic";
            return false;
        }
        // Tested before elements[made] is touched, so the fixed array is not overrun. Skipped
        // built-ins do not count towards the limit.
        if (made == SHADER_CONTAINER_MAX_SIGNATURE) {
            r.error = "more than 32 stage inputs or outputs";
            return false;
        }
        const spvc_type t = spvc_compiler_get_type_handle(r.compiler, list[i].type_id);
        ShaderSignatureElement &e = elements[made];
        std::string name;
        split_semantic(semantic, &name, &e.semantic_index);
        // A semantic of digits alone leaves an empty name, and the length has to fit the single
        // byte of semantic_length.
        if (name.empty() || name.size() > 255) {
            r.error = std::string("semantic '") + semantic + "' cannot be kept";
            return false;
        }
        r.names.push_back(name);
        e.semantic_length = std::uint8_t(name.size());
        e.location = std::uint8_t(spvc_compiler_get_decoration(r.compiler, id, SpvDecorationLocation));
        // Any base type other than the two 32-bit integers is recorded as float32.
        switch (spvc_type_get_basetype(t)) {
        case SPVC_BASETYPE_INT32: e.component_type = ShaderComponentType::sint32; break;
        case SPVC_BASETYPE_UINT32: e.component_type = ShaderComponentType::uint32; break;
        default: e.component_type = ShaderComponentType::float32; break;
        }
        const unsigned size = spvc_type_get_vector_size(t);
        // One low bit per component: a float3 gives (1 << 3) - 1 = 7. The clamp keeps the mask
        // between 1 and 15.
        e.mask = std::uint8_t((1u << (size < 1 ? 1 : size > 4 ? 4 : size)) - 1);
        ++made;
    }
    *out_count = made;
    return true;
}

// The result `none` has a meaning for the caller: reflect_resources takes it as a typed buffer and
// any other value as a texture.
ShaderResourceDimension dimension_of(spvc_type t)
{
    const bool arrayed = spvc_type_get_image_arrayed(t);
    switch (spvc_type_get_image_dimension(t)) {
    case SpvDim1D: return arrayed ? ShaderResourceDimension::texture1d_array : ShaderResourceDimension::texture1d;
    case SpvDim2D:
        if (spvc_type_get_image_multisampled(t))
            return arrayed ? ShaderResourceDimension::texture2d_ms_array : ShaderResourceDimension::texture2d_ms;
        return arrayed ? ShaderResourceDimension::texture2d_array : ShaderResourceDimension::texture2d;
    case SpvDim3D: return ShaderResourceDimension::texture3d;
    case SpvDimCube:
        return arrayed ? ShaderResourceDimension::texture_cube_array : ShaderResourceDimension::texture_cube;
    default: return ShaderResourceDimension::none; // Buffer
    }
}

// Appends every resource of the module to the container, grouped by the order of `types`, and
// stops at the first one the slot rule cannot express. Each binding number is turned back into a
// register of the resource's class.
bool reflect_resources(Reflection &r, spvc_resources resources, ShaderStage stage)
{
    // Push constants and combined image samplers are listed so that their presence is reported as
    // an error and not passed over in silence.
    const spvc_resource_type types[] = {SPVC_RESOURCE_TYPE_UNIFORM_BUFFER,    SPVC_RESOURCE_TYPE_STORAGE_BUFFER,
                                        SPVC_RESOURCE_TYPE_STORAGE_IMAGE,     SPVC_RESOURCE_TYPE_SEPARATE_IMAGE,
                                        SPVC_RESOURCE_TYPE_SEPARATE_SAMPLERS, SPVC_RESOURCE_TYPE_SAMPLED_IMAGE,
                                        SPVC_RESOURCE_TYPE_PUSH_CONSTANT};
    // The class bases are added to this below, which is right only while the constant buffer class
    // has base 0 within a stage's range.
    const std::uint32_t stage_base = slot_binding(stage, SlotClass::constant_buffer, 0);
    for (spvc_resource_type type : types) {
        const spvc_reflected_resource *list = nullptr;
        size_t count = 0;
        spvc_resources_get_resource_list_for_type(resources, type, &list, &count);
        for (size_t i = 0; i < count; ++i) {
            const char *name = list[i].name;
            if (type == SPVC_RESOURCE_TYPE_PUSH_CONSTANT || type == SPVC_RESOURCE_TYPE_SAMPLED_IMAGE) {
                r.error = std::string("resource '") + name + "' is of a kind the API has no slot for";
                return false;
            }
            const SpvId id = list[i].id;
            const unsigned set = spvc_compiler_get_decoration(r.compiler, id, SpvDecorationDescriptorSet);
            const unsigned binding = spvc_compiler_get_decoration(r.compiler, id, SpvDecorationBinding);
            const spvc_type t = spvc_compiler_get_type_handle(r.compiler, list[i].type_id);
            // The SPIR-V type says which class of slot the resource takes (a storage buffer is read-only in a t
            // register); the binding then gives the register within it.
            ShaderResourceUse use{};
            switch (type) {
            case SPVC_RESOURCE_TYPE_UNIFORM_BUFFER: use.kind = ShaderResourceKind::constant_buffer; break;
            case SPVC_RESOURCE_TYPE_STORAGE_BUFFER:
                // The read-only mark sits on the members of the buffer's block and not on the
                // variable, so it is looked up on member 0 of the base type.
                use.kind =
                    spvc_compiler_has_member_decoration(r.compiler, list[i].base_type_id, 0, SpvDecorationNonWritable)
                        ? ShaderResourceKind::structured_buffer
                        : ShaderResourceKind::rw_structured_buffer;
                break;
            case SPVC_RESOURCE_TYPE_SEPARATE_SAMPLERS: use.kind = ShaderResourceKind::sampler; break;
            // Storage images and separate images arrive here. Only they get a dimension; the other
            // kinds keep the zero value.
            default:
                use.dimension = dimension_of(t);
                if (type == SPVC_RESOURCE_TYPE_STORAGE_IMAGE)
                    use.kind = use.dimension == ShaderResourceDimension::none ? ShaderResourceKind::rw_typed_buffer
                                                                              : ShaderResourceKind::rw_texture;
                else
                    use.kind = use.dimension == ShaderResourceDimension::none ? ShaderResourceKind::typed_buffer
                                                                              : ShaderResourceKind::texture;
                break;
            }
            const SlotClass slot_class = slot_class_of(use.kind);
            const std::string what =
                *name ? std::string("resource '") + name + "'" : "a resource at binding " + std::to_string(binding);
            if (set != SLOT_SET) {
                r.error = what + " is outside register space 0";
                return false;
            }
            // The range is half open: if `first` were 16 and the class had 8 slots, bindings 16 to
            // 23 would pass and become registers 0 to 7. Testing the lower bound first also keeps
            // the subtraction below from wrapping.
            const std::uint32_t first = stage_base + slot_class_base(slot_class);
            if (binding < first || binding >= first + slot_class_count(slot_class)) {
                r.error = what + " has a register beyond the API's slots";
                return false;
            }
            use.register_index = std::uint8_t(binding - first);
            if (r.container.resource_count == SHADER_CONTAINER_MAX_RESOURCES) {
                r.error = "more resources than a stage has slots";
                return false;
            }
            r.container.resources[r.container.resource_count++] = use;
        }
    }
    return true;
}

// The semantics were read: the instructions that carried them go, since a Vulkan device without
// VK_GOOGLE_hlsl_functionality1 may not be given them.
std::vector<std::uint32_t> without_hlsl_decorations(const std::vector<std::uint32_t> &words)
{
    constexpr std::uint32_t op_extension = 10, op_decorate_id = 332, op_decorate_string = 5632,
                            op_member_decorate_string = 5633;
    // The five header words are kept as they are. The id bound among them stays right, since no
    // dropped instruction defines an id. Input shorter than a header is copied whole.
    std::vector<std::uint32_t> kept(words.begin(), words.begin() + (words.size() < 5 ? words.size() : 5));
    for (std::size_t at = 5; at < words.size();) {
        // An instruction's first word holds its length in words, itself included, in the high half
        // and its opcode in the low half: 0x00030047 is three words of opcode 71.
        const std::uint32_t count = words[at] >> 16, opcode = words[at] & 0xFFFF;
        // A zero length would never advance the loop and an overlong one would read past the end,
        // so the rest is copied unchanged.
        if (count == 0 || at + count > words.size()) {
            kept.insert(kept.end(), words.begin() + at, words.end());
            break;
        }
        // OpDecorateId also carries decorations that must stay, so it goes only when its
        // decoration word, the third, names the counter buffer.
        bool drop = opcode == op_decorate_string || opcode == op_member_decorate_string ||
                    (opcode == op_decorate_id && count >= 3 && words[at + 2] == SpvDecorationHlslCounterBufferGOOGLE);
        // The extension declarations go along with the decorations that needed them. The
        // comparison is bounded by the instruction's own bytes, so it does not run into the next
        // one.
        if (opcode == op_extension) {
            const char *name = reinterpret_cast<const char *>(&words[at + 1]);
            drop = std::strncmp(name, "SPV_GOOGLE_hlsl_functionality1", (count - 1) * 4) == 0 ||
                   std::strncmp(name, "SPV_GOOGLE_decorate_string", (count - 1) * 4) == 0;
        }
        if (!drop)
            kept.insert(kept.end(), words.begin() + at, words.begin() + at + count);
        at += count;
    }
    return kept;
}

} // namespace

bool spirv_to_container(const std::vector<std::uint32_t> &words, ShaderStage stage, const std::string &entry_point,
                        std::vector<std::uint8_t> *out_container, std::string *out_error)
{
    out_container->clear();
    Reflection r;
    // Room for the entry point and two full signatures. The pointer taken for k.entry_point must
    // survive the later push_backs, and a reallocation would move the strings and leave it
    // dangling.
    r.names.reserve(2 * SHADER_CONTAINER_MAX_SIGNATURE + 1);
    spvc_parsed_ir ir = nullptr;
    spvc_resources resources = nullptr;
    // Each step needs the one before it, so the chain stops at the first failure. No backend is
    // chosen because the module is only queried and no source is generated from it.
    if (words.empty() || spvc_context_create(&r.context) != SPVC_SUCCESS ||
        spvc_context_parse_spirv(r.context, words.data(), words.size(), &ir) != SPVC_SUCCESS ||
        spvc_context_create_compiler(r.context, SPVC_BACKEND_NONE, ir, SPVC_CAPTURE_MODE_TAKE_OWNERSHIP, &r.compiler) !=
            SPVC_SUCCESS ||
        spvc_compiler_create_shader_resources(r.compiler, &resources) != SPVC_SUCCESS) {
        *out_error = std::string("SPIR-V could not be reflected: ") +
                     (r.context ? spvc_context_get_last_error_string(r.context) : "no context");
        return false;
    }
    // The module's own entry point name: the one the device hands to Vulkan.
    const spvc_entry_point *entries = nullptr;
    size_t entry_count = 0;
    spvc_compiler_get_entry_points(r.compiler, &entries, &entry_count);
    // The caller's name is used only when the module lists no entry point; with several, the first
    // is taken.
    r.names.push_back(entry_count ? entries[0].name : entry_point);
    ShaderContainer &k = r.container;
    k.stage = stage;
    k.entry_point = r.names.back().c_str();
    k.entry_point_length = std::uint16_t(r.names.back().size());
    const std::size_t first_input = r.names.size();
    if (!reflect_signature(r, resources, SPVC_RESOURCE_TYPE_STAGE_INPUT, k.inputs, &k.input_count))
        return *out_error = r.error, false;
    const std::size_t first_output = r.names.size();
    if (!reflect_signature(r, resources, SPVC_RESOURCE_TYPE_STAGE_OUTPUT, k.outputs, &k.output_count) ||
        !reflect_resources(r, resources, stage))
        return *out_error = r.error, false;
    // Names are paired by position: with two inputs, r.names holds the entry point at 0, the
    // inputs at 1 and 2, and the outputs from 3.
    for (std::uint8_t i = 0; i < k.input_count; ++i)
        k.inputs[i].semantic = r.names[first_input + i].c_str();
    for (std::uint8_t i = 0; i < k.output_count; ++i)
        k.outputs[i].semantic = r.names[first_output + i].c_str();
    // k.words points into this copy, so it has to outlive the write below.
    const std::vector<std::uint32_t> plain = without_hlsl_decorations(words);
    k.words = reinterpret_cast<const std::uint8_t *>(plain.data());
    k.word_count = std::uint32_t(plain.size());
    const std::size_t size = shader_container_size(k);
    if (size == 0) {
        *out_error = "the shader does not fit the container";
        return false;
    }
    out_container->resize(size);
    return write_shader_container(k, out_container->data(), size);
}

} // namespace ironfern::tools
