// The file-transfer window in the real view: the embedded page opened by the
// real open_file_transfer_window command under Xvfb. The test plays the main
// window and the peer: it answers the page's broadcast requests from two
// folders (the "remote" and the "local" computer) and, for a fetch, copies
// the files into the page's local folder through the transfer table in 64 KiB
// chunks, reporting progress and completion as the session manager would.
// The page must list both sides, start the copy from its own buttons, show
// it done, and report no error, warning or policy violation.

#include "app/embedded_assets.hpp"
#include "app/file_commands.hpp"
#include "common/json.hpp"
#include "common/runtime.hpp"
#include "file_transfer/local_fs.hpp"
#include "file_transfer/transfer_table.hpp"
#include "gui_fixture.hpp"

#include "kavlud/core/crypto/base64.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include <stdlib.h>

namespace kavlud::app {
namespace {

using namespace testing;
namespace fs = std::filesystem;
namespace ft = file_transfer;
using Json = nlohmann::json;

constexpr const char* kProblemRecorder = R"JS(
(function () {
  window.__problems = [];
  function push(kind, values) {
    try { window.__problems.push(kind + ": " + Array.prototype.map.call(values, String).join(" ")); } catch (_) {}
  }
  var error = console.error.bind(console);
  var warn = console.warn.bind(console);
  console.error = function () { push("error", arguments); error.apply(null, arguments); };
  console.warn = function () { push("warn", arguments); warn.apply(null, arguments); };
  window.addEventListener("error", function (e) { push("exception", [e.message]); });
  window.addEventListener("unhandledrejection", function (e) {
    push("rejection", [e.reason && e.reason.message ? e.reason.message : e.reason]);
  });
  document.addEventListener("securitypolicyviolation", function (e) { push("csp", [e.violatedDirective, e.blockedURI]); });
})();
)JS";

struct Folder {
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "kavlud-ftgui-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

ft::LocalFolders home_only(const fs::path& home) {
  ft::LocalFolders folders;
  folders.home = [h = home.string()] { return std::optional<std::string>(h); };
  folders.media = (home / "no-media").string();
  return folders;
}

class FileTransferWindow : public WindowTest {
 protected:
  Folder remote;
  Folder local;
  Runtime runtime{RuntimeOptions{.worker_threads = 2}};
  ft::FileTransferTable sender{ft::UserFolders{}};
  ft::FileTransferTable receiver{
      ft::UserFolders{[this] { return std::optional<std::string>(local.path.string()); }, {}}};
  shell::Shell* shell = nullptr;

  void emit_result(Json payload) { (void)shell->emit_all("file-transfer-fs-result", payload); }

  // The peer's side of a fetch, as the session manager drives it.
  void copy_to_local(const Json& payload) {
    const std::string request = payload["requestId"];
    emit_result({{"requestId", request}, {"op", "fetch"}});
    auto files = ft::fs_walk_paths(payload["paths"].get<std::vector<std::string>>());
    ASSERT_TRUE(files) << files.error();
    receiver.allow_destination(payload["destDir"]);
    for (const ft::WalkEntry& file : *files) {
      auto sending = sender.prepare_send(file.path, std::nullopt);
      ASSERT_TRUE(sending) << sending.error();
      auto receiving = receiver.prepare_receive(sending->id, sending->name, sending->size,
                                                payload["destDir"].get<std::string>(), file.relative_path);
      ASSERT_TRUE(receiving) << receiving.error();
      (void)shell->emit_all("file-transfer-incoming", {{"id", sending->id},
                                                       {"name", sending->name},
                                                       {"size", sending->size},
                                                       {"relativePath", file.relative_path}});
      for (;;) {
        auto chunk = sender.read_chunk_base64(sending->id, std::nullopt);
        ASSERT_TRUE(chunk) << chunk.error();
        auto written =
            receiver.write_chunk(sending->id, (*chunk)["offset"].get<std::uint64_t>(), (*chunk)["data"].get<std::string>());
        ASSERT_TRUE(written) << written.error();
        (void)shell->emit_all("file-transfer-progress", {{"id", sending->id},
                                                         {"name", file.relative_path},
                                                         {"size", sending->size},
                                                         {"direction", "receive"},
                                                         {"transferred", *written},
                                                         {"status", "transferring"}});
        if ((*chunk)["done"].get<bool>()) break;
      }
      auto path = receiver.finish_receive(sending->id);
      ASSERT_TRUE(path) << path.error();
      sender.cancel(sending->id);
      (void)shell->emit_all("file-transfer-complete", {{"id", sending->id},
                                                       {"name", file.relative_path},
                                                       {"size", sending->size},
                                                       {"direction", "receive"},
                                                       {"path", *path}});
    }
  }

