// Executors that run their work in order, one piece at a time: a connection's handlers and an
// exchange's libcurl calls need one. A strand gives that on any executor, at the price of a
// hand-off through the scheduler each time an I/O completion enters it; an io_context run by one
// thread gives it for free.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace corvane::net::detail {

// `executor` itself when it is a strand or belongs to an io_context that one thread runs (its
// concurrency hint is 1), else a new strand of it.
boost::asio::any_io_executor serial_executor(const boost::asio::any_io_executor& executor);
// Whether the calling thread is running `serial` (a result of serial_executor) now.
bool running_in(const boost::asio::any_io_executor& serial);
// The executor below a strand, or `serial` itself.
boost::asio::any_io_executor inner_executor(const boost::asio::any_io_executor& serial);
// Whether `serial` is a strand (rather than a single-threaded io_context's executor).
bool is_strand(const boost::asio::any_io_executor& serial);
// Whether two results of serial_executor are the same.
bool same_serial(const boost::asio::any_io_executor& a, const boost::asio::any_io_executor& b);

}  // namespace corvane::net::detail
