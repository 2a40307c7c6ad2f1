// The part of the error mapping that both systems share: host errno values (set by the C
// runtime on Windows too) onto Windows numbering. Each system's folder supplies os_error_text.
#include "platform/os_error.h"

#include <cerrno>
#include <cstring>

namespace corvane::platform {

Error make_os_error(int code) {
  return Error::os(code, os_error_text(code));
}

int os_code_from_errno(int host_errno) {
  switch (host_errno) {
    case ENOENT:
      return os_error::kFileNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
      return os_error::kAccessDenied;
    case EROFS:
      return os_error::kWriteProtect;
    case EBUSY:
    case ETXTBSY:
      return os_error::kSharingViolation;
    case EDEADLK:
    case ENOLCK:
      return os_error::kLockViolation;
    case EEXIST:
      return os_error::kAlreadyExists;
    case ENOTEMPTY:
      return os_error::kDirNotEmpty;
    case ENOTDIR:
      return os_error::kDirectoryName;
    case ENAMETOOLONG:
      return os_error::kFilenameTooLong;
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
      return os_error::kDiskFull;
    case EXDEV:
      return os_error::kNotSameDevice;
    case EINVAL:
      return os_error::kInvalidParameter;
    case EBADF:
      return os_error::kInvalidHandle;
    case EMFILE:
    case ENFILE:
      return os_error::kTooManyOpenFiles;
    case ENOMEM:
      return os_error::kNotEnoughMemory;
    case EPIPE:
      return os_error::kNoData;
    case ELOOP:
      return os_error::kCantAccessFile;
    case ETIMEDOUT:
      return os_error::kTimeout;
    case EIO:
      return os_error::kIoDevice;
    case ENOSYS:
    case EOPNOTSUPP:
      return os_error::kNotSupported;
    default:
      return -1;
  }
}

Error os_error_from_errno(int host_errno) {
  const int code = os_code_from_errno(host_errno);
  // A host error without a Windows counterpart keeps its host text and number.
  if (code < 0) return Error::os(host_errno, std::strerror(host_errno));
  return Error::os(code, os_error_text(code));
}

Error last_os_error() {
  return os_error_from_errno(errno);
}

}  // namespace corvane::platform
