#include "shell/allow_table.hpp"

#include <gtest/gtest.h>

namespace kavlud::shell {
namespace {

TEST(AllowTable, AdmitsLocalPagesByWindowOrWebViewLabel) {
  AllowTable table;
  table.add("get_app_state", Grant{{"main"}, {}});
  table.add("file_transfer_pick", Grant{{"file-transfer"}, {"file-transfer"}});

  EXPECT_TRUE(table.allows("get_app_state", {"main", "main", true}));
  EXPECT_FALSE(table.allows("get_app_state", {"main", "main", false})) << "a page not from the assets calls nothing";
  EXPECT_FALSE(table.allows("get_app_state", {"remote-view", "remote-view", true}));
  EXPECT_TRUE(table.allows("file_transfer_pick", {"other", "file-transfer", true})) << "admitted by its web view";
  EXPECT_TRUE(table.allows("file_transfer_pick", {"file-transfer", "other", true})) << "admitted by its window";
  EXPECT_FALSE(table.allows("Get_app_state", {"main", "main", true}));
  EXPECT_FALSE(table.allows("get_app_state ", {"main", "main", true}));
  EXPECT_FALSE(table.allows("nothing", {"main", "main", true}));
  EXPECT_FALSE(table.allows("get_app_state", {"", "", true}));
}

TEST(AllowTable, RefusalTexts) {
  EXPECT_EQ(acl_refusal("get_app_state"), "Command get_app_state not allowed by ACL");
  EXPECT_EQ(command_not_found("x"), "Command x not found");
}

}  // namespace
}  // namespace kavlud::shell
