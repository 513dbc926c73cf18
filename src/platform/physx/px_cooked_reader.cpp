// Reading cooked meshes (format in px_cooked_format.h). The stream carries no length, so arrays are read in bounded
// chunks: memory grows only with bytes that actually arrived, and a count larger than the data is a truncation.
#include "platform/physx/px_cooked_format.h"
#include "platform/physx/px_objects_internal.h"
#include "platform/physx/px_report_internal.h"

#include <cmath>
#include <cstring>

namespace ironfern::px_detail {

namespace {

// Upper bound for one read of an array: 5461 vertices of 12 bytes, or 16384 indices of 4.
constexpr PxU32 kChunkBytes = 64 * 1024;

// Wraps the stream with a failure that sticks: after the first error, read and read_array return
// false without touching the stream, so callers can chain them with ||. It keeps a reference to
// the stream and the bare name pointer, so both must outlive it.
class CookedReader {
public:
    CookedReader(PxInputStream &stream, const char *what) : m_stream(stream), m_what(what) {}

    bool fail(const char *reason)
    {
        // The first reason is the one reported; later failures stay silent.
        if (m_ok) {
            PX_REPORT(PxErrorCode::eINVALID_PARAMETER, "%s: cooked data refused: %s", m_what, reason);
        }
        m_ok = false;
        return false;
    }
    bool ok() const { return m_ok; }

    template <typename T> bool read(T &out)
    {
        if (!m_ok) {
            return false;
        }
        // The bytes land in out as they are, so T must have exactly the format's layout. After a
        // short read out may be partly written.
        if (m_stream.read(&out, sizeof(T)) != sizeof(T)) {
            return fail("truncated");
        }
        return true;
    }

    template <typename T> bool read_array(std::vector<T> &out, PxU64 count)
    {
        out.clear();
        if (!m_ok) {
            return false;
        }
        PxU64 done = 0;
        while (done < count) {
            // A count of four billion vertices backed by 100 bytes grows the vector by one chunk
            // and then fails. A chunk is at most 65536 bytes, so the size below fits 32 bits. A
            // count of 0 skips the loop and succeeds with an empty array.
            const PxU64 n = std::min<PxU64>(count - done, kChunkBytes / sizeof(T));
            out.resize(static_cast<std::size_t>(done + n));
            const PxU32 bytes = static_cast<PxU32>(n * sizeof(T));
            if (m_stream.read(&out[static_cast<std::size_t>(done)], bytes) != bytes) {
                out.clear();
                return fail("truncated");
            }
            done += n;
        }
        return true;
    }

