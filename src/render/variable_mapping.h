// How a template's data image is filled by name, decided once per template: each variable of its own constant
// buffers is either automatic (a name the engine computes per render job: object and camera matrices, the skinning
// destinations, the job's flag) and becomes a direct entry with its destination, or plain and is declared, presorted
// by (type, name), for setters and for merging with a job's context block. Resource slots become entries by name.
// Also the template's default image from a library's defaults block, the positions of a variable in a block's image,
// and the by-name setters on one image.
//
// Library data is hostile: a variable, slot or default value that does not lie inside the data image is left out,
// so everything the mapping names can be written without further checks against the template's data size.
//
// Threads: build_mapping and build_default_values run under the shader manager's lock while templates are added or
// reloaded; the readers and setters take no lock and run while templates are not rebuilt.
#pragma once

#include "foundation/array.h"
#include "foundation/math_types.h"
#include "render/shader_variable_block.h"

#include <atomic>

namespace ironfern {

struct ShaderDataBlock;
struct ShaderTemplate;
struct ShaderTemplateDesc;

enum VariableMappingMode : u32 {
    MAPPING_COMPUTED = 0,    // source: the automatic code whose value the job gives
    MAPPING_RESOURCE = 1,    // source: the resource name whose handle is written
    MAPPING_JOB_MATRIX = 2,  // source: the job matrix copied, transposed
    MAPPING_JOB_INVERSE = 3, // source: the job matrix whose inverse is written, transposed
};

// The job matrices a mode 2 or 3 entry names.
enum JobMatrix : u32 { JOB_WORLD = 0, JOB_VIEW = 1, JOB_PROJ = 2, JOB_LAST_WORLD = 3 };

// Codes of the per-object automatic names.
enum AutomaticVariable : u32 {
    AUTOMATIC_BONES = 0,
    AUTOMATIC_LAST_BONES = 1,
    AUTOMATIC_WORLD = 2,
    AUTOMATIC_INV_WORLD = 3,
    AUTOMATIC_VIEW = 4,
    AUTOMATIC_INV_VIEW = 5,
    AUTOMATIC_PROJ = 6,
    AUTOMATIC_WORLD_VIEW = 7,
    AUTOMATIC_INV_WORLD_VIEW = 8,
    AUTOMATIC_VIEW_PROJ = 9,
    AUTOMATIC_INV_VIEW_PROJ = 10,
    AUTOMATIC_WORLD_VIEW_PROJ = 11,
    AUTOMATIC_BOUNDING_VOLUME = 12,
    AUTOMATIC_LAST_WORLD = 13,
    AUTOMATIC_OBJECT_FLAG = 14,
};

struct MappingEntry {
    u32 destination; // byte position in the image
    u32 mode;        // VariableMappingMode
    u64 source;
};

// The entries again, grouped by what a job writes: resource slots, the destinations of each job matrix and of the
// two shared products, then every other entry in entry order. ends[g] is the end of group g.
enum MappingEntryGroup : u32 {
    ENTRY_GROUP_RESOURCE,
    ENTRY_GROUP_WORLD,
    ENTRY_GROUP_VIEW,
    ENTRY_GROUP_PROJ,
    ENTRY_GROUP_LAST_WORLD,
    ENTRY_GROUP_WORLD_VIEW,
    ENTRY_GROUP_WORLD_VIEW_PROJ,
    ENTRY_GROUP_OTHER,
    ENTRY_GROUPS,
};

// The first destination of each group (NONE for an empty group) is also kept on its own, and repeated says whether
// a job matrix or shared product has more than one.
struct GroupedEntries {
    static constexpr u32 NONE = 0xffffffff;
    const MappingEntry *entries;
    u32 ends[ENTRY_GROUPS];
    u32 first[ENTRY_GROUPS];
    bool repeated;
};

// Up to eight image positions of one skinning variable; NONE where free. counts[i] is how many matrices the
// variable at offsets[i] holds: its declared element count, cut to what lies inside the data image.
struct MatrixSlotList {
    static constexpr u32 NONE = 0xffffffff;
    u32 offsets[8];
    u32 counts[8];
};

// One copy of the context merge: count elements of `bytes` bytes each, read back to back from the context block's
// values and written stride bytes apart into the image (count 1: one run of bytes).
struct ContextCopy {
    u32 destination;
    u32 source;
    u32 bytes;
    u32 count;
    u32 stride;
};

// The copies of one context merge in order of size class: runs of 4, 8, 12 and 16 bytes, then the rest; ends[c] is
// the end of class c. When destinations overlap, every copy is in the last class and the merge's order is kept.
// Also the bytes the copies write, as up to WINDOWS 64-byte windows of the image in ascending order, each inside the
// data size: window k starts at window_offsets[k], and bit i of window_masks[k] says that the merge writes its byte
// i (no byte is in two masks). window_count is 0 when more windows would be needed (or the image is too small).
// window_words: every mask takes whole 4-byte words from its window's start.
struct ContextPlan {
    static constexpr u32 CLASSES = 5;
    static constexpr u32 WINDOWS = 8;
    const ContextCopy *copies;
    u32 ends[CLASSES];
    u32 window_count;
    bool window_words;
    u32 window_offsets[WINDOWS];
    u64 window_masks[WINDOWS];
};

struct AutomaticName {
    u32 name;
    u32 code;
};

class VariableMapping {
public:
    explicit VariableMapping(Allocator &allocator);
    VariableMapping(const VariableMapping &) = delete;
    VariableMapping &operator=(const VariableMapping &) = delete;

