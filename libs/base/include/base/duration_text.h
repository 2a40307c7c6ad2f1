// Durations as people read them in messages: the largest unit that keeps an integer part,
// with the fraction trimmed ("500ms", "1s", "1.6s", "2.25ms", "40µs", "7ns").
#pragma once

#include <chrono>
#include <string>

namespace corvane {

std::string duration_text(std::chrono::nanoseconds duration);

}  // namespace corvane
