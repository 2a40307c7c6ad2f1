// The support export: the evidence collection, the ten Windows report sections (PowerShell,
// 12 seconds each, all at once), the report, and the archive job on the blocking pool, which
// waits up to 3 seconds for pending failure snapshots, builds the metadata record and writes the
// archive. Only one export runs at a time: a second is refused at once with
// "SUPPORT_EXPORT_IN_PROGRESS"; an archive job that outlived its export keeps the next one out
// with "诊断包正在导出，请稍候再试". Every export past the evidence collection ends with the event
// "support-export://completed" {request_id, path, error}.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.h"
#include "base/json.h"
#include "base/result.h"

namespace corvane::client {

inline constexpr std::string_view kSupportExportInProgress = "SUPPORT_EXPORT_IN_PROGRESS";
inline constexpr std::string_view kSupportJobBusy = "诊断包正在导出，请稍候再试";

// Sends one event to the web interface.
using EventSink = std::function<Status(std::string_view event, const OrderedJson& payload)>;

// The sections of the Windows report, in order: title and PowerShell text. `probe_host` is
// "app-store-api." followed by the normalised managed domain; `link_host` the link service host.
std::vector<std::pair<std::string, std::string>> support_sections(std::string_view probe_host,
                                                                  std::string_view link_host);

// {"schema_version":1,"generated_at":...,"app_version":...,"platform":"windows",
//  "device_short_id": first 12 characters of the machine id, or null}, pretty, LF line ends.
std::string build_diagnostics_metadata_json();

// The whole export. The saved path as a JSON string, or the error text.
boost::asio::awaitable<Result<OrderedJson>> export_support_bundle(std::shared_ptr<AppState> state,
                                                                  std::string request_id,
                                                                  std::optional<std::string> failure,
                                                                  EventSink emit);

}  // namespace corvane::client
