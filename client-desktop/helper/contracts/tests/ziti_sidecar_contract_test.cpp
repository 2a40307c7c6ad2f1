/*
 * Checks how a Ziti sidecar program's Windows Unicode path capability is read from its bytes, and
 * how that number decides whether a bundled program may replace an installed one. The tests write
 * small made-up files into a temporary folder, so no real executable is needed. A file without the
 * capability yields 0 rather than an error; errors are kept for paths that cannot be inspected.
 * The replacement check turns that 0 into a refusal.
 */
#include "helper_contracts/ziti_sidecar_contract.h"

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/file_system.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/wine.h"

namespace corvane::helper {
namespace {

using namespace std::chrono_literals;

const std::string kMarker = "CORVANE_ZITI_WINDOWS_UNICODE_PATHS=";
const std::string kImports = "..CommandLineToArgvW..WideCharToMultiByte..";

class SidecarTest : public ::testing::Test {
 protected:
  std::filesystem::path file(const std::string& name, const std::string& bytes) {
    auto path = dir_ / name;
    // EXPECT rather than ASSERT, because gtest's fatal assertions can only return from a void
    // function.
    EXPECT_TRUE(platform::write_file(path, bytes).ok());
    return path;
  }
  Result<std::uint32_t> inspect(const std::string& bytes) {
    // The counter gives each call a new file name, so a result remembered for an earlier file
    // cannot answer for these bytes.
    return inspect_ziti_sidecar(file("t" + std::to_string(n_++) + ".exe", bytes));
  }
  platform::testing::TempFolder dir_;
  int n_ = 0;
};

TEST_F(SidecarTest, CapabilityFromMarkersAndImports) {
  struct Case {
    std::string bytes;
    std::uint32_t want;
  };
  // Both import names together are worth 1, and a marker can raise that but not lower it: with the
  // imports, 3 gives 3 and 0 still gives 1. A marker's number must start right after the equals
  // sign and fit 32 bits, so 4294967295 is kept while 4294967296 counts as 0.
  const std::vector<Case> cases{
      {"", 0},
      {"MZ nothing here", 0},
      {kImports, 1},
      {kImports + kMarker + "3\n", 3},
      {"x" + kMarker + "2;", 2},
      {"x" + kMarker + "2 " + kMarker + "5 ", 2},  // only a window's first marker counts
      {kMarker + "x9", 0},
      {kMarker + "4294967296;", 0},
      {kMarker + "4294967295;", 4294967295u},
      {kMarker + "7", 7},  // closed by the end of the file
      {kImports + kMarker + "0;", 1},
      {"CommandLineToArgvW only", 0},
  };
  for (const auto& c : cases) {
    auto got = inspect(c.bytes);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.bytes;
  }
}

TEST_F(SidecarTest, DigitsSplitAcrossReadWindowsCountWhole) {
  // The first window ends inside "12": "1" is never taken for the value.
  std::string bytes(kSidecarScanWindow - kMarker.size() - 1, 'a');
  // The filler stops one byte more than the marker's length before the window's end, so "1" is the
  // window's last byte and "2;" opens the next.
  bytes += kMarker + "12;";
  auto got = inspect(bytes);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 12u);
  // With the imports in the first window the scan still reads on to close the number.
  std::string with_imports = kImports +
                             std::string(kSidecarScanWindow - kImports.size() - kMarker.size() - 1, 'a') +
                             kMarker + "12;";
  got = inspect(with_imports);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 12u);
  // A marker ending the first window is found with its digits in the carried bytes.
  std::string marker_at_end(kSidecarScanWindow - kMarker.size(), 'b');
  marker_at_end += kMarker + "6.";
  got = inspect(marker_at_end);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 6u);
}

TEST_F(SidecarTest, RefusesWhatIsNoRegularFileOrTooLarge) {
  auto folder = dir_ / "ziti-edge-tunnel.exe";
  ASSERT_TRUE(platform::create_dir(folder).ok());
  auto got = inspect_ziti_sidecar(folder);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "Ziti sidecar is not a regular file: " + folder.string());

  auto big = dir_ / "big.exe";
  ASSERT_TRUE(platform::write_file(big, "").ok());
  // Growing the file by resizing avoids writing 64 MiB of data; the added bytes read as zeros.
  std::filesystem::resize_file(big, kSidecarSizeLimit + 1);
  got = inspect_ziti_sidecar(big);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "Ziti sidecar exceeds 67108864 bytes: " + big.string());
  // The limit itself is still accepted, and zeros hold neither marker nor imports, hence 0.
  std::filesystem::resize_file(big, kSidecarSizeLimit);
  got = inspect_ziti_sidecar(big);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, 0u);

  got = inspect_ziti_sidecar(dir_ / "missing.exe");
  ASSERT_FALSE(got.ok());
  // A prefix match at position 0; the cause after the last colon is left open.
  EXPECT_EQ(got.error().message().rfind("inspect Ziti sidecar " + (dir_ / "missing.exe").string() + ": ", 0),
            0u);
}

TEST_F(SidecarTest, RefusesALink) {
  CORVANE_SKIP_UNDER_WINE("wine cannot make symbolic links");
  // The target would yield 1 if inspected directly, so the refusal can only come from the link.
  auto target = file("target.exe", kImports);
  std::filesystem::create_symlink(target, dir_ / "link.exe");
  auto got = inspect_ziti_sidecar(dir_ / "link.exe");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "Ziti sidecar is not a regular file: " + (dir_ / "link.exe").string());
}

TEST_F(SidecarTest, AnUnchangedFileIsReadOnceAndATouchedOneAgain) {
  auto path = file("cached.exe", kMarker + "2;");
  // Scans are counted relative to this reading, so those made by earlier tests do not matter.
  const auto before = sidecar_scan_count_for_testing();
  EXPECT_EQ(inspect_ziti_sidecar(path).value(), 2u);
  EXPECT_EQ(inspect_ziti_sidecar(path).value(), 2u);
  EXPECT_EQ(sidecar_scan_count_for_testing(), before + 1);
  // Same size, new write time: read again.
  ASSERT_TRUE(platform::write_file(path, kMarker + "4;").ok());
  // Moved on explicitly, since two quick writes could otherwise carry the same time stamp.
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + 2s);
  EXPECT_EQ(inspect_ziti_sidecar(path).value(), 4u);
  EXPECT_EQ(sidecar_scan_count_for_testing(), before + 2);
}

TEST_F(SidecarTest, BundledProgramNeedsTheCapabilityAndNoDowngrade) {
  auto none = file("none.exe", "plain");
  auto two = file("two.exe", kMarker + "2;");
  auto three = file("three.exe", kMarker + "3;");
  // Never created: without an installed program only the minimum of 1 applies.
  auto missing = dir_ / "installed-missing.exe";
  auto got = check_bundled_sidecar(none, missing);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "Ziti sidecar lacks required Windows Unicode path capability 1: " +
                                       none.string() + "; repair or upgrade Corvane Zuro");
  EXPECT_EQ(check_bundled_sidecar(two, missing).value(), 2u);
  // An upgrade from 2 to 3 and an equal 2 both pass; only a lower bundled number is refused.
  EXPECT_EQ(check_bundled_sidecar(three, two).value(), 3u);
  EXPECT_EQ(check_bundled_sidecar(two, two).value(), 2u);
  got = check_bundled_sidecar(two, three);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "refusing to downgrade installed Ziti Unicode path capability 3 to bundled capability 2");
}

}  // namespace
}  // namespace corvane::helper
