#include "clipboard/clipboard_commands.hpp"
#include "clipboard/clipboard_worker.hpp"
#include "clipboard/x11_selection.hpp"

#include "x11_capture/tests/xvfb_server.hpp"

#include <xcb/xcb.h>

#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace kavlud::clipboard {
namespace {

using namespace std::chrono_literals;
using x11_capture::testing::XvfbServer;

template <typename T>
struct Free {
  void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free<T>>;

// Another X client, written straight on xcb: it owns CLIPBOARD (optionally
// handing the text out incrementally) or reads it.
class TestClient {
 public:
  explicit TestClient(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    const std::uint32_t events[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, events);
    clipboard_ = atom("CLIPBOARD");
    utf8_ = atom("UTF8_STRING");
    incr_ = atom("INCR");
    property_ = atom("TEST_CLIENT_PROPERTY");
  }
  ~TestClient() {
    stop_ = true;
    if (server_.joinable()) server_.join();
    xcb_disconnect(c_);
  }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Owns CLIPBOARD with `text`, served on a thread of its own; `chunk` > 0
  // sends it incrementally in parts of that size.
  void own(std::string text, std::size_t chunk = 0) {
    text_ = std::move(text);
    chunk_ = chunk;
    xcb_set_selection_owner(c_, window_, clipboard_, XCB_CURRENT_TIME);
    xcb_flush(c_);
    server_ = std::thread([this] { serve(); });
  }

  // Whether the server holds this client as the owner of CLIPBOARD.
  bool owns() {
    Owned<xcb_get_selection_owner_reply_t> reply(
        xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, clipboard_), nullptr));
    return reply && reply->owner == window_;
  }

  // The CLIPBOARD text as UTF8_STRING, or nothing.
  std::optional<std::string> read() {
    xcb_convert_selection(c_, window_, clipboard_, utf8_, property_, XCB_CURRENT_TIME);
    xcb_flush(c_);
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < deadline) {
      Owned<xcb_generic_event_t> event(xcb_poll_for_event(c_));
      if (!event) {
        pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
        (void)::poll(&fd, 1, 20);
        continue;
      }
      if ((event->response_type & 0x7f) != XCB_SELECTION_NOTIFY) continue;
      const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event.get());
      if (notify->property == XCB_NONE) return std::nullopt;
      Owned<xcb_get_property_reply_t> reply(xcb_get_property_reply(
          c_, xcb_get_property(c_, 1, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20), nullptr));
      if (!reply) return std::nullopt;
      return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                         static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
    }
    return std::nullopt;
  }

 private:
  xcb_atom_t atom(const char* name) {
    Owned<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return reply->atom;
  }

  void put(xcb_window_t window, xcb_atom_t property, xcb_atom_t type, std::string_view data) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, property, type, type == incr_ ? 32 : 8,
                        type == incr_ ? 1 : static_cast<std::uint32_t>(data.size()), data.data());
  }

  void serve() {
    xcb_window_t incr_window = 0;
    xcb_atom_t incr_property = 0;
    std::size_t sent = 0;
    while (!stop_) {
      Owned<xcb_generic_event_t> event(xcb_poll_for_event(c_));
      if (!event) {
        pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
        (void)::poll(&fd, 1, 20);
        continue;
      }
      const int type = event->response_type & 0x7f;
      if (type == XCB_SELECTION_REQUEST) {
        const auto* request = reinterpret_cast<const xcb_selection_request_event_t*>(event.get());
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.requestor = request->requestor;
        notify.selection = request->selection;
        notify.target = request->target;
        notify.property = XCB_NONE;
        if (request->target == utf8_) {
          notify.property = request->property;
          if (chunk_ == 0) {
            put(request->requestor, request->property, utf8_, text_);
          } else {
            const std::uint32_t size = static_cast<std::uint32_t>(text_.size());
            const std::uint32_t events[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
            xcb_change_window_attributes(c_, request->requestor, XCB_CW_EVENT_MASK, events);
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request->requestor, request->property, incr_, 32, 1,
                                &size);
            incr_window = request->requestor;
            incr_property = request->property;
            sent = 0;
          }
        }
        char bytes[32] = {};
        std::memcpy(bytes, &notify, sizeof(notify));
        xcb_send_event(c_, 0, request->requestor, XCB_EVENT_MASK_NO_EVENT, bytes);
        xcb_flush(c_);
      } else if (type == XCB_PROPERTY_NOTIFY && incr_window != 0) {
        const auto* change = reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
        if (change->window != incr_window || change->atom != incr_property ||
            change->state != XCB_PROPERTY_DELETE) {
          continue;
        }
        const std::string_view part = std::string_view(text_).substr(std::min(sent, text_.size()), chunk_);
        put(incr_window, incr_property, utf8_, part);
        xcb_flush(c_);
        if (part.empty()) incr_window = 0;
        sent += part.size();
      }
    }
  }

  xcb_connection_t* c_;
  xcb_window_t window_ = 0;
  xcb_atom_t clipboard_ = 0, utf8_ = 0, incr_ = 0, property_ = 0;
  std::string text_;
  std::size_t chunk_ = 0;
  std::atomic<bool> stop_{false};
  std::thread server_;
};

