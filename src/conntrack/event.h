#pragma once
// The listener's connection events. They carry exactly the statistics manager's
// fields, so the two share one definition and the pipeline hands events over without
// copying them field by field.

#include "stats/types.h"

namespace portwarden::conntrack {

using EventType = stats::EventType;
using Flow = stats::Flow;
using Event = stats::Event;

}  // namespace portwarden::conntrack
