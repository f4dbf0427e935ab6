// The policy service's target list.
#include <cstdint>
#include <string_view>

#include "policyapi/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto t = portwarden::policyapi::DecodeTargets(std::string_view(reinterpret_cast<const char*>(data), size));
  if (t.ok()) {
    // Printing runs the address formatter on whatever the decoder accepted, so a crash there is
    // found as well.
    for (const auto& target : *t) (void)target.addr.String();
  }
  return 0;
}
