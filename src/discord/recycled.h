// A handler whose composed operation allocates from the io thread's recycled blocks.
#pragma once

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <utility>

namespace discord {

// Beast's composed reads and writes allocate their state with the handler's allocator, by default
// a fresh heap block for every frame and every request. Asio's recycling allocator keeps the
// last freed blocks of the thread for the next operation, as Asio does for its own.
template <class Handler>
auto recycled(Handler&& handler) {
  return boost::asio::bind_allocator(boost::asio::recycling_allocator<void>(), std::forward<Handler>(handler));
}

}  // namespace discord
