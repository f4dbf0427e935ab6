#pragma once
// The listener's connection events. They carry exactly the statistics manager's
// fields, so the two share one definition and the pipeline hands events over without
// copying them field by field.

#include "core/records.h"

namespace portwarden::conntrack {

using EventType = core::EventType;
using Flow = core::Flow;
using Event = core::Event;

}  // namespace portwarden::conntrack
