// The door through which textures reach texture streaming: loads register streamable textures, unloads unregister
// them. Until texture streaming exists this stand-in streams nothing; it only keeps which textures were handed over
// (resource name and handle), so what the loaders do can be seen. Its owner (the renderer set-up) makes and frees
// it. Any thread: loads register on the loader thread while unloads run on the main thread, so it takes a lock.
// Nothing fails; unregistering a texture that was never registered does nothing.
#pragma once

#include "foundation/array.h"
#include "os/critical_section.h"

namespace ironfern {

struct TextureDescription;
struct TextureResourceHeader;

class ResourceStreamingManager {
public:
    explicit ResourceStreamingManager(Allocator &allocator);
    virtual ~ResourceStreamingManager() = default;
    ResourceStreamingManager(const ResourceStreamingManager &) = delete;
    ResourceStreamingManager &operator=(const ResourceStreamingManager &) = delete;

    // Renderer thread, once per frame update (and per immediate-streaming round): nothing streams here.
    virtual void update(f32 /*frame_time*/) {}
    // The sum of the work counters (requests, loads, uploads); 0 while nothing streams.
    virtual u32 pending_work() { return 0; }
    // Renderer thread, at each present: the size of the view streaming is judged against.
    virtual void update_view(u32 /*swap_chain*/, u32 /*width*/, u32 /*height*/) {}
    // A world's row of streaming statistics: handed out in order, taken back when the world goes.
    u32 acquire_row();
    void release_row(u32 row);

    void register_texture(u64 resource_name, const TextureDescription &description,
                          const TextureResourceHeader &header);
    void unregister_texture(const TextureDescription &description);

    u32 texture_count();
    bool is_registered(u64 resource_name);

private:
    struct Slot {
        u64 resource_name;
        u32 handle;
    };
    CriticalSection m_lock;
    Array<Slot> m_slots;
    u32 m_next_row = 0;
};

} // namespace ironfern
