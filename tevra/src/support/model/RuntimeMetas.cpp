/*
 * Ties each record type to its type number and tag by passing both to the MetaRecord base.
 * create() uses make_unique and so throws when memory runs out, while the registry's creators turn
 * that into an empty result.
 */
#include "support/model/RuntimeMetas.hpp"

namespace tanzo::model {

QnnMeta::QnnMeta() : MetaRecord(kType, kTag) {}

std::unique_ptr<QnnMeta> QnnMeta::create() { return std::make_unique<QnnMeta>(); }

Snpe2Meta::Snpe2Meta() : MetaRecord(kType, kTag) {}

std::unique_ptr<Snpe2Meta> Snpe2Meta::create() { return std::make_unique<Snpe2Meta>(); }

TfliteMeta::TfliteMeta() : MetaRecord(kType, kTag) {}

std::unique_ptr<TfliteMeta> TfliteMeta::create() { return std::make_unique<TfliteMeta>(); }

OnnxMeta::OnnxMeta() : MetaRecord(kType, kTag) {}

std::unique_ptr<OnnxMeta> OnnxMeta::create() { return std::make_unique<OnnxMeta>(); }

RknnMeta::RknnMeta() : MetaRecord(kType, kTag) {}

std::unique_ptr<RknnMeta> RknnMeta::create() { return std::make_unique<RknnMeta>(); }

}  // namespace tanzo::model
