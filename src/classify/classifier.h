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
  uint8_t Protocol = 0;
  core::IPAddr SrcIP;
  core::IPAddr DstIP;
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  std::string DstHostname;
  std::string TLSServerName;
};

struct Result {
  ConnectionClass Class;
  float Confidence = 0;
  std::string Method;
  std::string Details;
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