    // Rebuilds everything from the desc (the automatic name table stays).
    void build(const ShaderTemplateDesc &desc);

    // The code of an automatic name, or -1.
    i32 automatic_code(u32 name) const;
    // Position of the first plain declaration of that type and name within the type's range, or -1.
    i32 find(u32 type, u32 name) const;

    const Array<MappingEntry> &entries() const { return m_entries; }
    // The entries by group, when no two of them write the same byte (then their order cannot change the image);
    // false otherwise, and entries() must run in order.
    const GroupedEntries *grouped_entries() const { return m_grouped.size() == m_entries.size() ? &m_groups : nullptr; }
    const MatrixSlotList &matrix_slots(u32 list) const { return m_matrix_slots[list & 1]; }
    // Plain variables sorted by (type, name); a declaration's offset is its position in the image and its padding
    // word the element stride. A name may occur several times in a range (several buffers declare it).
    const Array<u32> &names() const { return m_names; }
    const Array<ShaderVariableDecl> &declarations() const { return m_declarations; }
    ShaderVariableTypeRange type_range(u32 type) const
    {
        return type < SHADER_VARIABLE_TYPE_COUNT ? m_type_ranges[type] : ShaderVariableTypeRange{0, 0};
    }
    // The data size of the desc the mapping was built from.
    u32 data_size() const { return m_data_size; }
    // Names this build of the mapping: a new number at every build, never one another mapping had; 0 before the first.
    u64 serial() const { return m_serial; }

    // --- Context merges made once per context-block layout ---------------------------------------------------------
    // A few slots, each holding the copies that merge a context block of one layout (its stamp and value size) into
    // an image; made by the first job that meets the layout and kept until the mapping is rebuilt. Jobs on any
    // thread: a published slot is never written again, and a slot is claimed by one job only.
    static constexpr u32 CONTEXT_PLAN_SLOTS = 4;
    // The published copies for that layout, or null.
    const ContextPlan *find_context_plan(u64 stamp, u32 value_size) const
    {
        for (const ContextPlanSlot &slot : m_plans)
            if (slot.key.load(std::memory_order_acquire) == stamp && stamp >= 2 && slot.value_size == value_size)
                return &slot.plan;
        return nullptr;
    }
    // Storage for declarations().size() copies in a free slot now owned by the caller, or null when none is free.
    ContextCopy *claim_context_plan(u32 &slot) const;
    // Makes a claimed slot's copies, ordered and windowed as plan says (its copies are the slot's), the merge for that
    // layout; returns the published plan.
    const ContextPlan *publish_context_plan(u32 slot, u64 stamp, u32 value_size, const ContextPlan &plan) const;

private:
    struct ContextPlanSlot {
        std::atomic<u64> key{0}; // 0 free, 1 being made, else the layout stamp
        u32 value_size = 0;
        ContextPlan plan = {};
    };

