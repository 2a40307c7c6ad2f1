// Asio chooses its thread type by the headers included before it; if two files of one program saw
// different types, an io_context made in one and destroyed in the other would join a thread that
// is not there (on Windows: wait on and close handles it never owned).
#include <mutex>
#include <thread>
#include <typeinfo>

#include <gtest/gtest.h>
#include <boost/asio/detail/thread.hpp>

namespace corvane::net::testing {

const std::type_info& asio_thread_type_seen_first();

namespace {

TEST(AsioIncludeOrderTest, EveryFileSeesTheSameThreadType) {
  EXPECT_EQ(asio_thread_type_seen_first(), typeid(boost::asio::detail::thread))
      << asio_thread_type_seen_first().name() << " vs " << typeid(boost::asio::detail::thread).name();
}

}  // namespace
}  // namespace corvane::net::testing
