// A rewrite that keeps the target's access rules gives the new file the target's access list as
// the system keeps it, protected from inheritance exactly when the target's was. (Wine keeps of an
// access list what the file's Unix mode can hold: the owner's and everyone's rights. That part
// must survive the rewrite there too.)
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <string>

#include <gtest/gtest.h>

#include "account_ids.h"
#include "platform/file_system.h"
#include "platform/testing/temp_folder.h"
#include "unique_handle.h"
#include "wide_text.h"

namespace corvane::platform {
namespace {

using testing::TempFolder;

std::wstring own_sid_text() {
  auto sid = win32::account_sid(win32::current_account_id().value()).value();
  wchar_t* text = nullptr;
  EXPECT_TRUE(::ConvertSidToStringSidW(sid.data(), &text));
  const win32::LocalMemory owned(text);
  return text;
}

// The file's access list in SDDL ("D:P(A;;FA;;;SY)…").
std::string dacl_text(const Path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_EQ(::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  const win32::LocalMemory owned(descriptor);
  wchar_t* text = nullptr;
  EXPECT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(
      descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
  const win32::LocalMemory owned_text(text);
  return text == nullptr ? std::string() : win32::to_utf8_lossy(text);
}

void set_dacl(const Path& path, const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                     &descriptor, nullptr));
  const win32::LocalMemory owned(descriptor);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor, &control, &revision));
  const SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | ((control & SE_DACL_PROTECTED) != 0
                                                                     ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                     : UNPROTECTED_DACL_SECURITY_INFORMATION);
  std::wstring name = path.wstring();
  ASSERT_EQ(::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
}

TEST(Win32KeptAccessTest, ARewriteKeepsTheTargetsAccessListAndItsProtection) {
  const std::wstring own = own_sid_text();
  const std::wstring rules[] = {
      L"D:P(A;;FA;;;SY)(A;;FA;;;" + own + L")(A;;FR;;;BU)",  // the machine's users may read it
      L"D:P(A;;FA;;;" + own + L")",                          // its owner alone
      L"D:(A;;FR;;;WD)",  // a rule of its own beside those it inherits from the folder
  };
  const AtomicWriteOptions keep{.mode = 0600, .keep_target_access = true};
  for (const std::wstring& rule : rules) {
    SCOPED_TRACE(win32::to_utf8_lossy(rule));
    TempFolder dir;
    const Path target = dir / "config.json";
    ASSERT_TRUE(write_file(target, "old"));
    set_dacl(target, rule);
    const std::string before = dacl_text(target);
    ASSERT_TRUE(replace_file_atomically(target, "new", keep));
    EXPECT_EQ(read_file_bounded(target, 10).value(), "new");
    EXPECT_EQ(dacl_text(target), before);
  }
}

}  // namespace
}  // namespace corvane::platform
