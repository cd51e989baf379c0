// The period's report: the traffic totals per location, encoded as one compact
// JSON document and posted to the collection server.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "corvane/aggregate/aggregate.h"
#include "corvane/report/delivery.h"
#include "corvane/report/post.h"

namespace corvane {

// The report: {"sn":..,"timestamp":..,"data":[{"isp_info":{..},"traffic":{..}},..]}
// with the members in this order and "data" null for an empty table: the
// compact wire form (strings escaped as in json_text.h), or one member or
// element per line indented by `indent` per level, "key": value.
std::string EncodeReport(std::string_view sn, int64_t timestamp, const AggregatedData& table,
                         std::string_view indent = {});

// Builds, logs and posts the report for `table` with the serial number `sn`,
// delivered as `delivery` says (endpoint, time-outs, spool, counters). Returns
// the post's error; the status of the reply is not examined.
Expected<void> ReportAggregatedData(const AggregatedData& table, std::string_view sn,
                                    const DeliveryOptions& delivery);

}  // namespace corvane
