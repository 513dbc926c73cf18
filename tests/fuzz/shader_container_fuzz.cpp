// Shader byte code for the Vulkan device (from shader resources in bundles, mods and DLC): the input is one
// container. A container the reader takes must point only inside the input, keep every register within the API's
// slots, and write back to the very same bytes; a refused one leaves an empty result with a reason.
#include "fuzz_target.h"
#include "platform/vulkan/vulkan_shader_container.h"
#include "platform/vulkan/vulkan_slot_bindings.h"

#include <cstring>
#include <vector>

IRONFERN_FUZZ_TARGET(shader_container)
{
    using namespace ironfern;
    static ShaderContainer k; // large; one per process
    const char *error = nullptr;
    if (!read_shader_container(data, size, &k, &error)) {
        FUZZ_CHECK("shader_container", error != nullptr && k.word_count == 0 && k.resource_count == 0);
        return;
    }
    const auto inside = [&](const void *p, std::size_t n) {
        const auto *b = static_cast<const u8 *>(p);
        return b >= data && b + n <= data + size;
    };
    FUZZ_CHECK("shader_container", inside(k.entry_point, k.entry_point_length));
    FUZZ_CHECK("shader_container", inside(k.words, std::size_t(k.word_count) * 4));
    for (u32 i = 0; i < k.input_count; ++i)
        FUZZ_CHECK("shader_container", inside(k.inputs[i].semantic, k.inputs[i].semantic_length));
    for (u32 i = 0; i < k.output_count; ++i)
        FUZZ_CHECK("shader_container", inside(k.outputs[i].semantic, k.outputs[i].semantic_length));
    for (u32 i = 0; i < k.resource_count; ++i) {
        const ShaderResourceUse &r = k.resources[i];
        FUZZ_CHECK("shader_container", r.register_index < slot_class_count(slot_class_of(r.kind)));
    }
    const std::size_t written = shader_container_size(k);
    FUZZ_CHECK("shader_container", written == size);
    std::vector<u8> again(written);
    FUZZ_CHECK("shader_container", write_shader_container(k, again.data(), again.size()));
    FUZZ_CHECK("shader_container", std::memcmp(again.data(), data, size) == 0);
}
