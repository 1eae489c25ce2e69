#include "shell/shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <mutex>
#include <set>

#include "common/log.hpp"
#include "shell/bridge.hpp"
#include "shell/event_backlog.hpp"
#include "shell/main_thread.hpp"

namespace kavlud::shell {

// ---- Responder ----

Responder::~Responder() {
  if (!settled_.load()) settle(reply_rejected("The command ended without an answer"));
}

void Responder::resolve(const nlohmann::json& value) { settle(reply_resolved(value)); }

void Responder::reject(std::string_view error) { settle(reply_rejected(error)); }

void Responder::settle(std::string reply) {
  if (settled_.exchange(true)) return;
  if (deliver_) deliver_(std::move(reply));
}

// ---- Impl ----

namespace {

constexpr std::string_view kArea = "shell";

struct WindowRecord {
  Shell::Impl* owner = nullptr;
  WindowOptions window_options;
  GtkWidget* window = nullptr;
  GtkWidget* overlay = nullptr;
  GtkWidget* base = nullptr;
  GtkWidget* web_view = nullptr;
  std::optional<WindowPosition> last_position;
};

// A page's pending reply; touched only on the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
};

std::string page_uri(std::string_view page) {
  std::string uri(kAssetOrigin);
  uri += '/';
  while (!page.empty() && page.front() == '/') page.remove_prefix(1);
  uri += page;
  return uri;
}

bool is_local_uri(const char* uri) {
  if (uri == nullptr) return false;
  const std::string_view text(uri);
  const std::string prefix = std::string(kAssetOrigin) + "/";
  return text.starts_with(prefix) || text == kAssetOrigin;
}

std::optional<GdkWindowEdge> resize_edge(std::string_view direction) {
  static const std::pair<std::string_view, GdkWindowEdge> edges[] = {
      {"East", GDK_WINDOW_EDGE_EAST},           {"North", GDK_WINDOW_EDGE_NORTH},
      {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST}, {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST},
      {"South", GDK_WINDOW_EDGE_SOUTH},         {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST},
      {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST}, {"West", GDK_WINDOW_EDGE_WEST},
  };
  for (const auto& [name, edge] : edges) {
    if (name == direction) return edge;
  }
  return std::nullopt;
}

// The pointer's position and the current event's time, for the drags.
bool pointer_state(GtkWidget* window, int& x, int& y) {
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return false;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return true;
}

}  // namespace

struct Shell::Impl {
  ShellOptions options;
  GtkApplication* app = nullptr;
  WebKitWebContext* context = nullptr;
  std::map<std::string, WindowRecord*, std::less<>> windows;  // main thread
  bool started = false;
  int exit_code = 0;
  std::uint64_t next_listener = 1;
  std::map<std::uint64_t, std::pair<std::string, std::function<void(const nlohmann::json&)>>> listeners;

  // The labels of open windows, for emit_to's check on other threads.
  std::mutex labels_mutex;
  std::set<std::string, std::less<>> open_labels;

  // The quit that SIGTERM and SIGINT run, and their sources on the loop.
  std::function<void()> quit_on_signal;
  std::vector<guint> signal_sources;

  // The events queued for this thread, bounded.
  EventBacklog backlog;

  // A place in the backlog for an event whose delivery script has `bytes`;
  // a refusal is counted in the log.
  std::expected<void, std::string> queue_event(std::string_view event, std::size_t bytes) {
    if (backlog.take(bytes)) return {};
    const std::uint64_t refused = backlog.refused();
    if (refused == 1 || refused % 1'000 == 0) {
      log_line("shell", "the windows are behind: \"" + std::string(event) + "\" dropped (" + std::to_string(refused) +
                            " events dropped so far)");
    }
    return std::unexpected(std::string(kWindowsBehind));
  }

