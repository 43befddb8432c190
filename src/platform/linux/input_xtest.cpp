// The input synthesiser on X11: XTest on an X connection of the synthesiser's own. Named
// keys go through a virtual-key to keysym table; typed characters use the key that already
// produces them when there is one, and otherwise a free keycode mapped to the character.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "platform/linux/x11_connection.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "platform/input.hpp"

namespace quelbrin::platform {

namespace {

// More notches than any wheel turns between two events; a larger count from the viewer
// would only keep the thread (and the X server) busy.
constexpr std::int32_t kMaxWheelNotches = 100;
// Free keycodes taken in turn for typed characters, so that a client still reading the
// previous character never sees its key remapped under it.
constexpr std::size_t kMaxSpareKeycodes = 16;

KeySym keysym_for_virtual_key(std::uint8_t v) {
  switch (v) {
    case vk::kBack: return XK_BackSpace;
    case vk::kTab: return XK_Tab;
    case vk::kReturn: return XK_Return;
    case vk::kShift: return XK_Shift_L;
    case vk::kControl: return XK_Control_L;
    case vk::kMenu: return XK_Alt_L;
    case vk::kEscape: return XK_Escape;
    case vk::kSpace: return XK_space;
    case vk::kPrior: return XK_Prior;
    case vk::kNext: return XK_Next;
    case vk::kEnd: return XK_End;
    case vk::kHome: return XK_Home;
    case vk::kLeft: return XK_Left;
    case vk::kUp: return XK_Up;
    case vk::kRight: return XK_Right;
    case vk::kDown: return XK_Down;
    case vk::kDelete: return XK_Delete;
    case vk::kLWin: return XK_Super_L;
    default: break;
  }
  if (v >= vk::kF1 && v <= vk::kF12) return XK_F1 + (v - vk::kF1);
  if (v >= '0' && v <= '9') return XK_0 + (v - '0');
  if (v >= 'A' && v <= 'Z') return XK_a + (v - 'A');
  return NoSymbol;
}

// Latin-1 characters are their own keysyms; every other character has the Unicode keysym.
KeySym keysym_for_char(char32_t c) {
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return static_cast<KeySym>(c);
  if (c == '\n' || c == '\r') return XK_Return;
  if (c == '\t') return XK_Tab;
  return static_cast<KeySym>(0x01000000u | c);
}

// Code points of valid UTF-8; a malformed sequence ends the text.
std::vector<char32_t> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) break;
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return out;
      cp = (cp << 6) | (cc & 0x3F);
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

class XTestSynth final : public InputSynth {
 public:
  ~XTestSynth() override {
    x11::Use use;
    if (!usable()) return;
    Display* d = conn_.display();
    for (KeyCode kc : held_keys_) XTestFakeKeyEvent(d, kc, False, CurrentTime);
    for (unsigned b : held_buttons_) XTestFakeButtonEvent(d, b, False, CurrentTime);
    // Keys borrowed for characters go back to having no symbol.
    for (const auto& [ks, kc] : assigned_) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(d, kc, 2, none, 1);
    }
    XSync(d, False);
  }

