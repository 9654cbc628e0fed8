// A small library for the dynamic-loading tests: one function and one data object.
extern "C" {

__attribute__((visibility("default"))) int tevra_probe_value() { return 42; }

__attribute__((visibility("default"))) extern const int tevra_probe_table[4];
const int tevra_probe_table[4] = {1, 2, 3, 4};

}
