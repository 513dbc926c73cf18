// "fence" (type 13): signals or waits for a named fence on one queue (graphics, compute or copy) of a set of GPUs, so
// work of one queue can wait for another's. Made and parsed once per parse of the render configuration; owns
// nothing; one thread at a time. An entry without "name", or whose "operation" or "queue" is missing or outside its
// list, is refused (a warning naming the generator, no modifier): a fence that signals or waits on a guessed queue
// would hang or race the GPU. A "gpus" that is not an array gives mask 0.
#pragma once

#include "foundation/const_config_value.h"
#include "render/modifier.h"

namespace ironfern {

class RenderContext;
struct ModifierParseArgs;

enum FenceOperation : u32 { FENCE_SIGNAL = 0, FENCE_WAIT = 1 };
enum FenceQueue : u32 { FENCE_QUEUE_GRAPHICS = 0x20, FENCE_QUEUE_COMPUTE = 0x40, FENCE_QUEUE_COPY = 0x80 };

class FenceModifier : public Modifier {
public:
    FenceModifier() : Modifier(MODIFIER_FENCE) {}

    // False (with the warning) when the entry lacks a valid name, operation or queue.
    bool parse(ConstConfigValue entry, const ModifierParseArgs &args);
    // Records the signal or the wait at key.
    void run(RenderContext &render_context, u64 key) const;

    u32 name = 0;
    u32 operation = FENCE_SIGNAL;
    u32 queue = FENCE_QUEUE_GRAPHICS;
    u32 gpu_mask = 0;
};

} // namespace ironfern
