// KV layout of every cache group: scatter or concat, context capacity and the group's view of
// each variant size.
#include "dunmar/QnnNspModel.hpp"

namespace dunmar {

bool QnnNspModel::analyzeCacheGroupKV() { return true; }

}  // namespace dunmar
