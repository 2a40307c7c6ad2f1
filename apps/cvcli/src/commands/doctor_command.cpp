#include "commands/doctor_command.h"

namespace corvane::cvcli {

CommandTask run_doctor(bool /*json*/, DoctorScope /*service*/) { co_return command_not_available("cvcli doctor"); }

}  // namespace corvane::cvcli
