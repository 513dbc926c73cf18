// Linked into the engine and into every test program. Under ThreadSanitizer, the Vulkan driver (lavapipe), the
// validation layer, Mesa's software GL driver (behind SDL's window renderer on X11 and the offscreen driver) and the
// X connection library are not instrumented and order their own threads partly by futexes and lock orders the
// sanitizer cannot see: reports with one of them on a stack are left out, so only our own accesses are judged.
// They are matched by the reports' stacks, not with called_from_lib, which ends the process when such a library is
// unloaded (the drivers are, when SDL or the Vulkan loader lets them go).
#if defined(IRONFERN_TSAN)
extern "C" const char *__tsan_default_suppressions()
{
    return "race:libvulkan_lvp.so\n"
           "mutex:libvulkan_lvp.so\n"
           "deadlock:libvulkan_lvp.so\n"
           "race:libVkLayer_khronos_validation.so\n"
           "mutex:libVkLayer_khronos_validation.so\n"
           "deadlock:libVkLayer_khronos_validation.so\n"
           "race:swrast_dri.so\n"
           "mutex:swrast_dri.so\n"
           "deadlock:swrast_dri.so\n"
           "race:libxcb.so\n"
           "mutex:libxcb.so\n"
           "deadlock:libxcb.so\n";
}
#endif
