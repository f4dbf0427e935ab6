// A customer record read back from the store, decoded and restored into the
// accounting as start-up does.
#include <cstdint>
#include <string_view>

#include "stats/manager.h"
#include "storage/kvstore.h"

namespace {
portwarden::stats::Manager& TheManager() {
  static auto m = [] {
    portwarden::stats::ManagerConfig mc;
    mc.num_shards = 4;
    mc.max_customers = 1000;
    return portwarden::stats::NewManager(mc);
  }();
  return *m;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto state = portwarden::storage::DecodeCustomerState(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!state.ok()) return 0;
  (void)portwarden::storage::CustomerKey(state->ip);
  (void)portwarden::storage::EncodeCustomerState(*state);
  TheManager().RestoreOne(*state);
  (void)TheManager().CollectMetrics(true);
  return 0;
}
