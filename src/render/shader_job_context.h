// What a render job gives its template's variables: the object and camera matrices, its bounding box and flag, its
// own resource overrides, the render configuration's resources and the view's context block. apply_variables fills
// the job's copy of a data image from it through the template's variable mapping, in the mapping's order: automatic
// variables and resource slots first, then, with a context block, the block's values and resources by name, so the
// context overrides what the instance set.
//
// Threads: built by whoever records a render job (the renderer thread or a render job) and used in that call.
// apply_variables reads the mapping, the context block and the resource set without locks and writes only the job's
// image, so many jobs run it at once while templates are not rebuilt; it allocates nothing. Each thread keeps the
// merged context bytes of the last block state it met per template (a few dozen templates), so later jobs with the
// same block state store them in a few masked moves; the block's generation tells when they are stale.
#pragma once

#include "foundation/array.h"
#include "foundation/math_types.h"

namespace ironfern {

class RenderDevice;
class RenderResourceSet;
class ShaderVariableBlock;
class VariableMapping;
struct ShaderDataBlock;

// A user's resources that win over the render configuration's of the same name (a material's overrides): parallel
// lists of names and render resource handles.
struct ShaderLocalResources {
    explicit ShaderLocalResources(Allocator &allocator) : names(allocator), handles(allocator) {}

    Array<u32> names;
    Array<u32> handles;
};

struct JobBoundingBox {
    Vector3 min;
    Vector3 max;
    f32 radius;
};

struct ShaderJobContext {
    // Turns relative render targets and the back buffer into the instance of the current swap chain; null: global
    // render targets are written as they are.
    RenderDevice *resolver = nullptr;
    // The job's block; its image is the one written and must hold the mapping's data size.
    ShaderDataBlock *block = nullptr;
    const ShaderLocalResources *local_resources = nullptr;
    const RenderResourceSet *global_resources = nullptr;
    const ShaderVariableBlock *context_block = nullptr;
    const JobBoundingBox *bounding_box = nullptr;
    Matrix4x4 world = Matrix4x4::identity();
    Matrix4x4 view = Matrix4x4::identity();
    Matrix4x4 proj = Matrix4x4::identity();
    Matrix4x4 last_world = Matrix4x4::identity(); // the object's world pose in the previous frame
    u8 flag = 0;
};

// Fills the job's image. An image smaller than the mapping's data size (a block of another template) is left alone.
void apply_variables(const VariableMapping &mapping, const ShaderJobContext &job);
// The same with 16-byte vectors only, as on processors without AVX-512 (apply_variables takes it there); the bytes
// written are the same.
void apply_variables_four_lanes(const VariableMapping &mapping, const ShaderJobContext &job);

// The handle of the first volume set of that name in the job's context block that the object lies in: among every
// record but the last, the one with the smallest distance term (a later one on a tie) whose sphere reaches the
// object's centre and, for an object with a box, whose box holds all eight corners of the object's box; otherwise
// the last record's. 0xffffff without a context block, a set of that name or records.
u32 select_volume_resource(const ShaderJobContext &job, u32 name);

} // namespace ironfern