  // The main window's answers to the page's requests.
  void answer(const Json& message) {
    const std::string event = message["event"];
    const Json& payload = message["payload"];
    const bool remote_side = event.starts_with("file-transfer-ui-fs-");
    const ft::LocalFolders folders = home_only(remote_side ? remote.path : local.path);
    if (event == "file-transfer-ui-fs-roots" || event == "file-transfer-ui-local-roots") {
      auto roots = ft::fs_roots(folders);
      emit_result({{"requestId", payload["requestId"]}, {"op", remote_side ? "roots" : "local-roots"},
                   {"roots", Json(ft::to_json(*roots))}});
    } else if (event == "file-transfer-ui-fs-list" || event == "file-transfer-ui-local-list") {
      std::optional<std::string> path;
      if (payload["path"].is_string()) path = payload["path"].get<std::string>();
      auto listing = ft::fs_list_dir(path, folders);
      Json result = Json(ft::to_json(*listing));
      result["requestId"] = payload["requestId"];
      result["op"] = remote_side ? "list" : "local-list";
      emit_result(result);
    } else if (event == "file-transfer-ui-fs-fetch") {
      copy_to_local(payload);
    }
  }
};

TEST_F(FileTransferWindow, OpensListsBothSidesAndCompletesACopyStartedFromThePage) {
  std::ofstream(remote.path / "report.txt") << std::string(150'000, 'r');
  fs::create_directory(remote.path / "photos");
  std::ofstream(local.path / "mine.txt") << "local";

  ShellRun run;
  run.application_id = "com.kavlud.agent.filetransferview";
  run.language = "en";
  run.assets = std::make_shared<shell::AssetStore>(embedded_assets());
  run.user_scripts = {kProblemRecorder};
  // The main window only calls the command; the page under test is the
  // window it opens.
  run.windows = {shell::WindowOptions{.label = "main", .page = "file-transfer.html?role=target", .size = {400, 300}}};
  std::vector<Json> requests;
  run.answer_first = [&requests](shell::CommandCall& call) {
    if (call.name == "emit_file_transfer_event" && call.window == "file-transfer") {
      Json args;
      if (kavlud::json::read_json_value(call.args, args)) requests.push_back(std::move(args));
    }
    return false;
  };
  run_shell(run, [&](shell::Shell& running) {
    shell = &running;
    FileCommandServices services;
    services.runtime = &runtime;
    services.table = &receiver;
    services.open_window = [&running](const shell::WindowOptions& window_options) { return running.open_window(window_options); };
    install_file_command_services(std::move(services));

    ASSERT_TRUE(wait_for_value(running, "main", "window.KavludShell && document.readyState === 'complete' ? true : null"));
    evaluate(running, "main",
             "KavludShell.invoke('open_file_transfer_window', {sessionId: 's-1'}).then(v => window.__opened = {ok: v}, "
             "e => window.__opened = {err: String(e)}); true");
    EXPECT_EQ(wait_for_value(running, "main", "window.__opened || null"), R"({"ok":null})");
    ASSERT_TRUE(running.has_window("file-transfer"));
    auto size = running.inner_size("file-transfer");
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 960);
    EXPECT_EQ(size->height, 600);

    // Serve the page's requests as they come, until both panes are listed.
    const auto serve = [&] {
      while (!requests.empty()) {
        const Json next = requests.front();
        requests.erase(requests.begin());
        answer(next);
      }
    };
    const auto listed = [&](const std::string& pane, const std::string& name) {
      return "Array.from(document.querySelectorAll('#ft-pane-" + pane +
             " .ft-row-name')).some(n => n.textContent === '" + name + "') ? true : null";
    };
    ASSERT_TRUE(pump_until([&] {
      serve();
      auto remote_ok = evaluate(running, "file-transfer", listed("remote", "report.txt"));
      auto local_ok = evaluate(running, "file-transfer", listed("local", "mine.txt"));
      return remote_ok == "true" && local_ok == "true";
    })) << "the panes were not listed";
    EXPECT_EQ(evaluate(running, "file-transfer", "document.querySelector('#ft-pane-remote .ft-pane-path').textContent"),
              Json(remote.path.string()).dump());
    // The page draws in the program's embedded family, and each row's icon
    // is a drawing of its own size, not a character a desktop may lack.
    EXPECT_EQ(wait_for_value(running, "file-transfer",
                             "[...document.fonts].some(f => f.family.includes('DM Sans') && f.status === 'loaded') &&"
                             " getComputedStyle(document.querySelector('.ft-row-name')).fontFamily.includes('DM Sans')"
                             " ? true : null"),
              "true");
    EXPECT_EQ(evaluate(running, "file-transfer",
                       "Array.from(document.querySelectorAll('#ft-pane-remote .ft-row')).map(r => {"
                       " const b = r.querySelector('svg.ft-row-icon').getBoundingClientRect();"
                       " return [r.querySelector('.ft-row-name').textContent, b.width, b.height]; })"),
              R"([["photos",16,16],["report.txt",16,16]])");

    // Select the remote file and copy it with the arrow button.
    evaluate(running, "file-transfer",
             "Array.from(document.querySelectorAll('#ft-pane-remote .ft-row')).find(r => "
             "r.querySelector('.ft-row-name').textContent === 'report.txt').click(); "
             "document.getElementById('ft-copy-to-local').click(); true");
    ASSERT_TRUE(pump_until([&] {
      serve();
      return evaluate(running, "file-transfer",
                      "(document.querySelector('.ft-item-line') || {}).textContent || null") ==
             Json("Remote → Local · 146.5 KB / 146.5 KB · Done").dump();
    })) << evaluate(running, "file-transfer", "document.getElementById('ft-queue').textContent").value_or("");
    std::ifstream copied(local.path / "report.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), std::string(150'000, 'r'));
    // The local pane is listed again after the completion and shows the file.
    ASSERT_TRUE(pump_until([&] {
      serve();
      return evaluate(running, "file-transfer", listed("local", "report.txt")) == "true";
    }));
    pump_for(300ms);
    Screenshot().save(::testing::TempDir() + "kavlud-file-transfer.png");
    EXPECT_EQ(evaluate(running, "file-transfer", "window.__problems"), "[]");
  });
  runtime.stop();
}

}  // namespace
}  // namespace kavlud::app
