#pragma once

#include "cli_core/value_enums.h"
#include "commands/command_task.h"

namespace corvane::cvcli {

// doctor: runs the checks of the scope and prints the report (text, or JSON with `json`).
CommandTask run_doctor(bool json, DoctorScope service);

}  // namespace corvane::cvcli
