/*
 * Switches the standard streams to binary, then runs the helper's entry point.
 */
#include "helper_host/helper_main.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  corvane::platform::use_binary_standard_streams();
  return corvane::helper::helper_process_main(argc, argv);
}
