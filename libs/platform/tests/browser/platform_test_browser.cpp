// The scripted browser of the URL opener's tests, the same on every system: it writes its
// arguments, one a line, to the file CORVANE_TEST_BROWSER_RECORD names (whole or not at all), then
// sleeps CORVANE_TEST_BROWSER_SLEEP_MS milliseconds and exits with CORVANE_TEST_BROWSER_EXIT (0 when
// unset).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>
#endif

namespace {

// The arguments after the program's name, as UTF-8, exactly as the system split them.
std::vector<std::string> arguments(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> out;
  for (int i = 1; i < count; ++i) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
    if (size > 1) ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), size, nullptr, nullptr);
    out.push_back(std::move(text));
  }
  ::LocalFree(wide);
  return out;
#else
  return std::vector<std::string>(argv + 1, argv + argc);
#endif
}

// The variable as UTF-8 (on Windows read as UTF-16: the C runtime's copy is in the code page).
std::string variable(const char* name) {
#ifdef _WIN32
  std::wstring wide_name(name, name + std::char_traits<char>::length(name));
  wchar_t value[32768];
  const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value, 32768);
  if (length == 0 || length >= 32768) return {};
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, value, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, value, static_cast<int>(length), text.data(), size, nullptr, nullptr);
  return text;
#else
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
#endif
}

std::filesystem::path path_of(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::string record = variable("CORVANE_TEST_BROWSER_RECORD"); !record.empty()) {
    const std::filesystem::path target = path_of(record);
    std::filesystem::path partial = target;
    partial += ".partial";
    {
      std::ofstream out(partial, std::ios::binary);
      for (const std::string& argument : arguments(argc, argv)) out << argument << '\n';
    }
    std::filesystem::rename(partial, target);
  }
  if (const std::string sleep = variable("CORVANE_TEST_BROWSER_SLEEP_MS"); !sleep.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(sleep)));
  }
  const std::string code = variable("CORVANE_TEST_BROWSER_EXIT");
  return code.empty() ? 0 : std::stoi(code);
}
