// The GTK shell in this process on a private Xvfb, driven from a second thread the way the
// agent's tasks drive it, and looked at from the outside through a separate X connection.
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "app/shell_glue.hpp"
#include "app/tray.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "support/fake_shell.hpp"
#include "support/scratch.hpp"
#include "xvfb.hpp"

namespace quelbrin {
namespace {

using namespace std::chrono_literals;

struct TrayRecord {
  std::mutex mu;
  std::optional<platform::TraySpec> spec;
  std::size_t icon_bytes = 0;
};

class RecordingTray final : public platform::TrayBackend {
 public:
  explicit RecordingTray(std::shared_ptr<TrayRecord> r) : r_(std::move(r)) {}
  Status show(const platform::TraySpec& spec, const std::vector<unsigned char>& icon_png) override {
    std::lock_guard lk(r_->mu);
    r_->spec = spec;
    r_->icon_bytes = icon_png.size();
    return {};
  }

 private:
  std::shared_ptr<TrayRecord> r_;
};

constexpr const char* kPage =
    "<html><body style='background:#2a7;color:#fff;font:32px sans-serif'><h1>Quelbrin</h1>"
    "<p>sayfa</p><script>window.loads = (window.loads || 0) + 1;</script></body></html>";

// Private folders for WebKit's caches and the runtime files.
void use_private_home(const testing::ScratchDir& home) {
  for (const char* sub : {"cache", "data", "config", "rt"}) std::filesystem::create_directories(home / sub);
  ::chmod((home / "rt").c_str(), 0700);
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home / "rt").c_str(), 1);
}

TEST(GtkShellWindow, CloseHidesAndShowBringsBackTheSamePage) {
  testing::XvfbServer x{testing::kWindowScreen};
  ASSERT_FALSE(x.display().empty());
  setenv("DISPLAY", x.display().c_str(), 1);
  testing::ScratchDir home;
  use_private_home(home);

  auto tray = std::make_shared<TrayRecord>();
  auto made = platform::gtk::make_shell(
      {platform::gtk::default_icon_png(), [tray] { return std::make_unique<RecordingTray>(tray); }});
  ASSERT_TRUE(made.ok()) << made.error();
  platform::gtk::GtkShell& shell = **made;

  Runtime runtime(1, 1);
  auto state = std::make_shared<StateRegistry>();
  state->manage(std::make_shared<WindowHost>(WindowHost{&shell}));
  AppHandle app{std::make_shared<testing::FakeShell>(), state, &runtime};

  // Every wait is on the condition itself, bounded generously: on a busy machine WebKit's
  // start and each answer of the loop can take seconds. The scripts are idempotent, so one
  // asked again after a late answer does not change what the page holds.
  auto visible_is = [&](platform::Window* w, bool want) {
    return testing::eventually([&] { return w->is_visible() == std::optional<bool>(want); }, 30s);
  };
  auto script_gives = [&](const std::string& script, const std::string& want) {
    std::optional<std::string> got;
    bool ok = testing::eventually([&] { return (got = shell.evaluate_script("main", script)) == want; }, 30s);
    EXPECT_TRUE(ok) << script << " gave " << got.value_or("(no answer)");
  };
  auto drive = [&] {
    platform::Window* window = shell.window("main");
    if (!window) return ADD_FAILURE() << "no window";
    testing::XClient xc(x.display());
    ::Window xw = 0;
    ASSERT_TRUE(testing::eventually([&] { return (xw = xc.find("Quelbrin")) != 0 && xc.viewable(xw); }, 60s));
    ASSERT_TRUE(testing::eventually([&] { return shell.page_loads("main") >= 1; }, 60s));
    EXPECT_TRUE(testing::eventually([&] { return xc.colours_in(xw) >= 3; }, 60s)) << "the window shows a blank area";
    EXPECT_TRUE(visible_is(window, true)) << "query answered across threads";
    script_gives("window.mark = 41; String(window.mark)", "41");

    xc.request_close(xw);
    EXPECT_TRUE(testing::eventually([&] { return !xc.viewable(xw); }, 30s)) << "close must hide the window";
    EXPECT_TRUE(visible_is(window, false));
    // The page keeps running while hidden, with what it held.
    script_gives("window.hidden_mark = window.mark + 1; String(window.hidden_mark)", "42");

    show_main_window(app);
    EXPECT_TRUE(testing::eventually([&] { return xc.viewable(xw); }, 30s)) << "show must bring the window back";
    EXPECT_TRUE(visible_is(window, true));
    // Not reloaded: both marks are still there and the page ran once.
    script_gives("window.mark + '/' + window.hidden_mark + '/' + window.loads", "41/42/1");
    EXPECT_EQ(shell.page_loads("main"), 1u);
  };

  std::thread driver;
  int code = shell.run([&] {
    Status st = shell.create_window(main_window_spec(), on_window_event_handler);
    EXPECT_TRUE(st.ok()) << st.error();
    EXPECT_TRUE(shell.load_html("main", kPage, "http://127.0.0.1/").ok());
    Status t = build_tray(app);
    EXPECT_TRUE(t.ok()) << t.error();
    show_main_window(app);
    driver = std::thread([&] {
      drive();
      shell.request_exit(7);
    });
  });
  driver.join();
  EXPECT_EQ(code, 7) << "the loop ends with the requested code";

  std::lock_guard lk(tray->mu);
  ASSERT_TRUE(tray->spec.has_value()) << "the tray received no menu";
  EXPECT_EQ(tray->spec->id, "quelbrin-main");
  std::vector<std::string> ids;
  for (const auto& item : tray->spec->items) ids.push_back(item.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"show", "end_session", "quit"}));
  EXPECT_GT(tray->icon_bytes, 0u);
  runtime.stop();
}

