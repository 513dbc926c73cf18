// A collision shape: geometry, materials, local pose relative to its actor, filter data and flags. Shapes are made
// on an actor (PxRigidActor::createShape) and belong to it alone; they are released with the actor or by
// PxRigidActor::detachShape. Changing a shape's geometry, flags or filter data applies at the next simulate; changing
// its simulation filter data makes the scene ask the filter shader again for the shape's pairs. Main thread.
#pragma once

#include "platform/physx/px_geometry.h"
#include "platform/physx/px_material.h"

namespace ironfern {

struct PxShapeFlag {
    enum Enum : PxU8 {
        eSIMULATION_SHAPE = 1 << 0,
        eSCENE_QUERY_SHAPE = 1 << 1,
        eTRIGGER_SHAPE = 1 << 2,
        eVISUALIZATION = 1 << 3,
        ePARTICLE_DRAIN = 1 << 4,
    };
};
using PxShapeFlags = PxFlags<PxShapeFlag::Enum, PxU8>;

class PxShape : public PxBase {
public:
    virtual PxGeometryType::Enum getGeometryType() const = 0;
    // False with eINVALID_PARAMETER when the geometry is invalid or of another type than the shape's.
    virtual bool setGeometry(const PxGeometry &geometry) = 0;
    virtual PxGeometryHolder getGeometry() const = 0;
    virtual bool getSphereGeometry(PxSphereGeometry &out) const = 0;
    virtual bool getBoxGeometry(PxBoxGeometry &out) const = 0;
    virtual bool getCapsuleGeometry(PxCapsuleGeometry &out) const = 0;
    virtual bool getPlaneGeometry(PxPlaneGeometry &out) const = 0;
    virtual bool getConvexMeshGeometry(PxConvexMeshGeometry &out) const = 0;
    virtual bool getTriangleMeshGeometry(PxTriangleMeshGeometry &out) const = 0;
    virtual bool getHeightFieldGeometry(PxHeightFieldGeometry &out) const = 0;

    // The actor the shape is on.
    virtual PxRigidActor *getActor() const = 0;

    virtual void setLocalPose(const PxTransform &pose) = 0;
    virtual PxTransform getLocalPose() const = 0;

    virtual void setSimulationFilterData(const PxFilterData &data) = 0;
    virtual PxFilterData getSimulationFilterData() const = 0;
    virtual void setQueryFilterData(const PxFilterData &data) = 0;
    virtual PxFilterData getQueryFilterData() const = 0;

    // A shape is never both a simulation shape and a trigger: asking for both reports eINVALID_PARAMETER and keeps
    // the old flags.
    virtual void setFlag(PxShapeFlag::Enum flag, bool value) = 0;
    virtual void setFlags(PxShapeFlags flags) = 0;
    virtual PxShapeFlags getFlags() const = 0;

    // 1 to 128 materials (several only for height fields and triangle meshes, indexed by their samples).
    virtual void setMaterials(PxMaterial *const *materials, PxU16 count) = 0;
    virtual PxU16 getNbMaterials() const = 0;
    virtual PxU32 getMaterials(PxMaterial **out_buffer, PxU32 buffer_size, PxU32 start_index = 0) const = 0;

    virtual void setContactOffset(PxReal offset) = 0;
    virtual PxReal getContactOffset() const = 0;

    void *userData = nullptr;

protected:
    PxShape() : PxBase(PxConcreteType::eSHAPE) {}
};

} // namespace ironfern
