// The plug-in's identity and its meta operations (create, free, name, version, the framework
// version it needs, build id), registered with the framework while the library loads.
#pragma once

#include <string>

#include "plugin_side/common/plugin_api.hpp"

namespace tanzo::plugin_framework::sorvik {

const SorvikMetaOps& sorvik_meta_ops();

// "V" and the four version parts joined with ".", built on each request.
std::string sorvik_version_text();

}  // namespace tanzo::plugin_framework::sorvik
