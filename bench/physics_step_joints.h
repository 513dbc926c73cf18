// The joint column of the physics step bench (physics_step_joints.cpp).
#pragma once

namespace ironfern::test {
struct SimulationScope;
}

namespace ironfern::bench {

struct JointColumn {
    double layer_ms = 0.0;  // per step, the physics layer's scene
    double bullet_ms = 0.0; // per step, bare Bullet
    int joint_passes = 0;   // solver passes per joint on both sides
    int contact_passes = 0; // the solver's iteration count on both sides
};

// Median over rounds of each side, the sides built and run in turn.
JointColumn run_joint_column(test::SimulationScope &engine, int rounds);

} // namespace ironfern::bench
