/*
 * A shared library with every fault the ABI check looks for, so that the check is seen to fail on
 * each of them: an export not in its list, direct calls of the system allocator and the C++
 * runtime, a constructor, a text relocation and (through its build flags) no stack protector and
 * no FORTIFY, lazy binding, no RELRO, an executable stack, a wrong soname and an extra needed
 * library.
 */
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

void _ZdlPv(void * pointer); /* operator delete, declared as a C++ translation unit would */

int brenquil_faulty_listed(void)
{
  return 1;
}

void * brenquil_faulty_extra(const char * text, size_t length)
{
  char buffer[16];
  memcpy(buffer, text, length);
  void * copy = malloc(sizeof buffer);
  if (copy != NULL) {
    memcpy(copy, buffer, sizeof buffer);
  }
  _ZdlPv(NULL);
  return copy;
}

static volatile int brenquil_faulty_loaded; /* volatile: GCC drops a constructor with no effect */

__attribute__((constructor)) static void brenquil_faulty_at_load(void)
{
  brenquil_faulty_loaded = 1;
}

/* An absolute address stored into the code: the loader must write to read-only text. */
int brenquil_faulty_target = 1;
__asm__(".pushsection .text\n\t.balign 8\n\t.8byte brenquil_faulty_target\n\t.popsection");
