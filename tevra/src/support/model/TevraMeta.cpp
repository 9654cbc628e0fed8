/*
 * Builds the type-1 record by passing its number and tag to MetaRecord.
 */
#include "support/model/TevraMeta.hpp"

namespace tanzo::model {

TevraMeta::TevraMeta() : MetaRecord(kType, kTag) {}

std::unique_ptr<TevraMeta> TevraMeta::create() { return std::make_unique<TevraMeta>(); }

}  // namespace tanzo::model
