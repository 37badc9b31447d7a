// Sanitizer defaults for programs that run the middlewares: the tests, their peers and the DDS
// tool. Neither middleware is built for the sanitizers, so what they do inside their own code is
// left to them; everything of ours stays checked. Outside sanitizer builds this file is empty.
//
// - Cyclone DDS's and Fast DDS's synchronisation is invisible to ThreadSanitizer, so their own
//   memcpy, free and recvmsg calls on buffers they hand between their threads read as races:
//   calls from uninstrumented libraries are ignored (what they call back into is checked).
// - Fast DDS 2.9's lock order and its timed mutexes, released through another wrapper than the
//   one that took them, are reported inside libfastrtps: suppressed there only.
// - libfastrtps 2.9 deletes its statistics readers through a pointer to a type of another size:
//   AddressSanitizer's sized-delete check is off, every other check stays on.
// The environment's *SAN_OPTIONS still apply on top of these.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char * __asan_default_options()
{
  return "new_delete_type_mismatch=0";
}
#endif

#if defined(__SANITIZE_THREAD__)
extern "C" const char * __tsan_default_options()
{
  return "ignore_noninstrumented_modules=1";
}

extern "C" const char * __tsan_default_suppressions()
{
  return "deadlock:libfastrtps.so\nmutex:libfastrtps.so\n";
}
#endif
