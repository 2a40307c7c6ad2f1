// What the Windows named pipes promise beyond the interface: the access lists the system keeps
// for them, the accounts of their peers and of the process that serves a client, and the names
// they get in a namespace.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "account_ids.h"
#include "object_test_support.h"
#include "platform/named_pipe.h"
#include "platform/testing/wine.h"
#include "unique_handle.h"

namespace corvane::platform {
namespace {

namespace asio = boost::asio;
using testing::run_awaitable;

constexpr std::string_view kPipe = "\\\\.\\pipe\\corvane-test";

// The SID of a well-known account, as bytes.
std::vector<unsigned char> well_known(WELL_KNOWN_SID_TYPE type) {
  std::vector<unsigned char> sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  EXPECT_TRUE(::CreateWellKnownSid(type, nullptr, sid.data(), &size));
  sid.resize(size);
  return sid;
}

std::vector<unsigned char> own_user_sid() {
  auto id = win32::current_account_id();
  EXPECT_TRUE(id.ok());
  return win32::account_sid(id.value_or(win32::kUnknownAccountId)).value_or(std::vector<unsigned char>{});
}

// Each ACE of a pipe's access list: its account and the file rights it grants.
struct Grant {
  std::vector<unsigned char> sid;
  ACCESS_MASK rights;
  bool operator==(const Grant&) const = default;
};

// The access list of the pipe, read through a client handle that may read it.
std::vector<Grant> pipe_grants(const std::wstring& system_name) {
  const win32::KernelHandle pipe(
      ::CreateFileW(system_name.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_TRUE(pipe) << ::GetLastError();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_EQ(::GetSecurityInfo(pipe.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  const win32::LocalMemory owned(descriptor);
  std::vector<Grant> grants;
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    const auto* sid = reinterpret_cast<const unsigned char*>(&allowed->SidStart);
    ACCESS_MASK rights = allowed->Mask;
    ::MapGenericMask(&rights, &mapping);
    grants.push_back(
        {std::vector<unsigned char>(sid, sid + ::GetLengthSid(const_cast<unsigned char*>(sid))), rights});
  }
  return grants;
}

std::wstring system_name_in(const testing::ScopedObjectNamespace& ns) {
  std::wstring space(ns.name().begin(), ns.name().end());
  return L"\\\\.\\pipe\\corvane-ns." + space + L".corvane-test";
}

class Win32NamedPipeTest : public ::testing::Test {
 protected:
  testing::ScopedObjectNamespace ns_;
  asio::io_context context_;
};

TEST_F(Win32NamedPipeTest, AccessListsAreTheSystemAdministratorsAndTheCreatorOrInteractiveUsers) {
  const DWORD full = FILE_ALL_ACCESS;
  // Interactive users read and write data but may not add instances of the name.
  const DWORD read_write = (FILE_GENERIC_READ | FILE_GENERIC_WRITE) & ~FILE_CREATE_PIPE_INSTANCE;
  ASSERT_EQ(read_write, 0x0012019bu);
  {
    auto helper_pipe =
        PipeServerInstance::create(context_.get_executor(), kPipe, {true, PipeClients::local_users});
    ASSERT_TRUE(helper_pipe.ok()) << helper_pipe.error().message();
    EXPECT_EQ(pipe_grants(system_name_in(ns_)),
              (std::vector<Grant>{{well_known(WinLocalSystemSid), full},
                                  {well_known(WinBuiltinAdministratorsSid), full},
                                  {well_known(WinInteractiveSid), read_write}}));
  }
  auto own_pipe =
      PipeServerInstance::create(context_.get_executor(), kPipe, {true, PipeClients::creator_and_system});
  ASSERT_TRUE(own_pipe.ok()) << own_pipe.error().message();
  EXPECT_EQ(pipe_grants(system_name_in(ns_)),
            (std::vector<Grant>{{well_known(WinLocalSystemSid), full},
                                {well_known(WinBuiltinAdministratorsSid), full},
                                {own_user_sid(), full}}));
}

TEST_F(Win32NamedPipeTest, ACreatorOnlyPipeRefusesAnotherAccount) {
  CORVANE_SKIP_UNDER_WINE("wine does not enforce access-control lists");
  auto instance =
      PipeServerInstance::create(context_.get_executor(), kPipe, {true, PipeClients::creator_and_system});
  ASSERT_TRUE(instance.ok()) << instance.error().message();
  // This thread acts as an account that is neither ours nor an administrator: our token with
  // our user and the administrators group only for denying.
  HANDLE own = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &own));
  const win32::KernelHandle own_token(own);
  auto user = own_user_sid();
  auto administrators = well_known(WinBuiltinAdministratorsSid);
  SID_AND_ATTRIBUTES disabled[] = {{user.data(), 0}, {administrators.data(), 0}};
  HANDLE restricted = nullptr;
  ASSERT_TRUE(::CreateRestrictedToken(own_token.get(), 0, 2, disabled, 0, nullptr, 0, nullptr, &restricted));
  const win32::KernelHandle restricted_token(restricted);
  HANDLE impersonation = nullptr;
  ASSERT_TRUE(::DuplicateTokenEx(restricted, TOKEN_IMPERSONATE | TOKEN_QUERY, nullptr, SecurityImpersonation,
                                 TokenImpersonation, &impersonation));
  const win32::KernelHandle impersonation_token(impersonation);
  ASSERT_TRUE(::SetThreadToken(nullptr, impersonation));
  auto refused = open_pipe(context_.get_executor(), kPipe);
  ::RevertToSelf();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().os_code(), os_error::kAccessDenied);
  EXPECT_TRUE(probe_pipe(kPipe).ok()) << "the creator's own account is let in";
}

TEST_F(Win32NamedPipeTest, PeersAreKnownByTheirProcessAndTheUserOfItsToken) {
  auto instance =
      PipeServerInstance::create(context_.get_executor(), kPipe, {true, PipeClients::local_users});
  ASSERT_TRUE(instance.ok());
  auto client = open_pipe(context_.get_executor(), kPipe);
  ASSERT_TRUE(client.ok()) << client.error().message();
  auto server = run_awaitable(context_, instance->wait_for_client());
  ASSERT_TRUE(server.ok()) << server.error().message();
  EXPECT_EQ(server->peer().pid, ::GetCurrentProcessId());
  EXPECT_EQ(client->peer().pid, ::GetCurrentProcessId());
  const auto sid = win32::account_sid(server->peer().uid);
  ASSERT_TRUE(sid.has_value());
  EXPECT_EQ(*sid, own_user_sid());
  EXPECT_NE(server->peer().uid, win32::kSystemAccountId) << "the tests do not run as the system";
}

// A user's program may not read a service's token; the serving process's account then comes from
// the session table, which must name the same user as the token.
TEST_F(Win32NamedPipeTest, TheSessionTableNamesTheUserOfAProcessAsItsTokenDoes) {
  const HANDLE self = ::GetCurrentProcess();
  EXPECT_EQ(win32::process_user_sid_from_session_table(::GetCurrentProcessId()).value(),
            win32::process_user_sid(self).value());
  EXPECT_EQ(win32::process_user_sid_from_session_table(0xFFFFFFFCu).error().os_code(),
            os_error::kInvalidParameter)
      << "no process has that id";

  auto system = well_known(WinLocalSystemSid);
  const std::string text = win32::account_text_of_sid(system.data());
  EXPECT_TRUE(text.ends_with(" (S-1-5-18)")) << text;
  EXPECT_NE(text.find('\\'), std::string::npos) << "the account's domain and name: " << text;
}

TEST_F(Win32NamedPipeTest, ANamespacePrefixesTheNameAndNoneLeavesItAsItIs) {
  auto in_namespace =
      PipeServerInstance::create(context_.get_executor(), kPipe, {true, PipeClients::local_users});
  ASSERT_TRUE(in_namespace.ok());
  win32::KernelHandle reached(
      ::CreateFileW(system_name_in(ns_).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_TRUE(reached) << "the namespace's system name is served";

  // The product's own names, for the machine's one namespace.
  const std::string own_name = "\\\\.\\pipe\\corvane-test-" + ns_.name();
  ::SetEnvironmentVariableW(L"CORVANE_PIPE_NAMESPACE", nullptr);
  auto plain =
      PipeServerInstance::create(context_.get_executor(), own_name, {true, PipeClients::local_users});
  ASSERT_TRUE(plain.ok());
  const std::wstring wide(own_name.begin(), own_name.end());
  win32::KernelHandle reached_plain(
      ::CreateFileW(wide.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_TRUE(reached_plain) << "without a namespace the name is the system's";
}

}  // namespace
}  // namespace corvane::platform
