#include "support/model/MetaRegistery.hpp"

#include <new>
#include <unordered_map>

#include "support/model/Report.hpp"
#include "support/model/RuntimeMetas.hpp"
#include "support/model/TevraMeta.hpp"

namespace tanzo::model {

namespace {

using Map = std::unordered_map<int32_t, MetaRegistery::Creator>;

// Empty until the first registration; destroyed (creators, then the map) at unload.
Map* g_registry = nullptr;

struct RegistryOwner {
  ~RegistryOwner() {
    delete g_registry;
    g_registry = nullptr;
  }
};

// Makes a record without throwing: an empty result when memory is exhausted.
template <class Record>
std::unique_ptr<MetaManager> createRecord() noexcept {
  try {
    return std::unique_ptr<MetaManager>(new (std::nothrow) Record());
  } catch (const std::bad_alloc&) {  // the record's JSON value
    return nullptr;
  }
}

template <class Record>
void registerRecord() {
  MetaRegistery::register_meta(Record::kType, &createRecord<Record>);
}

struct Registration {
  explicit Registration(void (*fn)()) { fn(); }
};

// This unit is part of every program that creates records, so the registrations run in any
// link, the static archive's included; constructed in this order, owner first.
const RegistryOwner g_owner;
const Registration g_tevra(&registerRecord<TevraMeta>);
const Registration g_onnx(&registerRecord<OnnxMeta>);
const Registration g_qnn(&registerRecord<QnnMeta>);
const Registration g_rknn(&registerRecord<RknnMeta>);
const Registration g_snpe2(&registerRecord<Snpe2Meta>);
const Registration g_tflite(&registerRecord<TfliteMeta>);

}  // namespace

void MetaRegistery::register_meta(int32_t type, Creator creator) {
  if (g_registry == nullptr) g_registry = new (std::nothrow) Map();
  if (g_registry == nullptr) return;
  (*g_registry)[type] = std::move(creator);
}

std::unique_ptr<MetaManager> MetaRegistery::create_meta_mgr_from_type(int32_t type) {
  const auto it = g_registry != nullptr ? g_registry->find(type) : Map::iterator();
  if (g_registry == nullptr || it == g_registry->end() || !it->second) {
    reportFormat("[ERROR] [MetaRegistery] create_meta_mgr_from_type(): invalid type = %d\n\n", static_cast<int>(type));
    return nullptr;
  }
  return it->second();
}

}  // namespace tanzo::model
