#include "platform/path_text.h"

#include <gtest/gtest.h>

#include "platform/canonical_path.h"
#include "platform/file_system.h"
#include "platform/testing/temp_folder.h"

namespace corvane::platform {
namespace {

// Names with spaces, CJK and characters beyond the BMP reach the system and come back unchanged,
// whatever the process's code page.
TEST(PathTextTest, NamesOutsideAsciiReachTheSystemAndComeBackUnchanged) {
  testing::TempFolder folder;
  for (const std::string name : {"plain.txt", "with space.txt", "文件 名.txt", "e\xCC\x81t\xC3\xA9.txt",
                                 "\xF0\x9F\x93\x84 note.txt"}) {
    SCOPED_TRACE(name);
    const auto path = folder.path() / path_from_utf8(name).value();
    EXPECT_EQ(path_to_utf8(path.filename()).value(), name);
    EXPECT_EQ(path_text(path.filename()), name);
    EXPECT_EQ(utf8_path(name), path.filename());
    ASSERT_TRUE(write_file(path, name).ok());
    EXPECT_EQ(read_file_bounded(path, 100).value(), name);
    const auto entries = list_directory(folder.path());
    ASSERT_TRUE(entries.ok());
    bool listed = false;
    for (const auto& entry : *entries) listed = listed || entry.name == name;
    EXPECT_TRUE(listed);
  }
}

TEST(PathTextTest, TextsThatAreNoUnicodeAreRefusedOrShownReplaced) {
#ifdef _WIN32
  EXPECT_EQ(path_from_utf8("bad\xFF").error().message(), "invalid UTF-8 path");
  const std::filesystem::path unpaired(std::wstring{L'a', static_cast<wchar_t>(0xD800)});
  EXPECT_EQ(path_to_utf8(unpaired).error().message(), "path is not valid UTF-16");
  EXPECT_EQ(path_text(unpaired), "a\xEF\xBF\xBD");
#else
  // Here a path is bytes, as the system takes them; only reading one back as text checks it.
  const auto path = path_from_utf8("bad\xFF").value();
  EXPECT_EQ(path_to_utf8(path).error().message(), "path is not valid UTF-8");
  EXPECT_EQ(path_text(path), "bad\xEF\xBF\xBD");
#endif
}

// Absolute by the system's rules, whatever std::filesystem takes for absolute (mingw's C++
// library takes neither a share's path nor the extended-length form).
TEST(PathTextTest, AbsolutePathsByTheSystemsRules) {
  struct Case {
    const char* text;
    bool windows;
    bool here;
  };
  const Case cases[] = {
      {"C:\\Users\\li", true, false},
      {"c:/Users/li", true, false},
      {"C:\\", true, false},
      {"\\\\server\\share\\folder", true, false},
      {"//server/share", true, true},
      {"\\\\?\\C:\\Users\\li", true, false},
      {"\\\\?\\UNC\\server\\share\\folder", true, false},
      {"\\\\.\\pipe\\corvane", true, false},
      {"C:relative", false, false},
      {"\\rooted", false, false},
      {"/home/li", false, true},
      {"relative\\folder", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
#ifdef _WIN32
    EXPECT_EQ(is_absolute_path(utf8_path(c.text)), c.windows) << c.text;
#else
    EXPECT_EQ(is_absolute_path(utf8_path(c.text)), c.here) << c.text;
#endif
  }
  // What canonical_path gives is absolute on both systems.
  testing::TempFolder folder;
  EXPECT_TRUE(is_absolute_path(canonical_path(folder.path()).value()));
}

}  // namespace
}  // namespace corvane::platform
