#pragma once
// The accounting's names for the shared records (core/records.h).

#include "core/records.h"

namespace portwarden::stats {

using core::CustomerMetrics;
using core::Event;
using core::EventType;
using core::EventTypeString;
using core::Flow;

}  // namespace portwarden::stats
