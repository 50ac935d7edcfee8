// The sandbox probe against stand-ins for its two helpers (the real ones run in the
// end-to-end launch, whose page process must come out confined).
#include "platform/gtk/sandbox_probe_linux.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "tests/support/temp_dir.h"

namespace tarnwick::platform::gtk {
namespace {

TEST(SandboxProbe, SaysWhichHelperFailedAndHow) {
    test::TempDir dir;
    dir.writeExecutable("fails", "#!/bin/sh\nexit 3\n");
    dir.writeExecutable("works", "#!/bin/sh\nexit 0\n");
    dir.writeExecutable("killed", "#!/bin/sh\nkill -9 $$\n");
    // The proxy is only asked for where a session bus exists, as WebKit only starts it then.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    // A socket address holds 107 bytes of path; the proxy's socket names take 28 of them.
    const std::string fits = "/run/user/" + std::string(69, 'r');
    const std::string tooLong = fits + "r";
    struct Case {
        std::string bubblewrap;
        std::string proxy;
        std::string runtime;
        bool usable;
        std::string failure;
    };
    const Case cases[] = {
        {dir / "works", dir / "works", fits, true, ""},
        {dir / "missing", dir / "works", fits, false, dir / "missing" + " cannot be started: No such file or directory"},
        {dir / "fails", dir / "works", fits, false, dir / "fails" + " failed with status 3"},
        {dir / "killed", dir / "works", fits, false, dir / "killed" + " ended by signal 9"},
        {dir / "works", dir / "fails", fits, false, dir / "fails" + " failed with status 3"},
        {dir / "works", dir / "works", tooLong, false,
         "the folder for its bus sockets has too long a path (" + tooLong + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bubblewrap + " " + c.proxy + " " + c.runtime);
        const SandboxProbe probe = probeSandboxHelpers(c.bubblewrap, c.proxy, c.runtime);
        EXPECT_EQ(probe.usable, c.usable);
        EXPECT_EQ(probe.failure, c.failure);
    }
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat bus {};
    if (!runtime || ::stat((std::string(runtime) + "/bus").c_str(), &bus) != 0) {
        EXPECT_TRUE(probeSandboxHelpers(dir / "works", dir / "fails", tooLong).usable) << "no bus, no proxy needed";
    }
}

}  // namespace
}  // namespace tarnwick::platform::gtk
