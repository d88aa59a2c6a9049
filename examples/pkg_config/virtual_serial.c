/* A C program built without CMake, against the installed library:
 *
 *   cc virtual_serial.c $(pkg-config --cflags --libs tdc_c) -o virtual_serial
 *   ./virtual_serial
 *
 * It installs the virtual instrument, prints its serial number, and shows what a misspelt
 * preset name gets back. */
#include <stdio.h>
#include <string.h>

#include "tdc_c.h"

int main(void) {
  tdc_sim* sim = NULL;
  if (tdc_sim_install("current", 0, &sim) != TDC_OK) {
    fprintf(stderr, "can't install the virtual instrument: %s\n", tdc_last_error());
    return 1;
  }
  char serial[64];
  if (tdc_sim_serial(sim, serial, sizeof serial, NULL) != TDC_OK) {
    fprintf(stderr, "no serial number: %s\n", tdc_last_error());
    tdc_sim_destroy(sim);
    return 1;
  }
  printf("library %s, virtual instrument %s\n", tdc_version(), serial);
  tdc_sim_destroy(sim);

  tdc_sim* misspelt = NULL;
  const tdc_status status = tdc_sim_install("antibunchin", 0, &misspelt);
  printf("'antibunchin': %s\n", tdc_last_error());
  return status == TDC_ERR_INVALID_ARGUMENT && strstr(tdc_last_error(), "antibunching") ? 0 : 1;
}
