#include "metrics/registry.h"

#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <sstream>

namespace portwarden::metrics {

std::shared_ptr<prometheus::Registry> ProcessRegistry() {
  static const auto registry = std::make_shared<prometheus::Registry>();
  return registry;
}

std::string ExpositionText() {
  auto families = ProcessRegistry()->Collect();
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

}  // namespace portwarden::metrics