    bool header(PxCookedKind kind)
    {
        PxU32 magic = 0;
        PxU16 version = 0, stored_kind = 0;
        // Reads the fields in stored order, 4 + 2 + 2 bytes, which leaves the stream at the first
        // field of the body.
        if (!read(magic) || !read(version) || !read(stored_kind)) {
            return false;
        }
        if (magic != kPxCookedMagic) {
            return fail("not in this engine's cooked format (bad magic number)");
        }
        if (version != kPxCookedVersion) {
            return fail("unsupported version");
        }
        if (stored_kind != static_cast<PxU16>(kind)) {
            return fail("wrong kind of cooked object");
        }
        return true;
    }

private:
    PxInputStream &m_stream;
    const char *m_what;
    bool m_ok = true;
};

// Coordinates beyond this (a thousand kilometres) are no game geometry, and their volumes and moments would
// overflow single precision.
constexpr PxReal kMaxCoordinate = 1e6f;

bool all_in_range(const std::vector<PxVec3> &points)
{
    for (const PxVec3 &p : points) {
        // The finite test is needed beside the limits: a comparison with NaN is false, so NaN
        // would pass them.
        if (!p.isFinite() || std::fabs(p.x) > kMaxCoordinate || std::fabs(p.y) > kMaxCoordinate ||
            std::fabs(p.z) > kMaxCoordinate) {
            return false;
        }
    }
    return true;
}

} // namespace

PxConvexMesh *PhysicsImpl::createConvexMesh(PxInputStream &stream)
{
    CookedReader in(stream, "createConvexMesh");
    PxU32 count = 0;
    if (!in.header(PxCookedKind::convex_mesh) || !in.read(count)) {
        return nullptr;
    }
    // Four points are the fewest that can enclose a volume.
    if (count < 4 || count > kPxConvexMaxVertices) {
        in.fail("vertex count out of range");
        return nullptr;
    }
    std::vector<PxVec3> vertices;
    if (!in.read_array(vertices, count)) {
        return nullptr;
    }
    if (!all_in_range(vertices)) {
        in.fail("vertex not finite or out of range");
        return nullptr;
    }
    ConvexMeshImpl *mesh = px_new<ConvexMeshImpl>("PxConvexMesh", *this, std::move(vertices));
    // A null from px_new is returned as it is. Points may be in range and still lie in one plane,
    // which shows up when the hull is built; the mesh is then released here, as the caller never
    // receives it.
    if (mesh && !mesh->build_hull()) {
        mesh->release();
        in.fail("the points span no volume");
        return nullptr;
    }
    return mesh;
}

PxTriangleMesh *PhysicsImpl::createTriangleMesh(PxInputStream &stream)
{
    CookedReader in(stream, "createTriangleMesh");
    PxU32 vertex_count = 0, triangle_count = 0, flags = 0;
    if (!in.header(PxCookedKind::triangle_mesh) || !in.read(vertex_count) || !in.read(triangle_count) ||
        !in.read(flags)) {
        return nullptr;
    }
    // Flag bits outside the two known ones are refused. The triangle limit is 715827882, so three
    // indices for each still fit a signed 32-bit count. With 65536 vertices the highest index is
    // 65535, the largest that 16 bits hold.
    if (vertex_count < 3 || triangle_count < 1 ||
        (flags & ~(kPxTriangleMeshHasMaterials | kPxTriangleMesh16BitIndices)) != 0 ||
        triangle_count > 0x7fffffffu / 3 || ((flags & kPxTriangleMesh16BitIndices) && vertex_count > 0x10000u)) {
        in.fail("bad counts or flags");
        return nullptr;
    }
    std::vector<PxVec3> vertices;
    std::vector<PxU32> indices;
    std::vector<PxU16> materials;
    // Indices are 32 bits wide in the stream even when the mesh is to keep 16-bit ones; that flag
    // is just passed on to the mesh.
    if (!in.read_array(vertices, vertex_count) || !in.read_array(indices, PxU64(triangle_count) * 3)) {
        return nullptr;
    }
    if ((flags & kPxTriangleMeshHasMaterials) && !in.read_array(materials, triangle_count)) {
        return nullptr;
    }
    if (!all_in_range(vertices)) {
        in.fail("vertex not finite or out of range");
        return nullptr;
    }
    for (PxU32 index : indices) {
        if (index >= vertex_count) {
            in.fail("vertex index out of range");
            return nullptr;
        }
    }
    // materials is still empty here when the data carries no material indices.
    return px_new<TriangleMeshImpl>("PxTriangleMesh", *this, std::move(vertices), std::move(indices),
                                    std::move(materials), (flags & kPxTriangleMesh16BitIndices) != 0);
}

PxHeightField *PhysicsImpl::createHeightField(PxInputStream &stream)
{
    CookedReader in(stream, "createHeightField");
    PxU32 rows = 0, columns = 0;
    PxReal thickness = 0.0f, edge = 0.0f;
    PxU16 flags = 0, reserved = 0;
    if (!in.header(PxCookedKind::height_field) || !in.read(rows) || !in.read(columns) || !in.read(thickness) ||
        !in.read(edge) || !in.read(flags) || !in.read(reserved)) {
        return nullptr;
    }
    // The product is taken in 64 bits: 65536 x 65536 would wrap to 0 in 32 bits and pass. The cap
    // is 268435456 samples.
    if (rows < 2 || columns < 2 || PxU64(rows) * columns > 0x10000000ull || reserved != 0 ||
        (flags & ~PxU16(PxHeightFieldFlag::eNO_BOUNDARY_EDGES)) != 0 || !std::isfinite(thickness) ||
        !std::isfinite(edge)) {
        in.fail("bad dimensions or flags");
        return nullptr;
    }
    std::vector<PxHeightFieldSample> samples;
    if (!in.read_array(samples, PxU64(rows) * columns)) {
        return nullptr;
    }
    PxHeightFieldDesc desc;
    desc.nbRows = rows;
    desc.nbColumns = columns;
    // desc points into samples, which is destroyed when this function returns.
    desc.samples.data = samples.data();
    desc.samples.stride = sizeof(PxHeightFieldSample);
    desc.thickness = thickness;
    desc.convexEdgeThreshold = edge;
    desc.flags = PxHeightFieldFlags(flags);
    return createHeightField(desc);
}

} // namespace ironfern::px_detail
