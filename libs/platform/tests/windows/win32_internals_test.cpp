// The internals every Win32 facility stands on: error texts, UTF-8 <-> UTF-16, handle ownership
// and wine detection.
#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "base/utf8.h"
#include "path_roots.h"
#include "platform/os_error.h"
#include "platform/testing/wine.h"
#include "unique_handle.h"
#include "wide_text.h"
#include "win32_error.h"
#include "wine.h"

namespace corvane::platform {
namespace {

// Each case is checked in both directions, and the way back starts from the converted text.
// U+1F512 lies outside the first plane, so its four UTF-8 bytes become two UTF-16 units and must
// join into four bytes again. The last case gives its length, 3, because a literal alone would end
// at the NUL and test only "a".
TEST(Win32WideTextTest, RoundTripsEveryPlaneAndKeepsEmbeddedNuls) {
  const struct {
    std::string utf8;
    std::wstring utf16;
  } cases[] = {
      {"", L""},
      {"plain ascii", L"plain ascii"},
      {"C:\\Users\\\xe5\xbc\xa0\xe4\xb8\x89\\AppData", L"C:\\Users\\\u5f20\u4e09\\AppData"},
      {"caf\xc3\xa9 \xf0\x9f\x94\x92", L"caf\u00e9 \U0001F512"},  // a surrogate pair
      {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    auto wide = win32::to_wide(c.utf8);
    ASSERT_TRUE(wide) << wide.error().message();
    EXPECT_EQ(*wide, c.utf16);
    auto back = win32::to_utf8(*wide);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.utf8);
  }
}

TEST(Win32WideTextTest, RefusesInvalidTextInsteadOfAlteringIt) {
  // In order: a continuation byte with no lead, a two-byte sequence cut short, an overlong form of
  // "/", the surrogate D800 written as UTF-8, and 0x110000, one past the last code point.
  for (const std::string bad : {"\x80", "ab\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    SCOPED_TRACE(testing::PrintToString(bad));
    auto wide = win32::to_wide(bad);
    ASSERT_FALSE(wide);
    EXPECT_EQ(wide.error().message(), "invalid UTF-8 text");
  }
  const std::wstring lone_surrogate = L"name\xD800.txt";
  auto strict = win32::to_utf8(lone_surrogate);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message(), "invalid UTF-16 text");
  // The strict conversion fails on the unpaired unit, while the lossy one always yields text: the
  // one bad unit becomes one U+FFFD (EF BF BD) and its neighbours stay.
  EXPECT_EQ(win32::to_utf8_lossy(lone_surrogate), "name\xef\xbf\xbd.txt");
}

// The number is appended to the text, so code 2 ends in " (os error 2)". For a code without a text
// the number appears in decimal: 0x2000ABCD is 536914893.
TEST(Win32ErrorTest, TextsAreTheSystemsOneLineTextsWithTheNumber) {
  for (const int code : {os_error::kFileNotFound, os_error::kAccessDenied, os_error::kSharingViolation,
                         os_error::kPipeBusy, os_error::kServiceDoesNotExist}) {
    SCOPED_TRACE(code);
    const std::string text = os_error_text(code);
    EXPECT_FALSE(text.empty());
    EXPECT_TRUE(is_valid_utf8(text));
    // System message texts usually end in a line break, which would split a log line or part the
    // text from the number appended to it.
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_NE(text.back(), ' ') << text;
    const Error error = win32::win32_error(static_cast<unsigned long>(code));
    EXPECT_EQ(error.os_code(), code);
    EXPECT_EQ(error.message(), text + " (os error " + std::to_string(code) + ")");
  }
  // A number the system has no text for still names itself.
  EXPECT_EQ(os_error_text(0x2000ABCD), "Unknown error 536914893.");
}

TEST(Win32ErrorTest, LastErrorIsReadRightAfterTheFailingCall) {
  const HANDLE file = ::CreateFileW(L"C:\\corvane-missing-folder\\missing.txt", GENERIC_READ, 0, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_EQ(file, INVALID_HANDLE_VALUE);
  // The thread's last error is overwritten by later Win32 calls, so none may come between the
  // failing open and this line. The folder itself is missing, hence 3 (path not found) and not 2
  // (file not found).
  const Error error = win32::last_win32_error("opening missing.txt");
  EXPECT_EQ(error.os_code(), os_error::kPathNotFound);
  // Searching backwards from position 0 can match only at the start, so this checks a prefix.
  EXPECT_EQ(error.message().rfind("opening missing.txt: ", 0), 0u) << error.message();
  EXPECT_NE(error.message().find("(os error 3)"), std::string::npos) << error.message();
}

TEST(Win32ErrorTest, CRuntimeErrnoValuesMapOntoWindowsNumbers) {
  const struct {
    int host;
    int windows;
  } cases[] = {{ENOENT, os_error::kFileNotFound},   {EACCES, os_error::kAccessDenied},
               {EEXIST, os_error::kAlreadyExists},  {ENOSPC, os_error::kDiskFull},
               {ENOTEMPTY, os_error::kDirNotEmpty}, {EPIPE, os_error::kNoData}};
  for (const auto& c : cases) {
    EXPECT_EQ(os_code_from_errno(c.host), c.windows) << c.host;
    EXPECT_EQ(os_error_from_errno(c.host).os_code(), c.windows) << c.host;
  }
}

// The system refuses to describe a handle that is closed, which makes this a probe for closing. It
// holds only while no new object has been given the same handle value.
bool is_open(HANDLE handle) {
  DWORD flags = 0;
  return ::GetHandleInformation(handle, &flags) != 0;
}

// The root that folder handles open first and below which the machine's folders are made.
TEST(Win32PathRootsTest, RootsOfDrivesSharesAndTheExtendedForms) {
  const std::pair<std::wstring_view, std::wstring_view> cases[] = {
      {L"C:\\Users\\li", L"C:\\"},
      {L"c:/Users", L"c:/"},
      {L"\\\\server\\share\\folder\\file", L"\\\\server\\share\\"},
      {L"//server/share", L"//server/share"},
      {L"\\\\?\\C:\\Users", L"\\\\?\\C:\\"},
      {L"\\\\?\\UNC\\server\\share\\folder", L"\\\\?\\UNC\\server\\share\\"},
      {L"\\\\?\\unc\\server\\share", L"\\\\?\\unc\\server\\share"},
      {L"\\\\.\\pipe\\corvane", L"\\\\.\\pipe\\"},
      {L"\\\\?\\Volume{0f8c2a4e}\\x", L"\\\\?\\Volume{0f8c2a4e}\\"},
      {L"C:relative", L""},
      {L"\\rooted", L""},
      {L"relative", L""},
  };
  // The root is a prefix of the path as written: "C:\Users\li" gives length 3, "//server/share"
  // gives 14 with no separator added, and a path without a full root, such as "C:relative", gives
  // 0.
  for (const auto& [path, root] : cases) {
    EXPECT_EQ(path.substr(0, win32::root_length(path)), root) << win32::to_utf8_lossy(path);
  }
}

TEST(Win32UniqueHandleTest, ClosesExactlyOnceWhateverTheOwnerDoes) {
  const auto make_event = [] { return ::CreateEventW(nullptr, TRUE, FALSE, nullptr); };
  HANDLE first = make_event();
  {
    win32::KernelHandle owner(first);
    EXPECT_TRUE(owner);
    win32::KernelHandle moved(std::move(owner));
    EXPECT_FALSE(owner);
    EXPECT_TRUE(is_open(first));
    // The new event is created before the assignment closes the first, so it cannot take over the
    // first one's handle value and make the next check see an open handle.
    moved = win32::KernelHandle(make_event());  // the first one closes here
    EXPECT_FALSE(is_open(first));
    HANDLE kept = moved.release();
    EXPECT_FALSE(moved);
    // After release nobody would close the handle; reset hands it back, so the end of the scope
    // closes it.
    moved.reset(kept);
  }
  // Neither "no handle" value is ever closed.
  for (HANDLE empty : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    win32::KernelHandle none(empty);
    EXPECT_FALSE(none);
  }
}

TEST(Win32WineTest, DetectionAgreesWithHowTheProgramWasStarted) {
  // wine hands the Unix environment to the programs it runs, its own prefix included.
  const bool started_by_wine = std::getenv("WINEPREFIX") != nullptr;
  EXPECT_EQ(running_under_wine(), started_by_wine);
  if (started_by_wine) {
    // A missing version falls back to "" and so fails just as an empty one does.
    EXPECT_FALSE(win32::wine_version().value_or("").empty());
  }
}

}  // namespace
}  // namespace corvane::platform
