// Writes a resource tree shaped like a packaged server for the command-mode benchmark: the
// front end, the tool, the application's own Ruby files and an installed library tree, in
// one of three shapes:
// - vendored: one gem folder per Ruby file, all in one gems folder, log-normal sizes around
//   10 KB (about 30 MB for 2080 listed files), the shape of a vendored bundle;
// - library: gems of 4-40 files in lib/ folders, log-normal sizes around 9 KB (about 270 MB
//   for 20,800 files);
// - small: the library shape with files of about 300 bytes.
// Besides the tree it writes <out>/listed.txt, the paths the manifest will hold.
//
//   tarnwick_bench_tree <out folder> <vendored|library|small> <listed files, 140 or more>
//
// The output depends on nothing but the fixed seed, the shape and the count, so runs compare.

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::mt19937_64 rng(20240611);

std::size_t uniform(std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
}

const char* const words[] = {"value", "request", "session", "token", "record", "options", "cache",
                             "parser", "node", "visit", "buffer", "config", "handler", "stream",
                             "result", "entry", "context", "scope", "frame", "source"};

std::string word() { return words[uniform(0, std::size(words) - 1)]; }

// Ruby-looking text of exactly `size` bytes.
std::string rubySource(std::size_t size, const std::string& moduleName) {
    std::string text = "# frozen_string_literal: true\n\nmodule " + moduleName + "\n";
    std::size_t n = 0;
    while (text.size() < size) {
        text += "  def " + word() + "_" + std::to_string(n) + "(" + word() + ", " + word() + " = nil)\n";
        text += "    @" + word() + " ||= " + word() + ".fetch(:" + word() + ") { " +
                std::to_string(uniform(0, 99999)) + " }\n";
        text += "    " + word() + "_" + std::to_string(n++) + "&.call(" + word() + ")\n  end\n\n";
    }
    text.resize(size);
    if (size > 0) text.back() = '\n';
    return text;
}

struct Tree {
    fs::path root;
    std::vector<std::string> listed;
    std::uint64_t listedBytes = 0;

    void write(const std::string& rel, const std::string& bytes, bool list, bool executable = false) {
        const fs::path path = root / rel;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        if (executable) fs::permissions(path, fs::perms(0755));
        if (list) {
            listed.push_back(rel);
            listedBytes += bytes.size();
        }
    }
};

enum class Shape { vendored, library, small };

