// The built module as the executable loads it: it must offer its entry point and keep
// everything else to itself, so the two sides never bind to each other's code.
#include <dlfcn.h>
#include <gtest/gtest.h>

namespace tarnwick::test {
namespace {

TEST(ModuleTest, ExportsItsEntryPointAndNothingOfItsOwn) {
    void* module = dlopen(TARNWICK_GTK_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    EXPECT_NE(dlsym(module, "tarnwick_desktop_backend"), nullptr);
    // A few of the module's own functions and objects, by their linker names.
    for (const char* hidden : {
             "_ZN8tarnwick8platform3gtk5UiGtk3runERNS0_11AppDelegateERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE",
             "_ZN8tarnwick8platform3gtk8glibLoopEv",
             "_ZN8tarnwick8platform3gtk14acceleratorForEcbb",
             "_ZTVN8tarnwick8platform3gtk10WebViewGtkE",
         }) {
        EXPECT_EQ(dlsym(module, hidden), nullptr) << hidden;
    }
    // Not closed: unloading GTK-linked code that registered types is not safe.
}

}  // namespace
}  // namespace tarnwick::test
