// A library whose destructor calls a hook set by the test: dlclose runs it while holding the
// loader's lock, as when a host unloads a module whose destructor ends its worker.
extern "C" {
__attribute__((visibility("default"))) void (*kiv_test_unload_hook)(void) = nullptr;
}

__attribute__((destructor)) static void run_unload_hook() {
    if (kiv_test_unload_hook != nullptr) kiv_test_unload_hook();
}
