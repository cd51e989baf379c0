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

// The endpoint fixed at build time (CMake setting CORVANE_REPORT_URL).
std::string_view ReportEndpoint();

// The report: {"sn":..,"timestamp":..,"data":[{"isp_info":{..},"traffic":{..}},..]}
// with the members in this order and "data" null for an empty table, as
// MarshalJson writes a JSON value: the compact wire form, or one member per
// line indented by `indent` per level.
std::string EncodeReport(std::string_view sn, int64_t timestamp, const AggregatedData& table,
                         std::string_view indent = {});

// Builds, logs and posts the report for `table` with the serial number `sn`.
// Returns the post's error; the status of the reply is not examined.
Expected<void> ReportAggregatedData(const AggregatedData& table, std::string_view sn);
Expected<void> ReportAggregatedData(const AggregatedData& table, std::string_view sn,
                                    const std::string& endpoint, const HttpTimeouts& timeouts);
// The same, delivered as `delivery` says (spool, counters).
Expected<void> ReportAggregatedData(const AggregatedData& table, std::string_view sn,
                                    const DeliveryOptions& delivery);

}  // namespace corvane
