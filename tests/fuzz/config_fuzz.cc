// The configuration file: YAML read into the typed configuration, defaults and
// validation, as start-up and reload do.
#include <cstdint>
#include <string>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cfg = portwarden::config::LoadFromString(std::string(reinterpret_cast<const char*>(data), size));
  if (cfg.ok()) {
    // What the rest of the daemon asks of a loaded configuration.
    (void)(*cfg)->GetIdentificationMethod();
    (void)(*cfg)->GetInterfacePattern();
  }
  return 0;
}
