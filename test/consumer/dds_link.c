/* Links and loads the DDS library through the installed package; joins no DDS domain. */
#include <stdio.h>

#include "brenquil_interfaces/dds/service.h"

int main(void)
{
  const brenquil_interfaces__dds__server_t server =
    brenquil_interfaces__dds__get_zero_initialized_server();
  const brenquil_interfaces__dds__client_t client =
    brenquil_interfaces__dds__get_zero_initialized_client();
  const char * error = brenquil_interfaces__dds__get_error_string();
  if (server.impl != NULL || client.impl != NULL || error == NULL || error[0] != '\0') {
    fprintf(stderr, "dds_link: zero-initialised handles or the error line are not empty\n");
    return 1;
  }
  return 0;
}
