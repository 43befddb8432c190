#include "platform/linux/gtk_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include "util/log.hpp"

namespace quelbrin::platform::gtk {

namespace {

// Off the main thread a request always becomes an idle source of the default context.
// g_main_context_invoke would run it on the calling thread whenever that thread manages to
// acquire the context (before the loop runs, for instance), and GTK must never be touched
// from another thread.
gboolean run_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void drop_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

template <class T>
struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool done = false;
};

cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  auto* out = static_cast<std::vector<unsigned char>*>(closure);
  out->insert(out->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

class WebWindow;

struct GtkShell::Impl {
  ShellOptions options;
  std::function<void(int)> on_stop_signal;
  std::vector<guint> signal_sources;
  std::thread::id main_id = std::this_thread::get_id();
  std::atomic<bool> loop_done{false};
  std::atomic<int> exit_code{0};
  GdkPixbuf* icon = nullptr;
  std::mutex windows_mu;
  std::vector<std::unique_ptr<WebWindow>> windows;  // never removed: the window lives with the process
  std::unique_ptr<TrayBackend> tray;

  bool on_main() const { return std::this_thread::get_id() == main_id; }

  bool invoke(std::function<void()> task) {
    if (on_main()) {
      task();
      return true;
    }
    if (loop_done.load()) return false;
    g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)), drop_task);
    return true;
  }

  // Runs `f` on the main thread and waits for its answer at most the bound.
  template <class T>
  std::optional<T> query(std::function<std::optional<T>()> f) {
    if (on_main()) return f();
    auto answer = std::make_shared<Answer<T>>();
    bool sent = invoke([answer, f = std::move(f)] {
      auto v = f();
      std::lock_guard lk(answer->mu);
      answer->value = std::move(v);
      answer->done = true;
      answer->cv.notify_all();
    });
    if (!sent) return std::nullopt;
    std::unique_lock lk(answer->mu);
    if (!answer->cv.wait_for(lk, Window::kQueryBound, [&] { return answer->done; })) return std::nullopt;
    return answer->value;
  }

  WebWindow* find(std::string_view label);
};

class WebWindow final : public Window {
 public:
  WebWindow(GtkShell::Impl& shell, std::string label, WindowEventHandler handler)
      : shell_(shell), label_(std::move(label)), handler_(std::move(handler)) {}

  const std::string& label() const override { return label_; }

