#include "render/shader_job_context.h"

#include "render/render_device.h"
#include "render/render_resource.h"
#include "render/render_resource_context.h"
#include "render/render_resource_set.h"
#include "render/shader_instance.h"
#include "render/shader_variable_block.h"
#include "render/variable_mapping.h"
#include "scene/matrix_product.h"

#include <cfloat>
#include <cstddef>
#include <cstring>
#include <xmmintrin.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ironfern {

namespace shader_job_context_detail {

constexpr u32 NO_INDEX = 0xffffff;

const Matrix4x4 &job_matrix(const ShaderJobContext &job, u64 source)
{
    switch (source) {
    case JOB_VIEW: return job.view;
    case JOB_PROJ: return job.proj;
    case JOB_LAST_WORLD: return job.last_world;
    default: return job.world;
    }
}

void write_u32(u8 *image, u32 at, u32 value)
{
    std::memcpy(image + at, &value, 4);
}

typedef __m128 Rows[4];

void transpose(const Matrix4x4 &m, Rows &out)
{
    out[0] = _mm_loadu_ps(m.m);
    out[1] = _mm_loadu_ps(m.m + 4);
    out[2] = _mm_loadu_ps(m.m + 8);
    out[3] = _mm_loadu_ps(m.m + 12);
    _MM_TRANSPOSE4_PS(out[0], out[1], out[2], out[3]);
}

// (a x b) transposed from a transposed: row c is the sum over k of a's column k scaled by b[k][c], added in the
// order matrix_product adds, so both give the same bits.
void product_transposed(const Rows &at, const Matrix4x4 &b, Rows &out)
{
    for (u32 c = 0; c < 4; ++c)
        out[c] = _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(at[0], _mm_set1_ps(b.m[c])),
                                                  _mm_mul_ps(at[1], _mm_set1_ps(b.m[4 + c]))),
                                       _mm_mul_ps(at[2], _mm_set1_ps(b.m[8 + c]))),
                            _mm_mul_ps(at[3], _mm_set1_ps(b.m[12 + c])));
}

void store_rows(u8 *destination, const Rows &rows)
{
    f32 *out = reinterpret_cast<f32 *>(destination);
    for (u32 r = 0; r < 4; ++r)
        _mm_storeu_ps(out + 4 * r, rows[r]);
}

// The job's world transposed and its products that several automatic variables share, each made once per job.
struct JobProducts {
    explicit JobProducts(const ShaderJobContext &j) : job(j) {}

    const Rows &world()
    {
        if (!has_world) {
            transpose(job.world, world_rows);
            has_world = true;
        }
        return world_rows;
    }
    const Rows &world_view()
    {
        if (!has_world_view) {
            product_transposed(world(), job.view, world_view_rows);
            has_world_view = true;
        }
        return world_view_rows;
    }

    const ShaderJobContext &job;
    Rows world_rows, world_view_rows;
    bool has_world = false, has_world_view = false;
};

void write_computed(u8 *image, u32 at, u64 code, JobProducts &products)
{
    const ShaderJobContext &job = products.job;
    switch (code) {
    case AUTOMATIC_WORLD_VIEW: store_rows(image + at, products.world_view()); return;
    case AUTOMATIC_INV_WORLD_VIEW:
        store_transposed(image + at, Matrix4x4::inverse(matrix_product(job.world, job.view)));
        return;
    case AUTOMATIC_VIEW_PROJ: store_transposed(image + at, matrix_product(job.view, job.proj)); return;
    case AUTOMATIC_INV_VIEW_PROJ:
        store_transposed(image + at, Matrix4x4::inverse(matrix_product(job.view, job.proj)));
        return;
    case AUTOMATIC_WORLD_VIEW_PROJ: {
        Rows rows;
        product_transposed(products.world_view(), job.proj, rows);
        store_rows(image + at, rows);
        return;
    }
    case AUTOMATIC_BOUNDING_VOLUME: {
        if (!job.bounding_box)
            return;
        const JobBoundingBox &b = *job.bounding_box;
        const Matrix4x4 m = {{b.min.x, b.min.y, b.min.z, 0.0f, b.max.x, b.max.y, b.max.z, 0.0f, b.max.x - b.min.x,
                              b.max.y - b.min.y, b.max.z - b.min.z, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}};
        store_transposed(image + at, m);
        return;
    }
    case AUTOMATIC_OBJECT_FLAG: write_u32(image, at, job.flag ? 1 : 0); return;
    default: return;
    }
}

u32 handle_of(const void *resource)
{
    u32 handle;
    std::memcpy(&handle, resource, 4);
    return handle;
}

