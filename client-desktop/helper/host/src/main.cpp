#include "helper_host/helper_main.h"

int main(int argc, char** argv) {
  return corvane::helper::helper_process_main(argc, argv);
}
