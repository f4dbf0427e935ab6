#pragma once
// Compact JSON text for every body the daemon writes: members appear in the order
// they are written (records in field order; callers write mappings in byte order of
// their keys), < > & and U+2028/U+2029 are escaped as \u003c \u003e \u0026 \u2028
// \u2029, invalid UTF-8 becomes U+FFFD, floats take their shortest exact form
// (50 not 50.0; exponent form below 1e-6 and from 1e21), times are RFC 3339 with up
// to nine fraction digits and the local offset.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/timefmt.h"

namespace portwarden::core {

// The shortest text that reads back as `v` (NaN and infinities give "null").
std::string FormatFloat(double v);

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view v);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Float(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  JsonWriter& TimeValue(Time t);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
};

void AppendJsonString(std::string& out, std::string_view s);

}  // namespace portwarden::core