// The webview's page processes below this process (through a sandbox's helpers, if any).
std::vector<pid_t> web_processes() {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string base = entry.path().filename().string();
    if (base.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = testing::read_file(entry.path() / "stat");
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    pid_t pid = std::atoi(base.c_str());
    name[pid] = stat.substr(open + 1, close - open - 1);
    parent[pid] = std::atoi(stat.c_str() + close + 4);  // after ") S "
  }
  std::vector<pid_t> out;
  for (const auto& [pid, comm] : name) {
    if (comm.rfind("WebKitWebProces", 0) != 0) continue;
    for (pid_t p = parent[pid]; p > 1; p = parent.count(p) ? parent[p] : 0) {
      if (p == ::getpid()) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

TEST(GtkShellWindow, APageWhoseProcessDiedIsLoadedAgain) {
  testing::XvfbServer x{testing::kWindowScreen};
  ASSERT_FALSE(x.display().empty());
  setenv("DISPLAY", x.display().c_str(), 1);
  testing::ScratchDir home;
  use_private_home(home);
  testing::LogCapture log("info");

  auto made = platform::gtk::make_shell({platform::gtk::default_icon_png(), {}});
  ASSERT_TRUE(made.ok()) << made.error();
  platform::gtk::GtkShell& shell = **made;

  auto drive = [&] {
    ASSERT_TRUE(testing::eventually([&] { return shell.page_loads("main") >= 1; }, 60s));
    std::optional<std::string> got;
    ASSERT_TRUE(testing::eventually([&] {
      got = shell.evaluate_script("main", "window.mark = 5; String(window.mark)");
      return got.has_value() && *got == "5";
    }, 30s));
    std::vector<pid_t> renderers;
    ASSERT_TRUE(testing::eventually([&] { return !(renderers = web_processes()).empty(); }, 30s));
    for (pid_t pid : renderers) ::kill(pid, SIGKILL);

    EXPECT_TRUE(testing::eventually([&] { return shell.page_loads("main") >= 2; }, 60s)) << "the page stays blank";
    // A fresh page: what the old one held is gone, and the new one runs.
    EXPECT_TRUE(testing::eventually(
        [&] { return (got = shell.evaluate_script("main", "String(window.mark) + '/' + window.loads")) == "undefined/1"; },
        30s))
        << got.value_or("(no answer)");
    EXPECT_NE(log.take().find("pencere sayfasının işlemi çöktü; sayfa yeniden yükleniyor"), std::string::npos);
  };

  std::thread driver;
  shell.run([&] {
    Status st = shell.create_window(main_window_spec(), on_window_event_handler);
    EXPECT_TRUE(st.ok()) << st.error();
    EXPECT_TRUE(shell.load_html("main", kPage, "http://127.0.0.1/").ok());
    shell.window("main")->show();
    driver = std::thread([&] {
      drive();
      shell.request_exit(0);
    });
  });
  driver.join();
}

TEST(GtkShellWindow, TrayNeedsADefaultIcon) {
  testing::XvfbServer x{testing::kWindowScreen};
  ASSERT_FALSE(x.display().empty());
  setenv("DISPLAY", x.display().c_str(), 1);
  auto made = platform::gtk::make_shell({{}, [] { return std::unique_ptr<platform::TrayBackend>(); }});
  ASSERT_TRUE(made.ok()) << made.error();
  Status st = (*made)->build_tray(platform::TraySpec{});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "tray: no default window icon");
}

}  // namespace
}  // namespace quelbrin
