/* Compiled as C: the interface header is valid C, and a call through it behaves. */
#include "tdc_c.h"

int tdc_c_header_check(void) {
  tdc_module_kind kind = TDC_MODULE_OTHER;
  return (int)tdc_module_kind_of((const tdc_module*)0, &kind);
}
