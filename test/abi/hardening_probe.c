/*
 * Compiled with a library's recorded flags to show they take effect with this toolchain: the
 * local buffer whose address escapes must get a stack canary (`__stack_chk_fail`), and the copy of
 * unknown length into a buffer of known size must go through the checked `__memcpy_chk`.
 */
#include <stddef.h>
#include <string.h>

#ifdef __cplusplus
extern "C"
{
#endif

void brenquil_probe_sink(char * buffer);

void brenquil_probe(const char * text, size_t length)
{
  char buffer[16];
  memcpy(buffer, text, length);
  brenquil_probe_sink(buffer);
}

#ifdef __cplusplus
}
#endif
