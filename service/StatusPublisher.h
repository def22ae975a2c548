// The status of the running service for the operator: every few seconds the supervision loop
// collects the counters of the layers below (ingestion, sessions, converters, maintenance,
// the daily log's last error), rewrites log/status.txt and, under the service manager, sends
// the same summary as its STATUS= line.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/ServiceStatus.h"

namespace qx {

/// How often the loop publishes (before ScaledMs).
constexpr uint32_t kStatusIntervalMs = 5000;
/// A disk measurement of the disk alarm younger than this is shown as it is; an older one is
/// taken again.
constexpr int64_t kStatusDiskMaxAgeSeconds = 30;

/// The report now, with `state` ("running", "stopped") and the service's start time.
ServiceStatusReport CollectServiceStatus(const std::string& state, int64_t started);

/// The one-line summary of the STATUS= message.
std::string StatusSummary(const ServiceStatusReport& report);

/// Collects, writes log/status.txt and, when `toManager`, sends "STATUS=<summary>".
void PublishServiceStatus(const std::string& state, int64_t started, bool toManager);

}  // namespace qx
