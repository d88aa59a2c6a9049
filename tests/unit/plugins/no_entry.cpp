// A shared object that is no link plugin: it exports no entry function.
extern "C" __attribute__((visibility("default"))) int tdc_not_a_plugin() {
  return 42;
}
