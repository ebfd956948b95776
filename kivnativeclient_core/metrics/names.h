// The metric vocabulary of the library: the names that request recording and
// the streams, caches, staging and background tasks report through MetricsSink.
#pragma once

#include <string_view>

namespace kivnativeclient_core::metrics::names {

// Request recording.
inline constexpr std::string_view kReqSucceed = "uniclient.req.succeed";
inline constexpr std::string_view kReqFailed = "uniclient.req.failed";
inline constexpr std::string_view kReqLatency = "uniclient.req.latency";
inline constexpr std::string_view kReqTraffic = "uniclient.req.traffic";

// Counters of value 1 labelled ("bucket", bucket).
inline constexpr std::string_view kReadMismatchCrc = "kivclient.read.mismatch.crc";
inline constexpr std::string_view kWriteMismatchCrc = "kivclient.write.mismatch.crc";
inline constexpr std::string_view kCreateFileFailed = "kivclient.create.file.failed";
inline constexpr std::string_view kOpenFileFailed = "kivclient.open.file.failed";
inline constexpr std::string_view kReadFileFailed = "kivclient.read.file.failed";
inline constexpr std::string_view kWriteFileFailed = "kivclient.write.file.failed";
inline constexpr std::string_view kRenameFileFailed = "kivclient.rename.file.failed";
inline constexpr std::string_view kDeleteFileFailed = "kivclient.delete.file.failed";
inline constexpr std::string_view kBackgroundFlushFailed = "kivclient.background.flush.failed";
inline constexpr std::string_view kBackgroundAttrSyncFailed =
    "kivclient.background.attr.sync.failed";
inline constexpr std::string_view kBackgroundRecycleFailed = "kivclient.background.recycle.failed";
inline constexpr std::string_view kForceRecycleFailed = "kivclient.force.recycle.failed";

// Labelled ("bucket", bucket), ("result", one of the four results below).
inline constexpr std::string_view kCacheRequestCount = "kivclient.cache.request.count";
inline constexpr std::string_view kCacheResultHit = "hit";
inline constexpr std::string_view kCacheResultMiss = "miss";
inline constexpr std::string_view kCacheResultError = "error";
inline constexpr std::string_view kCacheResultInvalid = "invalid";

// A counter of value 1 without labels.
inline constexpr std::string_view kForceRecycleWarning = "kivclient.force.recycle.warning";

// Gauges (decimal text, no labels) of the client's periodic reporter.
inline constexpr std::string_view kTempFileQuotaSize = "kivclient.temp.file.quota.size";
inline constexpr std::string_view kTempFileQuotaWaitCount = "kivclient.temp.file.quota.wait.count";
inline constexpr std::string_view kTempFileRealSize = "kivclient.temp.file.real.size";
inline constexpr std::string_view kUsedBufferSize = "kivclient.used.buffer.size";
inline constexpr std::string_view kBufferQuotaWaitCount = "kivclient.buffer.quota.wait.count";
inline constexpr std::string_view kCacheFileQuotaSize = "kivclient.cache.file.quota.size";
inline constexpr std::string_view kCacheFileRealSize = "kivclient.cache.file.real.size";

}  // namespace kivnativeclient_core::metrics::names
