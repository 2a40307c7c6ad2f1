/*
 * Holds the shared rules of provisioning calls: the HTTP client, the wait before a second attempt,
 * the text shown for a refused call, and the building of request bodies and URLs. The retry wait
 * combines the current timings, a small spread and the server's Retry-After header, which may be a
 * number of seconds or a date. Server messages pass through a credential check and a clean-up
 * before they are joined to the status text. Timings sit behind a mutex and can be replaced for
 * the life of a scoped object; the client is built once and shared.
 */
#include "provisioning/provisioning_helpers.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <mutex>

#include "base/random.h"
#include "base/redaction.h"
#include "base/utf8.h"
#include "net/status_text.h"
#include "platform/process.h"

namespace corvane::client {
namespace {

using std::chrono::milliseconds;

// Guards timings_override, which is empty while the default timings apply.
std::mutex timings_mutex;
std::optional<ProvisioningTimings> timings_override;

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// Accepts digits only, with no sign or blanks. The limit of nine digits keeps the largest value,
// 999999999, within a 32-bit int.
std::optional<int> read_number(std::string_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Matches the three-letter English name in any letter case and counts from 1, so "Nov" and "NOV"
// both give 11.
std::optional<unsigned> month_number(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  if (name.size() != 3) return std::nullopt;
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == lower) return static_cast<unsigned>(i + 1);
  }
  return std::nullopt;
}

// The offset of an RFC 2822 zone ("+0100", "GMT", "UT", "Z", ...) in minutes east of UTC.
std::optional<int> zone_offset_minutes(std::string_view zone) {
  // Zone names are matched in upper case only; "gmt" falls through and is refused.
  if (zone == "GMT" || zone == "UT" || zone == "UTC" || zone == "Z") return 0;
  static constexpr std::array<std::pair<std::string_view, int>, 8> kNamed = {{{"EST", -300},
                                                                              {"EDT", -240},
                                                                              {"CST", -360},
                                                                              {"CDT", -300},
                                                                              {"MST", -420},
                                                                              {"MDT", -360},
                                                                              {"PST", -480},
                                                                              {"PDT", -420}}};
  for (const auto& [name, offset] : kNamed) {
    if (zone == name) return offset;
  }
  // A numeric zone is a sign and four digits, hours then minutes: "+0130" gives 90 and "-0500"
  // gives -300.
  if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
    auto hours = read_number(zone.substr(1, 2));
    auto minutes = read_number(zone.substr(3, 2));
    if (!hours || !minutes || *minutes > 59) return std::nullopt;
    const int offset = *hours * 60 + *minutes;
    return zone[0] == '-' ? -offset : offset;
  }
  return std::nullopt;
}

// An RFC 2822 date-time ("Sun, 06 Nov 1994 08:49:37 GMT", the day name optional, seconds
// optional) as a point in time.
std::optional<std::chrono::system_clock::time_point> parse_rfc2822(std::string_view text) {
  // Splitting on runs of blanks lets the fields be separated by more than one space or tab.
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && is_blank(text[at])) ++at;
    std::size_t end = at;
    while (end < text.size() && !is_blank(text[end])) ++end;
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end;
  }
  // A leading day name such as "Sun," is dropped without being compared with the date. Exactly
  // five words must remain: day, month, year, clock and zone.
  if (!words.empty() && words.front().size() == 4 && words.front().back() == ',') words.erase(words.begin());
  if (words.size() != 5) return std::nullopt;
  auto day = read_number(words[0]);
  auto month = month_number(words[1]);
  auto year = read_number(words[2]);
  auto zone = zone_offset_minutes(words[4]);
  if (!day || !month || !year || !zone || words[2].size() < 4) return std::nullopt;
  const std::string_view clock = words[3];
  // The clock is "hh:mm" or "hh:mm:ss". Checking the length first keeps the fixed positions read
  // below inside the text.
  if (clock.size() != 5 && clock.size() != 8) return std::nullopt;
  if (clock[2] != ':' || (clock.size() == 8 && clock[5] != ':')) return std::nullopt;
  auto hour = read_number(clock.substr(0, 2));
  auto minute = read_number(clock.substr(3, 2));
  std::optional<int> second = clock.size() == 8 ? read_number(clock.substr(6, 2)) : std::optional<int>(0);
  // A second of 60 is let through for leap seconds; the addition below carries it into the next
  // minute.
  if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(*month),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // Refuses days the calendar lacks, such as 30 February.
  if (!date.ok()) return std::nullopt;
  // The offset is east of UTC, so it is subtracted: 10:00:00 +0100 becomes 09:00:00 UTC.
  auto point = std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
               std::chrono::seconds(*second) - std::chrono::minutes(*zone);
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(point);
}

