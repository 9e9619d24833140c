// host::load_module, as ptzctl and ptzd load a module: by the one list of
// the exports, with an opener of the host's choice.
#include <dlfcn.h>

#include <string>

#include "fixture.hpp"

namespace dorva::test {
namespace {

// dlopen of a path already loaded gives the same instance; a host that
// drives two cameras opens the second instance apart, here in a link-map
// namespace of its own. Each keeps its own binding, speed and menu mode.
TEST(Loader, AnotherOpenerGivesAnInstanceOfItsOwn) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the instrumented module needs the sanitizer runtime first in every "
                    "namespace, and a new one has none";
#endif
    Module first;
    host::Module second;
    std::string error;
    ASSERT_TRUE(host::load_module(DORVA_LIBRARY_PATH, second, error, [](const char* path) {
        return dlmopen(LM_ID_NEWLM, path, RTLD_NOW | RTLD_LOCAL);
    })) << error;
    EXPECT_NE(second.set_move, first.set_move);
    Pipe one, two;
    ASSERT_EQ(first.set_address(one.write_fd(), 1), 0);
    ASSERT_EQ(second.set_address(two.write_fd(), 2), 0);
    first.set_speed(100);
    second.menu(1);
    two.drain();
    expect_speed_and_menu(first, one, 0xBF, false, 1);
    expect_speed_and_menu(second, two, 0x80, true, 2);
    host::unload_module(second);
    EXPECT_EQ(second.set_move, nullptr);
}

TEST(Loader, SaysWhatDidNotLoadOrWhatIsMissing) {
    host::Module module;
    std::string error;
    EXPECT_FALSE(host::load_module("/nonexistent/libdorva.so", module, error));
    EXPECT_EQ(error.rfind("cannot load module: /nonexistent/libdorva.so", 0), 0u) << error;
    // The C library loads, but is no PTZ module: every export is named.
    EXPECT_FALSE(host::load_module("libc.so.6", module, error));
    EXPECT_EQ(error.rfind("libc.so.6 is not a PTZ module: missing ptz_get_module_info, "
                          "ptz_get_module_config, ",
                          0),
              0u)
        << error;
    EXPECT_NE(error.find("ptz_alarm, ptz_set_bypass"), std::string::npos) << error;
    EXPECT_EQ(module.handle, nullptr);
    // An opener that gives nothing, without a word from the dynamic loader.
    dlerror();
    EXPECT_FALSE(host::load_module("x", module, error, [](const char*) { return nullptr; }));
    EXPECT_EQ(error, "cannot load module: x");
}

}  // namespace
}  // namespace dorva::test
