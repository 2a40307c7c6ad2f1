// The window shell's "updater" plugin: the signed desktop update for pages.
//
// Commands ("plugin:updater|<command>", args in camelCase):
// - check {timeout?}: asks the update endpoint; answers null, or the offered update
//   {rid, currentVersion, version, date, body} whose `rid` names it in the other commands.
// - download {rid, progressId?, timeout?}: downloads the package and verifies its signature;
//   answers null. The verified package waits for `install`.
// - install {rid}: hands a downloaded, verified package to the platform's installer.
// - download_and_install {rid, progressId?, timeout?}: both.
// Downloads report progress as the event "updater://download-progress" with
// {progressId, event: "Started", data: {contentLength}} (null when unknown), then
// {progressId, event: "Progress", data: {chunkLength}} per step, then {progressId, event:
// "Finished", data: {}}. One download at a time. A package whose signature is missing, wrong, or
// made with another key is refused with the reason and nothing is installed. The work runs on the
// blocking pool; `timeout` (milliseconds) bounds a check or a download.
#pragma once

#include <memory>
#include <string_view>

#include "shell/app.h"
#include "updater/update_client.h"

namespace corvane::client::updater {

inline constexpr std::string_view kUpdaterLogTarget = "corvane_vpn_client_lib::updater";
inline constexpr std::string_view kProgressEvent = "updater://download-progress";

std::unique_ptr<shell::Plugin> make_updater_plugin(UpdaterConfig config);

}  // namespace corvane::client::updater
