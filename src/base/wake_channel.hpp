#pragma once
// A concurrent channel of one slot used as a wake-up or a token: the async mutex's token, the
// in-memory pipe's "something changed" signals, a task set's wake-up.
//
// Asio's concurrent_channel keeps its buffer in a std::deque, whose first block (over half a
// kilobyte) comes with the channel; a host with thousands of streams holds thousands of idle
// channels. This one keeps its buffer in a std::list, which allocates only while a value waits
// in it, so an idle channel costs its own object alone.

#include <asio/any_io_executor.hpp>
#include <asio/error_code.hpp>
#include <asio/experimental/channel_traits.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <list>

namespace orv::base {

template <class... Signatures>
struct ListChannelTraits : asio::experimental::channel_traits<Signatures...> {
  template <class... Others>
  struct rebind {
    using other = ListChannelTraits<Others...>;
  };
  template <class Element>
  struct container {
    using type = std::list<Element>;
  };
};

using WakeChannel = asio::experimental::basic_concurrent_channel<asio::any_io_executor, ListChannelTraits<>,
                                                                 void(asio::error_code, int)>;

}  // namespace orv::base
