#pragma once
// What a stream send waits for before it completes, as the broker chooses it per command.

namespace orv::nethost {

// Acknowledged: the peer acknowledged the bytes. Accepted: the stream took them in order
// within its flow-control window.
enum class SendUntil { Acknowledged, Accepted };

}  // namespace orv::nethost
