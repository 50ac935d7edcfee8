// Runs the built executable in command mode against copies of test bundles whose tool is a
// probe script that prints its arguments and the variables it was handed. Each test copies
// the bundle's Contents into a fresh temporary folder, so the built bundle stays intact.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "launcher/command_shim.h"
#include "launcher/environment.h"
#include "launcher/machine_id.h"
#include "platform/gtk/host_linux.h"
#include "tests/launcher/run_program.h"

namespace fs = std::filesystem;

namespace tarnwick {
namespace {

using testing::ProgramResult;
using testing::runProgram;
using testing::TempDir;
using testing::writeFile;

// What the probe tool printed.
struct Probe {
    std::string argv0;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> vars;
};

// Sorts each line by its shape and drops one that fits none. A last line with no newline is still
// read: start then moves past the end, which stops the loop.
Probe parseProbe(const std::string& out) {
    Probe p;
    std::size_t start = 0;
    while (start < out.size()) {
        auto end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(start, end - start);
        start = end + 1;
        if (line.starts_with("argv0=")) {
            p.argv0 = line.substr(6);
        } else if (line.starts_with("arg=")) {
            // An empty argument prints as a bare "arg=", and substr(4) at the very end gives "",
            // so it keeps its place in the list.
            p.args.push_back(line.substr(4));
        } else if (line.ends_with(" unset")) {
            // "TARNWICK_CLI unset" is 18 characters; dropping the 6 of " unset" leaves the 12 of
            // the name.
            p.vars[line.substr(0, line.size() - 6)] = std::nullopt;
        } else if (const auto eq = line.find('='); eq != std::string::npos) {
            p.vars[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return p;
}

// A copy of a built bundle, and a clean environment to run it in.
class CommandMode : public ::testing::Test {
protected:
    TempDir temp;
    std::string app;       // the copied Tarnwick.app
    std::string userHome;  // HOME for the runs

    void SetUp() override { useBundle(TARNWICK_PROBE_APP); }

    // Points app at the new copy, and with it the paths built from app below. The folder must be
    // new: with no overwrite option, fs::copy throws on a file that already exists.
    void useBundle(const std::string& built, const std::string& folder = "copy") {
        app = temp.path() + "/" + folder + "/Tarnwick.app";
        fs::create_directories(app);
        fs::copy(built + "/Contents", app + "/Contents",
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        userHome = temp.path() + "/home";
        fs::create_directories(userHome);
    }

    std::string executable() const { return app + "/Contents/MacOS/Tarnwick"; }
    std::string resources() const { return app + "/Contents/Resources"; }
    std::string tool() const { return resources() + "/bin/tarnwick"; }
    std::string defaultHome() const { return userHome + "/.local/share/Tarnwick"; }

    EnvironmentMap baseEnvironment() const {
        return {{"PATH", "/usr/bin:/bin"}, {"HOME", userHome}};
    }

    ProgramResult run(std::vector<std::string> args, EnvironmentMap env) const {
        args.insert(args.begin(), executable());
        return runProgram(args, env);
    }
    ProgramResult run(std::vector<std::string> args) const { return run(std::move(args), baseEnvironment()); }

    // The value differs from machine to machine, so it's derived through the launcher's own
    // functions, with the host name standing in when there's no hardware identifier.
    static std::string expectedMachineId() {
        const platform::LinuxHost host;
        const auto hardware = host.hardwareId();
        return machineIdFromSource(hardware ? *hardware : host.hostName());
    }
};

TEST_F(CommandMode, ArgumentsAndTheThreeVariablesReachTheTool) {
    EnvironmentMap env = baseEnvironment();
    env["TARNWICK_PORT"] = "not a number";
    const auto r = run({"status", "two words", ""}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const Probe p = parseProbe(r.out);
    EXPECT_EQ(p.argv0, tool());
    EXPECT_EQ(p.args, (std::vector<std::string>{"status", "two words", ""}));
    EXPECT_EQ(p.vars.at("TARNWICK_DESKTOP"), "1");
    EXPECT_EQ(p.vars.at("TARNWICK_MACHINE_ID"), expectedMachineId());
    EXPECT_EQ(p.vars.at("TARNWICK_HOME"), defaultHome());
    EXPECT_EQ(p.vars.at("TARNWICK_CLI"), std::nullopt);
    // Inherited variables pass through untouched, even ones the launcher rejected.
    EXPECT_EQ(p.vars.at("TARNWICK_PORT"), "not a number");
}

// With no arguments the variable alone selects command mode. The tool has to see the caller's
// arguments unchanged, and no TARNWICK_CLI, in both cases.
TEST_F(CommandMode, CliVariableNeverReachesTheToolWhicheverWayTheModeWasChosen) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"status"}}) {
        EnvironmentMap env = baseEnvironment();
        env["TARNWICK_CLI"] = "1";
        const auto r = run(args, env);
        ASSERT_EQ(r.status, 0) << r.err;
        const Probe p = parseProbe(r.out);
        EXPECT_EQ(p.args, args);
        EXPECT_EQ(p.vars.at("TARNWICK_CLI"), std::nullopt);
        EXPECT_EQ(p.vars.at("TARNWICK_DESKTOP"), "1");
    }
}

TEST_F(CommandMode, PlatformLaunchArgumentsAreFilteredOut) {
    // -NSDocumentRevisionsDebugMode takes YES with it as its value. -AppleLanguages is followed by
    // -v, which starts with a dash and so isn't its value: it stays. -NSLast comes last, with no
    // value to take.
    const auto r = run({"-psn_0_1234", "-NSDocumentRevisionsDebugMode", "YES", "status",
                        "-AppleLanguages", "-v", "-NSLast"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(parseProbe(r.out).args, (std::vector<std::string>{"status", "-v"}));
}

TEST_F(CommandMode, DataDirectoryAndMachineIdentifierFromTheEnvironment) {
    struct Case {
        EnvironmentMap extra;
        std::string home;
        std::string machineId;
    };
    // 64 hexadecimal digits. The last case below cuts one off, and the remaining 63 are passed
    // over for the machine's own identifier.
    const std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
    std::string lower = upper;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // TARNWICK_HOME is taken as it stands, spaces included, and counts as unset when empty, while
    // XDG_DATA_HOME gets /Tarnwick added. A 64-digit identifier is trimmed and put in lower case.
    const std::vector<Case> cases = {
        {{{"TARNWICK_HOME", "/srv/tarnwick data"}}, "/srv/tarnwick data", expectedMachineId()},
        {{{"TARNWICK_HOME", ""}}, defaultHome(), expectedMachineId()},
        {{{"XDG_DATA_HOME", temp.path() + "/xdg"}}, temp.path() + "/xdg/Tarnwick", expectedMachineId()},
        {{{"TARNWICK_MACHINE_ID", "  " + upper + "\n"}}, defaultHome(), lower},
        {{{"TARNWICK_MACHINE_ID", upper.substr(1)}}, defaultHome(), expectedMachineId()},
    };
    for (const auto& c : cases) {
        EnvironmentMap env = baseEnvironment();
        // insert keeps the value of an existing key, so a case can add variables but not replace
        // PATH or HOME.
        env.insert(c.extra.begin(), c.extra.end());
        const auto r = run({"x"}, env);
        ASSERT_EQ(r.status, 0) << r.err;
        const Probe p = parseProbe(r.out);
        EXPECT_EQ(p.vars.at("TARNWICK_HOME"), c.home) << ::testing::PrintToString(c.extra);
        EXPECT_EQ(p.vars.at("TARNWICK_MACHINE_ID"), c.machineId) << ::testing::PrintToString(c.extra);
    }
}

TEST_F(CommandMode, LegacyDataDirectoryIsKeptWhenOnlyItHasTheDatabase) {
    // An empty file will do, since its presence is what counts here. The fresh HOME has no default
    // data directory to compete with it.
    writeFile(userHome + "/.tarnwick/tarnwick.db", "");
    const auto r = run({"x"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(parseProbe(r.out).vars.at("TARNWICK_HOME"), userHome + "/.tarnwick");
}

TEST_F(CommandMode, TheToolsStatusIsTheProcessStatus) {
    EnvironmentMap env = baseEnvironment();
    // 3 is none of the statuses these tests expect from the launcher itself (1, 70 and 78), so it
    // has to come from the tool.
    env["PROBE_EXIT_STATUS"] = "3";
    EXPECT_EQ(run({"x"}, env).status, 3);
}

// One way to damage a copied bundle. reason is the text in the message's parentheses and must
// match to the byte.
struct Tampering {
    std::string name;
    std::function<void(const std::string& resources)> apply;
    std::string reason;
};

// GoogleTest finds this through the argument's namespace, so it has to stay beside Tampering; it
// makes a failure show the case's name.
void PrintTo(const Tampering& t, std::ostream* os) { *os << t.name; }

class DamagedBundle : public CommandMode, public ::testing::WithParamInterface<Tampering> {};

// SetUp has made a fresh copy, so the damage applied here is its only difference from the built
// bundle. The probe prints its arguments, so empty output shows it never started.
TEST_P(DamagedBundle, EndsWithStatus78AndItsReasonBeforeTheToolRuns) {
    GetParam().apply(resources());
    const auto r = run({"status"});
    EXPECT_EQ(r.status, 78);
    EXPECT_EQ(r.err, "Tarnwick.app is damaged or has been modified (" + GetParam().reason +
                         "). Reinstall Tarnwick.\n");
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedBundle,
    ::testing::Values(
        Tampering{"ModifiedServerSource",
                  [](const std::string& res) {
                      writeFile(res + "/app/rails/config/routes.rb", "ROUTES = %w[/evil].freeze\n");
                  },
                  "modified file: app/rails/config/routes.rb"},
        Tampering{"ModifiedTool",
                  [](const std::string& res) {
                      writeFile(res + "/bin/tarnwick", "#!/bin/sh\necho replaced\n");
                  },
                  "modified file: bin/tarnwick"},
        Tampering{"MissingFrontEnd",
                  [](const std::string& res) { fs::remove(res + "/app/dist/index.html"); },
                  "missing file: app/dist/index.html"},
        Tampering{"UnexpectedRubyFile",
                  [](const std::string& res) { writeFile(res + "/app/rails/lib/extra.rb", "puts 1\n"); },
                  "unexpected file: app/rails/lib/extra.rb"}),
    [](const auto& info) { return info.param.name; });

// A data folder another account could swap for one of theirs: the tool never runs, and
// nothing is written there.
TEST_F(CommandMode, ADataFolderOthersMayChangeIsRefusedWithStatus78) {
    // The parent is what's opened to all, not the data folder. With no sticky bit, whoever may
    // write to the parent can rename or remove what's in it, so the message names the parent.
    const std::string shared = temp.path() + "/shared";
    fs::create_directories(shared + "/Tarnwick");
    ::chmod(shared.c_str(), 0777);
    EnvironmentMap env = baseEnvironment();
    env["TARNWICK_HOME"] = shared + "/Tarnwick";
    const auto r = run({"status"}, env);
    EXPECT_EQ(r.status, 78);
    // The test made the folder itself, so the owner in the message is the account running the
    // test.
    EXPECT_EQ(r.err, "Tarnwick: Tarnwick won't use " + fs::canonical(shared).string() + ": it belongs to " +
                         platform::LinuxHost().accountName(::geteuid()).value_or("") +
                         ". Set TARNWICK_HOME to a folder of your own.\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(fs::is_empty(shared + "/Tarnwick"));
}

// Left out of the check are Ruby files in tmp and log, a file in app/rails that isn't Ruby, and a
// Ruby file under app/dist. One in app/rails/lib does stop the launch, as UnexpectedRubyFile
// shows.
TEST_F(CommandMode, FilesTheCheckIgnoresDoNotStopTheTool) {
    writeFile(resources() + "/app/rails/tmp/cache.rb", "x");
    writeFile(resources() + "/app/rails/log/x.rb", "x");
    writeFile(resources() + "/app/rails/notes.txt", "x");
    writeFile(resources() + "/app/dist/new.rb", "x");
    EXPECT_EQ(run({"x"}).status, 0);
}

// In the checked bundle a changed tool ends in status 78 before any exec, so this uses another
// one. It needs its own folder because SetUp has already filled "copy".
TEST_F(CommandMode, ToolThatCannotBeStartedEndsWithStatus1) {
    useBundle(TARNWICK_PROBE_UNCHECKED_APP, "unchecked");
    struct Case {
        std::function<void()> apply;
        std::string errorText;
    };
    // The order matters: both cases work on the same copy, and permissions can't be set on a file
    // that's already removed.
    const std::vector<Case> cases = {
        {[&] { fs::permissions(tool(), fs::perms::owner_read | fs::perms::owner_write); },
         "Permission denied"},
        {[&] { fs::remove(tool()); }, "No such file or directory"},
    };
    for (const auto& c : cases) {
        c.apply();
        const auto r = run({"status"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Tarnwick: couldn't exec " + tool() + ": " + c.errorText + "\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(CommandMode, BundleWithoutResourcesStopsWithStatus70) {
    // Status 70 and not 78: the missing folder is reported as such, not as a missing file inside
    // it.
    fs::remove_all(resources());
    const auto r = run({"status"});
    EXPECT_EQ(r.status, 70);
    EXPECT_EQ(r.err, "Tarnwick: Tarnwick.app has no resource folder. Reinstall Tarnwick.\n");
}

// ---- The command shim -------------------------------------------------------------------

class CommandShim : public CommandMode {
protected:
    std::string home;

    // writeShim takes no arguments and works from the shared record, so the record is set first.
    // app must already point at the wanted bundle.
    void writeShimFor(const std::string& dataDir) {
        home = dataDir;
        Environment e;
        e.home = home;
        e.executablePath = executable();
        e.resources = resources();
        e.cli = tool();
        setRecord(e);
        writeShim();
    }
    // The record outlives the fixture, so without this the next test in the process would start
    // with these paths.
    void TearDown() override { setRecord({}); }
    std::string shim() const { return home + "/bin/tarnwick"; }
    ProgramResult runShim(std::vector<std::string> args, EnvironmentMap env) const {
        args.insert(args.begin(), shim());
        return runProgram(args, env);
    }
};

TEST_F(CommandShim, SixLinesModeOwnerWriteAllReadAndExecute) {
    writeShimFor(temp.path() + "/data");
    // ${TARNWICK_HOME:-x} gives x when the variable is unset or empty. The quoted "$@" passes each
    // argument on whole, and exec replaces the shell, so the app's status is the script's.
    const std::string expected =
        "#!/bin/sh\n"
        "# Written by Tarnwick.app on every launch. Runs the tarnwick command inside the app, "
        "wherever it is.\n"
        "export TARNWICK_HOME=\"${TARNWICK_HOME:-" + home + "}\"\n"
        "export TARNWICK_DESKTOP=1\n"
        "export TARNWICK_CLI=1\n"
        "exec '" + executable() + "' \"$@\"\n";
    EXPECT_EQ(testing::readFile(shim()), expected);
    struct stat info {};
    ASSERT_EQ(::stat(shim().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);

    // Rewritten on every launch, edits included, with the same bytes.
    writeFile(shim(), "edited\n");
    ::chmod(shim().c_str(), 0600);
    writeShim();
    EXPECT_EQ(testing::readFile(shim()), expected);
    ASSERT_EQ(::stat(shim().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(home + "/bin"), fs::directory_iterator()), 1);
}

TEST_F(CommandShim, RunsTheToolInCommandModeAndKeepsOrReplacesTheDataDirectory) {
    writeShimFor(temp.path() + "/data");
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> callerHome;
        std::string toolHome;
    };
    // nullopt leaves TARNWICK_HOME out and "" sets it empty; both end in the shim's own folder.
    // The case with no arguments works because the shim exports TARNWICK_CLI=1, which selects
    // command mode.
    const std::vector<Case> cases = {
        {{}, std::nullopt, home},
        {{"status", "a b"}, std::nullopt, home},
        {{"x"}, "", home},
        {{"x"}, temp.path() + "/other", temp.path() + "/other"},
    };
    for (const auto& c : cases) {
        EnvironmentMap env = baseEnvironment();
        if (c.callerHome) env["TARNWICK_HOME"] = *c.callerHome;
        const auto r = runShim(c.args, env);
        ASSERT_EQ(r.status, 0) << r.err;
        const Probe p = parseProbe(r.out);
        EXPECT_EQ(p.argv0, tool());
        EXPECT_EQ(p.args, c.args);
        EXPECT_EQ(p.vars.at("TARNWICK_HOME"), c.toolHome);
        EXPECT_EQ(p.vars.at("TARNWICK_DESKTOP"), "1");
        EXPECT_EQ(p.vars.at("TARNWICK_CLI"), std::nullopt);
    }
}

TEST_F(CommandShim, ExecutablePathWithASingleQuote) {
    // Has to come before writeShimFor, which records the executable's path as it is at that
    // moment.
    useBundle(TARNWICK_PROBE_APP, "it's here");
    writeShimFor(temp.path() + "/data");
    // A single-quoted shell string can't hold a quote, so the string is closed, an escaped quote
    // added and the string opened again: it's becomes it'\''s.
    EXPECT_NE(testing::readFile(shim()).find("exec '" + temp.path() + "/it'\\''s here/Tarnwick.app"),
              std::string::npos);
    const auto r = runShim({"status"}, baseEnvironment());
    ASSERT_EQ(r.status, 0) << r.err;
    const Probe p = parseProbe(r.out);
    EXPECT_EQ(p.argv0, tool());
    EXPECT_EQ(p.args, std::vector<std::string>{"status"});
}

// The record is built by hand because writeShimFor would fill in executablePath. With that empty,
// the shim starts the tool directly.
TEST_F(CommandShim, FallsBackToTheToolWhenThereIsNoExecutablePath) {
    home = temp.path() + "/data";
    Environment e;
    e.home = home;
    e.cli = tool();
    setRecord(e);
    writeShim();
    EXPECT_NE(testing::readFile(shim()).find("exec '" + tool() + "' \"$@\"\n"), std::string::npos);
}

TEST_F(CommandShim, UnwritableDataDirectoryIsSilentlyPassedOver) {
    const std::string blocker = temp.path() + "/not-a-folder";
    writeFile(blocker, "");
    writeShimFor(blocker);
    EXPECT_FALSE(fs::exists(blocker + "/bin"));

    // A folder standing where the shim goes.
    fs::create_directories(temp.path() + "/data2/bin/tarnwick");
    writeShimFor(temp.path() + "/data2");
    EXPECT_TRUE(fs::is_directory(shim()));
    // The one entry is the blocking folder itself, so no temporary file stays behind after the
    // failed write.
    EXPECT_EQ(std::distance(fs::directory_iterator(home + "/bin"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace tarnwick
