// The tray icon on libayatana-appindicator3. The indicator host owns the pointer: it opens
// the menu itself and reports no clicks on the icon, so only the menu items reach the
// handlers; the middle button activates "show" where the host supports it.
#include <gio/gio.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/linux/gtk_shell.hpp"
#include "platform/paths.hpp"

namespace quelbrin::platform::gtk {

namespace {

struct ItemBinding {
  std::function<void(const std::string&)> handler;
  std::string id;
};

// The indicator takes its icon by name from a folder; the folder is private to the user.
Result<std::filesystem::path> write_icon(const std::vector<unsigned char>& png) {
  auto folder = private_runtime_dir("quelbrin-icons");
  if (!folder) return make_error("tray: icon folder: " + folder.error());
  const std::filesystem::path dir = *folder;
  std::filesystem::path file = dir / "quelbrin-agent.png";
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  if (!out) return make_error("tray: icon file: " + file.string());
  return dir;
}

class AyatanaTray final : public TrayBackend {
 public:
  ~AyatanaTray() override {
    for (auto* b : bindings_) delete b;
    if (indicator_) g_object_unref(indicator_);
  }

  Status show(const TraySpec& spec, const std::vector<unsigned char>& icon_png) override {
    // The indicator is a service on the session bus; without a bus no host can show it, and
    // the library, left to find that out by itself, reads past its own data in an idle call.
    GError* bus_error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error);
    if (!bus) {
      std::string why = bus_error ? bus_error->message : "unknown";
      g_clear_error(&bus_error);
      return make_error("tray: no session bus: " + why);
    }
    g_object_unref(bus);
    auto dir = write_icon(icon_png);
    if (!dir) return make_error(dir.error());
    indicator_ = app_indicator_new_with_path(spec.id.c_str(), "quelbrin-agent", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             dir->c_str());
    if (!indicator_) return make_error("tray: app_indicator_new failed");
    app_indicator_set_title(indicator_, spec.tooltip.c_str());
    GtkWidget* menu = gtk_menu_new();
    if (!menu) return make_error("tray: gtk_menu_new failed");
    GtkWidget* show_item = nullptr;
    for (const auto& item : spec.items) {
      GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
      if (!mi) return make_error("tray: menu item " + item.id);
      auto* binding = new ItemBinding{spec.on_menu_event, item.id};
      bindings_.push_back(binding);
      g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                         auto* b = static_cast<ItemBinding*>(data);
                         if (b->handler) b->handler(b->id);
                       }),
                       binding);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
      if (item.id == "show") show_item = mi;
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    if (show_item) app_indicator_set_secondary_activate_target(indicator_, show_item);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

 private:
  AppIndicator* indicator_ = nullptr;
  std::vector<ItemBinding*> bindings_;
};

}  // namespace

std::unique_ptr<TrayBackend> make_ayatana_tray() { return std::make_unique<AyatanaTray>(); }

}  // namespace quelbrin::platform::gtk
