/*
 * Gives Bullet contact points between a convex shape and a static plane. Registration puts two
 * shared create functions in the dispatcher's table, one for each order of the pair, and these
 * build an algorithm that keeps one manifold for its pair. On each call the algorithm sorts out
 * which body is the convex one, expresses the plane in world space and picks points by shape kind.
 * Boxes go through Bullet's box-against-box detector, the rest through a signed distance test
 * against the plane.
 */
#include "platform/physx/px_plane_contacts.h"

#include <BulletCollision/CollisionDispatch/btActivatingCollisionAlgorithm.h>
#include <BulletCollision/CollisionDispatch/btBoxBoxDetector.h>
#include <BulletCollision/CollisionDispatch/btCollisionDispatcher.h>
#include <BulletCollision/CollisionDispatch/btCollisionObjectWrapper.h>
#include <BulletCollision/CollisionDispatch/btManifoldResult.h>
#include <BulletCollision/CollisionShapes/btBoxShape.h>
#include <BulletCollision/CollisionShapes/btCapsuleShape.h>
#include <BulletCollision/CollisionShapes/btConvexHullShape.h>
#include <BulletCollision/CollisionShapes/btPolyhedralConvexShape.h>
#include <BulletCollision/CollisionShapes/btStaticPlaneShape.h>

#include <new>

namespace ironfern::px_detail {

namespace {

class PlaneContactAlgorithm final : public btActivatingCollisionAlgorithm {
public:
    // Uses the manifold handed in, or asks the dispatcher for one if the pair may collide. A new
    // manifold names the convex body first even when the plane was dispatched first, so the
    // plane's outward normal always points towards the manifold's first body.
    PlaneContactAlgorithm(btPersistentManifold *manifold, const btCollisionAlgorithmConstructionInfo &info,
                          const btCollisionObjectWrapper *body0, const btCollisionObjectWrapper *body1, bool swapped)
        : btActivatingCollisionAlgorithm(info, body0, body1), m_manifold(manifold), m_swapped(swapped)
    {
        const btCollisionObject *convex = (swapped ? body1 : body0)->getCollisionObject();
        const btCollisionObject *plane = (swapped ? body0 : body1)->getCollisionObject();
        if (!m_manifold && m_dispatcher->needsCollision(convex, plane)) {
            m_manifold = m_dispatcher->getNewManifold(convex, plane);
            m_own = true;
        }
    }
    ~PlaneContactAlgorithm() override
    {
        if (m_own && m_manifold) {
            m_dispatcher->releaseManifold(m_manifold);
        }
    }