// Adds a spread taken from the clock's nanoseconds and the process ID, so that clients failing
// together do not all retry together. With retry_spread at 100 the addition is 0 to 99 ms; zero is
// handled apart because the remainder by zero is undefined.
milliseconds base_retry_delay(const ProvisioningTimings& timings) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto subsecond = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() % 1000000000);
  const auto pid = static_cast<std::uint32_t>(platform::current_process_id());
  const std::uint32_t spread = timings.retry_spread == 0 ? 0 : (subsecond ^ pid) % timings.retry_spread;
  return timings.retry_base + milliseconds(spread);
}

// Keeps at most 300 code points, not bytes, so a multi-byte character is not cut in half. Each
// control or whitespace character becomes one space, which keeps the message on a single line;
// runs of spaces are not collapsed.
std::string sanitize_server_message(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  std::size_t kept = 0;
  while (at < text.size() && kept < 300) {
    std::uint32_t code_point = 0;
    const std::size_t length = decode_utf8(text, at, code_point);
    if (length == 0) {  // not reached for parsed JSON text
      out += text[at++];
    } else {
      const bool control = code_point <= 0x1f || (code_point >= 0x7f && code_point <= 0x9f);
      if (control || is_unicode_whitespace(code_point)) {
        out += ' ';
      } else {
        out.append(text.substr(at, length));
      }
      at += length;
    }
    ++kept;
  }
  return out;
}

}  // namespace

// Returns a copy made under the lock, so a caller keeps consistent values even if the override
// changes afterwards.
ProvisioningTimings provisioning_timings() {
  std::lock_guard lock(timings_mutex);
  return timings_override.value_or(ProvisioningTimings{});
}

// Saves the override in force, so scopes can nest. They must end in reverse order of creation, or
// an outer value is restored too early.
ScopedProvisioningTimings::ScopedProvisioningTimings(ProvisioningTimings timings) {
  std::lock_guard lock(timings_mutex);
  previous_ = timings_override;
  timings_override = timings;
}

ScopedProvisioningTimings::~ScopedProvisioningTimings() {
  std::lock_guard lock(timings_mutex);
  timings_override = previous_;
}

// The static is initialised once, even with concurrent first callers. Its result is kept either
// way: a failure to build the client is returned to later calls as well, with no new try.
Result<std::shared_ptr<const net::HttpClient>> provisioning_client() {
  static const Result<std::shared_ptr<const net::HttpClient>> client =
      []() -> Result<std::shared_ptr<const net::HttpClient>> {
    try {
      net::ClientOptions options;
      options.connect_timeout = milliseconds(8000);
      options.max_redirects = 0;
      // Connections come from a pool shared by the callers of this client and are made without a
      // proxy.
      options.proxy = net::ProxyMode::none;
      options.tcp_keepalive_idle = std::chrono::seconds(30);
      options.pool = std::make_shared<net::ConnectionPool>(
          net::ConnectionPoolOptions{.idle_lifetime = std::chrono::seconds(90), .max_idle_per_host = 4});
      return std::shared_ptr<const net::HttpClient>(std::make_shared<net::HttpClient>(options));
    } catch (const std::exception& e) {
      return Error(std::string("http client: ") + e.what());
    }
  }();
  return client;
}

