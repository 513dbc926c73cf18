// The heap here fills its segment table with 0x8000 blocks of 2 MiB. With the allocators' own AddressSanitizer
// marks, each block's shadow is written whole several times over: 8 GiB of shadow made resident and two minutes
// of memset, for a test about the table and not about the marks (those have their own tests in the foundation
// program). This program runs without the marks; every other program keeps them.
extern "C" const char *__asan_default_options()
{
    return "allow_user_poisoning=0";
}
