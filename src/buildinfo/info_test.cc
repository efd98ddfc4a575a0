#include "src/buildinfo/info.h"

#include <gtest/gtest.h>

namespace nimb::buildinfo {
namespace {

TEST(NewTest, TrimsAndParsesRfc3339) {
  auto info = New(" c6be1a2-dirty ", "\tc6be1a22868b\n", "  2026-07-31T13:41:55Z  ");
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(String(&*info), "c6be1a2-dirty (c6be1a22868b) built 2026-07-31T13:41:55Z");
}

TEST(NewTest, FractionKeptInNanosButNotShown) {
  auto info = New("v", "r", "2026-07-31T13:41:55.123456789Z");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->build_time().nanos(), 123456789);
  EXPECT_EQ(String(&*info), "v (r) built 2026-07-31T13:41:55Z");
}

TEST(NewTest, OffsetIsShownInUtc) {
  auto info = New("v", "r", "2026-07-31T15:41:55+02:00");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(String(&*info), "v (r) built 2026-07-31T13:41:55Z");
}

TEST(NewTest, EmptyValuesAccepted) {
  auto info = New("", "", " ");
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->has_build_time());
  EXPECT_EQ(String(&*info), " ()");
}

TEST(NewTest, MalformedBuildTimeFails) {
  auto info = New("v", "r", "yesterday");
  ASSERT_FALSE(info.has_value());
  EXPECT_TRUE(info.error().message().starts_with("parse build time \"yesterday\": "))
      << info.error().message();
}

TEST(NewTest, OutOfRangeBuildTimeFails) {
  auto info = New("v", "r", "0000-06-01T00:00:00Z");
  ASSERT_FALSE(info.has_value());
  EXPECT_TRUE(info.error().message().starts_with("validate build time \"0000-06-01T00:00:00Z\": "))
      << info.error().message();
}

TEST(StringTest, AbsentAndWithoutBuildTime) {
  EXPECT_EQ(String(nullptr), "unknown (unknown)");
  common::v1alpha1::VersionInfo info;
  info.set_version("1.0");
  info.set_revision("abc");
  EXPECT_EQ(String(&info), "1.0 (abc)");
}

}  // namespace
}  // namespace nimb::buildinfo
