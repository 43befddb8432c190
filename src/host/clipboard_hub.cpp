#include "host/clipboard_hub.hpp"

namespace quelbrin::host {

ClipboardHub& clipboard_hub() {
  static ClipboardHub hub;
  return hub;
}

}  // namespace quelbrin::host