u32 resource_handle(const ShaderJobContext &job, u32 name)
{
    u32 h = NO_INDEX;
    if (const ShaderLocalResources *local = job.local_resources) {
        const u32 n = local->names.size() < local->handles.size() ? local->names.size() : local->handles.size();
        for (u32 i = 0; i < n; ++i)
            if (local->names[i] == name) {
                h = local->handles[i];
                break;
            }
    }
    if ((h & NO_INDEX) == NO_INDEX && job.global_resources) {
        if (void *resource = job.global_resources->find(name)) {
            const u32 type = handle_of(resource) >> 24;
            if (type >= HANDLE_RENDER_TARGET && type <= HANDLE_BACK_BUFFER && job.resolver)
                resource = job.resolver->resolve_render_target(static_cast<RenderResource *>(resource));
            // A target without an instance in the current swap chain has nothing to bind.
            h = resource ? handle_of(resource) : NO_INDEX;
        }
    }
    if ((h & NO_INDEX) == NO_INDEX && job.context_block && !job.context_block->volume_sets().empty())
        h = select_volume_resource(job, name);
    return h;
}

// Copies straight into the image.
struct CopyNow {
    template <u32 BYTES> void copy(u32 destination, u32 source) { std::memcpy(image + destination, values + source, BYTES); }
    void copy_bytes(u32 destination, u32 source, u64 bytes) { std::memcpy(image + destination, values + source, bytes); }
    template <u32 ELEMENT> void copy_strided(u32 destination, u32 source, u32 count, u32 stride)
    {
        for (u32 k = 0; k < count; ++k)
            std::memcpy(image + destination + u64(k) * stride, values + source + u64(k) * ELEMENT, ELEMENT);
    }

    u8 *image;
    const u8 *values;
};

// Writes the copies down for later jobs; a copy that continues the previous one on both sides joins it.
struct CopyLater {
    template <u32 BYTES> void copy(u32 destination, u32 source) { copy_bytes(destination, source, BYTES); }
    void copy_bytes(u32 destination, u32 source, u64 bytes)
    {
        if (count) {
            ContextCopy &last = copies[count - 1];
            if (last.count == 1 && u64(last.destination) + last.bytes == destination &&
                u64(last.source) + last.bytes == source) {
                last.bytes += u32(bytes);
                return;
            }
        }
        copies[count++] = {destination, source, u32(bytes), 1, 0};
    }
    template <u32 ELEMENT> void copy_strided(u32 destination, u32 source, u32 n, u32 stride)
    {
        copies[count++] = {destination, source, ELEMENT, n, stride};
    }

    ContextCopy *copies;
    u32 count = 0;
};

// The context block's values of one type over the mapping's declarations of that type. Both ranges are sorted by
// name, so one cursor walks the block's range once; a name the template declares in several buffers is found once.
// The element size is a constant of each instance, so every copy is a few moves. Each declaration gives at most one
// copy to the sink.
template <u32 ELEMENT, bool ARRAY, class Sink>
void merge_values(const VariableMapping &mapping, const ShaderVariableBlock &context, u32 t, Sink &sink)
{
    const ShaderVariableTypeRange mine = mapping.type_range(t), theirs = context.type_range(t);
    if (!mine.count || !theirs.count || !context.values())
        return;
    const u32 *names = mapping.names().data();
    const ShaderVariableDecl *declarations = mapping.declarations().data();
    const u32 *context_names = context.names().data();
    const ShaderVariableDecl *context_declarations = context.declarations().data();
    const u64 value_size = context.value_size();
    u32 j = theirs.first;
    const u32 end = theirs.first + theirs.count;
    for (u32 i = mine.first; i < mine.first + mine.count; ++i) {
        const u32 name = names[i];
        while (j < end && context_names[j] < name)
            ++j;
        if (j == end)
            return;
        if (context_names[j] != name)
            continue;
        const ShaderVariableDecl &source = context_declarations[j];
        const ShaderVariableDecl &d = declarations[i];
        // A declaration added after the block's last finalize has no storage yet.
        if (source.offset == SHADER_VARIABLE_NO_OFFSET)
            continue;
        if (!ARRAY) {
            if (source.offset + u64(ELEMENT) <= value_size)
                sink.template copy<ELEMENT>(d.offset, source.offset);
            continue;
        }
        // Only the elements both sides hold: a shorter context array is not read past its end.
        const u32 template_count = d.array_count ? d.array_count : 1;
        const u32 context_count = source.array_count ? source.array_count : 1;
        const u32 n = template_count < context_count ? template_count : context_count;
        if (source.offset + u64(n) * ELEMENT > value_size)
            continue;
        const u32 stride = d.element_padding;
        if (stride == ELEMENT)
            sink.copy_bytes(d.offset, source.offset, u64(n) * ELEMENT);
        else
            sink.template copy_strided<ELEMENT>(d.offset, source.offset, n, stride);
    }
}

