#include "clipboard/x11_selection.hpp"

#include "platform/text.hpp"

#include <xcb/xcb.h>

#include <poll.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace kavlud::clipboard {

namespace {

using Clock = std::chrono::steady_clock;

struct FreeC {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, FreeC>;
using Event = Owned<xcb_generic_event_t>;

// Words asked of a property at once: one more than the limit holds, so a
// larger value shows as more bytes left.
constexpr std::string_view kConnectionLost = "The connection to the X display for the clipboard was lost";

constexpr std::uint32_t kPropertyWords = static_cast<std::uint32_t>(kMaxClipboardBytes / 4 + 1);

class X11Selection final : public ClipboardConnection {
 public:
  X11Selection(xcb_connection_t* connection, X11SelectionLimits limits) : c_(connection), limits_(limits) {}
  X11Selection(const X11Selection&) = delete;
  X11Selection& operator=(const X11Selection&) = delete;
  ~X11Selection() override { xcb_disconnect(c_); }

  bool lost() const { return xcb_connection_has_error(c_) != 0; }

  bool init() {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
    if (screen == nullptr) return false;
    window_ = xcb_generate_id(c_);
    const std::uint32_t events[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, events);
    clipboard_ = intern("CLIPBOARD");
    utf8_ = intern("UTF8_STRING");
    text_plain_ = intern("text/plain;charset=utf-8");
    text_ = intern("TEXT");
    targets_ = intern("TARGETS");
    incr_ = intern("INCR");
    property_ = intern("KAVLUD_SELECTION");
    // The largest property this connection can write in one request.
    max_write_ = static_cast<std::size_t>(xcb_get_maximum_request_length(c_)) * 4 - 64;
    return clipboard_ != XCB_NONE && utf8_ != XCB_NONE && property_ != XCB_NONE && xcb_connection_has_error(c_) == 0;
  }

  std::expected<std::optional<ClipboardText>, std::string> read_text() override {
    serve();
    if (lost()) return std::unexpected(std::string(kConnectionLost));
    const xcb_window_t owner = selection_owner();
    if (owner == XCB_NONE) return std::nullopt;
    if (owner == window_ && owned_) return ClipboardText{*owned_, false};
    for (const xcb_atom_t target : {utf8_, text_plain_}) {
      auto read = convert(target);
      if (!read) return std::unexpected(std::move(read.error()));
      if (*read) return read;
    }
    return std::nullopt;
  }

  std::expected<void, std::string> set_text(std::string text) override {
    owned_ = std::move(text);
    owned_since_ = xcb_set_selection_owner(c_, window_, clipboard_, XCB_CURRENT_TIME).sequence;
    if (selection_owner() != window_) {
      owned_.reset();
      return std::unexpected(std::string("Could not take ownership of the clipboard"));
    }
    return {};
  }

  int event_fd() const override { return xcb_get_file_descriptor(c_); }

  void serve() override {
    while (Event event{xcb_poll_for_event(c_)}) handle(*event);
    xcb_flush(c_);
  }

 private:

  xcb_atom_t intern(std::string_view name) {
    Owned<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
    return reply ? reply->atom : XCB_NONE;
  }

  xcb_window_t selection_owner() {
    Owned<xcb_get_selection_owner_reply_t> reply(
        xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, clipboard_), nullptr));
    return reply ? reply->owner : XCB_NONE;
  }

