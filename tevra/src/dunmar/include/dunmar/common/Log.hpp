// The engine's view of the logging support (Logger.hpp): the "{}" line writer `tevra::logf`
// and the message levels by their names, for code written in namespace dunmar.
#pragma once

#include "support/Logger.hpp"

namespace dunmar {

using tevra::log::kError;
using tevra::log::kInfo;
using tevra::log::kVerbose;
using tevra::log::kWarn;

}  // namespace dunmar
