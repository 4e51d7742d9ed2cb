// Laying a table-definition buffer over its pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "jet/base/bytes.h"
#include "jet/format/format.h"

namespace jet {

// How many pages a table definition buffer of `length` bytes needs.
uint32_t TableDefinitionPages(const Format& format, size_t length);
// Lays the buffer over pages numbered pages[0..]: page headers with the
// next-page chain and (Jet 4) the free-space word, Jet 3 "VC".
std::vector<Bytes> SplitTableDefinition(const Format& format, ByteSpan buffer, const std::vector<uint32_t>& pages);

}  // namespace jet
