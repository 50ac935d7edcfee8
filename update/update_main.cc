// tarnwick-update: the updater without a window, and the helper the desktop starts.
//
//   tarnwick-update check                newer version (0), "up to date" (10), or why not (1)
//   tarnwick-update install              download, verify and swap (0), or why not (1)
//   tarnwick-update verify               this bundle's own check (0, or 78 with the reason)
//   tarnwick-update sign --key PEM --archive FILE --url URL --version V [--notes FILE]
//                                        writes a signed feed for a release to stdout
//   tarnwick-update public-key --key PEM the key entry a bundle needs for that private key
//
// The desktop uses `check --report` and `prepare`, which speak JSON lines on stdout, and
// `finish WORK --pid PID`, which outlives the old instance and swaps the bundles.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher/bundle_integrity.h"
#include "launcher/command_mode.h"
#include "launcher/environment.h"
#include "launcher/sha256.h"
#include "platform/download.h"
#include "platform/host.h"
#include "platform/update_host.h"
#include "update/install.h"
#include "update/release.h"

// Not declared by <unistd.h> everywhere: Darwin leaves it to the program.
extern char** environ;

using namespace tarnwick;

namespace {

// Kept apart from 0 and 1, so a caller can tell "nothing to do" from both success and failure by
// the exit status alone.
constexpr int upToDateStatus = 10;

// Goes to stderr so that stdout carries results only. It hands back 1 so callers can write the
// message and the exit status in one return.
int failWith(const std::string& line) {
    std::fprintf(stderr, "tarnwick-update: %s\n", line.c_str());
    return 1;
}

// One JSON object per line for a reader on the other end of a pipe. An indent of -1 keeps the
// object on one line, and line breaks inside strings are escaped, so the final newline is the only
// one. Invalid UTF-8 is replaced, since the default handler would throw.
void report(const nlohmann::json& line) {
    const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Stdout to a pipe is fully buffered, so without the flush progress lines would sit here until
    // the buffer filled or the process ended.
    std::fflush(stdout);
}

// --name value pairs after the command word; a bare flag gets "1".
std::map<std::string, std::string> options(const std::vector<std::string>& args, std::size_t from,
                                           std::vector<std::string>* positional) {
    // For example, "--key k.pem --notes" gives key = "k.pem" and notes = "1". When a name is
    // repeated, the last one wins.
    std::map<std::string, std::string> out;
    for (std::size_t i = from; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.starts_with("--")) {
            // A following word that starts with "--" is taken as the next option, not as a value.
            // --report never takes a value, so a word after it stays positional.
            const bool valued = i + 1 < args.size() && !args[i + 1].starts_with("--") && a != "--report";
            // The reference a was bound before i moves on, so the key is still the option's own
            // name while the value comes from the next word.
            out[a.substr(2)] = valued ? args[++i] : "1";
        } else if (positional) {
            positional->push_back(a);
        }
    }
    return out;
}

// Nothing comes back only when the file cannot be opened; an empty file gives an empty string.
std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return std::move(bytes).str();
}

// SIGTERM and SIGINT cancel a download under way instead of ending the process, so the work
// folder is always removed. A thread of its own waits for them.
std::atomic<platform::Downloader*> activeDownloader{nullptr};
// sigwait needs the signals blocked, and threads inherit the mask of the thread that creates them.
// This must therefore run before any other thread starts, or that thread could take the signal
// with its default action and end the process.
void catchTermination() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // The set is captured by value because this function returns while the detached thread goes on
    // using it.
    std::thread([set] {
        while (true) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            // This runs on an ordinary thread, not in a signal handler, so cancel is not limited
            // to async-signal-safe calls. With no active downloader the signal is swallowed and
            // the loop waits for the next one.
            if (auto* d = activeDownloader.load()) d->cancel();
        }
    }).detach();
}

// The exit status is the same in both modes: 0 for newer, 10 for up to date, 1 for failure. Only
// the output differs, and in report mode even the failure reason goes to stdout as JSON.
int check(const update::Settings& settings, bool reportMode) {
    auto downloader = platform::makeDownloader();
    const auto result = update::checkFeed(settings, *downloader);
    if (reportMode) {
        switch (result.kind) {
        // A newer version is reported even when this user may not replace the bundle; "managed"
        // tells the reader which case it is.
        case update::CheckResult::Kind::Newer:
            report({{"newer", result.release.statement.version},
                    {"notes", result.release.notes},
                    {"managed", !update::maySelfUpdate(settings)}});
            return 0;
        case update::CheckResult::Kind::UpToDate:
            report({{"upToDate", settings.runningVersion}});
            return upToDateStatus;
        case update::CheckResult::Kind::Failed:
            report({{"error", result.reason}});
            return 1;
        }
    }
    switch (result.kind) {
    case update::CheckResult::Kind::Newer:
        std::printf("%s\n", result.release.statement.version.c_str());
        return 0;
    case update::CheckResult::Kind::UpToDate:
        std::printf("up to date\n");
        return upToDateStatus;
    case update::CheckResult::Kind::Failed:
        break;
    }
    return failWith(result.reason);
}

