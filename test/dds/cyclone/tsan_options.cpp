// Cyclone DDS is not built with ThreadSanitizer, so the synchronisation inside it is invisible to
// the sanitizer, and its own memcpy, free and recvmsg calls on buffers it hands between its
// threads read as races. Those calls are ignored; our code, including what Cyclone calls back
// into, is checked as usual. Other builds never look this function up.
extern "C" const char * __tsan_default_options()
{
  return "ignore_noninstrumented_modules=1";
}
