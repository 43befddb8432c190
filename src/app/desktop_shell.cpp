#include "app/desktop_shell.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "app/page_access.hpp"
#include "app/page_assets.hpp"
#include "app/setup.hpp"
#include "app/shell_glue.hpp"
#include "build_config.hpp"
#include "core/entry_points.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "session/send_file_command.hpp"
#include "session/session_services.hpp"
#include "session/ui_commands.hpp"
#include "update/update_services.hpp"
#include "util/log.hpp"
#include "util/panic.hpp"
#include "util/thread.hpp"

namespace quelbrin {

Status DesktopAppShell::emit_event(std::string_view name, std::string payload_json) {
  std::lock_guard lk(mu_);
  if (!bridge_) return make_error("app shell: the page bridge is not running");
  return bridge_->emit(name, std::move(payload_json));
}

void DesktopAppShell::show_main_window() { quelbrin::show_main_window(AppHandle{nullptr, state_, runtime_}); }

void DesktopAppShell::raise_main_window_for_prompt() {
  quelbrin::raise_main_window_for_prompt(AppHandle{nullptr, state_, runtime_});
}

void DesktopAppShell::exit_app(int code) {
  if (shell_.request_exit(code)) return;
  log::error(log::target::kLib, "çıkış isteği olay döngüsüne iletilemedi; süreç kendisi sonlanıyor");
  std::fflush(nullptr);
  std::_Exit(code);
}

void DesktopAppShell::set_bridge(PageBridge* bridge) {
  std::lock_guard lk(mu_);
  bridge_ = bridge;
}

namespace {

// What the shell is built from: fixed when the executable is built.
struct AppContext {
  platform::WindowSpec window;
  std::vector<unsigned char> icon_png;
};

AppContext build_app_context() {
  AppContext ctx;
  ctx.window = main_window_spec();
  if (auto logo = PageAssets().serve("/quel-brin.png"); logo && logo->path == "/quel-brin.png") {
    ctx.icon_png.assign(logo->body.begin(), logo->body.end());
  } else {
    ctx.icon_png = platform::gtk::default_icon_png();
  }
  return ctx;
}

// Hand-overs that arrive before the window exists have nothing to bring forward; the
// setup step shows the window anyway.
struct HandoverSink {
  std::mutex mu;
  std::function<void(std::string)> target;

  void deliver(std::string text) {
    std::lock_guard lk(mu);
    if (target) target(std::move(text));
  }
  void set(std::function<void(std::string)> t) {
    std::lock_guard lk(mu);
    target = std::move(t);
  }
};

std::string working_directory() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

}  // namespace

int run_desktop_shell_with(const std::vector<std::string>& args, DesktopShellDeps deps) {
  auto sink = std::make_shared<HandoverSink>();
  auto guard = platform::claim_single_instance(
      build::kAppIdentifier, platform::encode_handover(working_directory(), args),
      [sink](std::string text) { sink->deliver(std::move(text)); }, deps.single_instance);
  if (!guard) {
    log::error(log::target::kLib, "tek örnek denetimi başarısız: {}", guard.error());
    std::fprintf(stderr, "Quelbrin: %s\n", guard.error().c_str());
    return 1;
  }
  if (!*guard) {
    log::info(log::target::kLib, "Quelbrin zaten çalışıyor; pencere öne getirildi");
    return 0;
  }

  AppContext context;
  auto builder = spawn_thread("app-context", [&context] { context = build_app_context(); }, 8u << 20);
  if (!builder) fatal("unable to create thread with 8MiB stack: " + builder.error());
  if (auto panic = builder->join()) {
    std::fputs("Quelbrin: the app context failed during creation\n", stderr);
    return kPanicExitCode;
  }

  auto shell = platform::gtk::make_shell({std::move(context.icon_png), std::move(deps.make_tray)});
  if (!shell) fatal("Uygulama oluşturulamadı: " + shell.error());
  platform::gtk::GtkShell& gtk_shell = **shell;

  auto state = std::make_shared<StateRegistry>();
  Runtime runtime;
  auto app_shell = std::make_shared<DesktopAppShell>(gtk_shell, state, &runtime);
  AppHandle app{app_shell, state, &runtime};
  // A stopped agent ends as the tray's quit ends it: the loop returns and everything below
  // it is taken down, the page's URL file with it.
  gtk_shell.on_stop_signals([app](int sig) {
    log::info(log::target::kLib, "{} alındı; Quelbrin kapanıyor", sig == SIGINT ? "SIGINT" : "SIGTERM");
    exit_app(app);
  });
  state->manage(std::make_shared<WindowHost>(WindowHost{&gtk_shell}));
  state->manage(deps.services ? deps.services : std::make_shared<AgentServices>(AgentServices::defaults(runtime)));
  register_manager_session_services(app);
  update::register_self_update(app);
  state->manage(std::make_shared<FilePicker>(FilePicker{
      [&gtk_shell](const platform::OpenFileDialog& dialog, FilePicker::Done done) {
        // A request the loop drops unrun releases `done`, which answers "nothing".
        gtk_shell.invoke([dialog, done] { done(platform::gtk::run_open_file_dialog(dialog)); });
      }}));

  // The dispatcher hands every call to the runtime: nothing a command waits for (systemctl,
  // pkexec, scrypt, the clipboard) may hold up the window's event loop or the bridge.
  CommandHandler handler = deps.command_handler ? deps.command_handler : make_command_handler(app);
  auto bridge = PageBridge::start(std::move(handler), deps.bridge);
  if (!bridge) fatal("Uygulama oluşturulamadı: " + bridge.error());
  app_shell->set_bridge(bridge->get());

  sink->set([app, &gtk_shell](std::string text) {
    gtk_shell.invoke([app, text = std::move(text)] {
      platform::Handover h = platform::decode_handover(text);
      on_second_instance(app, h.args, h.cwd);
    });
  });

  std::string setup_failure;
  bool setup_failed = false;
  int code = gtk_shell.run([&] {
    Status st = gtk_shell.create_window(context.window, on_window_event_handler);
    if (st) {
      gtk_shell.window(kMainWindowLabel)
          ->load_url((*bridge)->url(), platform::PageCookie{std::string(kTokenCookie), (*bridge)->token(),
                                                            "127.0.0.1", "/"});
      st = setup_app(app);
    }
    if (!st) {
      setup_failed = true;
      setup_failure = st.error();
      gtk_shell.request_exit(kPanicExitCode);
    }
  });

  sink->set(nullptr);
  app_shell->set_bridge(nullptr);
  (*bridge)->stop();
  runtime.stop();
  state->clear();
  if (setup_failed) fatal("Failed to setup app: " + setup_failure);
  return code;
}

int run_desktop_shell(const std::vector<std::string>& args) { return run_desktop_shell_with(args, {}); }

}  // namespace quelbrin
