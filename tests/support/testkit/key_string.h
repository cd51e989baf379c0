// A flow of the snapshot as one text, for tests that compare flows by key or
// name them in a failure.
#pragma once

#include <span>
#include <string>

#include "corvane/collect/address_text.h"
#include "corvane/collect/snapshot.h"

namespace corvane::testkit {

// "sip,dip,sip6,dip6", each part its address text: two kernel keys count as
// one flow exactly when their texts are equal.
inline std::string KeyString(const FlowEntry& flow) {
  return Ipv4Text(std::span<const uint8_t, 4>(flow.key + kLocal4At, 4)) + ',' +
         Ipv4Text(std::span<const uint8_t, 4>(flow.key + kRemote4At, 4)) + ',' +
         Ipv6Text(std::span<const uint8_t, 16>(flow.key + kLocal6At, 16)) + ',' +
         Ipv6Text(std::span<const uint8_t, 16>(flow.key + kRemote6At, 16));
}

}  // namespace corvane::testkit
