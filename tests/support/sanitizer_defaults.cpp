// Linked into the test programs, and the agent they start, of a sanitizer build only.
//
// The desktop libraries under GTK and WebKit, and GLib while it loads, allocate caches once
// and keep them for the life of the process; LeakSanitizer reports those at exit. Matching
// them needs whole allocation stacks: those libraries are built without frame pointers, so
// the fast unwinder stops inside them.

extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

extern "C" const char* __lsan_default_suppressions() {
  return "leak:_dl_init\n"
         "leak:atk_bridge_adaptor_init\n"
         "leak:libdbus-1.so\n"
         "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n";
}