// Reads both header forms: "120" gives 120000 ms, and a date gives the time left until then.
// Nothing is returned for text that is neither.
std::optional<milliseconds> parse_retry_after(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return std::nullopt;
  }
  std::string_view text = trim_blanks(value);
  std::string_view digits = text;
  // One leading plus sign is tolerated, so "+5" means 5 s. A lone "+" leaves no digits and then
  // fails as a date.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (!digits.empty() &&
      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::uint64_t seconds = 0;
    // The largest count of seconds whose milliseconds still fit in 64 signed bits. Testing it
    // after each digit stops the loop before `seconds` could wrap, however long the number is.
    constexpr std::uint64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000;
    for (char c : digits) {
      seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
      if (seconds > kMaxSeconds) return milliseconds::max();  // saturating
    }
    return milliseconds(static_cast<std::int64_t>(seconds) * 1000);
  }
  auto when = parse_rfc2822(text);
  if (!when) return std::nullopt;
  const auto now = std::chrono::system_clock::now();
  // A date already past asks for no wait instead of a negative one.
  if (*when <= now) return milliseconds(0);
  return std::chrono::duration_cast<milliseconds>(*when - now);
}

// The server can lengthen the computed wait but not shorten it: a computed 2 s with a Retry-After
// of 1 s stays 2 s. Null headers, or a value that cannot be read, leave the computed wait.
milliseconds provision_retry_delay(const net::Headers* reply_headers) {
  const ProvisioningTimings timings = provisioning_timings();
  milliseconds wait = base_retry_delay(timings);
  if (reply_headers != nullptr) {
    if (auto value = reply_headers->get("Retry-After")) {
      if (auto asked = parse_retry_after(*value)) wait = std::max(wait, *asked);
    }
  }
  // The cap comes last, so it also bounds a saturated or far-off Retry-After.
  return std::min(wait, timings.retry_cap);
}

// Falls back to the plain status text when the body is not strict JSON or holds no usable message,
// so the result can be appended to a refusal prefix in every case.
std::string extract_server_error_message(int status, std::string_view body) {
  std::string fallback = net::status_text(status);
  auto parsed = parse_json_strict(body);
  if (!parsed) return fallback;
  // Points into `parsed`, which must stay alive until the text has been copied below.
  const std::string* message = nullptr;
  // The first string found in this order wins. For {"error":"busy"} the first two pointers find
  // nothing and the third gives "busy"; a value that is not a string is passed over.
  for (const char* pointer : {"/error/message", "/message", "/error"}) {
    const nlohmann::ordered_json::json_pointer path(pointer);
    try {
      if (!parsed->contains(path)) continue;
      const auto& value = parsed->at(path);
      if (value.is_string()) {
        message = value.get_ptr<const std::string*>();
        break;
      }
    } catch (const std::exception&) {
      // A pointer into a value of another kind names nothing.
    }
  }
  // A message that holds a credential (or is nothing but one) is never shown.
  if (message == nullptr || holds_secret_value(*message)) return fallback;
  // The credential check has to come before this step, because the cut at 300 code points could
  // leave part of a secret that is no longer recognised.
  std::string shown = sanitize_server_message(*message);
  // An empty message, or one made only of whitespace and control characters, adds nothing to the
  // status text.
  if (shown.find_first_not_of(' ') == std::string::npos) return fallback;
  return fallback + " " + shown;
}

// Each call makes a new request_id. To repeat the same request, reuse the built body instead of
// calling this again.
OrderedJson build_enroll_request(std::string_view device_name, std::string_view machine_id,
                                 std::string_view platform) {
  OrderedJson body = OrderedJson::object();
  body["device_name"] = std::string(device_name);
  body["machine_id"] = std::string(machine_id);
  body["platform"] = std::string(platform);
  body["request_id"] = new_uuid_v4();
  return body;
}

// Removes all trailing slashes of the base, so "base//" with "/x" gives "base/x". The route must
// bring its own leading slash.
std::string provisioning_url(std::string_view base_url, std::string_view route) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + std::string(route);
}

}  // namespace corvane::client
