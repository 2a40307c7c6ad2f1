// The single-instance plugin ("single-instance"): the first process of the application in a
// user's session serves a private pipe; a later launch hands its command line and working
// folder to it over that pipe and ends with exit code 0. The running process receives them on
// its main thread through the callback.
//
// The pipe's name can be taken first by any account. A launch hands over only to a server that
// runs as this user and runs this very program file; another server is sent nothing, the person
// is told on standard error, and the launch goes on as the running client (without the pipe).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "shell/app.h"

namespace corvane::shell {

using SecondLaunchCallback = std::function<void(App&, const SecondLaunch&)>;

struct SingleInstanceTiming {
  // How long a later launch waits for the running process to take its command line.
  std::chrono::milliseconds handover = std::chrono::milliseconds(5000);
  // How long the running process waits for a connected launch to send it.
  std::chrono::milliseconds receive = std::chrono::milliseconds(5000);
};

// The pipe name of an application identifier for the current user:
// "\\.\pipe\<identifier>-single-instance-<user>".
std::string single_instance_pipe_name(std::string_view identifier);

enum class SingleInstanceRole {
  // Hand the command line to a running process, else become the one that serves the pipe.
  serve_or_hand_over,
  // Only hand the command line over, never serve: for a process that will end anyway (it lost
  // the application's start-up arbitration), so that a launch which is to become the running
  // process never hands its command line to it.
  hand_over_only,
};

// `executor` runs the pipe listener (a multi-threaded runtime is fine).
std::unique_ptr<Plugin> make_single_instance_plugin(
    boost::asio::any_io_executor executor, SecondLaunchCallback callback, SingleInstanceTiming timing = {},
    SingleInstanceRole role = SingleInstanceRole::serve_or_hand_over);

}  // namespace corvane::shell
