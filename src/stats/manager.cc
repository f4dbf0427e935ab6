/*
 * Moves the configuration into a heap-allocated manager that the caller owns.
 */
#include "stats/manager.h"

namespace portwarden::stats {

std::unique_ptr<Manager> NewManager(ManagerConfig config) { return std::make_unique<Manager>(std::move(config)); }

}  // namespace portwarden::stats
