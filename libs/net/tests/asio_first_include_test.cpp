// Asio before any other header (see asio_include_order_test.cpp): this file must see the same
// thread type as files that include the C++ runtime's headers first.
#include <boost/asio/detail/thread.hpp>

#include <typeinfo>

namespace corvane::net::testing {

const std::type_info& asio_thread_type_seen_first() {
  return typeid(boost::asio::detail::thread);
}

}  // namespace corvane::net::testing
