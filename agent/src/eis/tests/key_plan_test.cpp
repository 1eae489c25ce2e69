#include "eis/key_plan.hpp"

#include "eis/tests/test_keymaps.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

namespace kavlud::eis {
namespace {

using testing::keymap_text;
using testing::modifier_mask;

int memfd_with(const std::string& bytes) {
  const int fd = ::memfd_create("keymap", MFD_CLOEXEC);
  if (!bytes.empty()) (void)!::write(fd, bytes.data(), bytes.size());
  return fd;
}

TEST(KeyPlans, TypeInTheCurrentLayoutWithTheFewestModifiers) {
  const auto us = EisKeymap::from_text(keymap_text("us"));
  ASSERT_TRUE(us);
  ASSERT_FALSE(us->modifier_keys().empty());
  EXPECT_EQ(us->modifier_keys().front(), 50u);  // Shift_L
  EXPECT_EQ(find_key_plan(*us, {}, 0x61), (KeyPlan{{}, 0, 0, {}, 30}));     // a
  EXPECT_EQ(find_key_plan(*us, {}, 0x41), (KeyPlan{{}, 0, 0, {42}, 30}));   // A: Shift_L and a
  EXPECT_EQ(find_key_plan(*us, {}, 0x21), (KeyPlan{{}, 0, 0, {42}, 2}));    // !
  EXPECT_EQ(find_key_plan(*us, {}, 0xe9), std::nullopt);                    // é is not on it
  const std::string text = keymap_text("us");
  const KeyboardState control{modifier_mask(text, "Control"), 0, 0, 0};
  EXPECT_EQ(find_key_plan(*us, control, 0x61), std::nullopt);
}

TEST(KeyPlans, SwitchGroupsForACharacterOfAnotherLayoutAndBack) {
  const auto map = EisKeymap::from_text(testing::group_switch_keymap(2));
  ASSERT_TRUE(map);
  // é is the second layout's key 2 (evdev 3); Caps Lock (evdev 58) steps layouts.
  EXPECT_EQ(find_key_plan(*map, {}, 0xe9), (KeyPlan{58, 1, 1, {}, 3}));
  // Already on that layout it is there directly.
  EXPECT_EQ(find_key_plan(*map, {0, 0, 0, 1}, 0xe9), (KeyPlan{{}, 0, 0, {}, 3}));
  const auto three = EisKeymap::from_text(testing::group_switch_keymap(3));
  ASSERT_TRUE(three);
  EXPECT_EQ(find_key_plan(*three, {}, 0xe9), (KeyPlan{58, 2, 1, {}, 3}));
  EXPECT_EQ(find_key_plan(*three, {}, 0xea), (KeyPlan{58, 1, 2, {}, 3}));  // ê on the middle layout
}

TEST(KeyPlans, AHeldModeSwitchKeyReachesTheOtherLayoutWithoutSwitching) {
  // The evdev keymaps have a Mode_switch key that shifts to the next layout
  // while it is held: held with key 2 it types é without a group switch.
  const auto map = EisKeymap::from_text(keymap_text("us,fr", "grp:caps_toggle"));
  ASSERT_TRUE(map);
  const std::optional<KeyPlan> plan = find_key_plan(*map, {}, 0xe9);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->group_key, std::nullopt);
  ASSERT_EQ(plan->modifiers.size(), 1u);
  EXPECT_EQ(plan->key, 3u);
}

TEST(KeyPlans, KeymapsFromDescriptorsAreCheckedBeforeUse) {
  const std::string text = keymap_text("us");
  const int with_nul = memfd_with(text + std::string(1, '\0'));
  EXPECT_TRUE(EisKeymap::from_fd(with_nul, static_cast<std::uint32_t>(text.size() + 1)));
  EXPECT_FALSE(EisKeymap::from_fd(with_nul, 0));
  EXPECT_FALSE(EisKeymap::from_fd(with_nul, kMaxKeymapBytes + 1));
  ::close(with_nul);
  const int inner_nul = memfd_with(text.substr(0, 10) + std::string(1, '\0') + text.substr(10));
  EXPECT_FALSE(EisKeymap::from_fd(inner_nul, static_cast<std::uint32_t>(text.size() + 1)));
  ::close(inner_nul);
  const int garbage = memfd_with("xkb_keymap { this is not one");
  EXPECT_FALSE(EisKeymap::from_fd(garbage, 28));
  ::close(garbage);
  // A size beyond the end of the file: the pages past it cannot be read.
  const int short_file = memfd_with(text);
  EXPECT_FALSE(EisKeymap::from_fd(short_file, static_cast<std::uint32_t>(text.size()) + 3 * 4096));
  ::close(short_file);
}

}  // namespace
}  // namespace kavlud::eis
