#pragma once
// What orv-broker does once its command line is read: takes the node's identity key from the
// data root (making it on first start), starts the network host with the stores' membership
// source, binds the broker on its socket with the journal in the data root, and serves until
// SIGTERM or SIGINT, then ends in order (broker::serve_until_stop_signal: no more connections
// or sessions, every program killed, its threads joined) and leaves as that signal would have
// ended it.
//
// The caller must have called platform::block_stop_signals() before any thread started.

#include <functional>
#include <string_view>

#include "app/broker_options.hpp"
#include "base/result.hpp"
#include "store/perch.hpp"

namespace orv::app {

// The data root's journal: {root}/effects.log.
store::Path broker_journal_path(const store::Path& root);

// Serves; returns only when the broker could not start (the error says why). `announce` gets
// one line once the broker serves: "serving on {socket} as {node id hex}".
base::Error serve_broker(const BrokerOptions& options, const std::function<void(std::string_view)>& announce);

}  // namespace orv::app
