#include "helper_host/network_recovery.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "helper_dns/supervisor_dns.h"

namespace corvane::helper {

Status recover_helper_network_state() {
  // The daemon's own DNS wiring, over a runtime of its own: a recovery starts no tunnel, so
  // nothing ever runs on it.
  boost::asio::io_context io(1);
  boost::asio::thread_pool blocking(1);
  Status result = dns::make_helper_dns(HelperRuntime{io.get_executor(), &blocking})
                      .policy->load_resolver_recovery_state();
  blocking.join();
  return result;
}

}  // namespace corvane::helper
