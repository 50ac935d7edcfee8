// The build step that writes the manifest table, run on fixture trees: it must list exactly
// the files the bundle check relies on, so that a freshly built bundle passes its own check.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "launcher/bundle_integrity.h"
#include "launcher/manifest_gen/manifest_table.h"
#include "tests/launcher/run_program.h"

namespace fs = std::filesystem;

namespace tarnwick {
namespace {

using testing::runProgram;
using testing::TempDir;
using testing::writeFile;

// The rows of a generated table as a program built from it sees them. The source is compiled
// with the build's own compiler at its default limits, together with a reader that prints
// every row, so this is what the compiler makes of the table, not what a pattern finds in it.
struct Compiled {
    std::string error;  // empty when it compiled and ran
    std::map<std::string, std::string> rows;
};

Compiled compileAndRead(const std::string& source, const std::string& folder) {
    Compiled result;
    const std::string table = folder + "/table.cc";
    const std::string reader = folder + "/reader";
    writeFile(table, source);
    const char* path = std::getenv("PATH");
    const std::map<std::string, std::string> env = {{"PATH", path ? path : "/usr/bin:/bin"}};
    const auto built = runProgram({TARNWICK_CXX, "-std=c++20", "-O2", "-I", TARNWICK_SOURCE_DIR, table,
                                   TARNWICK_LAUNCHER_FIXTURES "/manifest_reader.cc", "-o", reader},
                                  env);
    if (built.status != 0) {
        result.error = "the table does not compile:\n" + built.err.substr(0, 4000);
        return result;
    }
    const auto ran = runProgram({reader}, env);
    if (ran.status != 0) {
        result.error = "the reader refused the table (status " + std::to_string(ran.status) + ")";
        return result;
    }
    // "<length> <key> <digest>\n" for each row.
    const std::string& out = ran.out;
    for (std::size_t i = 0; i < out.size();) {
        const std::size_t space = out.find(' ', i);
        if (space == std::string::npos) break;
        const std::size_t length = std::stoul(out.substr(i, space - i));
        const std::string key = out.substr(space + 1, length);
        const std::size_t digestAt = space + 1 + length + 1;
        if (digestAt + 65 > out.size() || out[digestAt - 1] != ' ' || out[digestAt + 64] != '\n') {
            result.error = "the reader's output is cut short";
            return result;
        }
        if (!result.rows.emplace(key, out.substr(digestAt, 64)).second) {
            result.error = "the key " + key + " appears twice";
            return result;
        }
        i = digestAt + 65;
    }
    return result;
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
    const auto compiled = compileAndRead(testing::readFile(output), temp.path());
    ASSERT_EQ(compiled.error, "");
    const auto& table = compiled.rows;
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
    const ManifestRows rows(std::map<std::string, std::string>(table.begin(), table.end()));
    EXPECT_EQ(verifyBundleIntegrity(resources, rows.manifest()), std::nullopt);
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
    EXPECT_NE(source.find("bundledManifestTable() { return {}; }"), std::string::npos);
    const auto compiled = compileAndRead(source, temp.path());
    EXPECT_EQ(compiled.error, "");
    EXPECT_TRUE(compiled.rows.empty());
}

TEST_F(ManifestGenerator, UnusualFileNamesAreWrittenAsValidLiterals) {
    // A quote, a backslash, a question mark (trigraphs), a byte above ASCII and one followed
    // by a digit, which a short escape would swallow.
    const std::string name = "app/rails/lib/q\"uote\\back?\xc3\xa9\x01" "7.rb";
    writeFile(resources + "/" + name, "x");
    const auto r = generate();
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string source = testing::readFile(output);
    EXPECT_NE(source.find(R"("app/rails/lib/q\"uote\\back\077\303\251\0017.rb")"), std::string::npos);
    const auto compiled = compileAndRead(source, temp.path());
    ASSERT_EQ(compiled.error, "");
    EXPECT_TRUE(compiled.rows.contains(name));
}

// A package far larger than the real one still makes a table every supported compiler takes
// at its default limits, and every row reads back. The rows are made up: this is about the
// table's form, not about hashing.
TEST(ManifestTableAtScale, FiftyThousandRowsCompileAndReadBack) {
    std::map<std::string, std::string> rows;
    static const char hex[] = "0123456789abcdef";
    std::uint64_t state = 0x9e3779b97f4a7c15u;
    for (int i = 0; i < 50000; ++i) {
        std::string key = "app/rails/vendor/bundle/ruby/3.4.0/gems/gem-" + std::to_string(i / 40) +
                          "-1.0.0/lib/gem/part_" + std::to_string(i % 40) + "/file_" + std::to_string(i) + ".rb";
        std::string digest(64, '0');
        for (char& c : digest) {
            state = state * 6364136223846793005u + 1442695040888963407u;
            c = hex[state >> 60];
        }
        rows.emplace(std::move(key), std::move(digest));
    }
    const auto source = manifestSource(rows);
    ASSERT_TRUE(source.has_value());
    TempDir temp;
    const auto compiled = compileAndRead(*source, temp.path());
    ASSERT_EQ(compiled.error, "");
    EXPECT_EQ(compiled.rows.size(), rows.size());
    EXPECT_TRUE(compiled.rows == rows);
}

}  // namespace
}  // namespace tarnwick
