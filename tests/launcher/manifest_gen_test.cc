// The build step that writes the manifest table, run on fixture trees: it must list exactly
// the files the bundle check relies on, so that a freshly built bundle passes its own check.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>

#include "launcher/bundle_integrity.h"
#include "tests/launcher/run_program.h"

namespace fs = std::filesystem;

namespace tarnwick {
namespace {

using testing::runProgram;
using testing::TempDir;
using testing::writeFile;

std::map<std::string, std::string> generatedTable(const std::string& source) {
    std::map<std::string, std::string> table;
    static const std::regex row(R"re(\{"([^"]*)", "([0-9a-f]{64})"\},)re");
    for (std::sregex_iterator it(source.begin(), source.end(), row), end; it != end; ++it) {
        table.emplace((*it)[1], (*it)[2]);
    }
    return table;
}

class ManifestGenerator : public ::testing::Test {
protected:
    TempDir temp;
    std::string resources = temp.path() + "/resources";
    std::string output = temp.path() + "/bundled_manifest.cc";

    void SetUp() override {
        fs::copy(TARNWICK_LAUNCHER_FIXTURES "/resources", resources,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    testing::ProgramResult generate(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {TARNWICK_MANIFEST_GEN, resources, output};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return runProgram(argv, {});
    }
};

TEST_F(ManifestGenerator, ListsExactlyWhatTheCheckReliesOn) {
    writeFile(resources + "/app/rails/tmp/cache.rb", "x");
    writeFile(resources + "/app/rails/log/x.rb", "x");
    writeFile(resources + "/app/rails/.hidden.rb", "x");
    writeFile(resources + "/app/rails/lib/.cache/x.rb", "x");
    fs::create_directories(resources + "/app/rails/lib/dir.rb");
    writeFile(resources + "/app/rails/vendor/tmp/x.rb", "x");
    writeFile(resources + "/app/dist/extra.rb", "x");
    writeFile(resources + "/app/dist/assets/.map", "x");
    fs::create_symlink(resources + "/app/VERSION", resources + "/app/rails/lib/link.rb");

    const auto r = generate();
    ASSERT_EQ(r.status, 0) << r.err;
    const auto table = generatedTable(testing::readFile(output));
    std::set<std::string> keys;
    for (const auto& [key, digest] : table) keys.insert(key);
    const std::set<std::string> expected = {
        "app/VERSION",
        "app/manifest.json",
        "app/dist/index.html",
        "app/dist/assets/.map",
        "app/dist/assets/index-3f9a1c.css",
        "app/dist/assets/index-7b2e4d.js",
        "app/rails/Gemfile",
        "app/rails/Gemfile.lock",
        "app/rails/config.ru",
        "app/rails/bin/tarnwick",
        "app/rails/app/models/user.rb",
        "app/rails/config/routes.rb",
        "app/rails/lib/tasks.rb",
        "app/rails/lib/link.rb",
        "app/rails/vendor/tmp/x.rb",
        "app/rails/vendor/bundle/ruby/3.4.0/gems/rack-3.1.0/lib/rack.rb",
        "bin/tarnwick",
    };
    EXPECT_EQ(keys, expected);

    // Digests as another implementation computes them.
    const auto sum = runProgram({"/usr/bin/sha256sum", resources + "/app/VERSION"}, {});
    EXPECT_EQ(table.at("app/VERSION"), sum.out.substr(0, 64));

    // And the tree it was generated from passes the check against it.
    Manifest manifest;
    for (const auto& [key, digest] : table) manifest.emplace(key, digest);
    EXPECT_EQ(verifyBundleIntegrity(resources, manifest), std::nullopt);
}

TEST_F(ManifestGenerator, NamedFileMissingIsABuildError) {
    fs::remove(resources + "/app/rails/config.ru");
    const auto r = generate();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("app/rails/config.ru"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(output));
}

// Found by fuzzing: a pipe under a Ruby name kept the build step waiting for a writer. It
// can never pass the check (a listed entry must be a regular file), so it is a build error.
TEST_F(ManifestGenerator, PipeUnderARubyNameIsABuildErrorNotAHang) {
    const std::string pipe = resources + "/app/rails/lib/pipe.rb";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const auto r = generate();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot read " + pipe), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(output));
}

TEST_F(ManifestGenerator, EmptyTableWhenTheCheckIsTurnedOff) {
    fs::remove_all(resources);
    const auto r = generate({"--empty"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string source = testing::readFile(output);
    EXPECT_TRUE(generatedTable(source).empty());
    EXPECT_NE(source.find("bundledManifestTable() { return {}; }"), std::string::npos);
}

TEST_F(ManifestGenerator, UnusualFileNamesAreWrittenAsValidLiterals) {
    writeFile(resources + "/app/rails/lib/q\"uote\\back?.rb", "x");
    const auto r = generate();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(testing::readFile(output).find(R"("app/rails/lib/q\"uote\\back\077.rb")"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick
