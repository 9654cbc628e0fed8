#pragma once

#include "dunmar/kv/CacheManager.hpp"
