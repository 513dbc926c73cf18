// The PhysX-shaped physics layer over Bullet, whole: include this where the engine calls physics.
#pragma once

#include "platform/physx/px_actor.h"
#include "platform/physx/px_base.h"
#include "platform/physx/px_cooked_format.h"
#include "platform/physx/px_foundation.h"
#include "platform/physx/px_geometry.h"
#include "platform/physx/px_joint.h"
#include "platform/physx/px_material.h"
#include "platform/physx/px_physics.h"
#include "platform/physx/px_query.h"
#include "platform/physx/px_rigid_body_ext.h"
#include "platform/physx/px_scene.h"
#include "platform/physx/px_shape.h"
#include "platform/physx/px_simulation.h"
#include "platform/physx/px_stream.h"
#include "platform/physx/px_types.h"
#include "platform/physx/px_vehicle_sdk.h"