  void show() override {
    // Showing never takes the focus on its own; `focus` does that when the glue asks.
    shell_.invoke([this] {
      gtk_window_set_focus_on_map(GTK_WINDOW(win_), FALSE);
      gtk_widget_show(win_);
    });
  }
  void hide() override {
    shell_.invoke([this] { gtk_widget_hide(win_); });
  }
  void unminimise() override {
    shell_.invoke([this] { gtk_window_deiconify(GTK_WINDOW(win_)); });
  }
  void focus() override {
    shell_.invoke([this] {
      gtk_window_present(GTK_WINDOW(win_));
      if (GdkWindow* gw = gtk_widget_get_window(win_)) gdk_window_focus(gw, GDK_CURRENT_TIME);
    });
  }
  void request_attention() override {
    // The urgency hint is X11's attention request; it is taken back when the user comes to
    // the window (focus-in below).
    shell_.invoke([this] { gtk_window_set_urgency_hint(GTK_WINDOW(win_), TRUE); });
  }
  std::optional<bool> is_visible() override {
    return shell_.query<bool>([this]() -> std::optional<bool> { return gtk_widget_get_visible(win_) != FALSE; });
  }
  std::optional<bool> is_minimised() override {
    return shell_.query<bool>([this]() -> std::optional<bool> {
      GdkWindow* gw = gtk_widget_get_window(win_);
      if (!gw) return false;
      return (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    });
  }
  void load_url(std::string url, std::optional<PageCookie> cookie) override {
    shell_.invoke([this, url = std::move(url), cookie = std::move(cookie)] {
      load_ = [this, url, cookie] { load_with_cookie(url, cookie); };
      load_();
    });
  }

  void load_html(std::string html, std::string base) {
    shell_.invoke([this, html = std::move(html), base = std::move(base)] {
      load_ = [this, html, base] { webkit_web_view_load_html(view_, html.c_str(), base.c_str()); };
      load_();
    });
  }

  std::optional<std::string> evaluate(std::string script) {
    if (shell_.on_main()) return std::nullopt;
    auto answer = std::make_shared<Answer<std::string>>();
    bool sent = shell_.invoke([this, answer, script = std::move(script)] {
      auto* hold = new std::shared_ptr<Answer<std::string>>(answer);
      webkit_web_view_evaluate_javascript(
          view_, script.c_str(), -1, nullptr, nullptr, nullptr,
          [](GObject* src, GAsyncResult* res, gpointer data) {
            std::unique_ptr<std::shared_ptr<Answer<std::string>>> a(
                static_cast<std::shared_ptr<Answer<std::string>>*>(data));
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
            std::optional<std::string> text;
            if (v) {
              char* s = jsc_value_to_string(v);
              text = s ? s : "";
              g_free(s);
              g_object_unref(v);
            }
            if (err) g_error_free(err);
            std::lock_guard lk((*a)->mu);
            (*a)->value = std::move(text);
            (*a)->done = true;
            (*a)->cv.notify_all();
          },
          hold);
    });
    if (!sent) return std::nullopt;
    std::unique_lock lk(answer->mu);
    if (!answer->cv.wait_for(lk, Window::kQueryBound, [&] { return answer->done; })) return std::nullopt;
    return answer->value;
  }

  unsigned page_loads() const { return loads_.load(); }

  // Main thread.
  Status create(const WindowSpec& spec) {
    win_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!win_) return make_error("window: gtk_window_new failed");
    gtk_window_set_title(GTK_WINDOW(win_), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win_), spec.width, spec.height);
    GdkGeometry geo{};
    geo.min_width = spec.min_width;
    geo.min_height = spec.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(win_), nullptr, &geo, GDK_HINT_MIN_SIZE);

    // Ephemeral: the page's cache, cookies and storage live in memory only, so nothing of
    // it (the access cookie least of all) ever reaches the user's folders.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    g_object_unref(context);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    // The page is a small local form; software drawing keeps it working on every X server.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    gtk_container_add(GTK_CONTAINER(win_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));

    g_signal_connect(win_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       return static_cast<WebWindow*>(self)->deliver(WindowEventKind::CloseRequested) ? TRUE : FALSE;
                     }),
                     this);
    g_signal_connect(win_, "focus-in-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                       gtk_window_set_urgency_hint(GTK_WINDOW(w), FALSE);
                       return FALSE;
                     }),
                     nullptr);
    g_signal_connect(win_, "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState*, gpointer self) -> gboolean {
                       static_cast<WebWindow*>(self)->deliver(WindowEventKind::Resized);
                       return FALSE;
                     }),
                     this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer self) {
                       if (ev == WEBKIT_LOAD_FINISHED) static_cast<WebWindow*>(self)->loads_.fetch_add(1);
                     }),
                     this);
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
                       static_cast<WebWindow*>(self)->on_page_process_ended(reason);
                     }),
                     this);
    if (spec.visible) gtk_widget_show(win_);
    return {};
  }

 private:
  bool deliver(WindowEventKind kind) { return handler_ ? handler_(*this, kind) : false; }

  struct CookieLoad {
    WebWindow* window;
    std::string url;
  };

  // Main thread. The load waits for the cookie: the page's first request needs it.
  void load_with_cookie(const std::string& url, const std::optional<PageCookie>& cookie) {
    if (!cookie) {
      webkit_web_view_load_uri(view_, url.c_str());
      return;
    }
    SoupCookie* c = soup_cookie_new(cookie->name.c_str(), cookie->value.c_str(), cookie->host.c_str(),
                                    cookie->path.c_str(), -1);
    soup_cookie_set_http_only(c, TRUE);
    soup_cookie_set_same_site_policy(c, SOUP_SAME_SITE_POLICY_STRICT);
    WebKitCookieManager* jar =
        webkit_website_data_manager_get_cookie_manager(webkit_web_view_get_website_data_manager(view_));
    webkit_cookie_manager_add_cookie(
        jar, c, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          std::unique_ptr<CookieLoad> load(static_cast<CookieLoad*>(data));
          GError* err = nullptr;
          if (!webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(src), res, &err)) {
            // Loaded anyway: the page then shows that the bridge refused it.
            log::warn(log::target::kLib, "pencere çerezi ayarlanamadı: {}", err ? err->message : "?");
          }
          if (err) g_error_free(err);
          webkit_web_view_load_uri(load->window->view_, load->url.c_str());
        },
        new CookieLoad{this, url});
    soup_cookie_free(c);
  }

  // Main thread. A page whose process died shows nothing and answers nothing (a consent
  // prompt among it): it is loaded again. A process that keeps dying is given a pause
  // between loads, so that the loop does not spin.
  void on_page_process_ended(WebKitWebProcessTerminationReason reason) {
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                   ? "çöktü"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "bellek sınırını aştı"
                                                                           : "sonlandırıldı";
    log::warn(log::target::kLib, "pencere sayfasının işlemi {}; sayfa yeniden yükleniyor", why);
    auto now = std::chrono::steady_clock::now();
    bool again_soon = last_end_ && now - *last_end_ < kQuickEnd;
    last_end_ = now;
    if (!load_) return;
    if (!again_soon) {
      load_();
      return;
    }
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(kReloadPause.count()),
        +[](gpointer self) -> gboolean {
          auto* w = static_cast<WebWindow*>(self);
          if (w->load_) w->load_();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }

  static constexpr std::chrono::seconds kQuickEnd{10};
  static constexpr std::chrono::milliseconds kReloadPause{3000};

  GtkShell::Impl& shell_;
  std::string label_;
  WindowEventHandler handler_;
  GtkWidget* win_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::atomic<unsigned> loads_{0};
  // The window's last load, to repeat when the page's process dies. Main thread only.
  std::function<void()> load_;
  std::optional<std::chrono::steady_clock::time_point> last_end_;
};

