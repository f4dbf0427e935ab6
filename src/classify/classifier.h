#pragma once
// Classifiers give a connection a traffic class with a confidence. A chain asks its
// members in order, stops at the first answer above 0.8, and otherwise keeps the most
// confident answer, or "unknown" when even that is below 0.3.

#include <memory>
#include <string>
#include <vector>

#include "classify/types.h"
#include "core/ip.h"

namespace portwarden::classify {

struct Flow {
  uint8_t protocol = 0;
  core::IPAddr src_ip;
  core::IPAddr dst_ip;
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  std::string dst_hostname;
  std::string tls_server_name;
};

struct Result {
  ConnectionClass cls;
  float confidence = 0;
  std::string method;
  std::string details;
};

class Classifier {
 public:
  virtual ~Classifier() = default;
  virtual Result Classify(const Flow& flow) const = 0;
  virtual std::string Name() const = 0;
  virtual int Priority() const = 0;
};

class ChainedClassifier : public Classifier {
 public:
  explicit ChainedClassifier(std::vector<std::shared_ptr<const Classifier>> classifiers = {})
      : classifiers_(std::move(classifiers)) {}
  void Add(std::shared_ptr<const Classifier> c) { classifiers_.push_back(std::move(c)); }

  Result Classify(const Flow& flow) const override;
  std::string Name() const override { return "chained"; }
  int Priority() const override { return 100; }

 private:
  std::vector<std::shared_ptr<const Classifier>> classifiers_;
};

}  // namespace portwarden::classify
