#include "api/records.hpp"

#include <gtest/gtest.h>

namespace kavlud::api {
namespace {

TEST(Records, ReadAMinimalDevice) {
  auto device = parse_record<Device>(
      R"({"id":"d","kavlud_id":"123456789","identity_key_version":1,"name":"n","platform":"linux"})");
  ASSERT_TRUE(device.has_value()) << device.error();
  EXPECT_EQ(device->kavlud_id, "123456789");
}

}  // namespace
}  // namespace kavlud::api
