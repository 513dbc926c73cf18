/*
 * Turns HLSL text into SPIR-V words through shaderc, then packs those words into the engine's
 * shader container. compile_hlsl_shader runs the two steps in that order and stops at the first
 * failure, while hlsl_to_spirv can be called alone for the bare words. Resource bindings come from
 * the same slot rule that vulkan_slot_bindings.h gives, so the register numbers in a shader fix
 * where its resources land. Includes go back to the caller's HlslOptions through a pair of C
 * callbacks that shaderc calls during the compile.
 */
#include "shader_compiler/shader_compiler.h"

#include "platform/vulkan/vulkan_slot_bindings.h"

#include <shaderc/shaderc.h>

namespace ironfern::tools {

namespace {

// On false *out stays unwritten, so the kind may be read only after a true return.
bool shaderc_kind_of(ShaderStage stage, shaderc_shader_kind *out)
{
    switch (stage) {
    case ShaderStage::vertex: *out = shaderc_vertex_shader; return true;
    case ShaderStage::hull: *out = shaderc_tess_control_shader; return true;
    case ShaderStage::domain: *out = shaderc_tess_evaluation_shader; return true;
    case ShaderStage::geometry: *out = shaderc_geometry_shader; return true;
    case ShaderStage::pixel: *out = shaderc_fragment_shader; return true;
    case ShaderStage::compute: *out = shaderc_compute_shader; return true;
    // count is no real stage: it leaves the switch and is refused, as is a value outside the enum.
    case ShaderStage::count: break;
    }
    return false;
}

// An include's result lives until the compiler releases it: the name and text it points into are its own.
struct IncludeResult {
    // The pointers in result lead into the two strings beside it, so the object stays at one heap
    // address and is never copied or moved.
    shaderc_include_result result = {};
    std::string name, text;
};

// Ownership of the returned result passes to shaderc, which hands it back through release_include;
// user_data must point at the HlslOptions of the running compile.
shaderc_include_result *resolve_include(void *user_data, const char *requested, int type, const char *includer, size_t)
{
    const HlslOptions &options = *static_cast<const HlslOptions *>(user_data);
    auto *out = new IncludeResult;
    // This text is reported when no include callback is set, and also when the callback refuses
    // without writing a reason.
    std::string error = "no includes are allowed here";
    if (options.include &&
        options.include(requested, type == shaderc_include_type_standard, includer, &out->name, &out->text, &error)) {
        out->result.source_name = out->name.c_str();
        out->result.source_name_length = out->name.size();
    } else {
        // A failed include is an empty name with the reason as its text.
        out->name.clear();
        out->text = error;
    }
    // Taken only once text has its final value, since assigning to the string afterwards could
    // move its buffer.
    out->result.content = out->text.c_str();
    out->result.content_length = out->text.size();
    out->result.user_data = out;
    return &out->result;
}

// result is a member of a larger allocation, so the delete goes through user_data, which holds the
// owning IncludeResult.
void release_include(void *, shaderc_include_result *result)
{
    delete static_cast<IncludeResult *>(result->user_data);
}

} // namespace

// The string changes with shaderc's SPIR-V version or revision, the container version, or either
// of the two sampled slot values.
std::string shader_compiler_version()
{
    unsigned int version = 0, revision = 0;
    shaderc_get_spv_version(&version, &revision);
    return "shaderc spv " + std::to_string(version) + "." + std::to_string(revision) + ", container " +
           std::to_string(SHADER_CONTAINER_VERSION) + ", slots " +
           std::to_string(slot_binding(ShaderStage::pixel, SlotClass::unordered_access, 0)) + "." +
           std::to_string(slot_class_base(SlotClass::sampler));
}

// out_words is emptied first and filled only on success; out_error is written only on failure, so
// an older text in it survives a success.
bool hlsl_to_spirv(const std::string &source, const std::string &source_name, ShaderStage stage,
                   const std::string &entry_point, std::vector<std::uint32_t> *out_words, std::string *out_error,
                   const HlslOptions &hlsl)
{
    out_words->clear();
    shaderc_shader_kind kind;
    if (!shaderc_kind_of(stage, &kind)) {
        *out_error = source_name + ": unknown shader stage";
        return false;
    }
    shaderc_compiler_t compiler = shaderc_compiler_initialize();
    shaderc_compile_options_t options = shaderc_compile_options_initialize();
    if (!compiler || !options) {
        // Either handle may be null here; shaderc's release functions accept null and do nothing.
        shaderc_compile_options_release(options);
        shaderc_compiler_release(compiler);
        *out_error = source_name + ": the shader compiler could not start";
        return false;
    }
    shaderc_compile_options_set_source_language(options, shaderc_source_language_hlsl);
    shaderc_compile_options_set_target_env(options, shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_1);
    shaderc_compile_options_set_optimization_level(options, shaderc_optimization_level_performance);
    // Registers decide bindings (b, t, s, u shifted into the slot rule's classes) and spaces decide sets; the
    // semantics stay in the SPIR-V for the reflection to read.
    shaderc_compile_options_set_hlsl_io_mapping(options, true);
    shaderc_compile_options_set_hlsl_functionality1(options, true);
    shaderc_compile_options_set_auto_bind_uniforms(options, true);
    // The stage's binding for constant buffer 0 is the origin to which each class base is added: a
    // texture in register t3 gets stage_base + slot_class_base(SlotClass::shader_resource) + 3.
    const std::uint32_t stage_base = slot_binding(stage, SlotClass::constant_buffer, 0);
    shaderc_compile_options_set_binding_base(options, shaderc_uniform_kind_buffer,
                                             stage_base + slot_class_base(SlotClass::constant_buffer));
    shaderc_compile_options_set_binding_base(options, shaderc_uniform_kind_sampler,
                                             stage_base + slot_class_base(SlotClass::sampler));
    shaderc_compile_options_set_binding_base(options, shaderc_uniform_kind_texture,
                                             stage_base + slot_class_base(SlotClass::shader_resource));
    shaderc_compile_options_set_binding_base(options, shaderc_uniform_kind_unordered_access_view,
                                             stage_base + slot_class_base(SlotClass::unordered_access));
    // A define without a value becomes 1, as with -DNAME on a compiler's command line, so both #if
    // and #ifdef see it.
    for (const auto &[name, value] : hlsl.defines)
        shaderc_compile_options_add_macro_definition(
            options, name.data(), name.size(), value.empty() ? "1" : value.data(), value.empty() ? 1 : value.size());
    // The const_cast only satisfies the void pointer parameter; resolve_include casts back to
    // const and writes nothing through it.
    shaderc_compile_options_set_include_callbacks(options, resolve_include, release_include,
                                                  const_cast<HlslOptions *>(&hlsl));
    shaderc_compilation_result_t result = shaderc_compile_into_spv(compiler, source.data(), source.size(), kind,
                                                                   source_name.c_str(), entry_point.c_str(), options);
    bool ok = shaderc_result_get_compilation_status(result) == shaderc_compilation_status_success;
    if (ok) {
        const std::size_t bytes = shaderc_result_get_length(result);
        const auto *words = reinterpret_cast<const std::uint32_t *>(shaderc_result_get_bytes(result));
        // shaderc counts bytes while a SPIR-V word has four, so 1000 bytes give 250 words. They
        // are copied because the buffer belongs to result and goes with its release.
        out_words->assign(words, words + bytes / 4);
    } else {
        // The message also belongs to result and is copied before the release. For source a.hlsl,
        // "a.hlsl:3: error" is kept as it is, while "compilation failed" becomes "a.hlsl:
        // compilation failed".
        const char *message = shaderc_result_get_error_message(result);
        // glslang's messages already open with the source name and line.
        const std::string text = message && *message ? message : "compilation failed";
        *out_error = text.rfind(source_name + ":", 0) == 0 ? text : source_name + ": " + text;
    }
    shaderc_result_release(result);
    shaderc_compile_options_release(options);
    shaderc_compiler_release(compiler);
    return ok;
}

// ok is set only after both steps succeed. Errors from hlsl_to_spirv already carry the source
// name, whereas those from spirv_to_container get it here.
ShaderCompileResult compile_hlsl_shader(const std::string &source, const std::string &source_name, ShaderStage stage,
                                        const std::string &entry_point, const HlslOptions &options)
{
    ShaderCompileResult result;
    std::vector<std::uint32_t> words;
    if (!hlsl_to_spirv(source, source_name, stage, entry_point, &words, &result.error, options))
        return result;
    std::string error;
    if (!spirv_to_container(words, stage, entry_point, &result.container, &error)) {
        result.error = source_name + ": " + error;
        // Drops whatever the packing step had written, so a failed result carries no partial
        // container.
        result.container.clear();
        return result;
    }
    result.ok = true;
    return result;
}

} // namespace ironfern::tools
