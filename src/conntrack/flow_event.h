#pragma once
// A kernel flow as the event the queue carries, and the flow's identity.

#include <cstdint>
#include <optional>

#include "conntrack/event.h"
#include "conntrack/nfct.h"

namespace portwarden::conntrack {

// The flow's kernel identity: a hash of its conntrack id and original tuple, never 0.
uint64_t FlowIdentity(const KernelFlow& flow);

// The event of `flow` (its original tuple, the translated source from the reply
// tuple, its identity); none when the flow lacks an original tuple.
std::optional<Event> FlowToEvent(EventType type, const KernelFlow* flow);

}  // namespace portwarden::conntrack