WebWindow* GtkShell::Impl::find(std::string_view label) {
  std::lock_guard lk(windows_mu);
  for (auto& w : windows) {
    if (w->label() == label) return w.get();
  }
  return nullptr;
}

Result<std::unique_ptr<GtkShell>> make_shell(ShellOptions options) {
  if (!gtk_init_check(nullptr, nullptr)) return make_error("shell: GTK cannot open the display");
  auto impl = std::make_unique<GtkShell::Impl>();
  impl->options = std::move(options);
  if (!impl->options.icon_png.empty()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* err = nullptr;
    if (gdk_pixbuf_loader_write(loader, impl->options.icon_png.data(), impl->options.icon_png.size(), &err) &&
        gdk_pixbuf_loader_close(loader, &err)) {
      if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader)) {
        impl->icon = GDK_PIXBUF(g_object_ref(pb));
        gtk_window_set_default_icon(impl->icon);
      }
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    if (err) {
      log::warn(log::target::kLib, "pencere simgesi okunamadı: {}", err->message);
      g_error_free(err);
    }
    g_object_unref(loader);
  }
  return std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkShell::~GtkShell() {
  if (impl_ && impl_->icon) g_object_unref(impl_->icon);
}

int GtkShell::run(std::function<void()> on_ready) {
  impl_->main_id = std::this_thread::get_id();
  if (on_ready) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(on_ready)), drop_task);
  }
  gtk_main();
  impl_->loop_done.store(true);
  // With the loop gone nobody would handle them: the signals' default action comes back.
  if (!impl_->signal_sources.empty()) {
    for (guint id : impl_->signal_sources) g_source_remove(id);
    impl_->signal_sources.clear();
    for (int sig : {SIGTERM, SIGINT}) std::signal(sig, SIG_DFL);
  }
  impl_->on_stop_signal = nullptr;
  return impl_->exit_code.load();
}

