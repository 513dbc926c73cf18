// Cooked physics meshes (convex meshes, triangle meshes and height fields of unit resources) read by the physics
// layer. The first byte picks the reader (by its value mod 3), the rest is the cooked data, read through a stream
// that holds exactly those bytes. An accepted mesh must keep what its format promises, take part in a shape of a
// stepped scene, give finite mass properties where it has a volume, and every block of the layer must be freed.
#include "fuzz_target.h"
#include "platform/physx/physx.h"

#include <cmath>
#include <cstdlib>

namespace {

using namespace ironfern;

// Keeps only a tally. Each input gets a fresh instance, so a count of zero after a read means
// nothing has been reported since the foundation was created.
class QuietErrors final : public PxErrorCallback {
public:
    void reportError(PxErrorCode::Enum, const char *, const char *, int) override { ++reports; }
    int reports = 0;
};

class CountingAllocator final : public PxAllocatorCallback {
public:
    void *allocate(std::size_t size, const char *, const char *, int) override
    {
        ++live;
        // PhysX needs 16-byte aligned blocks, and aligned_alloc wants a size that is a multiple of
        // the alignment, so the size is rounded up: 20 becomes 32, while 32 stays 32.
        return std::aligned_alloc(16, (size + 15) & ~std::size_t(15));
    }
    void deallocate(void *block) override
    {
        // Freeing null is legal but matches no counted block, so it must not lower the balance.
        live -= block != nullptr;
        std::free(block);
    }
    long live = 0;
};

constexpr const char *NAME = "physx_cooked";

// Drops a ball of radius 0.5 from one unit above the origin towards the holder's shape and runs
// three steps, so the mesh goes through collision. The holder stays the caller's to release.
void step_with(PxPhysics &physics, PxDefaultCpuDispatcher &dispatcher, PxRigidActor &holder, PxMaterial &material)
{
    PxSceneDesc desc(physics.getTolerancesScale());
    desc.gravity = PxVec3(0, 0, -9.82f);
    desc.filterShader = PxDefaultSimulationFilterShader;
    desc.cpuDispatcher = &dispatcher;
    PxScene *scene = physics.createScene(desc);
    FUZZ_CHECK(NAME, scene != nullptr);
    scene->addActor(holder);
    PxRigidDynamic *ball = physics.createRigidDynamic(PxTransform(PxVec3(0, 0, 1)));
    ball->createShape(PxSphereGeometry(0.5f), material)->setSimulationFilterData(PxFilterData(1, 1, 0, 0));
    scene->addActor(*ball);
    for (int i = 0; i < 3; ++i) {
        scene->simulate(1.0f / 60.0f);
        // Blocks until the step has finished; the next simulate, or the scene's release, must not
        // overlap a running step.
        scene->fetchResults(true);
    }
    // Releasing a scene only detaches its actors, so the ball needs its own release.
    scene->release();
    ball->release();
}

} // namespace