template <class Sink> void merge_all_values(const VariableMapping &mapping, const ShaderVariableBlock &context, Sink &sink)
{
    merge_values<4, false>(mapping, context, SHADER_VARIABLE_SCALAR, sink);
    merge_values<8, false>(mapping, context, SHADER_VARIABLE_VECTOR2, sink);
    merge_values<12, false>(mapping, context, SHADER_VARIABLE_VECTOR3, sink);
    merge_values<16, false>(mapping, context, SHADER_VARIABLE_VECTOR4, sink);
    merge_values<64, false>(mapping, context, SHADER_VARIABLE_MATRIX4X4, sink);
    merge_values<4, false>(mapping, context, SHADER_VARIABLE_INTEGER, sink);
    merge_values<4, false>(mapping, context, SHADER_VARIABLE_WORD, sink);
    merge_values<4, false>(mapping, context, SHADER_VARIABLE_BOOLEAN, sink);
    merge_values<4, true>(mapping, context, SHADER_VARIABLE_SCALAR_ARRAY, sink);
    merge_values<8, true>(mapping, context, SHADER_VARIABLE_VECTOR2_ARRAY, sink);
    merge_values<12, true>(mapping, context, SHADER_VARIABLE_VECTOR3_ARRAY, sink);
    merge_values<16, true>(mapping, context, SHADER_VARIABLE_VECTOR4_ARRAY, sink);
    merge_values<64, true>(mapping, context, SHADER_VARIABLE_MATRIX4X4_ARRAY, sink);
    merge_values<4, true>(mapping, context, SHADER_VARIABLE_INTEGER_ARRAY, sink);
    merge_values<4, true>(mapping, context, SHADER_VARIABLE_WORD_ARRAY, sink);
    merge_values<4, true>(mapping, context, SHADER_VARIABLE_BOOLEAN_ARRAY, sink);
}

// Sizes are whole words: 16-byte moves with an overlapping last one, or two overlapping 8-byte moves, so the short
// copies of shader values need no call.
inline void copy16(u8 *destination, const u8 *source)
{
    _mm_storeu_ps(reinterpret_cast<f32 *>(destination), _mm_loadu_ps(reinterpret_cast<const f32 *>(source)));
}

inline void copy_words(u8 *destination, const u8 *source, u32 bytes)
{
    if (bytes > 16) {
        for (u32 at = 0; at + 16 < bytes; at += 16)
            copy16(destination + at, source + at);
        copy16(destination + bytes - 16, source + bytes - 16);
    } else if (bytes >= 8) {
        u64 a, b;
        std::memcpy(&a, source, 8);
        std::memcpy(&b, source + bytes - 8, 8);
        std::memcpy(destination, &a, 8);
        std::memcpy(destination + bytes - 8, &b, 8);
    } else if (bytes >= 4) {
        std::memcpy(destination, source, 4);
    }
}

template <u32 BYTES> [[gnu::always_inline]] inline void run_copy(const ContextCopy &c, const u8 *values, u8 *image)
{
    // Destination and source are one load.
    static_assert(offsetof(ContextCopy, destination) == 0 && offsetof(ContextCopy, source) == 4);
    u64 both;
    std::memcpy(&both, &c, 8);
    std::memcpy(image + u32(both), values + (both >> 32), BYTES);
}

// Four copies a step, then two, then one: a loop step per copy costs as much as the copy.
template <u32 BYTES>
[[gnu::always_inline]] inline u32 run_class(const ContextCopy *copies, u32 i, u32 end, const u8 *values, u8 *image)
{
    for (; i + 4 <= end; i += 4) {
        run_copy<BYTES>(copies[i], values, image);
        run_copy<BYTES>(copies[i + 1], values, image);
        run_copy<BYTES>(copies[i + 2], values, image);
        run_copy<BYTES>(copies[i + 3], values, image);
    }
    if (i + 2 <= end) {
        run_copy<BYTES>(copies[i], values, image);
        run_copy<BYTES>(copies[i + 1], values, image);
        i += 2;
    }
    if (i < end)
        run_copy<BYTES>(copies[i++], values, image);
    return i;
}

[[gnu::always_inline]] inline void run_plan(const ContextPlan &plan, const u8 *values, u8 *image)
{
    const ContextCopy *copies = plan.copies;
    u32 i = run_class<4>(copies, 0, plan.ends[0], values, image);
    i = run_class<8>(copies, i, plan.ends[1], values, image);
    i = run_class<12>(copies, i, plan.ends[2], values, image);
    i = run_class<16>(copies, i, plan.ends[3], values, image);
    for (; i < plan.ends[4]; ++i) {
        const ContextCopy &c = copies[i];
        if (c.count == 1) {
            copy_words(image + c.destination, values + c.source, c.bytes);
            continue;
        }
        for (u32 k = 0; k < c.count; ++k)
            copy_words(image + c.destination + u64(k) * c.stride, values + c.source + u64(k) * c.bytes, c.bytes);
    }
}

constexpr u32 SORTED_PLAN_LIMIT = 64;

u32 size_class(const ContextCopy &c)
{
    if (c.count != 1)
        return 4;
    switch (c.bytes) {
    case 4: return 0;
    case 8: return 1;
    case 12: return 2;
    case 16: return 3;
    default: return 4;
    }
}

u64 copy_end(const ContextCopy &c)
{
    return c.destination + (u64(c.count) - 1) * c.stride + c.bytes;
}