  Status move_to(std::int32_t x, std::int32_t y) override {
    return run("xtest move", [&](Display* d) { XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime); });
  }

  Status button(MouseButton b, bool down) override {
    const unsigned n = b == MouseButton::Left ? 1 : b == MouseButton::Middle ? 2 : 3;
    return run("xtest button", [&](Display* d) {
      XTestFakeButtonEvent(d, n, down ? True : False, CurrentTime);
      if (down) {
        held_buttons_.insert(n);
      } else {
        held_buttons_.erase(n);
      }
    });
  }

  // X has no wheel axis: each notch is a click of buttons 4/5 (vertical) or 6/7 (horizontal).
  Status wheel_vertical(std::int32_t delta) override { return turn(delta, 4, 5); }
  Status wheel_horizontal(std::int32_t delta) override { return turn(delta, 7, 6); }

  Status key(std::uint8_t virtual_key, bool down) override {
    x11::Use use;
    if (auto st = ensure(); !st) return st;
    const KeySym ks = keysym_for_virtual_key(virtual_key);
    const KeyCode kc = ks == NoSymbol ? 0 : XKeysymToKeycode(conn_.display(), ks);
    if (kc == 0) return make_error(fmt::format("xtest key: {:#04x} için tuş yok", virtual_key));
    return run("xtest key", [&](Display* d) {
      XTestFakeKeyEvent(d, kc, down ? True : False, CurrentTime);
      if (down) {
        held_keys_.insert(kc);
      } else {
        held_keys_.erase(kc);
      }
    });
  }

  Status type_text(std::string_view utf8) override {
    x11::Use use;
    if (auto st = ensure(); !st) return st;
    for (char32_t c : decode_utf8(utf8)) {
      if (auto st = type_char(keysym_for_char(c)); !st) return st;
    }
    return {};
  }

 private:
  bool usable() const { return conn_.display() != nullptr && !conn_.dead() && xtest_; }

  Status ensure() {
    x11::Use use;
    if (usable()) return {};
    if (auto st = conn_.open(); !st) return st;
    int ev = 0, err = 0, major = 0, minor = 0;
    xtest_ = XTestQueryExtension(conn_.display(), &ev, &err, &major, &minor) == True;
    if (!xtest_) return make_error("xtest: X sunucusunda XTEST eklentisi yok");
    // A grab by another client must not swallow our events.
    XTestGrabControl(conn_.display(), True);
    spares_.clear();
    assigned_.clear();
    held_keys_.clear();
    held_buttons_.clear();
    return {};
  }

  template <class F>
  Status run(const char* what, F&& f) {
    x11::Use use;
    if (auto st = ensure(); !st) return st;
    conn_.begin();
    f(conn_.display());
    return conn_.check(what);
  }

  Status turn(std::int32_t delta, unsigned positive, unsigned negative) {
    x11::Use use;
    if (delta == 0) return {};
    const std::int64_t magnitude = std::abs(static_cast<std::int64_t>(delta));
    const std::int32_t notches =
        static_cast<std::int32_t>(std::clamp<std::int64_t>(magnitude / kWheelNotch, 1, kMaxWheelNotches));
    const unsigned b = delta > 0 ? positive : negative;
    return run("xtest wheel", [&](Display* d) {
      for (std::int32_t i = 0; i < notches; ++i) {
        XTestFakeButtonEvent(d, b, True, CurrentTime);
        XTestFakeButtonEvent(d, b, False, CurrentTime);
      }
    });
  }

  std::vector<KeyCode> held_shift_keys() const {
    std::vector<KeyCode> out;
    Display* d = conn_.display();
    for (KeySym s : {XK_Shift_L, XK_Shift_R}) {
      const KeyCode kc = XKeysymToKeycode(d, s);
      if (kc != 0 && held_keys_.count(kc) != 0) out.push_back(kc);
    }
    return out;
  }

  void tap(Display* d, KeyCode kc) {
    XTestFakeKeyEvent(d, kc, True, CurrentTime);
    XTestFakeKeyEvent(d, kc, False, CurrentTime);
  }

  Status type_char(KeySym ks) {
    Display* d = conn_.display();
    if (auto it = assigned_.find(ks); it != assigned_.end()) {
      return run("xtest text", [&](Display* dd) { tap(dd, it->second); });
    }
    const KeyCode kc = XKeysymToKeycode(d, ks);
    if (kc != 0) {
      const bool plain = XkbKeycodeToKeysym(d, kc, 0, 0) == ks;
      const bool shifted = !plain && XkbKeycodeToKeysym(d, kc, 0, 1) == ks;
      if (plain || shifted) {
        const std::vector<KeyCode> held = held_shift_keys();
        const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
        return run("xtest text", [&](Display* dd) {
          // The character is what the viewer typed: the shift state is set for it alone and restored.
          if (plain) {
            for (KeyCode h : held) XTestFakeKeyEvent(dd, h, False, CurrentTime);
          }
          const bool press_shift = shifted && held.empty() && shift != 0;
          if (press_shift) XTestFakeKeyEvent(dd, shift, True, CurrentTime);
          tap(dd, kc);
          if (press_shift) XTestFakeKeyEvent(dd, shift, False, CurrentTime);
          if (plain) {
            for (KeyCode h : held) XTestFakeKeyEvent(dd, h, True, CurrentTime);
          }
        });
      }
    }
    return type_on_spare(ks);
  }

  Status type_on_spare(KeySym ks) {
    if (spares_.empty()) find_spares();
    if (spares_.empty()) return make_error("xtest text: boş tuş kodu yok");
    const KeyCode kc = spares_[next_spare_ % spares_.size()];
    ++next_spare_;
    for (auto it = assigned_.begin(); it != assigned_.end(); ++it) {
      if (it->second == kc) {
        assigned_.erase(it);
        break;
      }
    }
    return run("xtest text", [&](Display* dd) {
      // Both levels carry the character, so a held Shift cannot change it.
      KeySym syms[2] = {ks, ks};
      XChangeKeyboardMapping(dd, kc, 2, syms, 1);
      XSync(dd, False);
      assigned_[ks] = kc;
      tap(dd, kc);
    });
  }

  void find_spares() {
    Display* d = conn_.display();
    int min_kc = 0, max_kc = 0, per = 0;
    XDisplayKeycodes(d, &min_kc, &max_kc);
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min_kc), max_kc - min_kc + 1, &per);
    if (!map) return;
    for (int kc = max_kc; kc >= min_kc && spares_.size() < kMaxSpareKeycodes; --kc) {
      bool empty = true;
      for (int i = 0; i < per; ++i) empty = empty && map[(kc - min_kc) * per + i] == NoSymbol;
      if (empty) spares_.push_back(static_cast<KeyCode>(kc));
    }
    XFree(map);
  }

  x11::Connection conn_;
  bool xtest_ = false;
  std::set<KeyCode> held_keys_;
  std::set<unsigned> held_buttons_;
  std::vector<KeyCode> spares_;
  std::size_t next_spare_ = 0;
  std::map<KeySym, KeyCode> assigned_;
};

}  // namespace

std::unique_ptr<InputSynth> make_input_synth() { return std::make_unique<XTestSynth>(); }

void raise_thread_priority() { (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -10); }

}  // namespace quelbrin::platform