  // Waits for an event that `match` accepts, answering every other one;
  // nothing when the time runs out or the connection breaks.
  template <typename Match>
  Event wait_for(Match match) {
    const Clock::time_point deadline = Clock::now() + limits_.reply_wait;
    xcb_flush(c_);
    for (;;) {
      while (Event event{xcb_poll_for_event(c_)}) {
        if (match(*event)) return event;
        handle(*event);
      }
      if (xcb_connection_has_error(c_) != 0) return nullptr;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return nullptr;
      pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
      (void)::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 100)));
    }
  }

  // Reads our property, deleting it. Nothing when it is absent.
  Owned<xcb_get_property_reply_t> take_property() {
    return Owned<xcb_get_property_reply_t>(xcb_get_property_reply(
        c_, xcb_get_property(c_, 1, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, 0, kPropertyWords), nullptr));
  }

  static std::string_view value_of(const xcb_get_property_reply_t& reply) {
    const int length = xcb_get_property_value_length(&reply);
    if (length <= 0) return {};
    return {static_cast<const char*>(xcb_get_property_value(&reply)), static_cast<std::size_t>(length)};
  }

  std::expected<std::optional<ClipboardText>, std::string> convert(xcb_atom_t target) {
    xcb_delete_property(c_, window_, property_);
    xcb_convert_selection(c_, window_, clipboard_, target, property_, XCB_CURRENT_TIME);
    Event notify = wait_for([&](const xcb_generic_event_t& e) {
      if ((e.response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
      const auto& n = reinterpret_cast<const xcb_selection_notify_event_t&>(e);
      return n.requestor == window_ && n.selection == clipboard_;
    });
    if (lost()) return std::unexpected(std::string(kConnectionLost));
    if (!notify) return std::unexpected(std::string("The clipboard owner did not answer in time"));
    if (reinterpret_cast<const xcb_selection_notify_event_t&>(*notify).property == XCB_NONE) return std::nullopt;
    Owned<xcb_get_property_reply_t> reply = take_property();
    if (!reply) return std::nullopt;
    if (reply->type == incr_) return read_incremental();
    if (reply->bytes_after > 0) return ClipboardText{{}, true};
    return checked(std::string(value_of(*reply)));
  }

  // The incremental transfer: the owner writes the property part by part,
  // each after we deleted the last; an empty part ends it.
  std::expected<std::optional<ClipboardText>, std::string> read_incremental() {
    std::string text;
    bool oversized = false;
    for (;;) {
      Event event = wait_for([&](const xcb_generic_event_t& e) {
        if ((e.response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
        const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(e);
        return p.window == window_ && p.atom == property_ && p.state == XCB_PROPERTY_NEW_VALUE;
      });
      if (lost()) return std::unexpected(std::string(kConnectionLost));
      if (!event) return std::unexpected(std::string("The clipboard owner did not answer in time"));
      Owned<xcb_get_property_reply_t> reply = take_property();
      if (!reply) return std::nullopt;
      const std::string_view part = value_of(*reply);
      if (part.empty()) break;
      if (oversized || reply->bytes_after > 0 || text.size() + part.size() > kMaxClipboardBytes) {
        oversized = true;
        text.clear();
        // A part we did not read whole is not deleted by the read, and the
        // owner waits for the deletion before it writes the next one.
        if (reply->bytes_after > 0) xcb_delete_property(c_, window_, property_);
        continue;  // read to its end, so the owner finishes
      }
      text.append(part);
    }
    if (oversized) return ClipboardText{{}, true};
    return checked(std::move(text));
  }

  static std::optional<ClipboardText> checked(std::string text) {
    if (text.size() > kMaxClipboardBytes) return ClipboardText{{}, true};
    // A UTF-8 target that is not UTF-8 holds no text we can use.
    if (!platform::is_valid_utf8(text)) return std::nullopt;
    return ClipboardText{std::move(text), false};
  }

  void handle(const xcb_generic_event_t& event) {
    switch (event.response_type & 0x7f) {
      case XCB_SELECTION_REQUEST:
        answer(reinterpret_cast<const xcb_selection_request_event_t&>(event));
        break;
      case XCB_SELECTION_CLEAR:
        // A loss the server told us of before it saw our last take-over
        // concerns the text held before; the text set since stays.
        if (reinterpret_cast<const xcb_selection_clear_event_t&>(event).selection == clipboard_ &&
            static_cast<std::int32_t>(event.full_sequence - owned_since_) >= 0) {
          owned_.reset();
        }
        break;
      default:
        break;
    }
  }

  void answer(const xcb_selection_request_event_t& request) {
    // Obsolete clients name no property: the target is the property then.
    const xcb_atom_t property = request.property == XCB_NONE ? request.target : request.property;
    bool served = false;
    if (request.selection == clipboard_ && owned_) {
      if (request.target == targets_) {
        const std::array<xcb_atom_t, 4> targets{targets_, utf8_, text_plain_, text_};
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                            static_cast<std::uint32_t>(targets.size()), targets.data());
        served = true;
      } else if ((request.target == utf8_ || request.target == text_plain_ || request.target == text_) &&
                 owned_->size() <= max_write_) {
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request.requestor, property, request.target == text_plain_ ? text_plain_ : utf8_, 8,
                            static_cast<std::uint32_t>(owned_->size()), owned_->data());
        served = true;
      }
    }
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = served ? property : XCB_NONE;
    // xcb_send_event copies a full 32-byte event.
    std::array<char, 32> bytes{};
    std::memcpy(bytes.data(), &notify, sizeof(notify));
    xcb_send_event(c_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, bytes.data());
    xcb_flush(c_);
  }


  xcb_connection_t* c_;
  X11SelectionLimits limits_;
  xcb_window_t window_ = 0;
  xcb_atom_t clipboard_ = XCB_NONE, utf8_ = XCB_NONE, text_plain_ = XCB_NONE, text_ = XCB_NONE,
             targets_ = XCB_NONE, incr_ = XCB_NONE, property_ = XCB_NONE;
  std::size_t max_write_ = 0;
  std::optional<std::string> owned_;  // the text we serve while we own CLIPBOARD
  std::uint32_t owned_since_ = 0;     // the sequence number of the request that took it
};

}  // namespace

std::expected<std::unique_ptr<ClipboardConnection>, std::string> open_x11_clipboard(const std::string& display_name,
                                                                                  X11SelectionLimits limits) {
  xcb_connection_t* c = xcb_connect(display_name.empty() ? nullptr : display_name.c_str(), nullptr);
  auto selection = std::make_unique<X11Selection>(c, limits);
  if (xcb_connection_has_error(c) != 0 || !selection->init()) {
    return std::unexpected(std::string("Could not open the X display for the clipboard"));
  }
  return selection;
}

}  // namespace kavlud::clipboard