// Orders the merge's copies by size class when no two destinations overlap (then the order cannot change a byte);
// otherwise, and for merges too long to check cheaply, keeps them as the merge made them.
void order_plan(ContextCopy *copies, u32 count, u32 (&ends)[ContextPlan::CLASSES])
{
    for (u32 c = 0; c < ContextPlan::CLASSES; ++c)
        ends[c] = 0;
    ends[ContextPlan::CLASSES - 1] = count;
    if (count > SORTED_PLAN_LIMIT)
        return;
    for (u32 i = 0; i < count; ++i)
        for (u32 j = i + 1; j < count; ++j)
            if (copies[i].destination < copy_end(copies[j]) && copies[j].destination < copy_end(copies[i]))
                return;
    ContextCopy sorted[SORTED_PLAN_LIMIT];
    u32 n = 0;
    for (u32 c = 0; c < ContextPlan::CLASSES; ++c) {
        for (u32 i = 0; i < count; ++i)
            if (size_class(copies[i]) == c)
                sorted[n++] = copies[i];
        ends[c] = n;
    }
    for (u32 i = 0; i < count; ++i)
        copies[i] = sorted[i];
}

constexpr u32 WINDOW_SPAN = 4096;

// The bytes the copies write, in 64-byte windows that lie inside the image (see ContextPlan): each window starts at
// the first written byte past the previous window, or ends at the image's end when it would pass it.
void find_windows(const ContextCopy *copies, u32 count, u32 data_size, ContextPlan &plan)
{
    plan.window_count = 0;
    if (!count || data_size < 64)
        return;
    u64 lo = ~0ull, hi = 0;
    for (u32 i = 0; i < count; ++i) {
        lo = copies[i].destination < lo ? copies[i].destination : lo;
        hi = copy_end(copies[i]) > hi ? copy_end(copies[i]) : hi;
    }
    if (hi - lo > WINDOW_SPAN || hi > data_size)
        return;
    u64 written[WINDOW_SPAN / 64] = {};
    for (u32 i = 0; i < count; ++i) {
        const ContextCopy &c = copies[i];
        for (u32 k = 0; k < c.count; ++k)
            for (u64 at = c.destination + u64(k) * c.stride - lo, end = at + c.bytes; at < end; ++at)
                written[at / 64] |= 1ull << (at % 64);
    }
    const auto is_written = [&](u64 at) {
        return at >= lo && at < hi && (written[(at - lo) / 64] >> ((at - lo) % 64) & 1);
    };
    u64 previous_end = 0, at = lo;
    u32 n = 0;
    for (;;) {
        while (at < hi && !is_written(at))
            ++at;
        if (at >= hi)
            break;
        if (n == ContextPlan::WINDOWS)
            return;
        const u64 start = at + 64 <= data_size ? at : data_size - 64;
        u64 mask = 0;
        for (u32 i = 0; i < 64; ++i)
            if (start + i >= previous_end && is_written(start + i))
                mask |= 1ull << i;
        plan.window_offsets[n] = u32(start);
        plan.window_masks[n] = mask;
        ++n;
        previous_end = at = start + 64;
    }
    plan.window_count = n;
    // Shader values are whole words; where every window takes whole words from its start, a window is a word-masked
    // move, which costs less than a byte-masked one.
    plan.window_words = true;
    for (u32 k = 0; k < n; ++k)
        for (u32 word = 0; word < 16; ++word) {
            const u64 bits = plan.window_masks[k] >> (4 * word) & 0xf;
            plan.window_words = plan.window_words && (bits == 0 || bits == 0xf);
        }
}

// The merge for a block layout the mapping has no copies for: made here when a slot is free (and then kept, and
// returned), otherwise straight from the two sorted lists.
[[gnu::noinline]] const ContextPlan *merge_new_layout(const VariableMapping &mapping,
                                                      const ShaderVariableBlock &context, u8 *image)
{
    const u64 stamp = context.layout_stamp();
    const u32 value_size = context.value_size();
    ContextPlan plan = {};
    u32 slot = 0;
    ContextCopy *storage = stamp >= 2 ? mapping.claim_context_plan(slot) : nullptr;
    if (!storage) {
        CopyNow now{image, context.values()};
        merge_all_values(mapping, context, now);
        return nullptr;
    }
    CopyLater later{storage};
    merge_all_values(mapping, context, later);
    plan.copies = storage;
    order_plan(storage, later.count, plan.ends);
    find_windows(storage, later.count, mapping.data_size(), plan);
    const ContextPlan *published = mapping.publish_context_plan(slot, stamp, value_size, plan);
    run_plan(*published, context.values(), image);
    return published;
}

// The context block's resources over the slots of the same name, whatever their kind.
[[gnu::noinline]] void write_context_resources(const ShaderVariableBlock &context, const ShaderDataBlock &block,
                                               u8 *image)
{
    if (!block.layout)
        return;
    const u32 size = block.data_size();
    for (const ShaderResourceEntry &r : context.resources())
        for (const ShaderBinding &b : block.layout->bindings)
            if (b.name == r.name && u64(b.slot_offset) + 4 <= size)
                write_u32(image, b.slot_offset, r.handle);
}

