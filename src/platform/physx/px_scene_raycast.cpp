#include "platform/physx/px_bullet_internal.h"
#include "platform/physx/px_report_internal.h"
#include "platform/physx/px_scene_internal.h"

#include <btBulletCollisionCommon.h>

#include <algorithm>

namespace ironfern::px_detail {

namespace {

bool shares_a_bit(const PxFilterData &a, const PxFilterData &b)
{
    return (a.word0 & b.word0) | (a.word1 & b.word1) | (a.word2 & b.word2) | (a.word3 & b.word3);
}

struct Candidate {
    PxRaycastHit hit;
    PxQueryHitType::Enum type;
};

} // namespace

bool SceneImpl::raycast(const PxVec3 &origin, const PxVec3 &unit_direction, PxReal distance, PxRaycastCallback &hits,
                        PxHitFlags hit_flags, const PxQueryFilterData &filter_data,
                        PxQueryFilterCallback *filter_callback) const
{
    // The step moves what the ray would test.
    const_cast<SceneImpl *>(this)->wait_for_step(nullptr);
    hits.hasBlock = false;
    hits.nbTouches = 0;
    if (!origin.isFinite() || !unit_direction.isFinite() || !(distance >= 0.0f) ||
        std::fabs(unit_direction.magnitude() - 1.0f) > 1e-3f) {
        PX_REPORT(PxErrorCode::eINVALID_PARAMETER,
                  "PxScene::raycast: origin and direction must be finite, the direction a unit vector and the "
                  "distance not negative");
        return false;
    }
    const bool any_filter_word =
        filter_data.data.word0 | filter_data.data.word1 | filter_data.data.word2 | filter_data.data.word3;
    const PxVec3 end = origin + unit_direction * distance;
    const btTransform from(btQuaternion::getIdentity(), to_bt(origin)), to(btQuaternion::getIdentity(), to_bt(end));
    std::vector<Candidate> candidates;
    for (ActorCore *actor : m_actors) {
        if (!filter_data.flags.isSet(actor->dynamic ? PxQueryFlag::eDYNAMIC : PxQueryFlag::eSTATIC)) {
            continue;
        }
        const PxTransform actor_pose = actor->global_pose();
        for (ShapeImpl *shape : actor->shapes) {
            if (!shape->getFlags().isSet(PxShapeFlag::eSCENE_QUERY_SHAPE) || !shape->bullet_shape() ||
                (any_filter_word && !shares_a_bit(filter_data.data, shape->getQueryFilterData()))) {
                continue;
            }
            PxQueryHitType::Enum type = PxQueryHitType::eBLOCK;
            PxHitFlags flags = hit_flags;
            if (filter_callback && filter_data.flags.isSet(PxQueryFlag::ePREFILTER)) {
                type = filter_callback->preFilter(filter_data.data, shape, &actor->self, flags);
                if (type == PxQueryHitType::eNONE) {
                    continue;
                }
            }
            btCollisionObject probe;
            probe.setCollisionShape(shape->bullet_shape());
            const btTransform pose = to_bt(actor_pose * shape->getLocalPose() * shape->bullet_offset());
            probe.setWorldTransform(pose);
            btCollisionWorld::ClosestRayResultCallback result(from.getOrigin(), to.getOrigin());
            btCollisionWorld::rayTestSingle(from, to, &probe, shape->bullet_shape(), pose, result);
            if (!result.hasHit()) {
                continue;
            }
            Candidate c;
            c.hit.actor = &actor->self;
            c.hit.shape = shape;
            c.hit.distance = result.m_closestHitFraction * distance;
            c.hit.position = to_px(result.m_hitPointWorld);
            c.hit.normal = to_px(result.m_hitNormalWorld).getNormalized();
            c.hit.flags =
                PxHitFlags(static_cast<PxU16>(PxHitFlag::ePOSITION | PxHitFlag::eDISTANCE | PxHitFlag::eNORMAL)) &
                flags;
            if (filter_data.flags.isSet(PxQueryFlag::eNO_BLOCK)) {
                type = PxQueryHitType::eTOUCH;
            }
            if (filter_callback && filter_data.flags.isSet(PxQueryFlag::ePOSTFILTER)) {
                type = filter_callback->postFilter(filter_data.data, c.hit);
                if (type == PxQueryHitType::eNONE) {
                    continue;
                }
            }
            c.type = type;
            candidates.push_back(c);
            if (filter_data.flags.isSet(PxQueryFlag::eANY_HIT) && type == PxQueryHitType::eBLOCK) {
                hits.block = c.hit;
                hits.hasBlock = true;
                return true;
            }
        }
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate &a, const Candidate &b) { return a.hit.distance < b.hit.distance; });
    for (const Candidate &c : candidates) {
        if (c.type == PxQueryHitType::eBLOCK) {
            hits.block = c.hit;
            hits.hasBlock = true;
            break; // touches beyond the closest block do not count
        }
        if (hits.nbTouches == hits.maxNbTouches) {
            if (hits.maxNbTouches == 0 || !hits.processTouches(hits.touches, hits.nbTouches)) {
                continue;
            }
            hits.nbTouches = 0;
        }
        hits.touches[hits.nbTouches++] = c.hit;
    }
    return hits.hasAnyHits();
}

} // namespace ironfern::px_detail
