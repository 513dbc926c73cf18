// Serialized physics collections: any bytes are either read into a collection whose ids each name one of its
// objects, or refused with a report; either way, once the collection's objects are released, the layer holds
// exactly the memory and objects it held before. The first byte picks the input's meaning: odd, the rest is read
// against a shared collection as external references (materials 1 and 2, convex mesh 3, triangle mesh 4, height field
// 5); even, it is read alone.
#include "fuzz_target.h"
#include "platform/physx/physx.h"
#include "platform/physx/px_collection.h"
#include "platform/physx/px_serialization.h"
#include "support/counting_px_heap.h"
#include "writers/physx_collection_writer.h"
#include "writers/physx_cooked_writer.h"

#include <cstdlib>
#include <vector>

namespace {

using namespace ironfern;

constexpr const char *NAME = "physx_collection";

struct CountingReports final : PxErrorCallback {
    u32 count = 0;
    void reportError(PxErrorCode::Enum, const char *, const char *, int) override { ++count; }
};

std::vector<u8> shared_bytes()
{
    test::PhysxCollectionWriter w;
    w.material(1, 0.5f, 0.5f, 0.1f);
    w.material(2, 1.0f, 0.8f, 0.0f, 3, 3);
    w.mesh(test::COLLECTION_CONVEX_MESH, 3, test::write_cooked_convex_mesh(test::box_corners(PxVec3(0.5f))));
    w.mesh(test::COLLECTION_TRIANGLE_MESH, 4,
           test::write_cooked_triangle_mesh({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {0, 1, 2, 0, 2, 3}));
    w.mesh(test::COLLECTION_HEIGHT_FIELD, 5,
           test::write_cooked_height_field(2, 2, std::vector<PxHeightFieldSample>(4)));
    return w.bytes();
}

} // namespace

IRONFERN_FUZZ_TARGET(physx_collection)
{
    if (size < 1 || size > (1u << 20))
        return;
    test::CountingPxHeap heap;
    CountingReports reports;
    PxFoundation *foundation = PxCreateFoundation(PX_PHYSICS_VERSION, heap, reports);
    FUZZ_CHECK(NAME, foundation);
    PxPhysics *physics = PxCreateBasePhysics(PX_PHYSICS_VERSION, *foundation, PxTolerancesScale());
    FUZZ_CHECK(NAME, physics);
    PxSerializationRegistry *registry = PxSerialization::createSerializationRegistry(*physics);
    FUZZ_CHECK(NAME, registry);
    PxCollection *shared = nullptr;
    if (data[0] & 1) {
        const std::vector<u8> bytes = shared_bytes();
        shared = PxSerialization::createCollectionFromBinary(bytes.data(), u32(bytes.size()), *registry);
        FUZZ_CHECK(NAME, shared && shared->getNbObjects() == 5);
    }
    const i64 live = heap.live;
    const u32 objects = physics->getNbMaterials() + physics->getNbConvexMeshes() + physics->getNbTriangleMeshes() +
                        physics->getNbHeightFields();
    const u32 reports_before = reports.count;

    PxCollection *collection =
        PxSerialization::createCollectionFromBinary(data + 1, u32(size - 1), *registry, shared, NAME);
    if (collection) {
        u32 named = 0;
        for (u32 i = 0; i < collection->getNbObjects(); ++i) {
            PxBase &object = collection->getObject(i);
            const PxSerialObjectId id = collection->getId(object);
            if (id != PX_SERIAL_OBJECT_ID_INVALID) {
                FUZZ_CHECK(NAME, collection->find(id) == &object);
                ++named;
            }
            // Every shape read comes with its actor.
            if (PxShape *shape = object.is<PxShape>())
                FUZZ_CHECK(NAME, shape->getActor() && collection->contains(*shape->getActor()));
        }
        FUZZ_CHECK(NAME, named == collection->getNbIds());
        PxCollectionExt::releaseObjects(*collection);
        FUZZ_CHECK(NAME, collection->getNbObjects() == 0);
        collection->release();
    } else {
        FUZZ_CHECK(NAME, reports.count > reports_before);
    }
    FUZZ_CHECK(NAME, heap.live == live);
    FUZZ_CHECK(NAME, physics->getNbMaterials() + physics->getNbConvexMeshes() + physics->getNbTriangleMeshes() +
                             physics->getNbHeightFields() ==
                         objects);

    if (shared) {
        PxCollectionExt::releaseObjects(*shared);
        shared->release();
    }
    registry->release();
    physics->release();
    foundation->release();
    FUZZ_CHECK(NAME, heap.live == 0);
}
