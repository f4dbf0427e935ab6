/*
 * Checks a circuit breaker and the filtering of repeated events. The breaker tests move a fake
 * clock by hand and follow the state from closed to open after five failures, to half-open once
 * the open period has passed, and back to closed after two successes. The filter tests build
 * events that differ in chosen fields and check which ones count as repeats.
 */
#include <gtest/gtest.h>

#include "conntrack/circuit_breaker.h"
#include "conntrack/dedup.h"

namespace portwarden::conntrack {
namespace {

using namespace std::chrono_literals;

class BreakerTest : public ::testing::Test {
 protected:
  core::FakeClock clock_;
  // Five failures open it, two half-open successes close it, and it stays open for 30 s. It is
  // given the clock's address, so clock_ has to be declared first.
  CircuitBreaker b_{{5, 2, 30s}, &clock_};
};

TEST_F(BreakerTest, SuccessClearsFailures) {
  for (int i = 0; i < 4; ++i) b_.RecordFailure();
  b_.RecordSuccess();
  // The fifth failure in total but the first since the success, so the count stands at 1 of 5.
  b_.RecordFailure();
  EXPECT_EQ(b_.State(), CircuitState::kClosed);
  EXPECT_TRUE(b_.AllowRequest());
}

TEST_F(BreakerTest, OpensWaitsThenTrialsThenCloses) {
  for (int i = 0; i < 5; ++i) b_.RecordFailure();
  EXPECT_EQ(b_.State(), CircuitState::kOpen);
  EXPECT_FALSE(b_.AllowRequest());
  EXPECT_EQ(b_.WaitDuration(), 30s);
  clock_.Advance(10s);
  EXPECT_EQ(b_.WaitDuration(), 20s);
  clock_.Advance(20s);  // exactly the open duration: still refused
  EXPECT_FALSE(b_.AllowRequest());
  // The wait already reads 0 although requests are refused until more than 30 s have passed, so a
  // caller that waits exactly this long can be refused once more.
  EXPECT_EQ(b_.WaitDuration(), 0s);
  clock_.Advance(1ns);
  EXPECT_TRUE(b_.AllowRequest());
  EXPECT_EQ(b_.State(), CircuitState::kHalfOpen);
  EXPECT_EQ(b_.WaitDuration(), 0s);
  b_.RecordSuccess();
  EXPECT_EQ(b_.State(), CircuitState::kHalfOpen);
  b_.RecordSuccess();
  EXPECT_EQ(b_.State(), CircuitState::kClosed);
}

TEST_F(BreakerTest, FailureInHalfOpenReopensAtOnce) {
  for (int i = 0; i < 5; ++i) b_.RecordFailure();
  clock_.Advance(31s);
  ASSERT_TRUE(b_.AllowRequest());
  b_.RecordFailure();
  EXPECT_EQ(b_.State(), CircuitState::kOpen);
  EXPECT_EQ(b_.WaitDuration(), 30s);  // a new period
  // After one half-open success, a full threshold of failures is needed again.
  clock_.Advance(31s);
  ASSERT_TRUE(b_.AllowRequest());
  b_.RecordSuccess();
  for (int i = 0; i < 4; ++i) b_.RecordFailure();
  EXPECT_EQ(b_.State(), CircuitState::kHalfOpen);
  b_.RecordFailure();
  EXPECT_EQ(b_.State(), CircuitState::kOpen);
  b_.Reset();
  EXPECT_EQ(b_.State(), CircuitState::kClosed);
}

TEST(CircuitStateTest, Strings) {
  EXPECT_EQ(CircuitStateString(CircuitState::kHalfOpen), "half-open");
  EXPECT_EQ(CircuitStateString(static_cast<CircuitState>(7)), "unknown");
  // A failure threshold of 0 falls back to a default of five instead of opening at once.
  CircuitBreaker defaults({0, -1, core::Duration(0)});
  for (int i = 0; i < 4; ++i) defaults.RecordFailure();
  EXPECT_EQ(defaults.State(), CircuitState::kClosed);
  defaults.RecordFailure();
  EXPECT_EQ(defaults.State(), CircuitState::kOpen);
}

Event Ev(EventType t, uint16_t dport) {
  Event e;
  e.type = t;
  e.flow.original_source_ip = core::IPAddr::V4(10, 0, 0, 1);
  e.flow.original_dest_ip = core::IPAddr::V4(192, 0, 2, 1);
  e.flow.original_dest_port = dport;
  e.flow.translated_source_ip = core::IPAddr::V4(100, 64, 0, 1);
  e.flow.translated_source_port = 40000;
  e.flow.protocol = 6;
  return e;
}

TEST(DedupTest, RecognisesRepeatsByIdentifyingFields) {
  EventDeduplicator d(0);
  Event a = Ev(EventType::kNew, 443);
  EXPECT_FALSE(d.IsDuplicate(a));
  // IsDuplicate also records the event it is asked about, so the same call now answers true.
  EXPECT_TRUE(d.IsDuplicate(a));
  EXPECT_FALSE(d.IsDuplicate(Ev(EventType::kDelete, 443)));
  Event other_nat = a;
  other_nat.flow.translated_source_ip = core::IPAddr::V4(100, 64, 0, 2);
  other_nat.timestamp = core::Time{} + std::chrono::hours(1);
  // The type is part of an event's identity; the translated address and the timestamp are not.
  EXPECT_TRUE(d.IsDuplicate(other_nat));
}

TEST(DedupTest, ClearsAtNinetyPercent) {
  EventDeduplicator d(10);
  // 90 % of 10 is 9: the ninth new event empties the filter and is then recorded itself.
  for (uint16_t i = 1; i <= 9; ++i) EXPECT_FALSE(d.IsDuplicate(Ev(EventType::kNew, i))) << i;
  EXPECT_FALSE(d.IsDuplicate(Ev(EventType::kNew, 1)));  // forgotten at the clearing
  EXPECT_TRUE(d.IsDuplicate(Ev(EventType::kNew, 9)));   // the one that cleared it stays

  EventDeduplicator tiny(1);
  EXPECT_FALSE(tiny.IsDuplicate(Ev(EventType::kNew, 1)));
  EXPECT_TRUE(tiny.IsDuplicate(Ev(EventType::kNew, 1)));
  EXPECT_FALSE(tiny.IsDuplicate(Ev(EventType::kNew, 2)));
  EXPECT_FALSE(tiny.IsDuplicate(Ev(EventType::kNew, 1)));
}

TEST(DedupTest, FilterSizeAndFalsePositiveRate) {
  BloomFilter f(100000, 0.01);
  // -n ln p / (ln 2)^2 gives 958505.8, rounded up; 958506 / 100000 * ln 2 gives 6.6 hashes,
  // rounded to 7.
  EXPECT_EQ(f.bits(), 958506u);
  EXPECT_EQ(f.hashes(), 7u);
  for (uint16_t i = 0; i < 50000; ++i) f.Add(HashEvent(Ev(EventType::kNew, i)));
  int fp = 0;
  // No update event was added, so a hit here is a false positive; 100 of 10000 would be 1 %.
  for (uint16_t i = 0; i < 10000; ++i) fp += f.Test(HashEvent(Ev(EventType::kUpdate, i)));
  EXPECT_LT(fp, 100);  // well under 1 % at half load
}

}  // namespace
}  // namespace portwarden::conntrack
