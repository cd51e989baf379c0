/*
 * Sends one report to the collector and, when a spool is set, first drains the reports kept from
 * earlier failed posts. postOnce wraps each post with its log line and counter updates.
 * DeliverReport walks the spool's Pending list oldest first: it calls Load for each body, Remove
 * once the collector gives a final answer, and keep for the current report as soon as a post is
 * worth retrying.
 */
#include "corvane/report/delivery.h"

#include <chrono>

#include "base/unix_time.h"
#include "corvane/report/spool.h"
#include "logger/logger.h"

namespace corvane {

namespace {

// A post that should be tried again later: no answer, or a server error.
bool worthRetrying(const Expected<PostReply>& reply) {
  // A missing reply is a transport failure, and statuses of 500 and above are server errors.
  // Anything below 500, including a 4xx refusal, is final and is not kept.
  return !reply || reply->Status >= 500;
}

Expected<PostReply> postOnce(const std::string& body, const DeliveryOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  auto reply = PostJson(options.Endpoint, body, {}, options.Timeouts);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (reply) {
    logger::Info("http post result", reply->Body, nullptr);
  } else {
    logger::Info("http post result", "", reply.error());
  }
  if (PostCounters* c = options.Counters) {
    c->LastDurationSeconds = took.count();
    c->LastBodyBytes = body.size();
    if (!reply) {
      ++c->TransportErrors;
    } else if (reply->Status >= 400) {
      ++c->ErrorStatuses;
    } else {
      ++c->Delivered;
      c->LastSuccessUnix = UnixNow();
    }
  }
  return reply;
}

void logRejected(int64_t timestamp, long status) {
  logger::Errorf("the collector rejected the report of timestamp {} with status {}; dropped it",
                 timestamp, status);
}

Expected<void> keep(ReportSpool& spool, int64_t timestamp, const std::string& body) {
  auto kept = spool.Keep(timestamp, body);
  if (kept) {
    logger::Infof("kept the report of timestamp {} in the spool for a later post", timestamp);
  } else {
    logger::Errorf("cannot keep the report of timestamp {}: {}", timestamp, kept.error());
  }
  return kept;
}

}  // namespace

Expected<void> DeliverReport(int64_t timestamp, const std::string& body,
                             const DeliveryOptions& options) {
  if (options.Spool == nullptr) {
    auto reply = postOnce(body, options);
    if (!reply) return Unexpected<Error>(reply.error());
    return {};
  }
  ReportSpool& spool = *options.Spool;
  const auto pending = spool.Pending();
  // When stopping with a backlog, nothing is posted: the current report is queued behind the older
  // ones instead of overtaking them. The call returns success even if keeping it failed.
  if (options.Stopping && !pending.empty()) {
    logger::Infof("{} kept reports wait for the collector; the final report joins them",
                  pending.size());
    (void)keep(spool, timestamp, body);
    return {};
  }
  for (const auto& kept : pending) {
    auto keptBody = spool.Load(kept);
    if (!keptBody) continue;  // moved aside and logged
    logger::Infof("posting the kept report of timestamp {}", kept.Timestamp);
    auto reply = postOnce(*keptBody, options);
    // The kept report stays in the spool untouched and the current one is queued behind it, so no
    // newer report is posted while an older one still waits.
    if (worthRetrying(reply)) {
      (void)keep(spool, timestamp, body);
      if (!reply) return Unexpected<Error>(reply.error());
      return {};
    }
    if (reply->Status >= 400) logRejected(kept.Timestamp, reply->Status);
    spool.Remove(kept);
  }
  auto reply = postOnce(body, options);
  if (worthRetrying(reply)) {
    (void)keep(spool, timestamp, body);
  } else if (reply->Status >= 400) {
    logRejected(timestamp, reply->Status);
  }
  if (!reply) return Unexpected<Error>(reply.error());
  return {};
}

}  // namespace corvane
