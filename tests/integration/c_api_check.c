/* Compiled as C: the interface headers are valid C, and a call through them behaves. */
#include "tdc_c.h"
#include "tdc_c_group.h"
#include "tdc_c_measure.h"

int tdc_c_header_check(void) {
  tdc_module_kind kind = TDC_MODULE_OTHER;
  if (tdc_measurement_start((tdc_measurement*)0) != TDC_ERR_INVALID_HANDLE) return -1;
  if (tdc_group_stop((tdc_group*)0) != TDC_ERR_INVALID_HANDLE) return -1;
  return (int)tdc_module_kind_of((const tdc_module*)0, &kind);
}
