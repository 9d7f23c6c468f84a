// The in-memory hit tables behind the login, recovery and registration limits.
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "security/access.hpp"

namespace odx {
namespace {

struct HitLogTest : ::testing::Test {
  void TearDown() override { set_test_clock(std::nullopt); }
};

TEST_F(HitLogTest, KeepsOnlyTimesInsideTheWindow) {
  HitLog log(600);
  set_test_clock(1000);
  log.add("a");
  set_test_clock(1300);
  log.add("a");
  set_test_clock(1599);
  EXPECT_EQ(log.recent("a").count, 2u);
  EXPECT_EQ(log.recent("a").newest, 1300);
  set_test_clock(1600);  // the first is exactly 600 s old: gone
  EXPECT_EQ(log.recent("a").count, 1u);
  set_test_clock(1900);
  EXPECT_EQ(log.recent("a").count, 0u);
  EXPECT_EQ(log.size(), 0u);  // an emptied key is removed, not kept
}

TEST_F(HitLogTest, AddressesThatNeverComeBackAreSweptAway) {
  HitLog log(600);
  set_test_clock(10000);
  for (int i = 0; i < 500; ++i) log.add("10.0.0." + std::to_string(i));
  EXPECT_EQ(log.size(), 500u);
  set_test_clock(10700);
  log.add("late");
  EXPECT_EQ(log.size(), 1u);
}

TEST_F(HitLogTest, NeverHoldsMoreThanItsKeyLimit) {
  HitLog log(3600, 100);
  for (int i = 0; i < 250; ++i) {
    set_test_clock(20000 + i);
    log.add("k" + std::to_string(i));
    ASSERT_LE(log.size(), 100u);
  }
  // The most recently active keys are the ones kept.
  EXPECT_EQ(log.recent("k249").count, 1u);
  EXPECT_EQ(log.recent("k0").count, 0u);
}

TEST_F(HitLogTest, ClearForgetsOneKeyOnly) {
  HitLog log(600);
  set_test_clock(500);
  log.add("a");
  log.add("b");
  log.clear("a");
  EXPECT_EQ(log.recent("a").count, 0u);
  EXPECT_EQ(log.recent("b").count, 1u);
}

}  // namespace
}  // namespace odx
