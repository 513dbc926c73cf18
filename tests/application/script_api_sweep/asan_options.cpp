// The sweep raises hundreds of thousands of script errors, each unwinding through instrumented frames. With
// AddressSanitizer's detection of stack use after return, every unwinding makes the next call collect the thread's
// whole fake stack, which took this one test from seconds to minutes; it runs without that detection, and every
// other program keeps it.
extern "C" const char *__asan_default_options()
{
    return "detect_stack_use_after_return=0";
}