// The merged bytes of one template's context variables for one state of one context block, laid out as the plan's
// windows: what a later job of the same template and block state stores into its image instead of the copies. A
// job's image starts as the instance's bytes, so the windows are stored masked, never whole.
struct PreparedMerge {
    u64 mapping;    // VariableMapping::serial
    u64 generation; // ShaderVariableBlock::generation; 0 (no block has it): empty
    u32 window_count;
    bool words;     // masks[k] bit i: word i of window k, else byte i
    u32 offsets[ContextPlan::WINDOWS];
    u64 masks[ContextPlan::WINDOWS];
    alignas(64) u8 bytes[ContextPlan::WINDOWS][64];
};

// Kept per thread: jobs of a template run on many threads at once, and entries shared between them could not be
// replaced without every job counting itself in and out, which costs more than the copies. Entries are chosen by the
// mapping's serial (templates are built one after another, so neighbours do not collide); a view's jobs of one
// template on one thread find theirs after the first.
constexpr u32 PREPARED_MERGES = 32;
thread_local PreparedMerge t_prepared[PREPARED_MERGES];

PreparedMerge &prepared_for(const VariableMapping &mapping)
{
    return t_prepared[mapping.serial() % PREPARED_MERGES];
}

bool is_prepared(const PreparedMerge &p, const VariableMapping &mapping, const ShaderVariableBlock &context)
{
    return p.generation == context.generation() && p.mapping == mapping.serial();
}

// After the plan ran, its windows of the image hold the merged bytes under their masks (every masked byte was
// written by the merge, the last copy to reach a byte as in the plan's order).
[[gnu::noinline]] void keep_prepared(PreparedMerge &p, const VariableMapping &mapping,
                                     const ShaderVariableBlock &context, const ContextPlan &plan, const u8 *image)
{
    p.mapping = mapping.serial();
    p.generation = context.generation();
    p.window_count = plan.window_count;
    p.words = plan.window_words;
    for (u32 k = 0; k < plan.window_count; ++k) {
        p.offsets[k] = plan.window_offsets[k];
        p.masks[k] = plan.window_masks[k];
        if (p.words) {
            p.masks[k] = 0;
            for (u32 word = 0; word < 16; ++word)
                p.masks[k] |= (plan.window_masks[k] >> (4 * word) & 1) << word;
        }
        std::memcpy(p.bytes[k], image + plan.window_offsets[k], 64);
    }
}

// The context block's copies for the job when the mapping has them for the block's layout; otherwise null, the merge
// having been made here.
[[gnu::always_inline]] inline const ContextPlan *context_plan(const VariableMapping &mapping,
                                                              const ShaderVariableBlock &context, u8 *image)
{
    if (const ContextPlan *plan = mapping.find_context_plan(context.layout_stamp(), context.value_size()))
        return plan;
    merge_new_layout(mapping, context, image);
    return nullptr;
}

// After the values: the context block's resources override the slots of the same name.
[[gnu::always_inline]] inline void context_resources(const ShaderJobContext &job, u8 *image)
{
    if (job.context_block && !job.context_block->resources().empty())
        write_context_resources(*job.context_block, *job.block, image);
}

// The context block's values and resources, after everything else: they override what the instance set.
[[gnu::always_inline]] inline void merge_context(const VariableMapping &mapping, const ShaderJobContext &job, u8 *image)
{
    // Without AVX-512 there is no masked 64-byte move, and blending a window costs more than the copies it replaces,
    // so the merged bytes are not kept.
    const ShaderVariableBlock *context = job.context_block;
    if (!context)
        return;
    if (const ContextPlan *plan = context_plan(mapping, *context, image))
        run_plan(*plan, context->values(), image);
    context_resources(job, image);
}

bool inside(const f32 (&p)[3], const Vector3 &lo, const Vector3 &hi)
{
    return p[0] >= lo.x && p[0] <= hi.x && p[1] >= lo.y && p[1] <= hi.y && p[2] >= lo.z && p[2] <= hi.z;
}

// Every corner of the object's box, moved by the object's world pose into the volume's space, lies in its box.
bool box_inside(const ShaderJobContext &job, const VolumeRecord &record)
{
    const JobBoundingBox &b = *job.bounding_box;
    const Matrix4x4 m = matrix_product(job.world, Matrix4x4::inverse(record.pose));
    for (u32 corner = 0; corner < 8; ++corner) {
        const f32 x = corner & 1 ? b.max.x : b.min.x;
        const f32 y = corner & 2 ? b.max.y : b.min.y;
        const f32 z = corner & 4 ? b.max.z : b.min.z;
        f32 p[3];
        for (u32 c = 0; c < 3; ++c)
            p[c] = x * m.m[c] + y * m.m[4 + c] + z * m.m[8 + c] + m.m[12 + c];
        if (!inside(p, record.box_min, record.box_max))
            return false;
    }
    return true;
}

} // namespace shader_job_context_detail

