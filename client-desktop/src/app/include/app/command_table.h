// The web interface's 68 named commands: for each, how it runs (inline on the thread that
// delivers calls, or as a task of its own on the shared asynchronous runtime), which shared state
// its body receives, and the arguments the dispatcher decodes for it, in decoding order.
//
// The table is the interface's contract and is fixed here; the bodies are registered by the areas
// that own them (app/command_dispatcher.h).
#pragma once

#include <span>
#include <string_view>

namespace corvane::client {

// How an argument is read from the call's JSON object (key compared exactly, case-sensitively).
enum class ArgKind {
  text,               // a string; missing or null is an error
  optional_text,      // a string; missing or null is absent
  boolean,            // true or false
  optional_boolean,   //
  unsigned64,         // an integer from 0 to 2^64-1 (no fraction, no exponent)
  signed64,           // an integer from -2^63 to 2^63-1
  optional_signed64,  //
  port,               // an integer from 0 to 65535
  port_list,          // an array of ports (possibly empty)
  record,             // an object decoded by the record's own reader
  optional_record,    //
};

enum class CommandRuns { inline_call, task };

// The shared state that a body receives.
enum class CommandState {
  none,            // the body needs no shared state
  app_state,       // `AppState`
  oauth_registry,  // `OAuthServerRegistry`
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

struct CommandSpec {
  std::string_view name;
  CommandRuns runs;
  CommandState state;
  std::span<const ArgSpec> args;
};

inline constexpr std::size_t kCommandCount = 68;
// Every command name is between these lengths (bytes).
inline constexpr std::size_t kShortestCommandName = 6;
inline constexpr std::size_t kLongestCommandName = 36;

// All 68 commands.
std::span<const CommandSpec> command_specs();

// The command of exactly this name (byte for byte; no trimming, no case folding), or null.
const CommandSpec* find_command_spec(std::string_view name);

}  // namespace corvane::client
