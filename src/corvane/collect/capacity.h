// How many flows the counter maps of one period hold.
#pragma once

#include <cstdint>

#include "base/expected.h"
#include "corvane/collect/object.h"

namespace corvane {

// The counter maps' capacity when nothing else is configured.
inline constexpr uint32_t kDefaultFlowCapacity = DEFAULT_FLOW_CAPACITY;

// Sizes the four counter maps of a parsed, not yet loaded object to `maxFlows`
// entries each and tcpsock to twice that: a socket is remembered per connection,
// and a host has more sockets than flows it reports (several connections to one
// peer share a flow). Fails once the object is loaded.
Expected<void> SetFlowCapacity(TupleflowObject& object, uint32_t maxFlows);

}  // namespace corvane
