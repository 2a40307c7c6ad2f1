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

void curl_easy_cleanup(CURL* handle) {
  CORVANE_CURL_ENTRY(curl_easy_cleanup);
  if (real != nullptr) real(handle);
}

// The argument's type follows from the option's number range (curl/curl.h: CURLOPTTYPE_*).
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  CORVANE_CURL_ENTRY(curl_easy_setopt);
  if (real == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = real(handle, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    result = real(handle, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    result = real(handle, option, va_arg(args, void (*)(void)));
  } else if (option < CURLOPTTYPE_BLOB) {
    result = real(handle, option, va_arg(args, curl_off_t));
  } else {
    result = real(handle, option, va_arg(args, void*));
  }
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

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  CORVANE_CURL_ENTRY(curl_multi_info_read);
  return real != nullptr ? real(multi, left) : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  CORVANE_CURL_ENTRY(curl_multi_cleanup);
  return real != nullptr ? real(multi) : CURLM_INTERNAL_ERROR;
}

}  // extern "C"
