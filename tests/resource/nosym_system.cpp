// A system library that lacks QnnSystemInterface_getProviders.
extern "C" __attribute__((visibility("default"))) int tevra_nosym_marker() { return 1; }
