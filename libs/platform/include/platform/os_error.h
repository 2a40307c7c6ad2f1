// Operating-system errors with Windows numbering.
//
// Callers branch on the Windows error numbers (2 not found, 5 access denied, 32 sharing
// violation, 33 lock violation, ...), so every facility of this layer reports failures with
// those numbers and the system's text for them: "<system text> (os error N)". Host errors are
// mapped onto the nearest Windows error; a host error without a Windows counterpart keeps its
// host text and number.
#pragma once

#include <string>

#include "base/result.h"

namespace corvane::platform {

namespace os_error {
inline constexpr int kFileNotFound = 2;
inline constexpr int kPathNotFound = 3;
inline constexpr int kTooManyOpenFiles = 4;
inline constexpr int kAccessDenied = 5;
inline constexpr int kInvalidHandle = 6;
inline constexpr int kNotEnoughMemory = 8;
inline constexpr int kNotSameDevice = 17;
inline constexpr int kWriteProtect = 19;
inline constexpr int kSharingViolation = 32;
inline constexpr int kLockViolation = 33;
inline constexpr int kHandleEof = 38;
inline constexpr int kNotSupported = 50;
inline constexpr int kFileExists = 80;
inline constexpr int kInvalidParameter = 87;
inline constexpr int kBrokenPipe = 109;
inline constexpr int kDiskFull = 112;
inline constexpr int kInvalidName = 123;
inline constexpr int kDirNotEmpty = 145;
inline constexpr int kBusy = 170;
inline constexpr int kAlreadyExists = 183;
inline constexpr int kFilenameTooLong = 206;
inline constexpr int kNoData = 232;
inline constexpr int kDirectoryName = 267;
inline constexpr int kTimeout = 1460;
inline constexpr int kCantAccessFile = 1920;
inline constexpr int kCantResolveFilename = 1921;
inline constexpr int kWaitTimeout = 258;
inline constexpr int kInvalidFunction = 1;
inline constexpr int kIoDevice = 1117;
// Pipes, waits and controls.
inline constexpr int kCallNotImplemented = 120;
inline constexpr int kBadPipe = 230;
inline constexpr int kPipeBusy = 231;
inline constexpr int kPipeNotConnected = 233;
inline constexpr int kNotOwner = 288;
inline constexpr int kOperationAborted = 995;
// The service control manager.
inline constexpr int kDependentServicesRunning = 1051;
inline constexpr int kInvalidServiceControl = 1052;
inline constexpr int kServiceRequestTimeout = 1053;
inline constexpr int kServiceDatabaseLocked = 1055;
inline constexpr int kServiceAlreadyRunning = 1056;
inline constexpr int kServiceDisabled = 1058;
inline constexpr int kServiceDoesNotExist = 1060;
inline constexpr int kServiceCannotAcceptControl = 1061;
inline constexpr int kServiceNotActive = 1062;
inline constexpr int kFailedServiceControllerConnect = 1063;
inline constexpr int kServiceSpecificError = 1066;
inline constexpr int kProcessAborted = 1067;
inline constexpr int kServiceMarkedForDelete = 1072;
inline constexpr int kServiceExists = 1073;
// The registry.
inline constexpr int kKeyDeleted = 1018;
inline constexpr int kBadFileType = 222;
// The credential manager and data protection.
inline constexpr int kInvalidData = 13;
inline constexpr int kNotFound = 1168;
inline constexpr int kBadKeyState = static_cast<int>(0x8009000Bu);  // NTE_BAD_KEY_STATE (an HRESULT)
}  // namespace os_error

// The system's text for a Windows error number ("Access is denied." for 5).
std::string os_error_text(int code);

// An Error for a Windows error number, rendered "<system text> (os error N)".
Error make_os_error(int code);

// The Windows error number for a host errno value, or -1 when there is none.
int os_code_from_errno(int host_errno);

// An Error for a host errno value, mapped onto Windows numbering.
Error os_error_from_errno(int host_errno);

// The Error for the calling thread's current errno.
Error last_os_error();

}  // namespace corvane::platform