// Check, download and verify; on success the work folder's path.
std::variant<update::Prepared, std::string> prepare(const update::Settings& settings, bool reportMode) {
    auto downloader = platform::makeDownloader();
    activeDownloader = downloader.get();
    auto result = update::checkFeed(settings, *downloader);
    // Being up to date counts as a reason not to go on, so it travels in the string alternative
    // like a failure. Through install it ends on stderr with status 1, unlike the 10 that check
    // returns.
    if (result.kind == update::CheckResult::Kind::UpToDate) return std::string("Tarnwick " + settings.runningVersion + " is the newest version.");
    if (result.kind == update::CheckResult::Kind::Failed) return result.reason;
    // Sent before the download starts, so the reader knows the version and full size before the
    // first progress line.
    if (reportMode) report({{"version", result.release.statement.version}, {"total", result.release.statement.size}});
    // Progress lines are kept to about one per percent, so a fast download does not flood
    // the reader.
    std::uint64_t lastShown = 0;
    const update::ProgressFunction progress = [&](std::uint64_t received, std::uint64_t total) {
        if (!reportMode) return;
        // For a total of 50000000 a line needs at least 500000 new bytes. Below 100 bytes the
        // division gives 0 and no call is held back. The last call, where received equals total,
        // always passes, so the reader sees the end.
        if (received != total && received - lastShown < total / 100) return;
        lastShown = received;
        report({{"progress", received}, {"total", total}});
    };
    auto prepared = update::prepareRelease(settings, result.release.statement, *downloader, progress);
    activeDownloader = nullptr;
    return prepared;
}

// Builds the whole feed in memory and prints it only once signing has succeeded, so a failure
// leaves stdout empty.
int sign(const std::map<std::string, std::string>& opts, const update::Settings& settings) {
    for (const char* needed : {"key", "archive", "url", "version"}) {
        if (!opts.count(needed)) return failWith(std::string("sign needs --") + needed);
    }
    const auto keyText = readFile(opts.at("key"));
    if (!keyText) return failWith("cannot read " + opts.at("key"));
    // The BIO reads straight from keyText's buffer without copying it, so keyText has to outlive
    // it.
    std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(keyText->data(), static_cast<int>(keyText->size())), BIO_free);
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    // PEM can hold other key types, which would parse without error, so the type is checked as
    // well.
    if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return failWith(opts.at("key") + " is not an Ed25519 private key in PEM");

    const auto archive = readFile(opts.at("archive"));
    if (!archive) return failWith("cannot read " + opts.at("archive"));
    std::string notes;
    if (opts.count("notes")) {
        const auto text = readFile(opts.at("notes"));
        if (!text) return failWith("cannot read " + opts.at("notes"));
        notes = *text;
    }
    // Size and hash come from the same bytes in memory, so they always describe the same archive.
    // Without --identifier the statement names this bundle.
    const nlohmann::json statement = {
        {"identifier", opts.count("identifier") ? opts.at("identifier") : settings.identifier},
        {"version", opts.at("version")},
        {"url", opts.at("url")},
        {"size", archive->size()},
        {"sha256", sha256Hex(*archive)},
    };
    // The signature covers these exact bytes. The feed carries them as a string, not as a nested
    // object, so nobody has to reproduce the same JSON formatting to verify it.
    const std::string text = statement.dump();

    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char signature[64];
    // Goes in as the buffer's capacity and comes out as the signature's length; an Ed25519
    // signature is 64 bytes.
    std::size_t signatureSize = sizeof signature;
    // The digest argument is null because Ed25519 does its own hashing, and OpenSSL offers it only
    // through the one-shot EVP_DigestSign.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature, &signatureSize, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size()) != 1) {
        return failWith("signing failed");
    }
    // The notes sit beside the statement, so editing them does not change the signature.
    const nlohmann::json feed = {
        {"statement", text},
        {"signature", update::encodeBase64(std::string_view(reinterpret_cast<char*>(signature), signatureSize))},
        {"notes", notes},
    };
    std::printf("%s\n", feed.dump(2).c_str());
    return 0;
}