class X11SelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = XvfbServer::start(320, 240);
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
  }
  ClipboardAccess access() {
    const std::string display = server_->display_name();
    return ClipboardAccess{[display] { return open_x11_clipboard(display); }, &keeper_};
  }
  std::unique_ptr<XvfbServer> server_;
  ClipboardKeeper keeper_;
};

TEST_F(X11SelectionTest, ReadsWhatAnotherClientOwns) {
  EXPECT_EQ(read_clipboard_text(access()).value_or(std::nullopt), std::optional<std::string>());  // nobody owns it
  TestClient client(server_->display_name());
  client.own("Grüße aus dem Test ✓");
  EXPECT_EQ(read_clipboard_text(access()).value_or(std::nullopt), std::optional<std::string>("Grüße aus dem Test ✓"));
}

TEST_F(X11SelectionTest, ReadsIncrementalTransfersWithinTheLimit) {
  std::string text;
  for (int i = 0; text.size() < 100'000; ++i) text += std::to_string(i) + ",";
  {
    TestClient client(server_->display_name());
    client.own(text, 4096);
    EXPECT_EQ(read_clipboard_text(access()).value_or(std::nullopt), std::optional<std::string>(text));
  }
  // Too large in total, and with a single part larger than one read takes.
  struct Oversized {
    std::size_t size, chunk;
  };
  for (const Oversized c :
       {Oversized{kMaxClipboardBytes + 1, 65536}, Oversized{2 * kMaxClipboardBytes, kMaxClipboardBytes + 1024}}) {
    TestClient big(server_->display_name());
    big.own(std::string(c.size, 'z'), c.chunk);
    auto connection = open_x11_clipboard(server_->display_name());
    ASSERT_TRUE(connection);
    auto read = (*connection)->read_text();
    ASSERT_TRUE(read) << "chunk " << c.chunk << ": " << read.error();
    ASSERT_TRUE(*read);
    EXPECT_TRUE((*read)->oversized);
  }
}

TEST_F(X11SelectionTest, CopiedTextStaysServedAfterTheCommandAndYieldsToANewOwner) {
  ASSERT_TRUE(write_clipboard_text(access(), std::string(kMaxClipboardBytes, 'k')));
  TestClient client(server_->display_name());
  EXPECT_EQ(client.read(), std::optional<std::string>(std::string(kMaxClipboardBytes, 'k')));
  ASSERT_TRUE(write_clipboard_text(access(), "kavlud ✓"));
  EXPECT_EQ(client.read(), std::optional<std::string>("kavlud ✓"));
  EXPECT_EQ(read_clipboard_text(access()).value_or(std::nullopt), std::optional<std::string>("kavlud ✓"));
  client.own("taken over");
  EXPECT_EQ(read_clipboard_text(access()).value_or(std::nullopt), std::optional<std::string>("taken over"));
}

TEST_F(X11SelectionTest, TakingTheClipboardBackServesTheNewTextDespiteAnEarlierLoss) {
  auto connection = open_x11_clipboard(server_->display_name());
  ASSERT_TRUE(connection);
  ASSERT_TRUE((*connection)->set_text("first"));
  // Another client takes the clipboard; our connection has not looked at
  // the notice of that loss yet when it takes the clipboard back.
  TestClient other(server_->display_name());
  other.own("theirs");
  ASSERT_TRUE(other.owns());
  ASSERT_TRUE((*connection)->set_text("second"));
  auto read = (*connection)->read_text();
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(*read);
  EXPECT_EQ((*read)->text, "second");
  keeper_.keep(std::move(*connection));
  TestClient reader(server_->display_name());
  EXPECT_EQ(reader.read(), std::optional<std::string>("second"));
}

TEST_F(X11SelectionTest, TheWorkerCarriesClipboardTextBothWays) {
  TestClient local(server_->display_name());
  local.own("copied on this side");
  auto [sender, receiver] = transport::make_bridge_queue(8);
  auto [stop, stop_rx] = make_stop_signal();
  const std::string display = server_->display_name();
  ClipboardSharingInputs inputs;
  inputs.sender = sender;
  inputs.stop = stop_rx;
  inputs.gate = [] { return true; };
  inputs.open = [display] { return open_x11_clipboard(display); };
  inputs.limits = ClipboardWorkerLimits{50ms, 5ms};
  auto sharing = start_clipboard_sharing(std::move(inputs));
  ASSERT_TRUE(sharing);
  auto frame = receiver.receive_blocking_for(3s);
  ASSERT_TRUE(frame);
  EXPECT_EQ(std::string(frame->begin() + 5, frame->end()),
            R"({"content":"copied on this side","format":"text/plain","type":"clipboard"})");

  const std::string peer = R"({"type":"clipboard","content":"pasted from the peer"})";
  (*sharing)->handle_clipboard_message(std::span(reinterpret_cast<const std::uint8_t*>(peer.data()), peer.size()));
  TestClient reader(server_->display_name());
  std::optional<std::string> seen;
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (seen != "pasted from the peer" && std::chrono::steady_clock::now() < deadline) {
    seen = reader.read();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(seen, std::optional<std::string>("pasted from the peer"));
  EXPECT_FALSE(receiver.receive_blocking_for(200ms));  // not sent back
  sharing->reset();
}

}  // namespace
}  // namespace kavlud::clipboard