IRONFERN_FUZZ_TARGET(physx_cooked)
{
    if (size < 1) {
        return;
    }
    QuietErrors errors;
    CountingAllocator allocator;
    PxFoundation *foundation = PxCreateFoundation(PX_PHYSICS_VERSION, allocator, errors);
    FUZZ_CHECK(NAME, foundation != nullptr);
    PxPhysics *physics = PxCreateBasePhysics(PX_PHYSICS_VERSION, *foundation, PxTolerancesScale());
    PxDefaultCpuDispatcher *dispatcher = PxDefaultCpuDispatcherCreate(1);
    PxMaterial *material = physics->createMaterial(0.5f, 0.5f, 0.1f);
    PxDefaultMemoryInputData input(data + 1, static_cast<PxU32>(size - 1));
    const PxFilterData collides(1, 1, 0, 0);
    // For example, a first byte of 5 leaves 2 and picks the height field.
    switch (data[0] % 3) {
    case 0: {
        PxConvexMesh *mesh = physics->createConvexMesh(input);
        // Acceptance and silence must coincide: a mesh returned with a report fails, and so does a
        // refusal without one.
        FUZZ_CHECK(NAME, (mesh != nullptr) == (errors.reports == 0));
        if (!mesh) {
            // Refused data still reaches the common teardown, so the leak check covers it too.
            break;
        }
        FUZZ_CHECK(NAME, mesh->getNbVertices() >= 4 && mesh->getNbVertices() <= kPxConvexMaxVertices);
        PxReal volume;
        PxMat33 inertia;
        PxVec3 center;
        mesh->getMassInformation(volume, inertia, center);
        FUZZ_CHECK(NAME, volume > 0.0f && center.isFinite());
        PxRigidDynamic *body = physics->createRigidDynamic(PxTransform());
        PxShape *shape = body->createShape(PxConvexMeshGeometry(mesh), *material);
        FUZZ_CHECK(NAME, shape != nullptr);
        shape->setSimulationFilterData(collides);
        if (PxRigidBodyExt::updateMassAndInertia(*body, 1.0f)) {
            FUZZ_CHECK(NAME, std::isfinite(body->getMass()) && body->getMassSpaceInertiaTensor().isFinite());
        }
        // The shape holds its own reference, so the mesh lives on until the body is released.
        mesh->release();
        body->setMass(1.0f);
        // A kinematic body ignores gravity, so the hull stays at the origin while the ball falls.
        body->setRigidBodyFlag(PxRigidBodyFlag::eKINEMATIC, true);
        step_with(*physics, *dispatcher, *body, *material);
        body->release();
        break;
    }
    case 1: {
        PxTriangleMesh *mesh = physics->createTriangleMesh(input);
        FUZZ_CHECK(NAME, (mesh != nullptr) == (errors.reports == 0));
        if (!mesh) {
            break;
        }
        // The flag decides the element width; reading 16-bit indices as 32-bit ones would run past
        // the array.
        const bool sixteen_bit = mesh->getTriangleMeshFlags().isSet(PxTriangleMeshFlag::e16_BIT_INDICES);
        for (PxU32 i = 0; i < mesh->getNbTriangles() * 3; ++i) {
            const PxU32 index = sixteen_bit ? static_cast<const PxU16 *>(mesh->getTriangles())[i]
                                            : static_cast<const PxU32 *>(mesh->getTriangles())[i];
            FUZZ_CHECK(NAME, index < mesh->getNbVertices());
        }
        // Bounds the triangle count by the input: 100 triangles need at least 1200 bytes.
        FUZZ_CHECK(NAME, static_cast<std::size_t>(mesh->getNbTriangles()) * 12 <= size);
        PxRigidStatic *holder = physics->createRigidStatic(PxTransform());
        PxShape *shape = holder->createShape(PxTriangleMeshGeometry(mesh), *material);
        FUZZ_CHECK(NAME, shape != nullptr);
        shape->setSimulationFilterData(collides);
        mesh->release();
        step_with(*physics, *dispatcher, *holder, *material);
        holder->release();
        break;
    }
    default: {
        PxHeightField *field = physics->createHeightField(input);
        FUZZ_CHECK(NAME, (field != nullptr) == (errors.reports == 0));
        if (!field) {
            break;
        }
        // Widening before multiplying keeps large row and column counts from wrapping in 32 bits.
        // A 3 by 5 field needs at least 60 bytes.
        FUZZ_CHECK(NAME, static_cast<std::size_t>(field->getNbRows()) * field->getNbColumns() * 4 <= size);
        PxRigidStatic *holder = physics->createRigidStatic(PxTransform());
        // The height scale turns a stored sample of 100 into a height of 1.0.
        PxShape *shape = holder->createShape(PxHeightFieldGeometry(field, {}, 0.01f, 1.0f, 1.0f), *material);
        FUZZ_CHECK(NAME, shape != nullptr);
        shape->setSimulationFilterData(collides);
        field->release();
        step_with(*physics, *dispatcher, *holder, *material);
        holder->release();
        break;
    }
    }
    material->release();
    dispatcher->release();
    physics->release();
    foundation->release();
    // Only meaningful after the foundation has gone, since its own memory comes from this
    // allocator as well.
    FUZZ_CHECK(NAME, allocator.live == 0);
}