    void processCollision(const btCollisionObjectWrapper *body0, const btCollisionObjectWrapper *body1,
                          const btDispatcherInfo &, btManifoldResult *result) override
    {
        if (!m_manifold) {
            return;
        }
        const btCollisionObjectWrapper *convex_wrap = m_swapped ? body1 : body0;
        const btCollisionObjectWrapper *plane_wrap = m_swapped ? body0 : body1;
        const auto *convex = static_cast<const btConvexShape *>(convex_wrap->getCollisionShape());
        const auto *plane = static_cast<const btStaticPlaneShape *>(plane_wrap->getCollisionShape());
        // Must come before any point is added: the result writes into the manifold set here.
        result->setPersistentManifold(m_manifold);

        const btTransform &plane_pose = plane_wrap->getWorldTransform();
        const btTransform &convex_pose = convex_wrap->getWorldTransform();
        // World points on the plane satisfy normal.dot(p) == offset. With an upward normal,
        // constant 0 and the plane's origin at height 2, offset is 2.
        const btVector3 normal = plane_pose.getBasis() * plane->getPlaneNormal();
        const btScalar offset = plane->getPlaneConstant() + normal.dot(plane_pose.getOrigin());
        const btScalar reach = m_manifold->getContactBreakingThreshold();
        // Down, into the plane, in the convex shape's frame.
        const btVector3 down = convex_pose.getBasis().transpose() * -normal;
        // Takes a point in the convex shape's frame. The distance is negative under the plane, and
        // the point passed on is its projection onto the plane: with offset 2, a point at height
        // 1.98 gives distance -0.02 and a contact at height 2.
        auto add = [&](const btVector3 &local) {
            const btVector3 point = convex_pose * local;
            const btScalar distance = normal.dot(point) - offset;
            if (distance < reach) {
                result->addContactPoint(normal, point - normal * distance, distance);
            }
        };

        switch (convex->getShapeType()) {
        case BOX_SHAPE_PROXYTYPE: {
            // A box ground under this box, reaching well past it on every side and below: box-against-box contacts
            // are the ones a box ground gives, and the plane stays a half-space for anything this box can reach.
            const auto *box = static_cast<const btBoxShape *>(convex);
            // Half extents of 0.5 have length 0.866, so the ground's half extent is about 4.46.
            const btScalar reach_out = 4.0f * box->getHalfExtentsWithMargin().length() + 1.0f;
            btBoxShape ground(btVector3(reach_out, reach_out, reach_out));
            ground.setMargin(0.0f);
            // The ground slides along with the box in the plane's y and z, while x is set so that
            // its top face lies on the plane: constant 0 and reach 4.46 put the centre at -4.46.
            btVector3 centre = plane_pose.invXform(convex_pose.getOrigin());
            centre.setX(plane->getPlaneConstant() - reach_out); // the plane's normal is its frame's x axis
            btTransform ground_pose = plane_pose;
            ground_pose.setOrigin(plane_pose * centre);
            btDiscreteCollisionDetectorInterface::ClosestPointInput input;
            input.m_maximumDistanceSquared = BT_LARGE_FLOAT;
            // Contacts are given in the manifold's order, the box first, whichever way the pair was dispatched.
            input.m_transformA = convex_pose;
            input.m_transformB = ground_pose;
            btBoxBoxDetector detector(box, &ground);
            detector.getClosestPoints(input, *result, nullptr);
            break;
        }
        case CONVEX_HULL_SHAPE_PROXYTYPE: {
            const auto *polyhedron = static_cast<const btPolyhedralConvexShape *>(convex);
            // A hull's vertices lie inside its margin.
            const btVector3 margin = down * convex->getMargin();
            // Bullet's manifold caches four points, so when more vertices are within reach its own
            // replacement rule decides which stay.
            for (int i = 0; i < polyhedron->getNumVertices(); ++i) {
                btVector3 vertex;
                polyhedron->getVertex(i, vertex);
                add(vertex + margin);
            }
            break;
        }
        case CAPSULE_SHAPE_PROXYTYPE: {
            const auto *capsule = static_cast<const btCapsuleShape *>(convex);
            btVector3 axis(0, 0, 0);
            // Centre of one end cap. For an upright capsule of radius 0.5 and half height 1
            // touching the plane, the ends give distances 0 and 2, and add drops the far one.
            axis[capsule->getUpAxis()] = capsule->getHalfHeight();
            add(axis + down * capsule->getRadius());
            add(-axis + down * capsule->getRadius());
            break;
        }
        // Of the registered kinds only the sphere gets here; its supporting vertex already
        // includes the radius.
        default: add(convex->localGetSupportingVertex(down)); break;
        }
        // Refreshing recomputes cached points from the current poses and drops those that drifted
        // out of range. A manifold handed in is left to its owner.
        if (m_own) {
            result->refreshContactPoints();
        }
    }

    btScalar calculateTimeOfImpact(btCollisionObject *, btCollisionObject *, const btDispatcherInfo &,
                                   btManifoldResult *) override
    {
        // A fraction of 1 means no impact before the step's end.
        return 1.0f;
    }

    void getAllContactManifolds(btManifoldArray &manifolds) override
    {
        if (m_manifold && m_own) {
            manifolds.push_back(m_manifold);
        }
    }

    struct CreateFunc final : btCollisionAlgorithmCreateFunc {
        explicit CreateFunc(bool swapped_) { m_swapped = swapped_; }
        btCollisionAlgorithm *CreateCollisionAlgorithm(btCollisionAlgorithmConstructionInfo &info,
                                                       const btCollisionObjectWrapper *body0,
                                                       const btCollisionObjectWrapper *body1) override
        {
            // The dispatcher supplies the memory, hence the placement new.
            void *memory = info.m_dispatcher1->allocateCollisionAlgorithm(sizeof(PlaneContactAlgorithm));
            return new (memory) PlaneContactAlgorithm(info.m_manifold, info, body0, body1, m_swapped);
        }
    };

private:
    // Stays null if the dispatcher refused the pair, and processCollision then does nothing.
    btPersistentManifold *m_manifold;
    bool m_own = false;
    bool m_swapped; // body0 is the plane
};

// Dispatchers keep bare pointers to these, so they must outlive every dispatcher registered with
// them.
PlaneContactAlgorithm::CreateFunc g_convex_plane(false);
PlaneContactAlgorithm::CreateFunc g_plane_convex(true);

} // namespace

void register_plane_contacts(btCollisionDispatcher &dispatcher)
{
    // The table is looked up by ordered kinds, so both orders are needed. Pairs that already have
    // an algorithm keep it, so register before stepping.
    for (const int kind : {BOX_SHAPE_PROXYTYPE, CONVEX_HULL_SHAPE_PROXYTYPE, SPHERE_SHAPE_PROXYTYPE,
                           CAPSULE_SHAPE_PROXYTYPE}) {
        dispatcher.registerCollisionCreateFunc(kind, STATIC_PLANE_PROXYTYPE, &g_convex_plane);
        dispatcher.registerCollisionCreateFunc(STATIC_PLANE_PROXYTYPE, kind, &g_plane_convex);
    }
}

} // namespace ironfern::px_detail