namespace sjcd = shader_job_context_detail;

u32 select_volume_resource(const ShaderJobContext &job, u32 name)
{
    if (!job.context_block)
        return sjcd::NO_INDEX;
    const VolumeSet *set = job.context_block->find_volume_set(name);
    if (!set || !set->records || !set->record_count)
        return sjcd::NO_INDEX;
    const f32 px = job.world.m[12], py = job.world.m[13], pz = job.world.m[14];
    const f32 c = job.bounding_box ? job.bounding_box->radius * job.bounding_box->radius : 0.0f;
    f32 best = FLT_MAX;
    const VolumeRecord *chosen = &set->records[set->record_count - 1];
    for (u32 i = 0; i + 1 < set->record_count; ++i) {
        const VolumeRecord &r = set->records[i];
        const f32 dx = px - r.pose.m[12], dy = py - r.pose.m[13], dz = pz - r.pose.m[14];
        const f32 f = dx * dx + dy * dy + dz * dz - c - r.radius_term;
        if (!(f <= 0.0f) || !(f <= best))
            continue;
        if (job.bounding_box && !sjcd::box_inside(job, r))
            continue;
        chosen = &r;
        best = f;
    }
    return chosen->handle;
}

namespace shader_job_context_detail {

void write_entry(const MappingEntry &e, const ShaderJobContext &job, u8 *image, JobProducts &products)
{
    switch (e.mode) {
    case MAPPING_COMPUTED: write_computed(image, e.destination, e.source, products); break;
    case MAPPING_RESOURCE: write_u32(image, e.destination, resource_handle(job, u32(e.source))); break;
    case MAPPING_JOB_MATRIX:
        if (e.source == JOB_WORLD)
            store_rows(image + e.destination, products.world());
        else
            store_transposed(image + e.destination, job_matrix(job, e.source));
        break;
    case MAPPING_JOB_INVERSE:
        store_transposed(image + e.destination, Matrix4x4::inverse(job_matrix(job, e.source)));
        break;
    default: break;
    }
}

// Entries whose destinations may overlap, in the mapping's order.
[[gnu::noinline]] void write_entries_in_order(const VariableMapping &mapping, const ShaderJobContext &job, u8 *image)
{
    JobProducts products(job);
    for (const MappingEntry &e : mapping.entries())
        write_entry(e, job, image, products);
}

[[gnu::noinline]] void write_other_entries(const GroupedEntries &g, const ShaderJobContext &job, u8 *image)
{
    JobProducts products(job);
    for (u32 i = g.ends[ENTRY_GROUP_WORLD_VIEW_PROJ]; i < g.ends[ENTRY_GROUP_OTHER]; ++i)
        write_entry(g.entries[i], job, image, products);
}

[[gnu::always_inline]] inline void write_resources(const GroupedEntries &g, const ShaderJobContext &job, u8 *image)
{
    // A job with nowhere to look a name up writes "none" without a call per slot.
    const bool none = !job.local_resources && !job.global_resources &&
                      (!job.context_block || job.context_block->volume_sets().empty());
    for (u32 i = 0; i < g.ends[ENTRY_GROUP_RESOURCE]; ++i)
        write_u32(image, g.entries[i].destination, none ? NO_INDEX : resource_handle(job, u32(g.entries[i].source)));
}

// The job matrices and shared products of the groups that have destinations, each made once and stored to every
// destination of its group, with 16-byte vectors.
[[gnu::always_inline]] inline void job_matrices_four_lanes(const GroupedEntries &g, const ShaderJobContext &job,
                                                           u8 *image)
{
    const MappingEntry *e = g.entries;
    u32 i = g.ends[ENTRY_GROUP_RESOURCE];
    const bool products = g.ends[ENTRY_GROUP_WORLD_VIEW_PROJ] > g.ends[ENTRY_GROUP_LAST_WORLD];
    Rows world;
    if (products || g.ends[ENTRY_GROUP_WORLD] > i)
        transpose(job.world, world);
    for (; i < g.ends[ENTRY_GROUP_WORLD]; ++i)
        store_rows(image + e[i].destination, world);
    for (; i < g.ends[ENTRY_GROUP_VIEW]; ++i)
        store_transposed(image + e[i].destination, job.view);
    for (; i < g.ends[ENTRY_GROUP_PROJ]; ++i)
        store_transposed(image + e[i].destination, job.proj);
    for (; i < g.ends[ENTRY_GROUP_LAST_WORLD]; ++i)
        store_transposed(image + e[i].destination, job.last_world);
    if (!products)
        return;
    Rows world_view;
    product_transposed(world, job.view, world_view);
    for (; i < g.ends[ENTRY_GROUP_WORLD_VIEW]; ++i)
        store_rows(image + e[i].destination, world_view);
    if (i == g.ends[ENTRY_GROUP_WORLD_VIEW_PROJ])
        return;
    Rows world_view_proj;
    product_transposed(world_view, job.proj, world_view_proj);
    for (; i < g.ends[ENTRY_GROUP_WORLD_VIEW_PROJ]; ++i)
        store_rows(image + e[i].destination, world_view_proj);
}

[[gnu::noinline]] void job_matrices_four_lanes_noinline(const GroupedEntries &g, const ShaderJobContext &job,
                                                        u8 *image)
{
    job_matrices_four_lanes(g, job, image);
}

// A job through grouped entries: resource slots, the job matrices, the other entries, then the context block.
[[gnu::noinline]] void apply_grouped_four_lanes(const VariableMapping &mapping, const GroupedEntries &g,
                                                const ShaderJobContext &job, u8 *image)
{
    write_resources(g, job, image);
    job_matrices_four_lanes(g, job, image);
    if (g.ends[ENTRY_GROUP_OTHER] > g.ends[ENTRY_GROUP_WORLD_VIEW_PROJ])
        write_other_entries(g, job, image);
    merge_context(mapping, job, image);
}

#if defined(__x86_64__)
// The same with one 64-byte vector per matrix where the processor has AVX-512. A product is made untransposed, as
// matrix_product makes it: each row of b scaled by one element of a's row (broadcast within its 16-byte lane), summed
// in the same order without fused multiply-adds, so the bits are the same; a transpose is one lane permutation.
[[gnu::target("avx512f"), gnu::always_inline]] inline __m512 transposed16(__m512 m)
{
    return _mm512_maskz_permutexvar_ps(0xffff, _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15),
                                       m);
}

