// Shape geometries of the PhysX-shaped layer and the mesh objects they refer to. Shape-local frames: a capsule lies
// along x (radius and half height of its cylinder); a plane is the half-space x <= 0 (its normal is +x); a height
// field's rows run along x, columns along z and heights along y, sample (row r, column c) standing at
// (r * rowScale, height * heightScale, c * columnScale). Mesh objects come from PxPhysics (cooked bytes or a
// description), are shared by reference: releasing one while shapes still use it frees it with the last shape.
#pragma once

#include "platform/physx/px_base.h"

namespace ironfern {

struct PxGeometryType {
    enum Enum : PxI32 {
        eSPHERE = 0,
        ePLANE = 1,
        eCAPSULE = 2,
        eBOX = 3,
        eCONVEXMESH = 4,
        eTRIANGLEMESH = 5,
        eHEIGHTFIELD = 6,
        eGEOMETRY_COUNT = 7,
        eINVALID = -1,
    };
};

class PxGeometry {
public:
    PxGeometryType::Enum getType() const { return m_type; }

protected:
    explicit PxGeometry(PxGeometryType::Enum type) : m_type(type) {}
    PxGeometryType::Enum m_type;
};

class PxSphereGeometry : public PxGeometry {
public:
    PxSphereGeometry() : PxGeometry(PxGeometryType::eSPHERE) {}
    explicit PxSphereGeometry(PxReal r) : PxGeometry(PxGeometryType::eSPHERE), radius(r) {}
    bool isValid() const;
    PxReal radius = 0.0f;
};

class PxBoxGeometry : public PxGeometry {
public:
    PxBoxGeometry() : PxGeometry(PxGeometryType::eBOX) {}
    PxBoxGeometry(PxReal hx, PxReal hy, PxReal hz) : PxGeometry(PxGeometryType::eBOX), halfExtents(hx, hy, hz) {}
    explicit PxBoxGeometry(const PxVec3 &half_extents) : PxGeometry(PxGeometryType::eBOX), halfExtents(half_extents) {}
    bool isValid() const;
    PxVec3 halfExtents;
};

class PxCapsuleGeometry : public PxGeometry {
public:
    PxCapsuleGeometry() : PxGeometry(PxGeometryType::eCAPSULE) {}
    PxCapsuleGeometry(PxReal r, PxReal half_height)
        : PxGeometry(PxGeometryType::eCAPSULE), radius(r), halfHeight(half_height)
    {}
    bool isValid() const;
    PxReal radius = 0.0f;
    PxReal halfHeight = 0.0f;
};

class PxPlaneGeometry : public PxGeometry {
public:
    PxPlaneGeometry() : PxGeometry(PxGeometryType::ePLANE) {}
    bool isValid() const { return true; }
};

// Scale of a mesh in its own frame: scale along the axes of rotation. Negative values mirror.
struct PxMeshScale {
    PxVec3 scale{1, 1, 1};
    PxQuat rotation;
    PxMeshScale() = default;
    explicit PxMeshScale(PxReal s) : scale(s) {}
    PxMeshScale(const PxVec3 &s, const PxQuat &r) : scale(s), rotation(r) {}
    bool isIdentity() const { return scale == PxVec3(1, 1, 1) && rotation == PxQuat(); }
};

class PxConvexMeshGeometry : public PxGeometry {
public:
    PxConvexMeshGeometry() : PxGeometry(PxGeometryType::eCONVEXMESH) {}
    explicit PxConvexMeshGeometry(PxConvexMesh *mesh, const PxMeshScale &scaling = PxMeshScale())
        : PxGeometry(PxGeometryType::eCONVEXMESH), scale(scaling), convexMesh(mesh)
    {}
    bool isValid() const;
    PxMeshScale scale;
    PxConvexMesh *convexMesh = nullptr;
};

class PxTriangleMeshGeometry : public PxGeometry {
public:
    PxTriangleMeshGeometry() : PxGeometry(PxGeometryType::eTRIANGLEMESH) {}
    explicit PxTriangleMeshGeometry(PxTriangleMesh *mesh, const PxMeshScale &scaling = PxMeshScale())
        : PxGeometry(PxGeometryType::eTRIANGLEMESH), scale(scaling), triangleMesh(mesh)
    {}
    bool isValid() const;
    PxMeshScale scale;
    PxTriangleMesh *triangleMesh = nullptr;
};

struct PxMeshGeometryFlag {
    enum Enum : PxU8 {
        eDOUBLE_SIDED = 1 << 1,
    };
};
using PxMeshGeometryFlags = PxFlags<PxMeshGeometryFlag::Enum, PxU8>;

class PxHeightFieldGeometry : public PxGeometry {
public:
    PxHeightFieldGeometry() : PxGeometry(PxGeometryType::eHEIGHTFIELD) {}
    PxHeightFieldGeometry(PxHeightField *field, PxMeshGeometryFlags flags, PxReal height_scale, PxReal row_scale,
                          PxReal column_scale)
        : PxGeometry(PxGeometryType::eHEIGHTFIELD), heightField(field), heightScale(height_scale), rowScale(row_scale),
          columnScale(column_scale), heightFieldFlags(flags)
    {}
    bool isValid() const;
    PxHeightField *heightField = nullptr;
    PxReal heightScale = 1.0f;
    PxReal rowScale = 1.0f;
    PxReal columnScale = 1.0f;
    PxMeshGeometryFlags heightFieldFlags;
};

// Any one geometry by value.
class PxGeometryHolder {
public:
    PxGeometryHolder() = default;
    PxGeometryHolder(const PxGeometry &geometry) { storeAny(geometry); }
    void storeAny(const PxGeometry &geometry);
    PxGeometryType::Enum getType() const { return m_type; }
    const PxGeometry &any() const;
    const PxSphereGeometry &sphere() const { return m_sphere; }
    const PxBoxGeometry &box() const { return m_box; }
    const PxCapsuleGeometry &capsule() const { return m_capsule; }
    const PxPlaneGeometry &plane() const { return m_plane; }
    const PxConvexMeshGeometry &convexMesh() const { return m_convex; }
    const PxTriangleMeshGeometry &triangleMesh() const { return m_triangles; }
    const PxHeightFieldGeometry &heightField() const { return m_height_field; }

private:
    PxGeometryType::Enum m_type = PxGeometryType::eINVALID;
    PxSphereGeometry m_sphere;
    PxBoxGeometry m_box;
    PxCapsuleGeometry m_capsule;
    PxPlaneGeometry m_plane;
    PxConvexMeshGeometry m_convex;
    PxTriangleMeshGeometry m_triangles;
    PxHeightFieldGeometry m_height_field;
};

// One face of a convex hull: its plane (normal pointing out, n . p + d = 0) and its run of vertex indices in the
// hull's byte index buffer, counter-clockwise seen from outside.
struct PxHullPolygon {
    PxReal mPlane[4];
    PxU16 mNbVerts;
    PxU16 mIndexBase;
};

// A convex hull given by its points (the hull is computed when the mesh is made; its vertices are the hull's).
class PxConvexMesh : public PxBase {
public:
    virtual PxU32 getNbVertices() const = 0;
    virtual const PxVec3 *getVertices() const = 0;
    virtual PxU32 getNbPolygons() const = 0;
    // False for an index past the polygons.
    virtual bool getPolygonData(PxU32 index, PxHullPolygon &out) const = 0;
    // The polygons' vertex indices, one byte each.
    virtual const PxU8 *getIndexBuffer() const = 0;
    // Mass properties of the hull at density 1, in mesh space: mass (the volume), inertia tensor about the centre of
    // mass, centre of mass.
    virtual void getMassInformation(PxReal &out_mass, PxMat33 &out_local_inertia, PxVec3 &out_local_center) const = 0;
    virtual PxBounds3 getLocalBounds() const = 0;
    virtual PxU32 getReferenceCount() const = 0;

protected:
    PxConvexMesh() : PxBase(PxConcreteType::eCONVEX_MESH) {}
};

struct PxTriangleMeshFlag {
    enum Enum : PxU8 {
        e16_BIT_INDICES = 1 << 1,
    };
};
using PxTriangleMeshFlags = PxFlags<PxTriangleMeshFlag::Enum, PxU8>;

class PxTriangleMesh : public PxBase {
public:
    virtual PxU32 getNbVertices() const = 0;
    virtual const PxVec3 *getVertices() const = 0;
    virtual PxU32 getNbTriangles() const = 0;
    // Three vertex indices per triangle: u16 with e16_BIT_INDICES, else u32.
    virtual const void *getTriangles() const = 0;
    virtual PxTriangleMeshFlags getTriangleMeshFlags() const = 0;
    // Per-triangle material index, or 0xffff when the mesh has no material indices.
    virtual PxU16 getTriangleMaterialIndex(PxU32 triangle) const = 0;
    virtual PxBounds3 getLocalBounds() const = 0;
    virtual PxU32 getReferenceCount() const = 0;

protected:
    PxTriangleMesh() : PxBase(PxConcreteType::eTRIANGLE_MESH) {}
};

struct PxHeightFieldFormat {
    enum Enum : PxU32 {
        eS16_TM = 1 << 0, // i16 height, two 7-bit material indices; bit 7 of the first is the tessellation flag
    };
};

struct PxHeightFieldFlag {
    enum Enum : PxU16 {
        eNO_BOUNDARY_EDGES = 1 << 0,
    };
};
using PxHeightFieldFlags = PxFlags<PxHeightFieldFlag::Enum, PxU16>;

struct PxHeightFieldSample {
    PxI16 height = 0;
    PxU8 materialIndex0 = 0;
    PxU8 materialIndex1 = 0;
    PxU8 tessFlag() const { return materialIndex0 >> 7; }
};

// Samples of a height field: nbRows * nbColumns records, row after row, stride bytes apart.
struct PxHeightFieldDesc {
    PxU32 nbRows = 0;
    PxU32 nbColumns = 0;
    PxHeightFieldFormat::Enum format = PxHeightFieldFormat::eS16_TM;
    struct {
        const void *data = nullptr;
        PxU32 stride = sizeof(PxHeightFieldSample);
    } samples;
    PxReal thickness = -1.0f;
    PxReal convexEdgeThreshold = 0.0f;
    PxHeightFieldFlags flags;
    bool isValid() const;
};

class PxHeightField : public PxBase {
public:
    virtual PxU32 getNbRows() const = 0;
    virtual PxU32 getNbColumns() const = 0;
    virtual PxHeightFieldFormat::Enum getFormat() const = 0;
    virtual PxU32 getSampleStride() const = 0;
    virtual PxReal getThickness() const = 0;
    virtual PxReal getConvexEdgeThreshold() const = 0;
    virtual PxHeightFieldFlags getFlags() const = 0;
    // Copies up to destination_size bytes of samples (row after row); answers the bytes written.
    virtual PxU32 saveCells(void *destination, PxU32 destination_size) const = 0;
    // Replaces the samples of the block the description covers, starting at (start_row, start_column). Without
    // shrink_bounds the height range never shrinks. False (with a report) when the block does not fit.
    virtual bool modifySamples(PxI32 start_column, PxI32 start_row, const PxHeightFieldDesc &desc,
                               bool shrink_bounds = false) = 0;
    virtual PxHeightFieldSample getSample(PxU32 row, PxU32 column) const = 0;
    // The height (in samples) at fractional row x and column z, on the cell's triangles; clamped to the field.
    virtual PxReal getHeight(PxReal x, PxReal z) const = 0;
    // The 7-bit material index of a triangle (cell (r, c) holds triangles 2 (r (columns - 1) + c) and the one
    // after it), 0xffff past the field.
    virtual PxU16 getTriangleMaterialIndex(PxU32 triangle) const = 0;
    virtual PxU32 getReferenceCount() const = 0;

protected:
    PxHeightField() : PxBase(PxConcreteType::eHEIGHTFIELD) {}
};

} // namespace ironfern