void GtkShell::on_stop_signals(std::function<void(int)> handler) {
  impl_->on_stop_signal = std::move(handler);
  for (int sig : {SIGTERM, SIGINT}) {
    impl_->signal_sources.push_back(g_unix_signal_add_full(
        G_PRIORITY_HIGH, sig,
        +[](gpointer data) -> gboolean {
          auto* pair = static_cast<std::pair<Impl*, int>*>(data);
          if (pair->first->on_stop_signal) pair->first->on_stop_signal(pair->second);
          return G_SOURCE_CONTINUE;
        },
        new std::pair<Impl*, int>(impl_.get(), sig), +[](gpointer data) { delete static_cast<std::pair<Impl*, int>*>(data); }));
  }
}

Status GtkShell::create_window(const WindowSpec& spec, WindowEventHandler on_event) {
  if (!on_main_thread()) return make_error("window: not on the main thread");
  if (impl_->find(spec.label)) return make_error("window: label exists already");
  auto w = std::make_unique<WebWindow>(*impl_, spec.label, std::move(on_event));
  if (Status st = w->create(spec); !st) return st;
  std::lock_guard lk(impl_->windows_mu);
  impl_->windows.push_back(std::move(w));
  return {};
}

Window* GtkShell::window(std::string_view label) { return impl_->find(label); }

Status GtkShell::build_tray(const TraySpec& spec) {
  if (!on_main_thread()) return make_error("tray: not on the main thread");
  if (!impl_->icon) return make_error("tray: no default window icon");
  auto tray = impl_->options.make_tray ? impl_->options.make_tray() : make_ayatana_tray();
  if (!tray) return make_error("tray: no tray backend");
  if (Status st = tray->show(spec, impl_->options.icon_png); !st) return st;
  impl_->tray = std::move(tray);
  return {};
}

bool GtkShell::request_exit(int code) {
  if (impl_->loop_done.load()) return false;
  impl_->exit_code.store(code);
  return impl_->invoke([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

bool GtkShell::invoke(std::function<void()> task) { return impl_->invoke(std::move(task)); }

bool GtkShell::on_main_thread() const { return impl_->on_main(); }

Status GtkShell::load_html(std::string_view label, std::string html, std::string base_url) {
  WebWindow* w = impl_->find(label);
  if (!w) return make_error("window: not found");
  w->load_html(std::move(html), std::move(base_url));
  return {};
}

std::optional<std::string> GtkShell::evaluate_script(std::string_view label, std::string script) {
  WebWindow* w = impl_->find(label);
  if (!w) return std::nullopt;
  return w->evaluate(std::move(script));
}

unsigned GtkShell::page_loads(std::string_view label) {
  WebWindow* w = impl_->find(label);
  return w ? w->page_loads() : 0;
}

std::vector<unsigned char> default_icon_png() {
  std::vector<unsigned char> out;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 64, 64);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0.10, 0.42, 0.78);
  cairo_arc(cr, 32, 32, 30, 0, 2 * G_PI);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_width(cr, 7);
  cairo_arc(cr, 30, 30, 14, 0, 2 * G_PI);
  cairo_stroke(cr);
  cairo_move_to(cr, 36, 36);
  cairo_line_to(cr, 48, 48);
  cairo_stroke(cr);
  cairo_destroy(cr);
  cairo_surface_write_to_png_stream(surface, append_png, &out);
  cairo_surface_destroy(surface);
  return out;
}

}  // namespace quelbrin::platform::gtk
