// Getting one report to the collector: the post, and with a spool, the reports
// kept from earlier failed posts, sent oldest first before it.
#pragma once

#include <cstdint>
#include <string>

#include "base/expected.h"
#include "corvane/report/post.h"

namespace corvane {

class ReportSpool;

// How the posts of the process went, for the telemetry file.
struct PostCounters {
  uint64_t Delivered = 0;        // answered below 400
  uint64_t TransportErrors = 0;  // no answer: connection, time-out, transport
  uint64_t ErrorStatuses = 0;    // answered 400 or above
  double LastDurationSeconds = 0;
  uint64_t LastBodyBytes = 0;
  int64_t LastSuccessUnix = 0;  // when a report was last delivered; 0: never
};

struct DeliveryOptions {
  std::string Endpoint;
  HttpTimeouts Timeouts;
  ReportSpool* Spool = nullptr;      // null: a failed post is logged and dropped
  PostCounters* Counters = nullptr;  // null: not counted
  // The daemon is stopping and its stop time is bounded: with reports waiting
  // in the spool, the final one joins them unsent, to keep their order.
  bool Stopping = false;
};

// Posts the report built at `timestamp`, logging "http post result" for every
// post. With a spool: kept reports go first, oldest first; the first one that
// fails (no answer, or a 5xx status) ends the attempt and the current report is
// kept unsent, so a collector that is down costs one time-out per cycle. A
// report answered 4xx is logged and dropped, as the collector refused it; one
// answered below 400 is delivered. Returns the current post's transport error.
Expected<void> DeliverReport(int64_t timestamp, const std::string& body,
                             const DeliveryOptions& options);

}  // namespace corvane
