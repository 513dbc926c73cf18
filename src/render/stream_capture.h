// "stream_capture" (type 10): copies a global render target into a ring of three CPU-readable textures every time it
// runs, once capturing is switched on for the swap chain being drawn, so that frames can be read back one at a time.
// Each capture is named and registered in a process-wide table of MAX_STREAM_CAPTURES entries (a capture parsed
// when the table is full still copies frames, but cannot be found). Every swap chain that captures owns a slot with
// its ring; the frame of a slot's first run is never delivered, and a reader always gets the latest frame.
//
// Threads: parse on the thread that parses the render configuration; every other member only on the renderer thread
// (the runner calls capture; script and plug-in requests run as renderer-thread callbacks). The registry's entries
// are atomic: find_stream_capture, stream_capture_count and stream_capture_at may also be called from other threads
// (the captures they return may only be used on the renderer thread). Failures report nothing: unknown swap chains,
// idle slots and short buffers read nothing; an entry without "name" or a global render target "capture_target" is
// left out with a warning naming its generator.
#pragma once

#include "foundation/array.h"
#include "foundation/const_config_value.h"
#include "foundation/dynamic_string.h"
#include "render/modifier.h"
#include "render/texture_description.h"

namespace ironfern {

class RenderContext;
class RenderDevice;
class RenderResourceContext;
struct ModifierParseArgs;
struct RenderResource;
struct ResourceGeneratorContext;

inline constexpr u32 MAX_STREAM_CAPTURES = 16;

struct StreamCaptureSlot {
    static constexpr u32 MAX_TEXTURES = 5;

    RenderResource *textures[MAX_TEXTURES]; // the ring: entries 0 to 2, the rest stay null
    u32 ring_size;                          // 0: not capturing
    u32 write_position;                     // the entry the next run copies into
    u32 read_position;                      // the entry read last
    u32 frame_size;                         // bytes of mip 0 of the last captured frame
    u32 frames_captured;
};

// What read_frame gives: whether anything was read, and the frame's number (0 for the first frame delivered).
struct StreamCaptureRead {
    bool read;
    i32 frame;
};

class StreamCapture : public Modifier {
public:
    static constexpr u32 RING_SIZE = 3;

    explicit StreamCapture(Allocator &allocator);
    // Frees the rings without recording releases when destroy was not called, and leaves the registry.
    ~StreamCapture() override;

    // Reads "capture_target", "name" and "abgr_to_argb" and registers the capture; false (warned) when the entry
    // names no capture, or no render target of the global resource set as its target.
    bool parse(ConstConfigValue entry, const ModifierParseArgs &args);

    // Starts capturing for the swap chain: a ring of read-back textures of the target's size in that swap chain,
    // created through context. A running capture keeps its ring; a negative id does nothing.
    void begin_capture(i32 swap_chain, RenderResourceContext &context);
    // Stops capturing and records the release of the ring (context null: the ring is freed without releases).
    void end_capture(i32 swap_chain, RenderResourceContext *context);
    // The run: copies the target into the next ring entry for the device's current swap chain.
    void capture(RenderContext &render_context, u64 key, ResourceGeneratorContext &context);
    // Whether exactly one captured frame waits to be read.
    bool frame_ready(i32 swap_chain) const;
    // Reads the next ring entry into destination through the device; does not test readiness. Nothing is read (and
    // no position moves) for an idle slot, a buffer shorter than the frame, or a capture parsed without a device.
    StreamCaptureRead read_frame(i32 swap_chain, void *destination, u32 length);
    // The texture description of the ring (all zero for an idle slot).
    TextureDescriptionCore frame_description(i32 swap_chain) const;
    // Ends every capturing slot and leaves the registry.
    void destroy(RenderResourceContext *context);

    u32 name_id() const { return m_name_id; }
    const char *name() const { return m_name.c_str(); }
    bool abgr_to_argb() const { return m_abgr_to_argb; }
    const Array<StreamCaptureSlot> &slots() const { return m_slots; }

private:
    StreamCaptureSlot *capturing_slot(i32 swap_chain);
    const StreamCaptureSlot *capturing_slot(i32 swap_chain) const;
    void unregister();

    Allocator *m_allocator;
    Array<StreamCaptureSlot> m_slots;
    RenderResource *m_target = nullptr;
    RenderDevice *m_device = nullptr;
    DynamicString m_name;
    u32 m_name_id = 0;
    bool m_abgr_to_argb = false;
};

// The first registered capture, in table order, of that name id; null when none.
StreamCapture *find_stream_capture(u32 name_id);
// The number of table entries before the first empty one.
u32 stream_capture_count();
// The table entry (null when empty or past the table).
StreamCapture *stream_capture_at(u32 index);
u32 stream_capture_ring_size();

} // namespace ironfern
