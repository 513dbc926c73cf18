#include "render/fullscreen_pass_state.h"

namespace ironfern {

void FullscreenPassState::initialize(FullscreenPassState &state, Allocator &, RenderResourceContext *,
                                     const FullscreenRect *rect)
{
    state.rect = rect ? *rect : FullscreenRect{0.0f, 0.0f, 1.0f, 1.0f};
    state.initialized = true;
}

void FullscreenPassState::destroy(FullscreenPassState &state, Allocator &, RenderResourceContext *)
{
    state.initialized = false;
}

void FullscreenPassState::record(const FullscreenPassState &, const FullscreenPassParameters &, RenderContext &, u64,
                                 ResourceGeneratorContext &)
{}

} // namespace ironfern
