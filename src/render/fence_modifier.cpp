/*
 * Turns a "fence" entry into ids and flags, then replays them as a signal or wait on the render
 * context. The parse fills the name, operation, queue and GPU mask that the run later passes on
 * unchanged, so it has to succeed before the first run.
 */
#include "render/fence_modifier.h"

#include "foundation/log.h"
#include "render/modifier_keys.h"
#include "render/render_context.h"
#include "render/resource_generator.h"

#include <cstring>

namespace ironfern {

namespace fence_detail {

struct Word {
    const char *text;
    u32 value;
};
constexpr Word OPERATIONS[] = {{"signal", FENCE_SIGNAL}, {"wait", FENCE_WAIT}};
constexpr Word QUEUES[] = {
    {"graphics", FENCE_QUEUE_GRAPHICS}, {"compute", FENCE_QUEUE_COMPUTE}, {"copy", FENCE_QUEUE_COPY}};

// Leaves out untouched on failure. The comparison is exact and case-sensitive, so "Wait" is not
// found.
template <u32 N> bool lookup(const Word (&words)[N], ConstConfigValue value, u32 &out)
{
    // Checked first because strcmp below needs a string.
    if (value.blob_type() != ConfigBlobType::String)
        return false;
    for (const Word &w : words)
        if (std::strcmp(w.text, value.string_value()) == 0) {
            out = w.value;
            return true;
        }
    return false;
}

} // namespace fence_detail

// Checks the name first, because the later warnings print it as a string.
bool FenceModifier::parse(ConstConfigValue entry, const ModifierParseArgs &args)
{
    name = name_id_of(entry.member("name"));
    if (name == 0) {
        log_modifier_left_out("fence", args.generator_name, "has no \"name\"");
        return false;
    }
    if (!fence_detail::lookup(fence_detail::OPERATIONS, entry.member("operation"), operation)) {
        log_modifier_left_out("fence", args.generator_name,
                              format_message("\"%s\" has no \"operation\" of \"signal\" or \"wait\"",
                                             entry.member("name").string_value()));
        return false;
    }
    if (!fence_detail::lookup(fence_detail::QUEUES, entry.member("queue"), queue)) {
        log_modifier_left_out("fence", args.generator_name,
                              format_message("\"%s\" has no \"queue\" of \"graphics\", \"compute\" or \"copy\"",
                                             entry.member("name").string_value()));
        return false;
    }
    // The masks are ORed into gpu_mask, which starts at 0 and is not reset here; a second parse
    // would add to the first.
    ConstConfigValue gpus = entry.member("gpus");
    for (u32 i = 0; i < gpus.array_size(); ++i)
        gpu_mask |= gpu_mask_of(gpus.element(i), true);
    return true;
}

void FenceModifier::run(RenderContext &render_context, u64 key) const
{
    // Whatever is not FENCE_WAIT signals; parse lets just the two values through.
    if (operation == FENCE_WAIT)
        render_context.wait_fence(name, key, queue, gpu_mask);
    else
        render_context.signal_fence(name, key, queue, gpu_mask);
}

} // namespace ironfern
