// The system texts of the Windows errors this layer reports.
#include "platform/os_error.h"

namespace corvane::platform {

// A plain lookup from code to fixed English sentence; nothing is read from the running system. The
// constants must keep distinct values, because two equal case labels do not compile. A code
// without a case leaves the switch and gets the numbered text at the end.
std::string os_error_text(int code) {
  switch (code) {
    case os_error::kInvalidFunction:
      return "Incorrect function.";
    case os_error::kFileNotFound:
      return "The system cannot find the file specified.";
    case os_error::kPathNotFound:
      return "The system cannot find the path specified.";
    // The text does not mention a limit on open files, so only the code tells this failure from
    // other failures to open.
    case os_error::kTooManyOpenFiles:
      return "The system cannot open the file.";
    // ensure_dir reports this code for a shared folder with an untrusted owner, or one that others
    // can write to without the sticky bit.
    case os_error::kAccessDenied:
      return "Access is denied.";
    // Also the answer for an object with nothing behind it: a closed PipeEnd, or a ChildProcess
    // without a pid.
    case os_error::kInvalidHandle:
      return "The handle is invalid.";
    case os_error::kNotEnoughMemory:
      return "Not enough memory resources are available to process this command.";
    case os_error::kNotSameDevice:
      return "The system cannot move the file to a different disk drive.";
    case os_error::kWriteProtect:
      return "The media is write protected.";
    case os_error::kSharingViolation:
      return "The process cannot access the file because it is being used by another process.";
    case os_error::kLockViolation:
      return "The process cannot access the file because another process has locked a portion of the file.";
    case os_error::kHandleEof:
      return "Reached the end of the file.";
    case os_error::kNotSupported:
      return "The request is not supported.";
    // Close in meaning to kAlreadyExists below but with a different sentence, so a caller that
    // matches texts must know which code it got.
    case os_error::kFileExists:
      return "The file exists.";
    // spawn_process uses this code for a program path that is not absolute.
    case os_error::kInvalidParameter:
      return "The parameter is incorrect.";
    // This and kNoData further down both concern a closing pipe and keep separate codes and texts.
    case os_error::kBrokenPipe:
      return "The pipe has been ended.";
    case os_error::kDiskFull:
      return "There is not enough space on the disk.";
    case os_error::kInvalidName:
      return "The filename, directory name, or volume label syntax is incorrect.";
    case os_error::kDirNotEmpty:
      return "The directory is not empty.";
    case os_error::kBusy:
      return "The requested resource is in use.";
    case os_error::kAlreadyExists:
      return "Cannot create a file when that file already exists.";
    case os_error::kFilenameTooLong:
      return "The filename or extension is too long.";
    case os_error::kNoData:
      return "The pipe is being closed.";
    // Distinct from kTimeout below. FileLock::acquire takes its timeout code from the caller, so
    // the caller's choice decides which sentence appears.
    case os_error::kWaitTimeout:
      return "The wait operation timed out.";
    // ensure_dir returns this when the path exists but is neither a folder nor a link.
    case os_error::kDirectoryName:
      return "The directory name is invalid.";
    case os_error::kIoDevice:
      return "The request could not be performed because of an I/O device error.";
    case os_error::kTimeout:
      return "This operation returned because the timeout period expired.";
    // ensure_dir returns this for a symbolic link in place of the folder, because it looks with
    // lstat and does not follow the link.
    case os_error::kCantAccessFile:
      return "The file cannot be accessed by the system.";
    case os_error::kCantResolveFilename:
      return "The name of the file cannot be resolved by the system.";
    case os_error::kCallNotImplemented:
      return "This function is not supported on this system.";
    case os_error::kBadPipe:
      return "The pipe state is invalid.";
    case os_error::kPipeBusy:
      return "All pipe instances are busy.";
    case os_error::kPipeNotConnected:
      return "No process is on the other end of the pipe.";
    case os_error::kNotOwner:
      return "Attempt to release mutex not owned by caller.";
    case os_error::kOperationAborted:
      return "The I/O operation has been aborted because of either a thread exit or an application request.";
    case os_error::kDependentServicesRunning:
      return "A stop control has been sent to a service that other running services are dependent on.";
    case os_error::kInvalidServiceControl:
      return "The requested control is not valid for this service.";
    case os_error::kServiceRequestTimeout:
      return "The service did not respond to the start or control request in a timely fashion.";
    case os_error::kKeyDeleted:
      return "Illegal operation attempted on a registry key that has been marked for deletion.";
    case os_error::kBadFileType:
      return "The file type being saved or retrieved has been blocked.";
    case os_error::kServiceDatabaseLocked:
      return "The service database is locked.";
    case os_error::kServiceAlreadyRunning:
      return "An instance of the service is already running.";
    // The two literals join into one sentence, so the space that ends the first half must stay.
    case os_error::kServiceDisabled:
      return "The service cannot be started, either because it is disabled or because it has no enabled "
             "devices associated with it.";
    case os_error::kServiceDoesNotExist:
      return "The specified service does not exist as an installed service.";
    case os_error::kServiceCannotAcceptControl:
      return "The service cannot accept control messages at this time.";
    case os_error::kServiceNotActive:
      return "The service has not been started.";
    case os_error::kFailedServiceControllerConnect:
      return "The service process could not connect to the service controller.";
    case os_error::kServiceSpecificError:
      return "The service has returned a service-specific error code.";
    case os_error::kProcessAborted:
      return "The process terminated unexpectedly.";
    case os_error::kServiceMarkedForDelete:
      return "The specified service has been marked for deletion.";
    case os_error::kServiceExists:
      return "The specified service already exists.";
    case os_error::kNotFound:
      return "Element not found.";
    case os_error::kInvalidData:
      return "The data is invalid.";
    case os_error::kBadKeyState:
      return "Key not valid for use in specified state.";
    default:
      break;
  }
  // Keeps the number visible for codes not listed above: if no case has the value 99999, the
  // result is "Unknown error 99999."
  return "Unknown error " + std::to_string(code) + ".";
}

}  // namespace corvane::platform