// Derives the public half from the private key and prints its raw bytes in base64, without any PEM
// or DER wrapping.
int publicKey(const std::map<std::string, std::string>& opts) {
    if (!opts.count("key")) return failWith("public-key needs --key");
    const auto keyText = readFile(opts.at("key"));
    if (!keyText) return failWith("cannot read " + opts.at("key"));
    std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(keyText->data(), static_cast<int>(keyText->size())), BIO_free);
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return failWith(opts.at("key") + " is not an Ed25519 private key in PEM");
    // A raw Ed25519 public key is exactly 32 bytes.
    unsigned char raw[32];
    std::size_t size = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key.get(), raw, &size) != 1) return failWith("cannot read the public key");
    std::printf("%s\n", update::encodeBase64(std::string_view(reinterpret_cast<char*>(raw), size)).c_str());
    return 0;
}

// Lists the commands meant for people; prepare, finish and --report are left out.
int usage() {
    std::fputs("usage: tarnwick-update check | install | verify | sign --key PEM --archive FILE --url URL "
               "--version V [--notes FILE] [--identifier ID] | public-key --key PEM\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // The order matters: the host is installed before platform::host() is asked for it, and the
    // record is set before settingsFromRecord reads it.
    platform::installHost(&platform::nativeHost());
    auto computed = computeRecord(snapshotEnvironment(environ), platform::host());
    if (!computed) return failWith("Tarnwick.app has no resource folder");
    setRecord(std::move(*computed));

    // argc can be 0, and then there is no program name to skip; the list stays empty and usage
    // follows.
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (args.empty()) return usage();
    const std::string& command = args[0];
    std::vector<std::string> positional;
    const auto opts = options(args, 1, &positional);
    const update::Settings settings = update::settingsFromRecord();

    // verify, sign and public-key come before the update key check, so they also work in a copy
    // that has no key yet.
    if (command == "verify") {
        if (const auto damaged = verifyBundleIntegrity()) {
            std::fprintf(stderr, "Tarnwick.app is damaged or has been modified (%s).\n", damaged->c_str());
            return damagedBundleStatus;
        }
        return 0;
    }
    if (command == "sign") return sign(opts, settings);
    if (command == "public-key") return publicKey(opts);

    // Everything else acts on this copy's update settings.
    if (!record().hasUpdateKey) return failWith("this copy of Tarnwick has no updater");
    catchTermination();

    if (command == "check") return check(settings, opts.count("report") > 0);

    if (command == "prepare") {
        // Always in report mode: prepare speaks JSON lines without needing --report.
        auto prepared = prepare(settings, true);
        if (auto* why = std::get_if<std::string>(&prepared)) {
            report({{"error", *why}});
            return 1;
        }
        // The work folder is left in place and its path handed over; finish takes such a path as
        // its WORK argument.
        report({{"prepared", std::get<update::Prepared>(prepared).workDir}});
        return 0;
    }

    if (command == "install") {
        const std::string executable = settings.bundlePath + "/Contents/MacOS/Tarnwick";
        // Both refusals come before prepare, so nothing is downloaded for a swap that could not go
        // ahead.
        if (!update::maySelfUpdate(settings)) return failWith(update::managedCopyText);
        if (platform::executableRunning(executable, ::getpid())) {
            return failWith("Tarnwick is running; quit it first or update from its menu");
        }
        auto prepared = prepare(settings, false);
        if (auto* why = std::get_if<std::string>(&prepared)) return failWith(*why);
        update::FinishOptions finish;
        finish.launch = false;
        if (auto failed = update::finishRelease(settings, std::get<update::Prepared>(prepared).workDir, finish)) {
            return failWith(*failed);
        }
        std::printf("Tarnwick %s is installed.\n", std::get<update::Prepared>(prepared).version.c_str());
        return 0;
    }

    if (command == "finish") {
        // Exactly one work folder: "finish WORK --pid 41" leaves WORK as the only positional word,
        // since 41 is taken as the value of pid.
        if (positional.size() != 1) return usage();
        // It outlives the instance that started it: out of that one's session, so nothing
        // sent to its process group or terminal reaches the swap.
        ::setsid();
        update::FinishOptions finish;
        // Options that are not given leave the defaults of FinishOptions in force.
        if (opts.count("pid")) finish.waitForPid = std::atoi(opts.at("pid").c_str());
        if (opts.count("timeout")) finish.shownTimeout = std::chrono::seconds(std::atoi(opts.at("timeout").c_str()));
        if (auto failed = update::finishRelease(settings, positional[0], finish)) return failWith(*failed);
        return 0;
    }
    // Reached by an unknown command only in a copy with an update key; without one the missing
    // updater is reported first.
    return usage();
}