    void register_automatic(u32 code, u32 destination, u32 element_count);
    void group_entries();

    Array<MappingEntry> m_entries;
    Array<MappingEntry> m_grouped; // empty when entries overlap
    GroupedEntries m_groups = {};
    MatrixSlotList m_matrix_slots[2];
    Array<AutomaticName> m_automatic_names; // sorted by name
    Array<u32> m_names;
    Array<ShaderVariableDecl> m_declarations;
    ShaderVariableTypeRange m_type_ranges[SHADER_VARIABLE_TYPE_COUNT] = {};
    u32 m_data_size = 0;
    u64 m_serial = 0;
    mutable ContextPlanSlot m_plans[CONTEXT_PLAN_SLOTS];
    mutable Array<ContextCopy> m_plan_copies; // CONTEXT_PLAN_SLOTS x declarations, slot by slot
};

// A shader library's defaults block: u32 n, u32 m, n 16-byte records, then m entries {u32 variable name, u32
// component count (1 to 4 floats), u32 offset of the value from the block's start}, then the values. size bounds
// every read.
struct ShaderLibraryDefaults {
    const void *data = nullptr;
    u64 size = 0;
};

// Rebuilds the template's variable mapping from its desc (the template owns the mapping).
void build_mapping(ShaderTemplate &shader_template);
// Frees the template's default image and, with defaults, builds a new one: zeros, fresh own-buffer references, no
// resource handles, and each default entry's floats at every position of its variable in the own buffers. Without
// defaults the template has none and blocks start zero-filled.
void build_default_values(ShaderTemplate &shader_template, const ShaderLibraryDefaults *defaults);

// --- Setters on one image laid out by the mapping (the image holds at least mapping.data_size() bytes) ----------
// The typed ones write every declaration of the name in their type's range.
void set_scalar(const VariableMapping &mapping, void *image, u32 name, f32 value);
void set_vector2(const VariableMapping &mapping, void *image, u32 name, const f32 (&value)[2]);
void set_vector3(const VariableMapping &mapping, void *image, u32 name, const Vector3 &value);
void set_vector4(const VariableMapping &mapping, void *image, u32 name, const Vector4 &value);
// Stored transposed.
void set_matrix4x4(const VariableMapping &mapping, void *image, u32 name, const Matrix4x4 &value);
// min(count, declared count) matrices, each transposed, at 64-byte steps.
void set_matrix4x4_array(const VariableMapping &mapping, void *image, u32 name, const Matrix4x4 *values, u32 count);
void set_integer(const VariableMapping &mapping, void *image, u32 name, i32 value);
void set_word(const VariableMapping &mapping, void *image, u32 name, u32 value);
void set_boolean(const VariableMapping &mapping, void *image, u32 name, bool value);
// Any type, the first run of declarations with the name (declaration order): the float at offset + 4 x index of
// each; an index past a declaration's storage writes nothing there.
void set_scalar_element(const VariableMapping &mapping, void *image, u32 name, u32 index, f32 value);
// Any type, the first run of declarations with the name: b bytes of elements a bytes apart, copied whole when a
// equals the stride, else min(a, stride) bytes per element; never past a declaration's last element.
void set_array(const VariableMapping &mapping, void *image, u32 name, u32 element_size, u32 byte_count,
               const void *data);

} // namespace ironfern
