#include "supervision/reports.hpp"

#include "account/device_config.hpp"
#include "account/registration.hpp"
#include "api/endpoints.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/user_files.hpp"
#include "common/version.hpp"
#include "config/config.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>
#include <ctime>
#include <fmt/format.h>

namespace kavlud::supervision {

struct QueueFileSync {
  std::mutex mutex;
  // The records of the file as this process last wrote or read it.
  std::vector<nlohmann::json> last_seen;
  // Records this process delivered or dropped; bounded, oldest forgotten.
  std::deque<nlohmann::json> settled;
};

std::shared_ptr<QueueFileSync> make_queue_file_sync() { return std::make_shared<QueueFileSync>(); }

namespace {

namespace asio = boost::asio;

// The file may hold 100 records of about a megabyte each.
constexpr std::size_t kMaxQueueFileBytes = (kMaxQueuedReports + 1) * (kMaxPageReportBytes + 4096);

const std::string* session_of(const nlohmann::json& record) {
  if (!record.is_object()) return nullptr;
  auto found = record.find("session_id");
  if (found == record.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

// Puts `record` in place of the queued report of its session, else at the
// end, dropping the oldest beyond the cap.
void add_record(std::vector<nlohmann::json>& queue, nlohmann::json record) {
  const std::string* id = session_of(record);
  for (auto& queued : queue) {
    const std::string* queued_id = session_of(queued);
    if (id != nullptr && queued_id != nullptr && *queued_id == *id) {
      queued = std::move(record);
      return;
    }
  }
  queue.push_back(std::move(record));
  while (queue.size() > kMaxQueuedReports) queue.erase(queue.begin());
}

bool contains(const std::deque<nlohmann::json>& records, const nlohmann::json& record) {
  return std::find(records.begin(), records.end(), record) != records.end();
}

bool contains(const std::vector<nlohmann::json>& records, const nlohmann::json& record) {
  return std::find(records.begin(), records.end(), record) != records.end();
}

bool holds_session(const std::vector<nlohmann::json>& records, const std::string& session_id) {
  for (const auto& record : records) {
    const std::string* id = session_of(record);
    if (id != nullptr && *id == session_id) return true;
  }
  return false;
}

// A three-way merge of our list with the file: a record we saw in the file
// before and that is gone from it now was delivered by another process and
// leaves our list; a record in the file that we neither hold nor settled was
// queued by another process and joins it (before ours: it is older than
// what we queue now). The cap drops from the front.
std::vector<nlohmann::json> merge_with_file(QueueFileSync& sync, const std::vector<nlohmann::json>& ours,
                                            const std::vector<nlohmann::json>& file) {
  std::vector<nlohmann::json> kept;
  for (const auto& record : ours) {
    if (contains(sync.last_seen, record) && !contains(file, record)) continue;
    kept.push_back(record);
  }
  std::vector<nlohmann::json> merged;
  for (const auto& record : file) {
    const std::string* id = session_of(record);
    if (id == nullptr || contains(sync.settled, record) || holds_session(kept, *id)) continue;
    merged.push_back(record);
  }
  for (auto& record : kept) merged.push_back(std::move(record));
  while (merged.size() > kMaxQueuedReports) merged.erase(merged.begin());
  return merged;
}

std::expected<void, std::string> read_report_field(const json::Value& value, nlohmann::json& out) {
  return json::read_json_value(value, out);
}

// The fraction digits of `nanos`: none, 3, 6 or 9, the fewest that show it.
std::string fraction(std::uint32_t nanos) {
  if (nanos == 0) return {};
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

std::tm utc_parts(std::chrono::system_clock::time_point at, std::uint32_t& nanos) {
  const auto since = at.time_since_epoch();
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  nanos = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm parts{};
  ::gmtime_r(&whole, &parts);
  return parts;
}

}  // namespace

// ---- Traffic ----

asio::awaitable<std::expected<void, std::string>> report_session_traffic(SupervisionEnvironment& env,
                                                                         std::string session_id,
                                                                         sessions::MetricsPair metrics) {
  app_state::AppState& state = *env.sessions->state;
  metrics::SessionMetricsSnapshot snapshot;
  if (metrics.session) snapshot = metrics::snapshot_session_metrics(*metrics.session, current_target_fps(env));
  std::optional<api::ApiClient> client;
  {
    auto config = co_await state.config.lock();
    if (!account::is_registered(*config)) co_return std::expected<void, std::string>{};
    client.emplace(account::build_api_client(*config, state.api_limits));
  }
  api::SessionTrafficReport body;
  body.sent_bytes = snapshot.transport_bytes_sent;
  body.received_bytes = snapshot.transport_bytes_received;
  if (metrics.session) body.time_to_first_video_ms = metrics::read_time_to_first_video_ms(*metrics.session);
  auto sent = co_await api::report_session_traffic(*client, std::move(session_id), std::move(body));
  if (!sent) co_return std::unexpected(sent.error().text());
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> report_live_session_traffic(SupervisionEnvironment& env) {
  sessions::SessionRegistry& registry = env.sessions->state->sessions;
  std::vector<std::pair<std::string, sessions::MetricsPair>> items;
  {
    auto hosts = co_await registry.host.lock();
    for (const std::string& id : sessions::list_host_session_ids(*hosts)) {
      if (const auto* entry = sessions::find_host_session(*hosts, id)) items.emplace_back(id, entry->metrics);
    }
  }
  {
    auto viewers = co_await registry.viewer.lock();
    for (const auto& [id, entry] : viewers->sessions) items.emplace_back(id, entry.metrics);
  }
  for (auto& [id, metrics] : items) {
    auto reported = co_await report_session_traffic(env, id, std::move(metrics));
    if (!reported) log_line(kArea, "session traffic report failed: " + reported.error());
  }
}

// ---- The record and its file ----

nlohmann::json pending_report_json(const PendingDebugReport& report) {
  nlohmann::json record = nlohmann::json::object();
  record["session_id"] = report.session_id;
  record["protocol"] = report.protocol;
  record["metrics"] = report.metrics;
  record["collected_at"] = report.collected_at;
  record["agent_version"] = report.agent_version;
  record["fallback"] = report.fallback;
  return record;
}

PendingDebugReport pending_report_from_json(const nlohmann::json& record) {
  PendingDebugReport report;
  if (!record.is_object()) return report;
  report.session_id = record.value("session_id", std::string());
  report.protocol = record.value("protocol", nlohmann::json());
  report.metrics = record.value("metrics", nlohmann::json());
  report.collected_at = record.value("collected_at", std::string());
  report.agent_version = record.value("agent_version", std::string());
  report.fallback = record.value("fallback", false);
  return report;
}

std::expected<std::vector<PendingDebugReport>, std::string> read_diagnostics_queue_text(std::string_view text) {
  auto parsed = json::parse(text, kMaxQueueFileBytes);
  if (!parsed) return std::unexpected(parsed.error());
  const json::Array* array = parsed->as_array();
  if (array == nullptr) return std::unexpected(json::invalid_type(*parsed, "a sequence"));
  std::vector<PendingDebugReport> reports;
  reports.reserve(array->size());
  for (const json::Value& element : *array) {
    const json::Object* object = element.as_object();
    if (object == nullptr) return std::unexpected(json::invalid_type(element, "struct PendingDebugReport"));
    PendingDebugReport report;
    constexpr std::array<std::string_view, 6> kKeys{"session_id",   "protocol",      "metrics",
                                                    "collected_at", "agent_version", "fallback"};
    std::array<bool, 6> seen{};
    for (const json::Member& member : *object) {
      std::size_t index = 0;
      while (index < kKeys.size() && kKeys[index] != member.key) ++index;
      if (index == kKeys.size()) continue;
      if (seen[index]) return std::unexpected(json::duplicate_field(kKeys[index], member.value.position()));
      seen[index] = true;
      std::expected<void, std::string> read;
      switch (index) {
        case 0: read = json::read_json_value(member.value, report.session_id); break;
        case 1: read = read_report_field(member.value, report.protocol); break;
        case 2: read = read_report_field(member.value, report.metrics); break;
        case 3: read = json::read_json_value(member.value, report.collected_at); break;
        case 4: read = json::read_json_value(member.value, report.agent_version); break;
        default: read = json::read_json_value(member.value, report.fallback); break;
      }
      if (!read) return std::unexpected(read.error());
    }
    for (std::size_t index = 0; index + 1 < kKeys.size(); ++index) {
      if (!seen[index]) return std::unexpected(json::missing_field(kKeys[index], element.position()));
    }
    reports.push_back(std::move(report));
  }
  return reports;
}

std::string diagnostics_queue_text(const std::vector<PendingDebugReport>& reports) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& report : reports) {
    nlohmann::ordered_json record;
    record["session_id"] = report.session_id;
    // Converted from the sorted form, so nested keys stay in ascending order.
    record["protocol"] = nlohmann::ordered_json(report.protocol);
    record["metrics"] = nlohmann::ordered_json(report.metrics);
    record["collected_at"] = report.collected_at;
    record["agent_version"] = report.agent_version;
    record["fallback"] = report.fallback;
    array.push_back(std::move(record));
  }
  return array.empty() ? std::string("[]") : array.dump(2);
}

std::vector<nlohmann::json> load_diagnostics_queue(const std::optional<std::filesystem::path>& path) {
  std::vector<nlohmann::json> queue;
  if (!path) return queue;
  auto text = read_file_bounded(*path, kMaxQueueFileBytes);
  if (!text) {
    if (text.error().kind != ReadError::Kind::missing)
      log_line(kArea, "could not read diagnostics queue: " + text.error().message);
    return queue;
  }
  auto reports = read_diagnostics_queue_text(*text);
  if (!reports) {
    log_line(kArea, "could not parse diagnostics queue: " + reports.error());
    return queue;
  }
  for (const auto& report : *reports) add_record(queue, pending_report_json(report));
  return queue;
}

nlohmann::ordered_json debug_report_body(const PendingDebugReport& report) {
  nlohmann::ordered_json body;
  body["agent_version"] = report.agent_version;
  body["collected_at"] = report.collected_at;
  body["fallback"] = report.fallback;
  body["metrics"] = nlohmann::ordered_json(report.metrics);
  body["protocol"] = nlohmann::ordered_json(report.protocol);
  return body;
}

std::string rfc3339_utc(std::chrono::system_clock::time_point at) {
  std::uint32_t nanos = 0;
  const std::tm t = utc_parts(at, nanos);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                     t.tm_hour, t.tm_min, t.tm_sec, fraction(nanos));
}

std::string time_of_day_utc(std::chrono::system_clock::time_point at) {
  std::uint32_t nanos = 0;
  const std::tm t = utc_parts(at, nanos);
  return fmt::format("{:02}:{:02}:{:02}.{:03}", t.tm_hour, t.tm_min, t.tm_sec, nanos / 1'000'000);
}

// ---- The queue ----

std::expected<void, std::string> save_diagnostics_queue(SupervisionEnvironment& env,
                                                        std::vector<nlohmann::json>& queue) {
  const auto path = env.debug_reports_path ? env.debug_reports_path() : std::nullopt;
  if (!path) return std::unexpected(std::string("could not locate diagnostics queue"));
  if (auto made = create_private_dirs(path->parent_path()); !made) {
    return std::unexpected("could not create diagnostics queue directory: " + made.error());
  }
  QueueFileSync& sync = *env.queue_sync;
  std::lock_guard sync_lock(sync.mutex);
  std::vector<nlohmann::json> merged;
  std::optional<std::string> failure;
  auto written = update_file_locked(
      *path, kMaxQueueFileBytes,
      [&](const std::expected<std::string, ReadError>& current) -> std::expected<std::string, std::string> {
        std::vector<nlohmann::json> file;
        if (current) {
          // A damaged file from elsewhere is replaced by our list.
          if (auto read = read_diagnostics_queue_text(*current)) {
            for (const auto& report : *read) file.push_back(pending_report_json(report));
          }
        }
        merged = merge_with_file(sync, queue, file);
        std::vector<PendingDebugReport> reports;
        reports.reserve(merged.size());
        for (const auto& record : merged) reports.push_back(pending_report_from_json(record));
        try {
          return diagnostics_queue_text(reports);
        } catch (const std::exception& error) {
          failure = "could not serialize diagnostics queue: " + std::string(error.what());
          return std::unexpected(*failure);
        }
      });
  if (!written) {
    if (failure) return std::unexpected(*failure);
    return std::unexpected("could not save diagnostics queue: " + written.error());
  }
  sync.last_seen = merged;
  queue = std::move(merged);
  return {};
}

std::expected<void, std::string> clear_diagnostics_queue_file(const std::optional<std::filesystem::path>& path) {
  if (!path) return {};
  if (auto made = create_private_dirs(path->parent_path()); !made) return std::unexpected(made.error());
  return update_file_locked(*path, kMaxQueueFileBytes,
                            [](const std::expected<std::string, ReadError>&) -> std::expected<std::string, std::string> {
                              return std::string("[]");
                            });
}

static void note_settled(SupervisionEnvironment& env, const nlohmann::json& record) {
  QueueFileSync& sync = *env.queue_sync;
  std::lock_guard lock(sync.mutex);
  sync.settled.push_back(record);
  while (sync.settled.size() > 4 * kMaxQueuedReports) sync.settled.pop_front();
}

asio::awaitable<std::expected<void, std::string>> queue_debug_report(SupervisionEnvironment& env,
                                                                     PendingDebugReport report) {
  app_state::AppState& state = *env.sessions->state;
  auto queue = co_await state.diagnostics_queue.lock();
  add_record(*queue, pending_report_json(report));
  co_return save_diagnostics_queue(env, *queue);
}

bool is_permanent_report_refusal(const api::ApiError& error) {
  const auto status = error.status();
  if (!status || *status < 400 || *status > 499) return false;
  return *status != 401 && *status != 408 && *status != 429;
}

asio::awaitable<std::expected<void, std::string>> post_debug_report(SupervisionEnvironment& env) {
  app_state::AppState& state = *env.sessions->state;
  AsyncMutex::Guard delivery = co_await state.report_delivery_lock.lock();
  std::optional<api::ApiClient> client;
  {
    auto config = co_await state.config.lock();
    if (!config->debug_report_sharing_enabled || !account::is_registered(*config)) {
      co_return std::expected<void, std::string>{};
    }
    client.emplace(account::build_api_client(*config, state.api_limits));
  }
  std::vector<nlohmann::json> copied;
  {
    auto queue = co_await state.diagnostics_queue.lock();
    copied = *queue;
  }
  for (const nlohmann::json& record : copied) {
    const PendingDebugReport report = pending_report_from_json(record);
    auto sent = co_await api::submit_session_debug_report(*client, report.session_id, debug_report_body(report));
    const bool refused_for_good = !sent && is_permanent_report_refusal(sent.error());
    if (!sent && !refused_for_good) {
      co_return std::unexpected("session " + report.session_id + ": " + sent.error().text());
    }
    if (refused_for_good) {
      log_line(kArea, "debug report for session " + report.session_id + " refused, dropped: " + sent.error().text());
    }
    auto queue = co_await state.diagnostics_queue.lock();
    // Only the record that was sent leaves: a newer report of the same
    // session queued meanwhile waits for the next pass.
    std::erase_if(*queue, [&](const nlohmann::json& queued) { return queued == record; });
    note_settled(env, record);
    if (auto saved = save_diagnostics_queue(env, *queue); !saved) co_return std::unexpected(saved.error());
  }
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<nlohmann::json, std::string>> submit_session_debug_report(
    std::shared_ptr<SupervisionEnvironment> env, std::string session_id, nlohmann::json protocol,
    nlohmann::json metrics) {
  app_state::AppState& state = *env->sessions->state;
  {
    auto config = co_await state.config.lock();
    if (!config->debug_report_sharing_enabled) co_return nlohmann::json(nullptr);
  }
  if (protocol.dump().size() + metrics.dump().size() > kMaxPageReportBytes) {
    co_return std::unexpected(std::string("The debug report is too large."));
  }
  PendingDebugReport report;
  report.session_id = std::move(session_id);
  report.protocol = std::move(protocol);
  report.metrics = std::move(metrics);
  report.collected_at = rfc3339_utc(env->clock());
  report.agent_version = std::string(agent_version());
  report.fallback = false;
  auto queued = co_await queue_debug_report(*env, std::move(report));
  if (!queued) co_return std::unexpected(queued.error());
  auto posted = co_await post_debug_report(*env);
  if (!posted) log_line(kArea, "debug report queued for retry: " + posted.error());
  co_return nlohmann::json(nullptr);
}

asio::awaitable<void> run_report_delivery(std::shared_ptr<SupervisionEnvironment> env) {
  for (;;) {
    std::expected<void, std::string> refreshed;
    if (env->refresh_device_and_incoming) refreshed = co_await env->refresh_device_and_incoming();
    if (refreshed) {
      co_await report_live_session_traffic(*env);
      auto posted = co_await post_debug_report(*env);
      if (!posted) log_line(kArea, "pending debug report delivery failed: " + posted.error());
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, env->limits.report_period);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace kavlud::supervision
