#pragma once
// The tray icon and its menu (an Ayatana application indicator). Without a
// tray host on the desktop the indicator simply shows nowhere. Main thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kavlud::shell {

struct TrayMenuItem {
  std::string id;     // "show", "tray-exit"
  std::string label;  // the text shown
};

struct TrayOptions {
  std::string id;  // the indicator's identifier
  // The icon: RGBA rows top to bottom, straight alpha.
  std::vector<std::uint8_t> rgba;
  int width = 0;
  int height = 0;
  std::string title;
  std::vector<TrayMenuItem> items;
  // The item the indicator's secondary activation (a middle click on most
  // hosts; indicators report no left click) stands for.
  std::string activate_item;
  // Called with the item's id when it is chosen.
  std::function<void(std::string_view id)> on_item;
  // Where the icon file is written for the tray host to read.
  std::filesystem::path icon_dir;
};

class Tray {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<Tray>, std::string> create(TrayOptions options);
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;
  ~Tray();

  // Sets the text of the item `id`; false when there is no such item.
  bool set_item_label(std::string_view id, std::string_view label);
  // The item's current text, or empty.
  [[nodiscard]] std::string item_label(std::string_view id) const;

  struct Impl;

 private:
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavlud::shell
