#pragma once
// The one way the program's coroutines meet an I/O failure: as a value. An
// operation awaited with `noThrow` completes with a tuple, so a read reads
// `auto [ec, n] = co_await stream.async_read_some(buffer, io::noThrow);`.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace io {

inline constexpr auto noThrow = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace io