  ~Impl() {
    for (const guint source : signal_sources) g_source_remove(source);
    for (auto& [label, record] : windows) {
      record->owner = nullptr;
      if (record->window != nullptr) gtk_widget_destroy(record->window);
    }
    if (context != nullptr) g_object_unref(context);
    if (app != nullptr) g_object_unref(app);
  }

  WindowRecord* find(std::string_view label) {
    const auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second;
  }

  // ---- Web context and the asset scheme ----

  void ensure_context() {
    if (context != nullptr) return;
    if (options.ephemeral_web_data) {
      WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
      context = webkit_web_context_new_with_website_data_manager(data);
      g_object_unref(data);
    } else {
      context = webkit_web_context_new();
    }
    const std::string scheme(kAssetScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), &Impl::on_asset_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }

  static void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<AssetResponse> answer;
    if (self->options.assets) {
      answer = answer_asset_request(*self->options.assets, path != nullptr ? path : "/",
                                    self->options.content_security_policy);
    }
    if (!answer) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No such asset");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const gsize size = answer->body.size();
    GBytes* bytes = g_bytes_new(answer->body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (answer->content_security_policy) {
      soup_message_headers_append(headers, "Content-Security-Policy", answer->content_security_policy->c_str());
    }
    const std::string origin(kAssetOrigin);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  // ---- Windows ----

  // The starting screen in `base`, drawn by GTK from the window's first
  // frame on: the web view above it is transparent until its page paints,
  // which takes seconds while the web process starts.
  void fill_starting_screen(GtkWidget* base, const StartingScreen& screen) {
    const auto styled = [](GtkWidget* widget, const std::string& css) {
      GtkCssProvider* provider = gtk_css_provider_new();
      gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
      gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      g_object_unref(provider);
    };
    styled(base, "* { background-color: " + screen.background + "; }");
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
    gtk_widget_set_halign(column, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(column, GTK_ALIGN_CENTER);
    if (GdkPixbuf* logo = starting_logo(screen)) {
      gtk_box_pack_start(GTK_BOX(column), gtk_image_new_from_pixbuf(logo), FALSE, FALSE, 0);
      g_object_unref(logo);
    }
    if (!screen.title.empty()) {
      GtkWidget* title = gtk_label_new(screen.title.c_str());
      styled(title, "* { color: " + screen.foreground + "; font-size: 20px; font-weight: bold; }");
      gtk_box_pack_start(GTK_BOX(column), title, FALSE, FALSE, 0);
    }
    if (!screen.text.empty()) {
      GtkWidget* text = gtk_label_new(screen.text.c_str());
      styled(text, "* { color: " + screen.muted + "; font-size: 12px; }");
      gtk_box_pack_start(GTK_BOX(column), text, FALSE, FALSE, 0);
    }
    gtk_container_add(GTK_CONTAINER(base), column);
  }

  GdkPixbuf* starting_logo(const StartingScreen& screen) const {
    if (screen.logo_asset.empty() || !options.assets) return nullptr;
    const auto bytes = options.assets->lookup(screen.logo_asset);
    if (!bytes) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    gdk_pixbuf_loader_set_size(loader, screen.logo_size, screen.logo_size);
    GdkPixbuf* logo = nullptr;
    if (gdk_pixbuf_loader_write(loader, bytes->data(), bytes->size(), nullptr) != FALSE &&
        gdk_pixbuf_loader_close(loader, nullptr) != FALSE) {
      logo = gdk_pixbuf_loader_get_pixbuf(loader);
      if (logo != nullptr) g_object_ref(logo);
    } else {
      (void)gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return logo;
  }

  std::expected<void, std::string> create_window(const WindowOptions& window_options) {
    if (window_options.label.empty()) return std::unexpected(std::string("A window needs a label"));
    if (find(window_options.label) != nullptr) return std::unexpected("A window labelled " + window_options.label + " is already open");
    ensure_context();
    auto* record = new WindowRecord{this, window_options, nullptr, nullptr, nullptr, nullptr, std::nullopt};

    record->window = gtk_application_window_new(app);
    GtkWindow* window = GTK_WINDOW(record->window);
    gtk_window_set_title(window, window_options.title.c_str());
    gtk_window_set_default_size(window, window_options.size.width, window_options.size.height);
    if (window_options.min_size) {
      GdkGeometry hints{};
      hints.min_width = window_options.min_size->width;
      hints.min_height = window_options.min_size->height;
      gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (window_options.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(window, window_options.resizable ? TRUE : FALSE);
    gtk_window_set_decorated(window, window_options.decorated ? TRUE : FALSE);
    gtk_window_set_keep_above(window, window_options.always_on_top ? TRUE : FALSE);

    record->overlay = gtk_overlay_new();
    record->base = gtk_event_box_new();
    if (window_options.starting) fill_starting_screen(record->base, *window_options.starting);
    gtk_container_add(GTK_CONTAINER(record->overlay), record->base);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    for (const std::string& extra : options.extra_user_scripts) {
      WebKitUserScript* script =
          webkit_user_script_new(extra.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
    const std::string bridge = bridge_script(window_options.label, window_options.label);
    WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    const std::string handler(kBridgeHandlerName);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
    const std::string signal = "script-message-with-reply-received::" + handler;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(&Impl::on_script_message), record);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    record->web_view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                               content, "settings", settings, nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    const GdkRGBA transparent{0, 0, 0, 0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(record->web_view), &transparent);
    gtk_widget_set_halign(record->web_view, GTK_ALIGN_FILL);
    gtk_widget_set_valign(record->web_view, GTK_ALIGN_FILL);
    gtk_overlay_add_overlay(GTK_OVERLAY(record->overlay), record->web_view);
    g_signal_connect(record->web_view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), record);
    gtk_container_add(GTK_CONTAINER(record->window), record->overlay);
    gtk_widget_show_all(record->overlay);

    g_signal_connect(record->window, "delete-event", G_CALLBACK(&Impl::on_delete), record);
    g_signal_connect(record->window, "configure-event", G_CALLBACK(&Impl::on_configure), record);
    g_signal_connect(record->window, "destroy", G_CALLBACK(&Impl::on_destroy), record);

    windows.emplace(window_options.label, record);
    {
      std::lock_guard lock(labels_mutex);
      open_labels.insert(window_options.label);
    }
    const std::string uri = page_uri(window_options.page);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(record->web_view), uri.c_str());
    if (window_options.visible) gtk_widget_show(record->window);
    return {};
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    // Pages never leave the embedded front end, and never open windows of
    // their own: external links go through the URL opener command.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !is_local_uri(webkit_uri_request_get_uri(request))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    if (record->owner == nullptr || !record->owner->options.on_window_event) return FALSE;
    WindowEvent event{WindowEvent::Kind::close_requested, {}};
    const bool allow = record->owner->options.on_window_event(record->window_options.label, event);
    return allow ? FALSE : TRUE;
  }

  static gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    if (record->owner == nullptr) return FALSE;
    WindowPosition position;
    gtk_window_get_position(GTK_WINDOW(widget), &position.x, &position.y);
    if (record->last_position != position) {
      const bool first = !record->last_position.has_value();
      record->last_position = position;
      if (!first && record->owner->options.on_window_event) {
        record->owner->options.on_window_event(record->window_options.label, WindowEvent{WindowEvent::Kind::moved, position});
      }
    }
    return FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    Impl* self = record->owner;
    const std::string label = record->window_options.label;
    if (self != nullptr) {
      self->windows.erase(label);
      {
        std::lock_guard lock(self->labels_mutex);
        self->open_labels.erase(label);
      }
      if (self->options.on_window_event) {
        self->options.on_window_event(label, WindowEvent{WindowEvent::Kind::destroyed, {}});
      }
    }
    delete record;
  }

  // ---- The bridge ----

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    auto pending = std::make_shared<PendingReply>();
    pending->reply = webkit_script_message_reply_ref(reply);
    pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    auto responder = std::make_shared<Responder>([pending](std::string text) {
      post_to_main_thread([pending, text = std::move(text)]() {
        JSCValue* answer = jsc_value_new_string(pending->context, text.c_str());
        webkit_script_message_reply_return_value(pending->reply, answer);
        g_object_unref(answer);
        webkit_script_message_reply_unref(pending->reply);
        g_object_unref(pending->context);
      });
    });
    if (record->owner == nullptr) {
      responder->reject("The application is closing");
      return TRUE;
    }
    std::string text;
    if (jsc_value_is_string(value)) {
      char* raw = jsc_value_to_string(value);
      text = raw != nullptr ? raw : "";
      g_free(raw);
    }
    const bool local = is_local_uri(webkit_web_view_get_uri(WEBKIT_WEB_VIEW(record->web_view)));
    record->owner->handle_call(*record, text, local, responder);
    return TRUE;
  }

  void handle_call(WindowRecord& record, std::string_view text, bool local, const std::shared_ptr<Responder>& responder) {
    auto parsed = parse_bridge_call(text);
    if (!parsed) {
      responder->reject(parsed.error());
      return;
    }
    const CallOrigin origin{record.window_options.label, record.window_options.label, local};
    if (!options.allow_table || !options.allow_table->allows(parsed->command, origin)) {
      responder->reject(acl_refusal(parsed->command));
      return;
    }
    if (parsed->command.starts_with("event|") || parsed->command.starts_with("window|")) {
      serve_shell_operation(record, *parsed, *responder);
      return;
    }
    CommandCall call{parsed->command, std::move(parsed->args), parsed->bytes_payload, record.window_options.label,
                     record.window_options.label, responder};
    if (!options.invoke || !options.invoke(call)) responder->reject(command_not_found(call.name));
  }

  // The shell's own operations a page may call (the allow table decides
  // which): events between pages and its own window.
  void serve_shell_operation(WindowRecord& record, const BridgeCall& call, Responder& responder) {
    const json::Object* args = call.args.as_object();
    const auto text_arg = [&](std::string_view key) -> std::optional<std::string> {
      if (args == nullptr) return std::nullopt;
      for (const json::Member& m : *args) {
        if (m.key == key && m.value.as_string() != nullptr) return *m.value.as_string();
      }
      return std::nullopt;
    };
    const auto value_arg = [&](std::string_view key) -> nlohmann::json {
      nlohmann::json out;
      if (args == nullptr) return out;
      for (const json::Member& m : *args) {
        if (m.key == key) {
          if (!json::read_json_value(m.value, out)) out = nullptr;
        }
      }
      return out;
    };
    const std::string_view name = call.command;
    const std::string& label = record.window_options.label;
    if (name == "event|listen" || name == "event|unlisten") {
      const auto event = text_arg("event");
      if (!event || !is_valid_event_name(*event)) return responder.reject("Invalid event name");
      return responder.resolve(nullptr);
    }
    if (name == "event|emit" || name == "event|emit_to") {
      const auto event = text_arg("event");
      if (!event || !is_valid_event_name(*event)) return responder.reject("Invalid event name");
      const std::string script = event_delivery_script(*event, value_arg("payload"));
      if (name == "event|emit") {
        // To pages only: the back end's own listeners never hear a page.
        for (auto& [other, target] : windows) run_script(*target, script, nullptr);
        return responder.resolve(nullptr);
      }
      const auto target_label = text_arg("target");
      WindowRecord* target = target_label ? find(*target_label) : nullptr;
      if (target == nullptr) return responder.reject(std::string(kWindowUnavailable));
      run_script(*target, script, nullptr);
      return responder.resolve(nullptr);
    }
    const std::string_view op = name.substr(std::string_view("window|").size());
    const auto answer = [&](const WindowOps::Result& result) {
      if (result) {
        responder.resolve(nullptr);
      } else {
        responder.reject(result.error());
      }
    };
    const auto answer_bool = [&](const std::expected<bool, std::string>& result) {
      if (result) {
        responder.resolve(*result);
      } else {
        responder.reject(result.error());
      }
    };
    Shell& shell = *owner_shell;
    if (op == "show") return answer(shell.show(label));
    if (op == "hide") return answer(shell.hide(label));
    if (op == "close") return answer(shell.close(label));
    if (op == "minimize") return answer(shell.minimize(label));
    if (op == "unminimize") return answer(shell.unminimize(label));
    if (op == "set_focus") return answer(shell.focus(label));
    if (op == "start_dragging") return answer(shell.start_dragging(label));
    if (op == "set_fullscreen") return answer(shell.set_fullscreen(label, value_arg("value") == true));
    if (op == "set_title") return answer(shell.set_title(label, text_arg("value").value_or("")));
    if (op == "start_resize_dragging") {
      const auto edge = resize_edge(text_arg("value").value_or(""));
      if (!edge) return responder.reject("Unknown resize direction");
      int x = 0, y = 0;
      if (!pointer_state(record.window, x, y)) return responder.reject("No pointer to drag with");
      gtk_window_begin_resize_drag(GTK_WINDOW(record.window), *edge, 1, x, y, gtk_get_current_event_time());
      return responder.resolve(nullptr);
    }
    GtkWindow* window = GTK_WINDOW(record.window);
    if (op == "toggle_maximize") {
      if (gtk_window_is_maximized(window) != FALSE) {
        gtk_window_unmaximize(window);
      } else {
        gtk_window_maximize(window);
      }
      return responder.resolve(nullptr);
    }
    if (op == "is_visible") return answer_bool(shell.is_visible(label));
    if (op == "is_minimized") return answer_bool(shell.is_minimized(label));
    if (op == "is_maximized") return responder.resolve(gtk_window_is_maximized(window) != FALSE);
    if (op == "is_focused") return responder.resolve(gtk_window_is_active(window) != FALSE);
    if (op == "is_fullscreen") {
      GdkWindow* gdk = gtk_widget_get_window(record.window);
      const bool full = gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
      return responder.resolve(full);
    }
    if (op == "is_always_on_top") return responder.resolve(record.window_options.always_on_top);
    if (op == "title") {
      const char* title = gtk_window_get_title(window);
      return responder.resolve(std::string(title != nullptr ? title : ""));
    }
    if (op == "scale_factor") return responder.resolve(gtk_widget_get_scale_factor(record.window));
    if (op == "inner_size" || op == "outer_size") {
      int width = 0, height = 0;
      gtk_window_get_size(window, &width, &height);
      return responder.resolve({{"width", width}, {"height", height}});
    }
    if (op == "inner_position" || op == "outer_position") {
      int x = 0, y = 0;
      gtk_window_get_position(window, &x, &y);
      return responder.resolve({{"x", x}, {"y", y}});
    }
    responder.reject(command_not_found(call.command));
  }

  // ---- Scripts and events ----

  void run_script(WindowRecord& record, const std::string& script, Shell::ScriptDone done) {
    auto* callback = done ? new Shell::ScriptDone(std::move(done)) : nullptr;
    webkit_web_view_evaluate_javascript(
        WEBKIT_WEB_VIEW(record.web_view), script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* cb = static_cast<Shell::ScriptDone*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          std::optional<std::string> json;
          if (error == nullptr) {
            json = "null";
            if (value != nullptr && jsc_value_is_undefined(value) == FALSE) {
              if (char* text = jsc_value_to_json(value, 0)) {
                json = text;
                g_free(text);
              }
            }
          }
          if (value != nullptr) g_object_unref(value);
          if (error != nullptr) g_error_free(error);
          if (cb != nullptr) {
            (*cb)(std::move(json));
            delete cb;
          }
        },
        callback);
  }

  void deliver_to_all(const std::string& event, const std::string& script, const nlohmann::json& payload) {
    for (auto& [label, record] : windows) run_script(*record, script, nullptr);
    // Copies: a listener may add or remove listeners.
    std::vector<std::function<void(const nlohmann::json&)>> hearing;
    for (const auto& [id, entry] : listeners) {
      if (entry.first == event) hearing.push_back(entry.second);
    }
    for (const auto& callback : hearing) callback(payload);
  }

  // ---- The application ----

  static gint on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    gint argc = 0;
    gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    if (g_application_command_line_get_is_remote(command_line) != FALSE || self->started) {
      const gchar* cwd = g_application_command_line_get_cwd(command_line);
      if (self->options.on_second_instance) self->options.on_second_instance(args, cwd != nullptr ? cwd : "");
      return 0;
    }
    self->started = true;
    // The agent lives on without windows (in the tray, or as a hidden host):
    // only an exit request ends the loop.
    g_application_hold(G_APPLICATION(self->app));
    for (const WindowOptions& window_options : self->options.windows) {
      if (auto created = self->create_window(window_options); !created) log_line(kArea, created.error());
    }
    if (self->options.setup) {
      if (auto ready = self->options.setup(); !ready) {
        log_line("agent", "error while building Kavlud agent: " + ready.error());
        self->finish(1);
      }
    }
    return 0;
  }

