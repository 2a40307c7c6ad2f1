// Tests only: a library standing in for the WebView2 runtime's EmbeddedBrowserWebView.dll, which
// wine does not have. Its environment entry writes what it was called with to the file named by
// CORVANE_FAKE_WEBVIEW2_RECORD and, like the runtime, answers later through the calling thread's
// messages: with the HRESULT in CORVANE_FAKE_WEBVIEW2_ANSWER (hexadecimal) and no environment.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "window/webview2.h"

namespace {

using corvane::platform::win32::webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;

ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* pending_handler = nullptr;
HRESULT pending_answer = E_FAIL;

std::string variable(const char* name) {
  char value[1024];
  DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
  return length > 0 && length < sizeof value ? std::string(value, length) : std::string();
}

void CALLBACK answer_later(HWND, UINT, UINT_PTR timer, DWORD) {
  KillTimer(nullptr, timer);
  auto* handler = pending_handler;
  pending_handler = nullptr;
  if (handler == nullptr) return;
  handler->Invoke(pending_answer, nullptr);
  handler->Release();
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool check_running_instance, int runtime_kind, PCWSTR user_data_folder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  if (handler == nullptr) return E_POINTER;
  std::string record = variable("CORVANE_FAKE_WEBVIEW2_RECORD");
  if (!record.empty()) {
    if (FILE* out = std::fopen(record.c_str(), "wb")) {
      char folder[1024] = {};
      if (user_data_folder != nullptr) {
        WideCharToMultiByte(CP_UTF8, 0, user_data_folder, -1, folder, sizeof folder - 1, nullptr, nullptr);
      }
      std::fprintf(out, "check=%d kind=%d options=%s data=%s", check_running_instance ? 1 : 0, runtime_kind,
                   options == nullptr ? "null" : "set", folder);
      std::fclose(out);
    }
  }
  std::string answer = variable("CORVANE_FAKE_WEBVIEW2_ANSWER");
  pending_answer = answer.empty() ? E_FAIL : static_cast<HRESULT>(std::strtoul(answer.c_str(), nullptr, 16));
  handler->AddRef();
  pending_handler = handler;
  if (SetTimer(nullptr, 0, 10, &answer_later) == 0) return HRESULT_FROM_WIN32(GetLastError());
  return S_OK;
}
