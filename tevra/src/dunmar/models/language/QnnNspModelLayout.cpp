// KV layout of every cache group: scatter or concat, context capacity and the group's view of
// each variant size.
#include <algorithm>
#include <cstdio>

#include "dunmar/common/Env.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/models/language/QnnNspModel.hpp"

namespace dunmar {

namespace {

// A key tensor of a group: its name starts with the prefix and holds "key".
bool isGroupKey(const std::string& name, const std::string& prefix) {
  return name.size() >= prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
         name.find("key") != std::string::npos;
}

}  // namespace

// Works out per group whether new entries are scattered into the cache or appended to it, how many
// positions it can hold, and which size the group sees for each variant. The first part compares
// the mask length with the key input length, the second reads the key tensors' dimensions.
// describeKVPairs, addCacheGroups and bindCacheGroups use the results.
bool QnnNspModel::analyzeCacheGroupKV() {
  tevra::profiling::TraceScope scope(this, "analyzeCacheGroupKV");
  const std::shared_ptr<tevra::log::Logger> logger = env ? env->getLogger() : nullptr;

  for (const auto& [prefix, group] : m_cacheGroups) {
    groupScatter[prefix] = false;
    std::map<VariantKey, VariantKey>& translation = m_groupVariantMap[prefix];
    translation.clear();
    // Each size starts out mapped to itself, and that mapping stays wherever no key output is
    // found below.
    for (const QnnNspGraph& split : graphs)
      for (const auto& entry : split.variants) translation[entry.first] = entry.first;

    // A group without a mask name keeps the concat default and the identity mapping, and gets no
    // recorded capacity.
    if (group.attentionMaskTensorName.empty()) continue;

    bool decided = false;
    uint64_t capacity = 0;
    for (const auto& sizeEntry : variantGraphCount) {
      const VariantKey& key = sizeEntry.first;
      // These are reset per size but kept across splits, so the key input and the mask may come
      // from different splits.
      uint32_t kvDimFound = 0;
      const QnnUtils::Tensor* mask = nullptr;
      for (const QnnNspGraph& split : graphs) {
        if (split.type == KV_SHARE_NO_KV_OUTPUT) continue;
        const auto it = split.variants.find(key);
        if (it == split.variants.end()) continue;
        const GraphVariant* v = it->second;
        // Zero stands for not found yet, so the search goes on in later splits until a key input
        // turns up.
        if (kvDimFound == 0) {
          for (const auto& input : v->inputs) {
            if (!isGroupKey(input.first, prefix)) continue;
            kvDimFound = input.second.dims.channel;
            break;
          }
        }
        if (!mask) mask = v->findInput(group.attentionMaskTensorName);
        if (kvDimFound == 0 || !mask) continue;
        const uint32_t m = mask->dims.getMaxDim();
        if (!decided) {
          // With a mask of 4096 and 128 new positions, a key input of 4096 means scatter and one
          // of 3968 means concat; any other length is an error. The subtraction is done in signed
          // 64 bits so it cannot wrap below zero.
          if (m == kvDimFound) {
            groupScatter[prefix] = true;
          } else if (static_cast<int64_t>(m) - key.first != static_cast<int64_t>(kvDimFound)) {
            const std::string message =
                "Could not determine whether KV$ uses Scatter or Concat. " +
                fmt::format("KV$ has input dimension {}.", kvDimFound) +
                fmt::format("Expected CL={} or CL - AR-n={}", key.second, key.second - key.first);
            std::fprintf(stderr, "[ERROR] \"%s\"\n", message.c_str());
            error(message);
            return false;
          }
          capacity = m;
          decided = true;
        } else {
          // The layout is fixed by the first size that has both tensors; later sizes can only
          // raise the capacity.
          capacity = std::max<uint64_t>(capacity, m);
        }
        break;
      }
    }
    if (decided) groupContextSize[prefix] = capacity;

    tevra::logf(logger, kVerbose, "Mapping for Cachegroup {}", prefix);
    for (const QnnNspGraph& split : graphs) {
      if (split.variants.empty()) continue;
      const GraphVariant* first = split.variants.begin()->second;
      const std::string* outName = nullptr;
      for (const auto& output : first->outputs) {
        if (isGroupKey(output.first, prefix)) {
          outName = &output.first;
          break;
        }
      }
      if (!outName) continue;
      const std::string inName = toInputTensorName(*outName);
      for (const auto& [key, v] : split.variants) {
        // The name comes from the split's first variant, and at() requires every other variant of
        // the split to have the same output.
        const QnnUtils::Tensor& out = v->outputs.at(*outName);
        const QnnUtils::Tensor* in = v->findInput(inName);
        const int32_t arView = static_cast<int32_t>(out.dims.channel);
        int32_t clView = arView;
        // A concat input holds only the past, so 3968 plus 128 new positions gives 4096; a scatter
        // input already spans the full length. Without a key input the context is just the run's
        // own positions.
        if (in) {
          clView = groupScatter[prefix] ? static_cast<int32_t>(in->dims.channel)
                                        : static_cast<int32_t>(in->dims.channel + out.dims.channel);
        }
        if (v->type == DECODER_PREFILL && prefix == "past_") {
          // The prefill graph of the default layout sees the whole recorded capacity.
          clView = static_cast<int32_t>(groupContextSize["past_"]);
        }
        tevra::logf(logger, kVerbose, "Found AR-{} CL-{} -> AR-{} CL-{}", key.first, key.second, arView, clView);
        translation[key] = {arView, clView};
      }
      // The first split with a key output for the group supplies the whole translation.
      break;
    }
  }
  return true;
}

}  // namespace dunmar
