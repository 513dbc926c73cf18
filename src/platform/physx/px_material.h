// A surface material: friction, restitution and how two materials' values combine at a contact. Made by
// PxPhysics::createMaterial; shapes keep a reference, so a material may be released while shapes still use it (it
// is freed with the last of them). Main thread.
#pragma once

#include "platform/physx/px_base.h"

namespace ironfern {

// Numbers stored in data: the engine's physics properties resource names these modes.
struct PxCombineMode {
    enum Enum : PxU32 {
        eAVERAGE = 0,
        eMIN = 1,
        eMULTIPLY = 2,
        eMAX = 3,
    };
};

class PxMaterial : public PxBase {
public:
    virtual void setStaticFriction(PxReal coefficient) = 0;
    virtual PxReal getStaticFriction() const = 0;
    virtual void setDynamicFriction(PxReal coefficient) = 0;
    virtual PxReal getDynamicFriction() const = 0;
    virtual void setRestitution(PxReal restitution) = 0;
    virtual PxReal getRestitution() const = 0;
    virtual void setFrictionCombineMode(PxCombineMode::Enum mode) = 0;
    virtual PxCombineMode::Enum getFrictionCombineMode() const = 0;
    virtual void setRestitutionCombineMode(PxCombineMode::Enum mode) = 0;
    virtual PxCombineMode::Enum getRestitutionCombineMode() const = 0;
    virtual PxU32 getReferenceCount() const = 0;

    void *userData = nullptr;

protected:
    PxMaterial() : PxBase(PxConcreteType::eMATERIAL) {}
};

// The value of a pair of materials' property under the modes of both (the larger mode of the two wins, as
// eAVERAGE < eMIN < eMULTIPLY < eMAX).
PxReal px_combine(PxReal a, PxCombineMode::Enum mode_a, PxReal b, PxCombineMode::Enum mode_b);

} // namespace ironfern
