/*
 * Tests for identity entries, not for ids inside them, then copies the whole message and clears
 * just the id fields, so other and unknown fields pass through.
 */
#include "privacy/context/wrapper/redacted_sot.h"

namespace qcm::privacy::context::wrapper {

std::optional<::ptoken::SotMappings> RedactedSot(
    const ::ptoken::SotMappings& mappings) {
  if (mappings.ostrel_keyed_mappings_size() == 0 &&
      mappings.crummet_keyed_mappings_size() == 0 &&
      mappings.customer_keyed_mappings_size() == 0 &&
      !mappings.has_ormisk_visitor()) {
    return std::nullopt;
  }
  ::ptoken::SotMappings copy = mappings;
  for (auto& o : *copy.mutable_ostrel_keyed_mappings()) o.clear_ostrel_id();
  for (auto& c : *copy.mutable_crummet_keyed_mappings()) c.clear_crummet_uid();
  for (auto& c : *copy.mutable_customer_keyed_mappings()) c.clear_customer_id();
  // Calling the mutable accessor on an absent visitor would create one, hence the presence test.
  if (copy.has_ormisk_visitor())
    copy.mutable_ormisk_visitor()->clear_visitor_id();
  return copy;
}

}  // namespace qcm::privacy::context::wrapper
