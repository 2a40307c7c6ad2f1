// The heap in use by this process, as counted by the replaced global operator new and delete of
// this library (allocations made with malloc directly are not counted). Linking the library into
// a test binary is what turns the counting on.
#pragma once

#include <cstddef>
#include <utility>

namespace corvane::testkit {

// Bytes handed out by operator new and not yet given back.
std::size_t heap_in_use();

// The highest heap use since the scope began, above the use when it began. One scope at a time.
class HeapPeakScope {
 public:
  HeapPeakScope();
  std::size_t peak_above_start() const;

 private:
  std::size_t start_;
};

// Runs `work` and answers its result with the highest heap use above the start while it ran.
template <typename Work>
auto with_heap_peak(Work&& work) {
  HeapPeakScope scope;
  auto result = work();
  return std::pair{std::move(result), scope.peak_above_start()};
}

}  // namespace corvane::testkit
