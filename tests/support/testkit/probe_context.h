// The probe context for tests and benchmarks that need one loaded: a failure
// to bring it up is an exception carrying the daemon's line for it, which
// GoogleTest reports as the test's failure.
#pragma once

#include <stdexcept>
#include <utility>

#include "corvane/collect/context.h"

namespace corvane::testkit {

inline CorvaneCtx LoadedContext(const ProbeOptions& options = {}) {
  auto ctx = InitCorvaneCtx(options);
  if (!ctx) throw std::runtime_error(ctx.error().message);
  return std::move(*ctx);
}

}  // namespace corvane::testkit
