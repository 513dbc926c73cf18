// Contacts of convex shapes with planes. Bullet's own convex-plane algorithm finds one point a step and fakes the
// others by tilting the shape; the tilted points are not on the shape, so a body resting on a plane slid sideways
// (0.3 m after a 5 m drop) where on a box ground it stays put. This one reports every vertex of a polyhedron within
// the contact distance, the lowest point of a sphere and both ends of a capsule, all every step, which is what a
// box ground gives. Scene set-up registers it for the convex kinds the layer makes (on the thread that makes the
// scene); it then runs inside simulate, on whichever thread steps that scene, touching only that scene's pairs.
#pragma once

class btCollisionDispatcher;

namespace ironfern::px_detail {

void register_plane_contacts(btCollisionDispatcher &dispatcher);

} // namespace ironfern::px_detail
