// The variables of a shared constant buffer that the engine fills once per rendered view: camera matrices per eye,
// time, frame number, back-buffer size and viewport, stereo values, and every number or boolean render setting by
// its name. A buffer's mapping is built with the buffer from its variable list and the render settings of that
// moment; a name not in the table is left to whoever else writes the buffer. update_shared_constant_buffers runs
// every shared buffer's mapping for a view and records the upload of each buffer whose mapping wrote something.
//
// The variable that tells the two GPUs of the VR SLI mode apart is written once per buffer lifetime, through
// uploads of its own per GPU, and its buffer is never uploaded by the per-view update.
//
// Threads: build_global_mapping runs under the shader manager's lock when a shared buffer is made;
// update_shared_constant_buffers takes that lock for its whole walk, on the renderer thread.
#pragma once

#include "foundation/array.h"

namespace ironfern {

class RenderContext;
class ShaderManager;
struct FrameConstants;
struct SharedConstantBuffer;

// What a global variable is filled with.
enum GlobalVariableCode : u32 {
    GLOBAL_CAMERA_POS = 0,
    GLOBAL_CAMERA_NEAR_FAR,
    GLOBAL_CAMERA_UNPROJECTION,
    GLOBAL_CAMERA_WORLD,
    GLOBAL_CAMERA_INV_WORLD,
    GLOBAL_CAMERA_VIEW,
    GLOBAL_CAMERA_INV_VIEW,
    GLOBAL_CAMERA_PROJECTION,
    GLOBAL_CAMERA_INV_PROJECTION,
    GLOBAL_CAMERA_VIEW_PROJECTION,
    GLOBAL_CAMERA_LAST_VIEW,
    GLOBAL_CAMERA_LAST_VIEW_PROJECTION,
    GLOBAL_DELTA_TIME,
    GLOBAL_TIME,
    GLOBAL_FRAME_NUMBER,
    GLOBAL_RENDER_SETTING = 15, // value: the setting's name id
    GLOBAL_BACK_BUFFER_SIZE,
    GLOBAL_VIEWPORT,
    GLOBAL_STEREO_RENDER_MODE,
    GLOBAL_VR_SLI_CAMERA_INDEX,
};

enum GlobalMappingMode : u32 { GLOBAL_EVERY_UPDATE = 0, GLOBAL_ONCE = 1 };

struct GlobalVariable {
    u32 name;
    u32 type;  // ShaderVariableType as the engine writes it; the shader's own declaration is not compared
    u32 code;  // GlobalVariableCode
    u64 value; // the setting's name id for GLOBAL_RENDER_SETTING, else 0
    u32 count;
};

struct GlobalMappingEntry {
    u32 destination; // byte position in the buffer's CPU data
    u32 mode;        // GlobalMappingMode
    u64 value;
    u32 code;
    u8 done; // a GLOBAL_ONCE entry that has run
};

class GlobalVariableMapping {
public:
    // The table: the fixed names, then every render setting that is a number or a boolean now.
    explicit GlobalVariableMapping(Allocator &allocator);
    GlobalVariableMapping(const GlobalVariableMapping &) = delete;
    GlobalVariableMapping &operator=(const GlobalVariableMapping &) = delete;

    // The table's record of that name, or null.
    const GlobalVariable *find(u32 name) const;

    const Array<GlobalVariable> &table() const { return m_table; }
    const Array<GlobalMappingEntry> &entries() const { return m_entries; }
    Array<GlobalMappingEntry> &entries() { return m_entries; }

private:
    Array<GlobalMappingEntry> m_entries;
    Array<GlobalVariable> m_table; // sorted by name
};

// Refills the buffer's mapping from its variables: an entry per variable whose name the table holds.
void build_global_mapping(SharedConstantBuffer &buffer);
// Runs every shared buffer's mapping with the view's constants; with a context, records the upload (all GPUs) of each
// buffer whose mapping has entries and none of them once-only.
void update_shared_constant_buffers(ShaderManager &manager, const FrameConstants &frame, RenderContext *context);

} // namespace ironfern