  void finish(int code) {
    exit_code = code;
    std::vector<GtkWidget*> open;
    for (auto& [label, record] : windows) open.push_back(record->window);
    for (GtkWidget* window : open) gtk_widget_destroy(window);
    g_application_quit(G_APPLICATION(app));
  }

  Shell* owner_shell = nullptr;
};

// ---- Shell ----

Shell::Shell(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->owner_shell = this; }

Shell::~Shell() = default;

std::expected<std::unique_ptr<Shell>, std::string> Shell::create(ShellOptions options) {
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    return std::unexpected(std::string("Cannot open the display"));
  }
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE);
  if (!impl->options.single_instance) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
  const char* id = impl->options.application_id.empty() ? nullptr : impl->options.application_id.c_str();
  if (id != nullptr && g_application_id_is_valid(id) == FALSE) {
    return std::unexpected("Invalid application identifier " + impl->options.application_id);
  }
  impl->app = gtk_application_new(id, flags);
  g_signal_connect(impl->app, "command-line", G_CALLBACK(&Impl::on_command_line), impl.get());
  if (impl->options.default_icon_rgba.size() == 32u * 32u * 4u) {
    GBytes* bytes = g_bytes_new(impl->options.default_icon_rgba.data(), impl->options.default_icon_rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    g_bytes_unref(bytes);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

int Shell::run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const int status = g_application_run(G_APPLICATION(impl_->app), static_cast<int>(args.size()), argv.data());
  if (!impl_->started) return status;
  return impl_->exit_code;
}

bool Shell::is_primary() const {
  return impl_->started || g_application_get_is_remote(G_APPLICATION(impl_->app)) == FALSE;
}

void Shell::request_exit(int code) {
  post_to_main_thread([weak = std::weak_ptr<Impl>(impl_), code] {
    const auto impl = weak.lock();
    if (!impl) return;
    if (impl->options.on_exit_requested && !impl->options.on_exit_requested(code)) return;
    impl->finish(code);
  });
}

void Shell::on_quit_signals(std::function<void()> quit) {
  impl_->quit_on_signal = std::move(quit);
  if (!impl_->signal_sources.empty()) return;
  const auto on_signal = +[](gpointer data) -> gboolean {
    auto* impl = static_cast<Impl*>(data);
    log_line(kArea, "quit signal received");
    if (impl->quit_on_signal) impl->quit_on_signal();
    return G_SOURCE_CONTINUE;
  };
  for (const int number : {SIGTERM, SIGINT}) impl_->signal_sources.push_back(g_unix_signal_add(number, on_signal, impl_.get()));
}

std::expected<void, std::string> Shell::open_window(const WindowOptions& window_options) { return impl_->create_window(window_options); }

void Shell::destroy_window(std::string_view label) {
  if (WindowRecord* record = impl_->find(label)) gtk_widget_destroy(record->window);
}

std::uint64_t Shell::listen(std::string_view event, std::function<void(const nlohmann::json&)> callback) {
  const std::uint64_t id = impl_->next_listener++;
  impl_->listeners.emplace(id, std::make_pair(std::string(event), std::move(callback)));
  return id;
}

void Shell::unlisten(std::uint64_t id) { impl_->listeners.erase(id); }

std::expected<void, std::string> Shell::emit_all(std::string_view event, const nlohmann::json& payload) {
  if (!is_valid_event_name(event)) return std::unexpected("Invalid event name " + std::string(event));
  // Written here, on the caller's thread: the GTK thread only delivers.
  std::string script = event_delivery_script(event, payload);
  const std::size_t bytes = script.size();
  if (auto queued = impl_->queue_event(event, bytes); !queued) return queued;
  post_to_main_thread([weak = std::weak_ptr<Impl>(impl_), event = std::string(event), script = std::move(script),
                       payload, bytes] {
    const auto impl = weak.lock();
    if (!impl) return;
    impl->backlog.give_back(bytes);
    impl->deliver_to_all(event, script, payload);
  });
  return {};
}

std::expected<void, std::string> Shell::emit_to(std::string_view window, std::string_view event,
                                                const nlohmann::json& payload) {
  if (!is_valid_event_name(event)) return std::unexpected("Invalid event name " + std::string(event));
  {
    std::lock_guard lock(impl_->labels_mutex);
    if (!impl_->open_labels.contains(window)) {
      return std::unexpected("No window labelled " + std::string(window) + " is open");
    }
  }
  std::string script = event_delivery_script(event, payload);
  const std::size_t bytes = script.size();
  if (auto queued = impl_->queue_event(event, bytes); !queued) return queued;
  post_to_main_thread([weak = std::weak_ptr<Impl>(impl_), label = std::string(window), script = std::move(script),
                       bytes] {
    const auto impl = weak.lock();
    if (!impl) return;
    impl->backlog.give_back(bytes);
    if (WindowRecord* record = impl->find(label)) impl->run_script(*record, script, nullptr);
  });
  return {};
}

void Shell::evaluate_script(std::string_view label, std::string script, ScriptDone done) {
  WindowRecord* record = impl_->find(label);
  if (record == nullptr) {
    if (done) done(std::nullopt);
    return;
  }
  impl_->run_script(*record, script, std::move(done));
}

// ---- WindowOps ----

#define KAVLUD_WINDOW_OR_FAIL(label)                                                   \
  WindowRecord* record = impl_->find(label);                                           \
  if (record == nullptr) return std::unexpected(std::string(kWindowUnavailable));      \
  GtkWindow* window = GTK_WINDOW(record->window)

bool Shell::has_window(std::string_view label) { return impl_->find(label) != nullptr; }

WindowOps::Result Shell::show(std::string_view label) {
  KAVLUD_WINDOW_OR_FAIL(label);
  gtk_widget_show(GTK_WIDGET(window));
  return {};
}

WindowOps::Result Shell::hide(std::string_view label) {
  KAVLUD_WINDOW_OR_FAIL(label);
  gtk_widget_hide(GTK_WIDGET(window));
  return {};
}

WindowOps::Result Shell::minimize(std::string_view label) {
  KAVLUD_WINDOW_OR_FAIL(label);
  gtk_window_iconify(window);
  return {};
}

WindowOps::Result Shell::unminimize(std::string_view label) {
  KAVLUD_WINDOW_OR_FAIL(label);
  gtk_window_deiconify(window);
  return {};
}

WindowOps::Result Shell::focus(std::string_view label) {
  KAVLUD_WINDOW_OR_FAIL(label);
  if (gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE) gtk_window_present(window);
  gtk_widget_grab_focus(record->web_view);
  return {};
}

WindowOps::Result Shell::present(std::string_view label) {
  KAVLUD_WINDOW_OR_FAIL(label);
  gtk_window_present(window);
  return {};
}

WindowOps::Result Shell::close(std::string_view label) {
  KAVLUD_WINDOW_OR_FAIL(label);
  gtk_window_close(window);
  return {};
}

WindowOps::Result Shell::set_fullscreen(std::string_view label, bool fullscreen) {
  KAVLUD_WINDOW_OR_FAIL(label);
  if (fullscreen) {
    gtk_window_fullscreen(window);
  } else {
    gtk_window_unfullscreen(window);
  }
  return {};
}

WindowOps::Result Shell::set_title(std::string_view label, std::string_view title) {
  KAVLUD_WINDOW_OR_FAIL(label);
  const std::string text(title);
  gtk_window_set_title(window, text.c_str());
  return {};
}

WindowOps::Result Shell::set_size(std::string_view label, WindowSize size) {
  KAVLUD_WINDOW_OR_FAIL(label);
  if (size.width <= 0 || size.height <= 0) return std::unexpected(std::string("A window size must be positive"));
  gtk_window_resize(window, size.width, size.height);
  return {};
}

WindowOps::Result Shell::set_position(std::string_view label, WindowPosition position) {
  KAVLUD_WINDOW_OR_FAIL(label);
  gtk_window_move(window, position.x, position.y);
  return {};
}

WindowOps::Result Shell::set_always_on_top(std::string_view label, bool on_top) {
  KAVLUD_WINDOW_OR_FAIL(label);
  record->window_options.always_on_top = on_top;
  gtk_window_set_keep_above(window, on_top ? TRUE : FALSE);
  return {};
}

WindowOps::Result Shell::start_dragging(std::string_view label) {
  KAVLUD_WINDOW_OR_FAIL(label);
  int x = 0, y = 0;
  if (!pointer_state(record->window, x, y)) return std::unexpected(std::string("No pointer to drag with"));
  gtk_window_begin_move_drag(window, 1, x, y, gtk_get_current_event_time());
  return {};
}

std::expected<bool, std::string> Shell::is_visible(std::string_view label) {
  KAVLUD_WINDOW_OR_FAIL(label);
  return gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE;
}

std::expected<bool, std::string> Shell::is_minimized(std::string_view label) {
  KAVLUD_WINDOW_OR_FAIL(label);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

std::expected<WindowPosition, std::string> Shell::outer_position(std::string_view label) {
  KAVLUD_WINDOW_OR_FAIL(label);
  WindowPosition position;
  gtk_window_get_position(window, &position.x, &position.y);
  return position;
}

std::expected<WindowSize, std::string> Shell::inner_size(std::string_view label) {
  KAVLUD_WINDOW_OR_FAIL(label);
  WindowSize size;
  gtk_window_get_size(window, &size.width, &size.height);
  return size;
}

#undef KAVLUD_WINDOW_OR_FAIL

// ---- NativeViewHost ----

bool Shell::set_base_widget(std::string_view label, GtkWidget* widget) {
  WindowRecord* record = impl_->find(label);
  if (record == nullptr) return false;
  if (widget == nullptr) widget = gtk_event_box_new();
  if (widget == record->base) return true;
  gtk_container_remove(GTK_CONTAINER(record->overlay), record->base);
  record->base = widget;
  gtk_container_add(GTK_CONTAINER(record->overlay), widget);
  gtk_widget_show(widget);
  return true;
}

GtkWidget* Shell::base_widget(std::string_view label) {
  WindowRecord* record = impl_->find(label);
  return record == nullptr ? nullptr : record->base;
}

}  // namespace kavlud::shell
