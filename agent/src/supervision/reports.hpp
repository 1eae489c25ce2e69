#pragma once
// What a session cost and how it went, told to the service: the traffic
// report (sent bytes, received bytes, time to first video) of each session,
// and the debug reports of the diagnostics queue with their file and their
// delivery loop.
//
// The queue lives in the application state as JSON records (one object per
// report with the six keys of PendingDebugReport) and in
// "debug-reports.json". Every agent process of the user shares that file:
// each write takes the folder's file lock, reads what the others wrote and
// merges it with its own list (records this process already delivered or
// dropped stay out), so no process loses another's reports.

#include "metrics/session_metrics.hpp"
#include "session_registry/session_registry.hpp"
#include "supervision/supervision.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavlud::supervision {

// ---- Traffic ----

// POST /api/sessions/{id}/traffic with the session's transport byte totals
// and, once known, its time to first video. Success without a request on an
// unregistered device; otherwise the error's display text.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> report_session_traffic(
    SupervisionEnvironment& env, std::string session_id, sessions::MetricsPair metrics);

// One report for every host session, then every viewer session; failures
// are logged and the next one is sent.
[[nodiscard]] boost::asio::awaitable<void> report_live_session_traffic(SupervisionEnvironment& env);

// ---- Debug reports ----

inline constexpr std::size_t kMaxQueuedReports = 100;
// A report from the page above this size (protocol and metrics written
// compactly) is refused.
inline constexpr std::size_t kMaxPageReportBytes = 1 << 20;

struct PendingDebugReport {
  std::string session_id;
  nlohmann::json protocol;
  nlohmann::json metrics;
  std::string collected_at;
  std::string agent_version;
  bool fallback = false;
  friend bool operator==(const PendingDebugReport&, const PendingDebugReport&) = default;
};

// The queue's JSON form of a record and back.
[[nodiscard]] nlohmann::json pending_report_json(const PendingDebugReport& report);
[[nodiscard]] PendingDebugReport pending_report_from_json(const nlohmann::json& record);

// "debug-reports.json" read strictly: an array of records; session_id,
// protocol, metrics, collected_at and agent_version required, fallback false
// when absent, other keys ignored, a repeated key or a record of the wrong
// kind refusing the whole file.
[[nodiscard]] std::expected<std::vector<PendingDebugReport>, std::string> read_diagnostics_queue_text(
    std::string_view text);
// The file's text: indented by two spaces, records in queue order with
// their keys in field order, nested objects with sorted keys; "[]" when
// empty.
[[nodiscard]] std::string diagnostics_queue_text(const std::vector<PendingDebugReport>& reports);
// The start-up read of the file: a missing file gives an empty queue; an
// unreadable or damaged one an empty queue and a log line.
[[nodiscard]] std::vector<nlohmann::json> load_diagnostics_queue(const std::optional<std::filesystem::path>& path);

// The delivery body: agent_version, collected_at, fallback, metrics,
// protocol; no session_id.
[[nodiscard]] nlohmann::ordered_json debug_report_body(const PendingDebugReport& report);

// RFC 3339 in UTC with "+00:00" and 0, 3, 6 or 9 fraction digits; and the
// time of day "%H:%M:%S%.3f".
[[nodiscard]] std::string rfc3339_utc(std::chrono::system_clock::time_point at);
[[nodiscard]] std::string time_of_day_utc(std::chrono::system_clock::time_point at);

// Adds the record (a report of a queued session takes that one's place; the
// oldest of 101 is dropped) and writes the file. The list keeps the change
// when the write fails; the write's text is the error.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> queue_debug_report(SupervisionEnvironment& env,
                                                                                       PendingDebugReport report);

// Writes `queue` (merged with the records other processes added) and
// replaces it with the merged list. "could not locate diagnostics queue", or
// the create, serialise or save error.
[[nodiscard]] std::expected<void, std::string> save_diagnostics_queue(SupervisionEnvironment& env,
                                                                      std::vector<nlohmann::json>& queue);

// Empties the queue file when debug reports stop being shared: under the
// folder's file lock, like every queue write, so a writer in another process
// either finishes before the clear or reads the empty file after it (and,
// having seen its records there before, keeps them out). Nothing without a
// path; the create or save error otherwise.
[[nodiscard]] std::expected<void, std::string> clear_diagnostics_queue_file(
    const std::optional<std::filesystem::path>& path);

// Whether the service refused a report for good: a 4xx answer other than
// 401, 408 and 429.
[[nodiscard]] bool is_permanent_report_refusal(const api::ApiError& error);

// One delivery pass over the queue, oldest first, while sharing is on and
// the device registered. A delivered report leaves the queue (a newer one of
// the same session queued meanwhile stays); one refused for good is dropped
// and logged; any other failure ends the pass with "session {}: {}".
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> post_debug_report(SupervisionEnvironment& env);

// The page's command: with sharing on, queues the report and runs one
// delivery pass; JSON null.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::json, std::string>> submit_session_debug_report(
    std::shared_ptr<SupervisionEnvironment> env, std::string session_id, nlohmann::json protocol,
    nlohmann::json metrics);

// Every report_period: the device refresh, the traffic of live sessions and
// a delivery pass. Ends only when cancelled.
[[nodiscard]] boost::asio::awaitable<void> run_report_delivery(std::shared_ptr<SupervisionEnvironment> env);

}  // namespace kavlud::supervision