[[gnu::target("avx512f"), gnu::always_inline]] inline __m512 row_scaled16(__m512 a, const f32 *b, u32 k)
{
    const __m512 row = _mm512_maskz_broadcast_f32x4(0xffff, _mm_loadu_ps(b + 4 * k));
    switch (k) {
    case 0: return _mm512_mul_ps(row, _mm512_maskz_permute_ps(0xffff, a, 0x00));
    case 1: return _mm512_mul_ps(row, _mm512_maskz_permute_ps(0xffff, a, 0x55));
    case 2: return _mm512_mul_ps(row, _mm512_maskz_permute_ps(0xffff, a, 0xaa));
    default: return _mm512_mul_ps(row, _mm512_maskz_permute_ps(0xffff, a, 0xff));
    }
}

[[gnu::target("avx512f"), gnu::always_inline]] inline __m512 product16(__m512 a, const f32 *b)
{
    return _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(row_scaled16(a, b, 0), row_scaled16(a, b, 1)),
                                       row_scaled16(a, b, 2)),
                         row_scaled16(a, b, 3));
}

[[gnu::target("avx512f"), gnu::always_inline]] inline void job_matrices_sixteen_lanes(const GroupedEntries &g,
                                                                                      const ShaderJobContext &job,
                                                                                      u8 *image)
{
    const u32 NONE = GroupedEntries::NONE;
    const u32 *first = g.first;
    const __m512 world = _mm512_loadu_ps(job.world.m);
    // The products first: theirs is the longest chain of dependent steps, and the transposes fill in around it.
    if ((first[ENTRY_GROUP_WORLD_VIEW] & first[ENTRY_GROUP_WORLD_VIEW_PROJ]) != NONE) {
        const __m512 world_view = product16(world, job.view.m);
        if (first[ENTRY_GROUP_WORLD_VIEW_PROJ] != NONE)
            _mm512_storeu_ps(image + first[ENTRY_GROUP_WORLD_VIEW_PROJ],
                             transposed16(product16(world_view, job.proj.m)));
        if (first[ENTRY_GROUP_WORLD_VIEW] != NONE)
            _mm512_storeu_ps(image + first[ENTRY_GROUP_WORLD_VIEW], transposed16(world_view));
    }
    if (first[ENTRY_GROUP_WORLD] != NONE)
        _mm512_storeu_ps(image + first[ENTRY_GROUP_WORLD], transposed16(world));
    if (first[ENTRY_GROUP_VIEW] != NONE)
        _mm512_storeu_ps(image + first[ENTRY_GROUP_VIEW], transposed16(_mm512_loadu_ps(job.view.m)));
    if (first[ENTRY_GROUP_PROJ] != NONE)
        _mm512_storeu_ps(image + first[ENTRY_GROUP_PROJ], transposed16(_mm512_loadu_ps(job.proj.m)));
    if (first[ENTRY_GROUP_LAST_WORLD] != NONE)
        _mm512_storeu_ps(image + first[ENTRY_GROUP_LAST_WORLD], transposed16(_mm512_loadu_ps(job.last_world.m)));
}

