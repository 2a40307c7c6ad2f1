#include "flow_steps.h"

#include "enrolment/identity_files.h"
#include "enrolment/tunnel_program.h"
#include "helper_client/ensure_helper_running.h"
#include "helper_client/helper_components.h"

namespace corvane::client::flow_steps {

std::function<Result<std::filesystem::path>()> locate_job(std::optional<std::filesystem::path> resource_dir) {
  return [dir = std::move(resource_dir)] { return locate_ziti_sidecar(dir); };
}

std::function<Result<std::string>()> components_job(
    std::filesystem::path tunnel_program,
    std::function<Result<std::string>(const std::filesystem::path&)> check) {
  if (!check) check = ensure_helper_components_current;
  return [program = std::move(tunnel_program), check = std::move(check)] { return check(program); };
}

std::function<Status()> migration_job(std::string protected_bytes) {
  return [bytes = std::move(protected_bytes)] {
    return migrate_plaintext_identity(std::optional<std::string>(bytes));
  };
}

boost::asio::awaitable<Status> helper_running(AppState& state, const ConnectFlowSeams& seams) {
  if (seams.ensure_helper_running) co_return co_await seams.ensure_helper_running(state);
  co_return co_await ensure_helper_running(state);
}

}  // namespace corvane::client::flow_steps
