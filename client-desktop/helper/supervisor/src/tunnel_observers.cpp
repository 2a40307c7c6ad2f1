// The observers the helper starts for every tunnel process.
#include "supervisor/health_monitor.h"
#include "supervisor/log_tailer.h"
#include "supervisor/readiness.h"
#include "supervisor/tunnel_output.h"
#include "supervisor/tunnel_watchdog.h"
#include "supervisor/ziti_supervisor.h"

namespace corvane::helper {

namespace {

// Forwards the supervisor's observer calls to the free functions that do the starting. The
// helper:: qualifier matters where both share a name: without it the member would hide the free
// function and the call would resolve to the member.
class HelperObservers final : public TunnelObservers {
 public:
  void spawn_output_reader(std::shared_ptr<ZitiSupervisor> supervisor, platform::PipeEnd pipe,
                           std::string source, ObserverIdentity identity) override {
    helper::spawn_output_reader(std::move(supervisor), std::move(pipe), std::move(source), identity);
  }
  void spawn_log_tailer(std::shared_ptr<ZitiSupervisor> supervisor, std::string zet_bin,
                        ObserverIdentity identity) override {
    spawn_tunneler_log_tailer(std::move(supervisor), zet_bin, identity);
  }
  void spawn_event_subscriber(std::shared_ptr<ZitiSupervisor> supervisor,
                              ObserverIdentity identity) override {
    helper::spawn_event_subscriber(std::move(supervisor), identity);
  }
  // The identity is dropped here, so the watchdog is not told which pid and generation it was
  // started for and has to learn of the process through the supervisor.
  void spawn_watchdog(std::shared_ptr<ZitiSupervisor> supervisor, ObserverIdentity) override {
    spawn_tunnel_watchdog(std::move(supervisor));
  }
  void spawn_health_monitor(std::shared_ptr<ZitiSupervisor> supervisor) override {
    helper::spawn_health_monitor(std::move(supervisor));
  }
};

}  // namespace

// The object has no fields, so sharing one instance shares no state.
std::shared_ptr<TunnelObservers> tunnel_observers() {
  return std::make_shared<HelperObservers>();
}

}  // namespace corvane::helper
