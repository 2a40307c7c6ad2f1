// A DLL for the delay-load tests: found beside the test program, never in the current folder.
extern "C" __declspec(dllexport) int corvane_test_library_answer() {
  return 42;
}