// Log-normal, as file sizes of source trees are, capped at 2 MB.
std::size_t rubyFileSize(Shape shape) {
    const double median = shape == Shape::vendored ? 10 * 1024 : shape == Shape::library ? 9 * 1024 : 280;
    const double spread = shape == Shape::small ? 0.4 : 0.9;
    const double size = std::lognormal_distribution<double>(std::log(median), spread)(rng);
    return std::clamp<std::size_t>(static_cast<std::size_t>(size), 40, 2 << 20);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string shapeName = argc == 4 ? argv[2] : "";
    const std::size_t listedTotal = argc == 4 ? std::strtoul(argv[3], nullptr, 10) : 0;
    const Shape shape = shapeName == "library" ? Shape::library : shapeName == "small" ? Shape::small : Shape::vendored;
    if (argc != 4 || (shapeName != "vendored" && shapeName != "library" && shapeName != "small") ||
        listedTotal < 140 || listedTotal > 10'000'000) {
        std::cerr << "usage: tarnwick_bench_tree <out folder> <vendored|library|small> <listed files, 140 or more>\n";
        return 2;
    }
    const fs::path out = argv[1];
    fs::remove_all(out);
    Tree t{out / "resources", {}};

    t.write("app/VERSION", "1.0.0-bench\n", true);
    t.write("app/manifest.json", "{\"name\":\"tarnwick\",\"version\":\"1.0.0-bench\"}\n", true);
    t.write("app/dist/index.html",
            "<!doctype html><html><head><link rel=\"stylesheet\" href=\"/assets/index-5d41402a.css\">"
            "</head><body><div id=\"root\"></div><script type=\"module\" "
            "src=\"/assets/index-7d793037.js\"></script></body></html>\n",
            true);
    t.write("app/dist/assets/index-7d793037.js", std::string(420 * 1024, 'j'), true);
    t.write("app/dist/assets/index-5d41402a.css", std::string(48 * 1024, 'c'), true);
    t.write("app/dist/favicon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n", false);
    t.write("bin/tarnwick", "#!/bin/sh\nexit 0\n", true, true);

    t.write("app/rails/Gemfile", "source \"https://rubygems.org\"\ngem \"rack\"\n", true);
    t.write("app/rails/Gemfile.lock", rubySource(6 * 1024, "Lock"), true);
    t.write("app/rails/config.ru", "require_relative \"config/environment\"\nrun App\n", true);
    t.write("app/rails/bin/tarnwick", "#!/usr/bin/env ruby\nrequire_relative \"../config/boot\"\n", true, true);

    // The application's own sources.
    const char* const appFolders[] = {"app/models", "app/controllers", "app/jobs", "app/services",
                                      "config", "config/initializers", "lib", "lib/tasks"};
    std::size_t ruby = 0;
    for (const char* folder : appFolders) {
        for (int i = 0; i < 15; ++i, ++ruby) {
            t.write("app/rails/" + std::string(folder) + "/" + word() + "_" + std::to_string(i) + ".rb",
                    rubySource(rubyFileSize(shape), "App"), true);
        }
    }
    // Left by a running server; the check passes over them.
    t.write("app/rails/tmp/cache/bootsnap.rb", "x\n", false);
    t.write("app/rails/log/production.log", std::string(64 * 1024, 'l'), false);
    t.write("app/rails/.bundle/config", "BUNDLE_DEPLOYMENT: \"true\"\n", false);

    // The installed library tree.
    const std::size_t rubyTotal = listedTotal - 10;
    const std::string gems = "app/rails/vendor/bundle/ruby/3.4.0/gems/";
    int gem = 0;
    while (ruby < rubyTotal) {
        const std::string name = word() + "-" + word() + std::to_string(gem);
        const std::string base = gems + name + "-" + std::to_string(uniform(0, 9)) + "." +
                                 std::to_string(uniform(0, 20)) + ".0";
        if (shape == Shape::vendored) {
            // One file in each gem's folder, and now and then a file the check passes over.
            t.write(base + "/" + name + ".rb", rubySource(rubyFileSize(shape), "Gem"), true);
            if (gem % 4 == 0) t.write(base + "/README.md", std::string(uniform(500, 4000), 'r'), false);
            ++ruby;
        } else {
            t.write(base + "/README.md", std::string(uniform(500, 4000), 'r'), false);
            t.write(base + "/" + name + ".gemspec", "# gem metadata\n", false);
            if (gem % 10 == 0) t.write(base + "/ext/" + name + ".so", std::string(uniform(8000, 60000), '\0'), false);
            const std::size_t files = std::min<std::size_t>(uniform(4, 40), rubyTotal - ruby);
            for (std::size_t i = 0; i < files; ++i, ++ruby) {
                const std::string sub = i % 3 == 0 ? "" : "/" + word();
                t.write(base + "/lib/" + name + sub + "/" + word() + "_" + std::to_string(i) + ".rb",
                        rubySource(rubyFileSize(shape), "Gem"), true);
            }
        }
        ++gem;
    }
    t.write("app/rails/vendor/bundle/ruby/3.4.0/specifications/placeholder.gemspec", "x\n", false);

    std::ofstream list(out / "listed.txt");
    for (const auto& rel : t.listed) list << rel << "\n";
    std::cout << "wrote " << t.listed.size() << " listed files, " << t.listedBytes / 1024 << " KiB, in "
              << t.root.string() << "\n";
    return t.listed.size() == listedTotal ? 0 : 1;
}
