// libcurl bound on first use (platform/delay_load.h): the entry points the HTTP client calls,
// each forwarding to the library's own. A program or command that sends no request never loads
// libcurl and the thirty-odd libraries it depends on, which is most of a short command's start-up
// time. When the library cannot be loaded every entry point fails the way libcurl itself reports
// failure (a null handle, CURLE_FAILED_INIT, CURLM_INTERNAL_ERROR).
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include <cstdarg>
#include <string>

#include "platform/delay_load.h"

namespace {

constexpr const char* kCurlLibrary = "libcurl.so.4";

template <typename F>
F curl_entry(const char* name) {
  return reinterpret_cast<F>(corvane::platform::delay_load_symbol(kCurlLibrary, name));
}

// Each entry point is looked up once; a missing one stays null.
#define CORVANE_CURL_ENTRY(name) static const auto real = curl_entry<decltype(&::name)>(#name)

// Passes a setopt call's one variable argument on: its type follows from the option's number range
// (curl/curl.h: CURLOPTTYPE_*), the same for easy and multi options.
template <typename Result, typename Handle, typename Option>
Result forward_option(Result (*real)(Handle, Option, ...), Handle handle, Option option, va_list args) {
  if (option < CURLOPTTYPE_OBJECTPOINT) return real(handle, option, va_arg(args, long));
  if (option < CURLOPTTYPE_FUNCTIONPOINT) return real(handle, option, va_arg(args, void*));
  if (option < CURLOPTTYPE_OFF_T) return real(handle, option, va_arg(args, void (*)(void)));
  if (option < CURLOPTTYPE_BLOB) return real(handle, option, va_arg(args, curl_off_t));
  return real(handle, option, va_arg(args, void*));
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  CORVANE_CURL_ENTRY(curl_global_init);
  return real != nullptr ? real(flags) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  CORVANE_CURL_ENTRY(curl_easy_strerror);
  if (real != nullptr) return real(code);
  static const std::string missing = [] {
    std::string reason;
    (void)corvane::platform::delay_load_symbol(kCurlLibrary, "curl_easy_strerror", &reason);
    return "libcurl is not available: " + reason;
  }();
  return missing.c_str();
}

CURL* curl_easy_init(void) {
  CORVANE_CURL_ENTRY(curl_easy_init);
  return real != nullptr ? real() : nullptr;
}

void curl_easy_reset(CURL* handle) {
  CORVANE_CURL_ENTRY(curl_easy_reset);
  if (real != nullptr) real(handle);
}

void curl_easy_cleanup(CURL* handle) {
  CORVANE_CURL_ENTRY(curl_easy_cleanup);
  if (real != nullptr) real(handle);
}

// curl's prototypes end in an enumeration before the `...`, as libcurl's own definitions do;
// clang warns of that parameter's promotion, which is the same on every target built here.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif

// The argument's type follows from the option's number range (curl/curl.h: CURLOPTTYPE_*).
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  CORVANE_CURL_ENTRY(curl_easy_setopt);
  if (real == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  const CURLcode result = forward_option(real, handle, option, args);
  va_end(args);
  return result;
}

// Every information item is written through a pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  CORVANE_CURL_ENTRY(curl_easy_getinfo);
  if (real == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  const CURLcode result = real(handle, info, va_arg(args, void*));
  va_end(args);
  return result;
}

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  CORVANE_CURL_ENTRY(curl_slist_append);
  return real != nullptr ? real(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  CORVANE_CURL_ENTRY(curl_slist_free_all);
  if (real != nullptr) real(list);
}

CURLM* curl_multi_init(void) {
  CORVANE_CURL_ENTRY(curl_multi_init);
  return real != nullptr ? real() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  CORVANE_CURL_ENTRY(curl_multi_add_handle);
  return real != nullptr ? real(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  CORVANE_CURL_ENTRY(curl_multi_remove_handle);
  return real != nullptr ? real(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  CORVANE_CURL_ENTRY(curl_multi_perform);
  return real != nullptr ? real(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd* extra, unsigned int count, int timeout_ms,
                          int* ready) {
  CORVANE_CURL_ENTRY(curl_multi_poll);
  return real != nullptr ? real(multi, extra, count, timeout_ms, ready) : CURLM_INTERNAL_ERROR;
}

#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  CORVANE_CURL_ENTRY(curl_multi_setopt);
  if (real == nullptr) return CURLM_INTERNAL_ERROR;
  va_list args;
  va_start(args, option);
  const CURLMcode result = forward_option(real, multi, option, args);
  va_end(args);
  return result;
}

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

CURLMcode curl_multi_socket_action(CURLM* multi, curl_socket_t socket, int events, int* running) {
  CORVANE_CURL_ENTRY(curl_multi_socket_action);
  return real != nullptr ? real(multi, socket, events, running) : CURLM_INTERNAL_ERROR;
}

CURLcode curl_easy_pause(CURL* handle, int bitmask) {
  CORVANE_CURL_ENTRY(curl_easy_pause);
  return real != nullptr ? real(handle, bitmask) : CURLE_FAILED_INIT;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  CORVANE_CURL_ENTRY(curl_multi_info_read);
  return real != nullptr ? real(multi, left) : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  CORVANE_CURL_ENTRY(curl_multi_cleanup);
  return real != nullptr ? real(multi) : CURLM_INTERNAL_ERROR;
}

}  // extern "C"