// The context copies with AVX-512 masked moves where plain ones take two: twelve bytes as one masked 16-byte move,
// a run of up to 64 bytes as one masked 64-byte move. Masked-off lanes are neither read nor written.
[[gnu::target("avx512f,avx512vl"), gnu::always_inline]] inline void run_plan_sixteen_lanes(const ContextPlan &plan,
                                                                                           const u8 *values,
                                                                                           u8 *image)
{
    const ContextCopy *copies = plan.copies;
    u32 i = run_class<4>(copies, 0, plan.ends[0], values, image);
    i = run_class<8>(copies, i, plan.ends[1], values, image);
    for (; i < plan.ends[2]; ++i) {
        u64 both;
        std::memcpy(&both, &copies[i], 8);
        _mm_mask_storeu_ps(reinterpret_cast<f32 *>(image + u32(both)), 0x7,
                           _mm_maskz_loadu_ps(0x7, reinterpret_cast<const f32 *>(values + (both >> 32))));
    }
    i = run_class<16>(copies, i, plan.ends[3], values, image);
    for (; i < plan.ends[4]; ++i) {
        const ContextCopy &c = copies[i];
        if (c.count == 1 && c.bytes <= 64) {
            const __mmask16 lanes = __mmask16((1u << (c.bytes / 4)) - 1);
            _mm512_mask_storeu_ps(image + c.destination, lanes, _mm512_maskz_loadu_ps(lanes, values + c.source));
            continue;
        }
        if (c.count == 1) {
            copy_words(image + c.destination, values + c.source, c.bytes);
            continue;
        }
        for (u32 k = 0; k < c.count; ++k)
            copy_words(image + c.destination + u64(k) * c.stride, values + c.source + u64(k) * c.bytes, c.bytes);
    }
}

[[gnu::target("avx512f,avx512vl"), gnu::noinline]] void merge_afresh_sixteen_lanes(const VariableMapping &mapping,
                                                                                  const ShaderVariableBlock &context,
                                                                                  u8 *image, PreparedMerge &prepared)
{
    const ContextPlan *plan = mapping.find_context_plan(context.layout_stamp(), context.value_size());
    if (plan)
        run_plan_sixteen_lanes(*plan, context.values(), image);
    else
        plan = merge_new_layout(mapping, context, image);
    if (plan && plan->window_count)
        keep_prepared(prepared, mapping, context, *plan, image);
}

// A window is one masked 64-byte move; masked-off bytes are neither read nor written.
[[gnu::target("avx512f,avx512bw"), gnu::always_inline]] inline void store_prepared_sixteen_lanes(const PreparedMerge &p,
                                                                                                u8 *image)
{
    if (p.words) {
        for (u32 k = 0; k < p.window_count; ++k)
            _mm512_mask_storeu_epi32(image + p.offsets[k], __mmask16(p.masks[k]), _mm512_load_si512(p.bytes[k]));
        return;
    }
    for (u32 k = 0; k < p.window_count; ++k)
        _mm512_mask_storeu_epi8(image + p.offsets[k], p.masks[k], _mm512_load_si512(p.bytes[k]));
}

[[gnu::target("avx512f,avx512vl,avx512bw"), gnu::noinline]] void
apply_grouped_sixteen_lanes(const VariableMapping &mapping, const GroupedEntries &g, const ShaderJobContext &job,
                            u8 *image)
{
    write_resources(g, job, image);
    job_matrices_sixteen_lanes(g, job, image);
    // A template that declares a job matrix in several buffers: the later copies.
    if (g.repeated)
        job_matrices_four_lanes_noinline(g, job, image);
    if (g.ends[ENTRY_GROUP_OTHER] > g.ends[ENTRY_GROUP_WORLD_VIEW_PROJ])
        write_other_entries(g, job, image);
    const ShaderVariableBlock *context = job.context_block;
    if (!context)
        return;
    PreparedMerge &prepared = prepared_for(mapping);
    if (is_prepared(prepared, mapping, *context))
        store_prepared_sixteen_lanes(prepared, image);
    else
        merge_afresh_sixteen_lanes(mapping, *context, image, prepared);
    context_resources(job, image);
}

const bool g_sixteen_lanes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("avx512bw");
}();
#else
void apply_grouped_sixteen_lanes(const VariableMapping &mapping, const GroupedEntries &g, const ShaderJobContext &job,
                                 u8 *image)
{
    apply_grouped_four_lanes(mapping, g, job, image);
}
const bool g_sixteen_lanes = false;
#endif

[[gnu::always_inline]] inline void apply(const VariableMapping &mapping, const ShaderJobContext &job,
                                         bool sixteen_lanes)
{
    if (!job.block || !job.block->data || job.block->data_size() < mapping.data_size())
        return;
    u8 *image = static_cast<u8 *>(job.block->data);
    if (const GroupedEntries *g = mapping.grouped_entries()) {
        (sixteen_lanes ? apply_grouped_sixteen_lanes : apply_grouped_four_lanes)(mapping, *g, job, image);
        return;
    }
    write_entries_in_order(mapping, job, image);
    merge_context(mapping, job, image);
}

} // namespace shader_job_context_detail

void apply_variables(const VariableMapping &mapping, const ShaderJobContext &job)
{
    sjcd::apply(mapping, job, sjcd::g_sixteen_lanes);
}

void apply_variables_four_lanes(const VariableMapping &mapping, const ShaderJobContext &job)
{
    sjcd::apply(mapping, job, false);
}

} // namespace ironfern
