// The doctor's verdicts: which facts make each line fine or not, what it says, which lines
// decide the exit status, and the two output forms.
#include "doctor/doctor.h"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

namespace tarnwick::doctor {
namespace {

using PortState = DoctorFacts::PortState;

// A desktop that offers everything.
DoctorFacts fineDesktop() {
    // Fields not set here (softwareForced, choice, sandboxTurnedOff, bundleReason,
    // bundleHasDigests, portHolder and the like) keep the defaults of DoctorFacts. The first test
    // expects every verdict to be fine, so those defaults must describe a healthy desktop as well.
    // A new field that can spoil a verdict needs a healthy default or a value here.
    DoctorFacts f;
    f.display = DisplayKind::Wayland;
    f.displayName = "wayland-0";
    f.displayReachable = true;
    // Must be a name that isSoftwareRenderer() does not match: the renderer line prints it
    // followed by "(hardware)", and the rows about software GL replace it.
    f.glRenderer = "Mesa Intel(R) UHD Graphics 620 (KBL GT2)";
    f.renderNode = true;
    f.sandboxProbe = platform::SandboxProbe{.usable = true};
    f.sessionBus = true;
    f.trayWatcher = true;
    f.trayHost = true;
    f.notificationServer = "dunst";
    f.notificationActions = true;
    f.notificationBodyMarkup = true;
    f.userManager = true;
    f.unitName = "org.tarnwick.Tarnwick.service";
    // An installed unit that is merely turned off still counts as fine. Of the unit states tried
    // below, "masked" is the one that fails.
    f.unitState = "disabled";
    f.home = "/home/u/.local/share/Tarnwick";
    f.homeExists = true;
    f.homeIsFolder = true;
    f.homeWritable = true;
    // Modes are octal and are printed with their leading zero, "0700" and "0600". Neither gives
    // group or others a single bit; 0777 on the folder or 0644 on the token is enough to fail the
    // data_folder line.
    f.homeMode = 0700;
    f.tokenMode = 0600;
    f.port = 4747;
    f.portState = PortState::Free;
    f.shimOnPath = "/usr/bin/tarnwick";
    return f;
}

// The reference points into `lines`, so it lives no longer than that vector. A caller that passes
// a temporary, such as line(diagnose(x), "tray"), has to use or copy the result within the same
// statement.
const DoctorLine& line(const std::vector<DoctorLine>& lines, const std::string& name) {
    for (const auto& l : lines) {
        if (l.name == name) return l;
    }
    // A reference has no empty value to return, so a misspelt or dropped name throws. GoogleTest
    // turns the exception into a failure of the running test, with the name in its message.
    throw std::runtime_error("no line " + name);
}

TEST(DoctorVerdicts, AFineDesktopIsFineOnEveryLineInTheFixedOrder) {
    const auto lines = diagnose(fineDesktop());
    std::vector<std::string> names;
    for (const auto& l : lines) {
        names.push_back(l.name);
        EXPECT_TRUE(l.ok) << l.name << ": " << l.detail;
    }
    // Comparing the whole vector pins the order, the number of lines and the absence of duplicates
    // in one step. A topic added to diagnose() has to be added here, and to the count of ten in
    // the text test.
    EXPECT_EQ(names, (std::vector<std::string>{"display", "renderer", "sandbox", "tray", "notifications",
                                               "service_manager", "bundle", "data_folder", "port", "shim"}));
    EXPECT_EQ(exitStatus(lines), 0);
    EXPECT_EQ(line(lines, "display").detail, "Wayland display wayland-0");
    EXPECT_EQ(line(lines, "sandbox").detail, "the page process runs in WebKit's sandbox");
    // Under X11 the confined page process still reaches the display, which the line says.
    auto x11 = fineDesktop();
    // Display kind and name are the two facts that change; displayReachable stays true from the
    // baseline, so what differs in the sandbox text comes from X11 and not from a dead display.
    x11.display = DisplayKind::X11;
    x11.displayName = ":0";
    // `auto` copies the DoctorLine. The vector from diagnose() dies at the end of this statement,
    // and a `const auto&` would be left dangling.
    const auto x11Sandbox = line(diagnose(x11), "sandbox");
    EXPECT_TRUE(x11Sandbox.ok);
    EXPECT_EQ(x11Sandbox.detail, "confined; shares the X display; a Wayland session keeps it apart");
    // With the default choice the text names no TARNWICK_RENDERER; the rows below that set a
    // choice show where that part appears.
    EXPECT_EQ(line(lines, "renderer").detail,
              "GL renderer Mesa Intel(R) UHD Graphics 620 (KBL GT2) (hardware); a usable render node; "
              "hardware acceleration: WebKit's default");
    EXPECT_EQ(line(lines, "service_manager").detail, "systemd user manager; org.tarnwick.Tarnwick.service: disabled");
    EXPECT_EQ(line(lines, "data_folder").detail, "/home/u/.local/share/Tarnwick, writable, mode 0700, token mode 0600");
}

TEST(DoctorVerdicts, EachMissingPieceIsNamedWithWhatToDo) {
    // A row is one departure from fineDesktop(): `change` applies it, `line` names the topic it
    // should affect, and the rest is what that topic and the exit status must then be.
    struct Case {
        std::string name;
        std::function<void(DoctorFacts&)> change;
        std::string line;
        bool ok;
        std::string detail;  // the whole text
        int status;          // the exit status with only this change
    };
    // The status column follows a pattern to keep when adding rows: a failing display, bundle,
    // data_folder or port gives 1, while a failing renderer, sandbox, tray, notifications,
    // service_manager or shim leaves it at 0. A missing tray icon is thus reported as "no" without
    // making the command fail.
    const std::vector<Case> cases = {
        {"NoDisplay", [](DoctorFacts& f) { f.display = DisplayKind::None; }, "display", false,
         "no display: neither WAYLAND_DISPLAY nor DISPLAY is set; run Tarnwick from a desktop session "
         "(commands such as `tarnwick status` work without one)", 1},
        {"X11DisplayGone",
         [](DoctorFacts& f) {
             f.display = DisplayKind::X11;
             f.displayName = ":7";
             f.displayReachable = false;
         },
         "display", false,
         "X11 display :7 does not answer; start Tarnwick from a running desktop session, or set DISPLAY to a "
         "display that runs", 1},
        {"SoftwareGlWithoutARenderNode",
         [](DoctorFacts& f) {
             // Software GL without a render node is a working state, so the line stays ok. What
             // changes is the label "(software)" and the acceleration, which goes to "never".
             f.glRenderer = "llvmpipe (LLVM 15.0.6, 256 bits)";
             f.renderNode = false;
         },
         "renderer", true,
         "GL renderer llvmpipe (LLVM 15.0.6, 256 bits) (software); no usable render node; hardware acceleration: never", 0},
        {"SoftwareForced", [](DoctorFacts& f) { f.softwareForced = true; }, "renderer", true,
         "GL renderer Mesa Intel(R) UHD Graphics 620 (KBL GT2) (hardware); a usable render node; LIBGL_ALWAYS_SOFTWARE "
         "is set; hardware acceleration: never", 0},
        {"GpuForcedOntoSoftwareGl",
         [](DoctorFacts& f) {
             f.glRenderer = "llvmpipe (LLVM 15.0.6, 256 bits)";
             f.renderNode = false;
             // The same facts as in SoftwareGlWithoutARenderNode plus a forced choice. Forcing the
             // GPU keeps WebKit's default acceleration although GL runs in software, and that
             // contradiction turns the verdict to "no".
             f.choice = RendererChoice::Gpu;
         },
         "renderer", false,
         "GL renderer llvmpipe (LLVM 15.0.6, 256 bits) (software); no usable render node; TARNWICK_RENDERER=gpu; "
         "hardware acceleration: WebKit's default; set TARNWICK_RENDERER=cpu, or leave it unset to let Tarnwick choose", 0},
        {"NoGlAtAllButCpuChosen",
         [](DoctorFacts& f) {
             // An empty optional means that no GL context could be made. It does no harm here
             // because the cpu choice already sets acceleration to "never", so the verdict stays
             // ok.
             f.glRenderer.reset();
             f.choice = RendererChoice::Cpu;
         },
         "renderer", true,
         "no GL context could be made; a usable render node; TARNWICK_RENDERER=cpu; hardware acceleration: never", 0},
        {"SandboxTurnedOff",
         [](DoctorFacts& f) {
             f.sandboxTurnedOff = true;
             // With the sandbox turned off there is no probe result to report. The text must then
             // name the environment variable as the cause instead of a failing helper.
             f.sandboxProbe.reset();
         },
         "sandbox", false,
         "the page process runs unconfined: WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is set; unset it unless you "
         "mean to", 0},
        {"SandboxHelpersFail",
         [](DoctorFacts& f) {
             // The probe's failure text is placed unchanged between "runs unconfined:" and the
             // advice, so it has to read as part of that sentence.
             f.sandboxProbe = platform::SandboxProbe{.usable = false, .failure = "/usr/bin/bwrap failed with status 1"};
         },
         "sandbox", false,
         "the page process runs unconfined: /usr/bin/bwrap failed with status 1; install bubblewrap and "
         "xdg-dbus-proxy, or allow unprivileged user namespaces", 0},
        {"NoSessionBus", [](DoctorFacts& f) { f.sessionBus = false; }, "tray", false,
         "no session bus for the tray icon; start Tarnwick from a desktop session, which provides one", 0},
        {"NoWatcher", [](DoctorFacts& f) { f.trayWatcher = false; }, "tray", false,
         "no StatusNotifierWatcher on the session bus, so the tray icon will not show; on GNOME install and enable "
         "the AppIndicator extension (gnome-shell-extension-appindicator)", 0},
        {"WatcherWithoutHost", [](DoctorFacts& f) { f.trayHost = false; }, "tray", false,
         "a StatusNotifierWatcher runs but no host is registered to show items; add a tray or status-notifier panel "
         "to the desktop", 0},
        {"NoNotificationServer", [](DoctorFacts& f) { f.notificationServer.reset(); }, "notifications", false,
         "no notification server on the session bus; start the desktop's own, or one such as dunst", 0},
        {"NotificationsWithoutActions",
         [](DoctorFacts& f) {
             // Both abilities are taken away, but the missing actions alone decide the verdict:
             // the NotificationsWithoutMarkupOnly row removes just the markup and stays ok.
             f.notificationActions = false;
             f.notificationBodyMarkup = false;
         },
         "notifications", false,
         "server dunst, without actions, without body-markup; notifications will have no buttons: use a "
         "notification server that offers actions", 0},
        {"NotificationsWithoutMarkupOnly", [](DoctorFacts& f) { f.notificationBodyMarkup = false; }, "notifications",
         true, "server dunst, with actions, without body-markup", 0},
        {"NoUserManager", [](DoctorFacts& f) { f.userManager = false; }, "service_manager", false,
         "no systemd user manager on the session bus, so the background service cannot be turned on; log in to a "
         "session that systemd manages", 0},
        {"UnitNotInstalled", [](DoctorFacts& f) { f.unitState.reset(); }, "service_manager", true,
         "systemd user manager; org.tarnwick.Tarnwick.service: not installed", 0},
        {"UnitMasked", [](DoctorFacts& f) { f.unitState = "masked"; }, "service_manager", false,
         "systemd user manager; org.tarnwick.Tarnwick.service: masked; unmask it with `systemctl --user unmask "
         "org.tarnwick.Tarnwick.service`", 0},
        {"DamagedBundle", [](DoctorFacts& f) { f.bundleReason = "modified file: app/VERSION"; }, "bundle", false,
         "Tarnwick.app is damaged or has been modified (modified file: app/VERSION); reinstall Tarnwick", 1},
        {"BundleWithoutDigests", [](DoctorFacts& f) { f.bundleHasDigests = false; }, "bundle", true,
         "built without digests, so nothing is checked", 0},
        {"DataFolderNotYetMade", [](DoctorFacts& f) { f.homeExists = false; }, "data_folder", true,
         "/home/u/.local/share/Tarnwick does not exist yet; Tarnwick creates it at its first start", 0},
        {"DataFolderCannotBeMade",
         [](DoctorFacts& f) {
             f.homeExists = false;
             // For a folder that does not exist, homeWritable tells whether it could be created.
             // The row above has homeExists false with homeWritable true and is fine; this one is
             // not, and it fails the exit status too.
             f.homeWritable = false;
         },
         "data_folder", false,
         "/home/u/.local/share/Tarnwick does not exist and cannot be created; set TARNWICK_HOME to a folder you can "
         "write", 1},
        {"DataFolderIsAFile", [](DoctorFacts& f) { f.homeIsFolder = false; }, "data_folder", false,
         "/home/u/.local/share/Tarnwick is not a folder; move it away or set TARNWICK_HOME to another folder", 1},
        {"DataFolderReadOnly", [](DoctorFacts& f) { f.homeWritable = false; }, "data_folder", false,
         "/home/u/.local/share/Tarnwick, not writable, mode 0700, token mode 0600; make it writable for you, or set "
         "TARNWICK_HOME to a folder you can write", 1},
        {"DataFolderOpenToOthers", [](DoctorFacts& f) { f.homeMode = 0777; }, "data_folder", false,
         "/home/u/.local/share/Tarnwick, writable, mode 0777, token mode 0600; others can change it: run `chmod go-w "
         "/home/u/.local/share/Tarnwick`", 1},
        {"TokenReadableByOthers", [](DoctorFacts& f) { f.tokenMode = 0644; }, "data_folder", false,
         "/home/u/.local/share/Tarnwick, writable, mode 0700, token mode 0644; others can read the access token: run "
         "`chmod 600 /home/u/.local/share/Tarnwick/token`", 1},
        {"NoTokenYet", [](DoctorFacts& f) { f.tokenMode.reset(); }, "data_folder", true,
         "/home/u/.local/share/Tarnwick, writable, mode 0700, no token yet", 0},
        {"OwnServer",
         [](DoctorFacts& f) {
             // portHolder keeps its default here, so the text says nothing about who runs the
             // server. The next row sets PortHolder::User and gains ", run by you".
             f.portState = PortState::Ours;
             f.serverVersion = "1.4.2";
         },
         "port", true, "Tarnwick's own server answers on port 4747, version 1.4.2", 0},
        {"OwnServerRunByTheUser",
         [](DoctorFacts& f) {
             f.portState = PortState::Ours;
             f.serverVersion = "1.4.2";
             f.portHolder = PortHolder::User;
         },
         "port", true, "Tarnwick's own server answers on port 4747, version 1.4.2, run by you", 0},
        {"ReplayedProofOfAnotherUser",
         [](DoctorFacts& f) {
             f.portState = PortState::Ours;
             f.serverVersion = "1.4.2";
             // The holder outranks the proof: portState says Ours, yet a stranger as owner makes
             // the line fail. Testing portState first and stopping there would accept a server
             // that merely repeats a proof others can read.
             f.portHolder = PortHolder::Stranger;
             f.portStranger = "mallory";
         },
         "port", false,
         "the program on port 4747 belongs to another user of this computer, mallory, and answers with this data "
         "folder's instance proof (anyone on this computer can read it while the server runs); Tarnwick won't "
         "send it its access token: ask mallory to quit it, or set TARNWICK_PORT to another port", 1},
        {"AnotherUsersProgram",
         [](DoctorFacts& f) {
             f.portState = PortState::Foreign;
             f.portHolder = PortHolder::Stranger;
             // portStranger is free text, here a numeric ID instead of a name. It goes into the
             // sentence twice, once for the owner and once for whom to ask, so it must read well
             // in both places.
             f.portStranger = "user ID 1001";
         },
         "port", false,
         "the program on port 4747 belongs to another user of this computer, user ID 1001; Tarnwick won't send it "
         "its access token: ask user ID 1001 to quit it, or set TARNWICK_PORT to another port", 1},
        {"OwnerUnreadable",
         [](DoctorFacts& f) {
             // portState is still Free from the baseline, and the line fails all the same: an
             // unreadable owner takes precedence over a port that looks free. It also follows that
             // Unknown cannot be the default holder, or the fine desktop would fail.
             f.portHolder = PortHolder::Unknown;
             f.portOwnerSource = "/proc/net/tcp: Permission denied (netlink: Operation not permitted)";
         },
         "port", false,
         "who listens on port 4747 cannot be read (/proc/net/tcp: Permission denied (netlink: Operation not "
         "permitted)), so Tarnwick hands its access token to no server there; allow reading /proc/net/tcp", 1},
        {"AnotherTarnwick",
         [](DoctorFacts& f) {
             // Another data folder's server is told apart from a foreign program: its version is
             // still shown, and the text says whose server it is.
             f.portState = PortState::OtherTarnwick;
             f.serverVersion = "1.3.0";
         },
         "port", false,
         "a Tarnwick server of another data folder answers on port 4747, version 1.3.0; quit it, or set "
         "TARNWICK_PORT to another port", 1},
        {"ForeignListener", [](DoctorFacts& f) { f.portState = PortState::Foreign; }, "port", false,
         "something else is listening on port 4747; quit it, or set TARNWICK_PORT to a free port", 1},
        {"PortNotProbed", [](DoctorFacts& f) { f.portState = PortState::Unknown; }, "port", false,
         "port 4747 could not be probed; check that loopback networking works", 1},
        {"NoShim", [](DoctorFacts& f) { f.shimOnPath.reset(); }, "shim", false,
         "no tarnwick on PATH; add /home/u/.local/share/Tarnwick/bin to PATH (Tarnwick writes its shim there at "
         "every desktop start), or install the package", 0},
    };
    for (const auto& c : cases) {
        // A new copy for each row keeps the changes from piling up, so rows can be added, removed
        // or reordered freely.
        DoctorFacts facts = fineDesktop();
        c.change(facts);
        const auto lines = diagnose(facts);
        const DoctorLine& l = line(lines, c.line);
        EXPECT_EQ(l.ok, c.ok) << c.name;
        EXPECT_EQ(l.detail, c.detail) << c.name;
        // The status is computed from all the lines, not just the one under test. A change that
        // unexpectedly spoiled the port or data folder line would show here as 1 instead of 0.
        EXPECT_EQ(exitStatus(lines), c.status) << c.name;
    }
}

TEST(DoctorOutput, JsonHoldsOneObjectPerLineAndSurvivesBytesThatAreNoUtf8) {
    DoctorFacts facts = fineDesktop();
    // \xff can occur nowhere in valid UTF-8, and the quote needs escaping in JSON, so one path
    // tries both. The hex escape ends at the backslash; a letter from a to f right after it would
    // be read as part of the number.
    facts.home = "/home/u/bad\xff\"name";
    facts.homeExists = false;
    const auto lines = diagnose(facts);
    // parse() throws on malformed text, so a raw \xff or an unescaped quote in the output ends the
    // test here.
    const auto json = nlohmann::json::parse(formatJson(lines));
    ASSERT_TRUE(json.is_object());
    // Keys of a JSON object are unique. Equal sizes, together with the lookup of each name below,
    // mean that no line is lost and no extra key is added.
    EXPECT_EQ(json.size(), lines.size());
    for (const auto& l : lines) {
        // This has to be an ASSERT: `json` is const, and operator[] on a const object must not be
        // given a key it lacks.
        ASSERT_TRUE(json.contains(l.name)) << l.name;
        EXPECT_EQ(json[l.name]["ok"], l.ok);
        EXPECT_TRUE(json[l.name]["detail"].is_string());
        EXPECT_EQ(json[l.name].size(), 2u);
    }
    // The bytes EF BF BD are U+FFFD, the replacement character: one stands in for the single bad
    // byte, and the rest of the path, quote included, comes back as it was.
    EXPECT_EQ(json["data_folder"]["detail"],
              "/home/u/bad\xef\xbf\xbd\"name does not exist yet; Tarnwick creates it at its first start");
}

TEST(DoctorOutput, TextIsOneLinePerTopicWithItsVerdict) {
    DoctorFacts facts = fineDesktop();
    // One missing piece is enough to have both verdict words, "ok" and "no", in the same text.
    facts.shimOnPath.reset();
    const std::string text = formatText(diagnose(facts));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10);
    // Verdicts start in one column, 17 characters in: "display" is 7 letters and 10 spaces, "shim"
    // 4 letters and 13 spaces. That is the longest name, service_manager with 15, plus two.
    EXPECT_NE(text.find("display          ok  Wayland display wayland-0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("shim             no  no tarnwick on PATH;"), std::string::npos) << text;
}

TEST(DoctorVerdicts, MesasSoftwareRenderersAreKnownByName) {
    // Two of these names carry more than the bare driver word, such as a version in brackets, so a
    // comparison with the whole string would miss llvmpipe.
    for (const char* name : {"llvmpipe (LLVM 15.0.6, 256 bits)", "softpipe", "Software Rasterizer", "swrast"}) {
        EXPECT_TRUE(isSoftwareRenderer(name)) << name;
    }
    // The AMD name contains "LLVM 15.0.6" just as the llvmpipe one does. Matching on "LLVM" would
    // call a real graphics card software.
    for (const char* name : {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", "AMD Radeon RX 6600 (navi23, LLVM 15.0.6)",
                             "NVIDIA GeForce RTX 3060/PCIe/SSE2"}) {
        EXPECT_FALSE(isSoftwareRenderer(name)) << name;
    }
}

}  // namespace
}  // namespace tarnwick::doctor
