// Linked into the engine and into every test program. Under ThreadSanitizer, the Vulkan driver (lavapipe), the
// validation layer, Mesa's software GL driver (behind SDL's window renderer on X11 and the offscreen driver) and the
// X connection library are not instrumented and order their own threads partly by futexes and lock orders the
// sanitizer cannot see: reports that arise inside them are left out, so only our own accesses are judged.
// Libraries that may be unloaded before exit (the GL driver) are matched by the reports' stacks, not with
// called_from_lib, which the sanitizer refuses for an unloaded library.
#if defined(IRONFERN_TSAN)
extern "C" const char *__tsan_default_suppressions()
{
    return "called_from_lib:libvulkan_lvp.so\n"
           "called_from_lib:libVkLayer_khronos_validation.so\n"
           "race:swrast_dri.so\n"
           "mutex:swrast_dri.so\n"
           "deadlock:swrast_dri.so\n"
           "mutex:libvulkan_lvp.so\n"
           "deadlock:libvulkan_lvp.so\n"
           "race:libxcb.so\n"
           "mutex:libxcb.so\n"
           "deadlock:libxcb.so\n";
}
#endif
