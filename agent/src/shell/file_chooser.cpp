#include "shell/file_chooser.hpp"

#include "shell/main_thread.hpp"

#include <gtk/gtk.h>

#include <future>
#include <memory>

namespace kavlud::shell {

std::optional<std::string> choose_file_to_open(const std::string& title) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
  std::optional<std::string> chosen;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    std::unique_ptr<char, decltype(&g_free)> path(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)), &g_free);
    if (path) chosen = std::string(path.get());
  }
  gtk_widget_destroy(dialog);
  return chosen;
}

std::optional<std::string> choose_file_to_open_from_worker(const std::string& title) {
  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  std::future<std::optional<std::string>> answer = promise->get_future();
  post_to_main_thread([promise, title] { promise->set_value(choose_file_to_open(title)); });
  return answer.get();
}

}  // namespace kavlud::shell
