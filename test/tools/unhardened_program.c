/* Built with none of the hardening, so that the check can be seen to fail on each fault. */
#include <string.h>

static void sink(char * buffer)
{
  (void)buffer;
}

int main(int argc, char ** argv)
{
  char buffer[16];
  memcpy(buffer, argv[0], (size_t)argc);
  sink(buffer);
  return 0;
}
