// Camera.world_to_screen called from a LuaJIT loop (support/script_binding_bench.h) against an empty lua_CFunction
// called the same way, and, measured in the same run, glm::project of the same point through the same view and
// projection. Goal: world_to_screen within 1.5x of the empty call plus glm's project; the last line prints that ratio,
// all three timed by the thread's CPU time.
#include "foundation/id_string.h"
#include "render/camera_projection.h"
#include "render/unit_resource.h"
#include "support/script_binding_bench.h"
#include "writers/unit_resource_writer.h"

#include <cstdio>
#include <ctime>
#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>

namespace {

// ns per glm::project of the point, through a perspective projection of the camera's field of view for 1280 x 720.
double glm_project_ns()
{
    const glm::mat4 view = glm::lookAt(glm::vec3(1, 2, 3), glm::vec3(1, 12, 3), glm::vec3(0, 0, 1));
    const glm::mat4 projection = glm::perspective(1.0f, 1280.0f / 720.0f, 0.1f, 100.0f);
    const glm::vec4 viewport(0, 0, 1280, 720);
    glm::vec3 point(1, 12, 3);
    volatile float sink = 0;
    constexpr int N = 10'000'000;
    // The thread's CPU time, as the goal ratio reads the script calls' times.
    const auto cpu_now = [] {
        timespec t;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
    };
    const double start = cpu_now();
    for (int i = 0; i < N; ++i) {
        const glm::vec3 screen = glm::project(point, view, projection, viewport);
        sink = sink + screen.x;
        point.x += 1e-7f; // the compiler may not lift the call out of the loop
    }
    return (cpu_now() - start) / N;
}

} // namespace

int main(int argc, char **argv)
{
    ironfern::test::UnitResourceDesc eye;
    eye.nodes.resize(1);
    ironfern::test::UnitCameraDesc camera;
    camera.name = ironfern::IdString32("view").id;
    camera.near_range = 0.1f;
    camera.far_range = 100.0f;
    camera.projection_type = ironfern::CAMERA_PROJECTION_PERSPECTIVE;
    camera.eyes[0] = 1.0f;
    eye.cameras.push_back(camera);

    const double glm_ns = glm_project_ns();
    std::printf("glm::project: %.1f ns per call\n", glm_ns);
    const char *setup = R"(
        local World, Unit, Camera = ironfern.World, ironfern.Unit, ironfern.Camera
        w = ironfern.Application.new_world()
        u = World.spawn_unit(w, 'units/eye', ironfern.Vector3(1, 2, 3))
        c = Unit.camera(u, 'view')
        if not c then print('bench: the unit has no camera; world_to_screen answers nothing') end
        local empty, world_to_screen = empty, Camera.world_to_screen
        batches = {
            empty = function() for i = 1, 1000 do empty(c, u) end end,
            world_to_screen = function(v) for i = 1, 1000 do world_to_screen(c, v) end end,
        })";
    return bench_support::run_script_binding_bench(
        argc, argv,
        {{ironfern::UnitResource::RESOURCE_TYPE, ironfern::IdString64("units/eye").id,
          ironfern::test::write_unit_resource(eye).bytes}},
        setup, {{"lua/Camera.world_to_screen", "world_to_screen", true}}, glm_ns, "glm::project (goal <= 1.5x)");
}
