// The kind of a loaded graph. The enumeration lives with the QNN wrapper, which records the
// kind of every graph it loads; this header is the name the model and KV code include.
#pragma once

#include "dunmar/qnn/GraphType.hpp"
