/*
 * Finds a newer signed release, builds it in a work folder beside the installed bundle, and
 * exchanges the two bundles with a way back. checkFeed yields a verified release whose statement
 * goes to prepareRelease, which leaves the unpacked bundle, the statement and its signature on
 * disk. finishRelease gets just that folder's path, so it verifies those files again rather than
 * rely on the earlier step. Preparing and finishing each take the same lock on the bundle's parent
 * folder, so neither runs beside another update of this copy. Refusals travel back as text, and
 * the folder is removed on the way out unless it may hold the earlier version or was never shown
 * to be ours.
 */
#include "update/install.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "launcher/environment.h"
#include "platform/download.h"
#include "platform/host.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/unique_fd.h"
#include "platform/update_host.h"
#include "server/listener_owner.h"
#include "update/archive.h"
#include "update/version.h"

namespace tarnwick::update {

namespace fs = std::filesystem;

namespace {

// The feed is gathered in memory, so its size is bounded: 1 << 20 is 1,048,576 bytes, and a feed
// of exactly that size still passes.
constexpr std::size_t maxFeedBytes = 1 << 20;

// The rule for every address the downloads go to, asked again at each redirect: plain http
// only where the kernel says this user's program listens.
std::optional<std::string> allowDownload(const std::string& url) {
    return refuseAddress(url, [](std::uint16_t port) { return checkListener(port, LogUnreadable::Never).ours(); });
}
// prepareRelease makes the folder with this prefix and finishRelease refuses a folder without it,
// so both must use the one constant.
constexpr const char* workPrefix = ".tarnwick-update-";
constexpr const char* downloadName = "release.archive";
constexpr const char* unpackedName = "new";
constexpr const char* statementName = "statement";
constexpr const char* signatureName = "signature";
// The old instance stops its server child first, which may take the child's whole grace.
constexpr std::chrono::seconds oldInstanceExit{90};
constexpr std::chrono::milliseconds pollInterval{100};

// Writes the high half of each byte first, so 0xaf becomes "af". The digits are lower case because
// the result is compared as text with a digest that readStatement has put in lower case.
std::string hex(const unsigned char* bytes, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0xf]);
    }
    return out;
}

// One write may take only part of the bytes, so it goes on with the rest until none are left. On
// failure errno is still that of the write, and prepareRelease puts it in its message.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A failed removal is dropped, so that cleaning up never hides the reason the caller is about to
// return.
void removeTree(const std::string& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

// "/Applications/Tarnwick.app" gives "/Applications". With a slash at the end it would give the
// bundle itself, so the path must come without one.
std::string parentOf(const std::string& bundle) { return fs::path(bundle).parent_path().string(); }

// Sets `*reason` only when it returns nothing; `reason` must not be null.
std::optional<PublicKey> keyOf(const Settings& s, std::string* reason) {
    if (!s.publicKey) {
        *reason = "this copy's update key is not text";
        return std::nullopt;
    }
    auto key = parsePublicKey(*s.publicKey);
    if (!key) *reason = "this copy's update key is not an Ed25519 key in base64";
    return key;
}

// Holds the update lock (the bundle's parent folder, locked) for as long as it lives.
class UpdateLock {
public:
    // The lock belongs to the open descriptor and ends when that is closed. O_CLOEXEC matters
    // here: a started program that inherited the descriptor would keep the lock after this object
    // is gone.
    explicit UpdateLock(const std::string& parent)
        : fd_(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        // LOCK_NB makes a second updater fail at once instead of waiting behind a long download. A
        // folder that cannot be opened also counts as not held.
        held_ = fd_.get() >= 0 && ::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0;
    }
    bool held() const { return held_; }

private:
    platform::UniqueFd fd_;
    bool held_ = false;
};

constexpr const char* busyText = "another update of this copy is under way";

// The started bundle must not inherit signals this helper blocks or ignores; a relaunch
// runs in a session of its own, so it outlives the helper and the terminal it came from.
pid_t spawnProgram(const std::string& executable, const std::vector<std::string>& args, bool newSession,
                   int outputFd) {
    return platform::systemCalls().spawn({executable, args, outputFd, newSession});
}

// The exit status of a child of ours, or -1 when it ended by a signal or was lost.
int waitForChild(pid_t pid) {
    int raw = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &raw, 0);
    } while (r < 0 && errno == EINTR);
    // Only a normal exit has a status, so a crash gives -1 and can never be taken for the 0 that
    // means success.
    if (r != pid || !WIFEXITED(raw)) return -1;
    return WEXITSTATUS(raw);
}

// The release's identity as its own Info.plist states it, against what was signed.
std::optional<std::string> refuseBundleIdentity(const Settings& s, const std::string& bundle,
                                                const std::string& signedVersion) {
    // Both the identifier and the version must be present and match exactly: a bundle that says
    // 1.4 under a statement for 1.5 is refused, even if both are newer than the running copy.
    const platform::BundleInfo info = platform::host().bundleInfoAt(bundle + "/Contents");
    if (!info.identifier || *info.identifier != s.identifier) {
        return "the new bundle is not " + s.identifier;
    }
    if (!info.shortVersion || *info.shortVersion != signedVersion) {
        return "the new bundle's version " + info.shortVersion.value_or("(none)") + " is not the signed " + signedVersion;
    }
    // A properly signed older release would pass the two tests above, so the order is checked here
    // as well. Versions that cannot be compared are refused like older ones.
    const auto order = compareVersions(*info.shortVersion, s.runningVersion);
    if (!order || *order <= 0) return "the new bundle is not newer than " + s.runningVersion;
    return std::nullopt;
}

}  // namespace

// The result starts as Failed, so the early returns need only set a reason. The key is read first,
// and without one nothing is fetched.
CheckResult checkFeed(const Settings& s, platform::Downloader& downloader) {
    CheckResult result;
    std::string reason;
    const auto key = keyOf(s, &reason);
    if (!key) {
        result.reason = reason;
        return result;
    }
    if (s.feedUrl.empty()) {
        result.reason = "this copy has no update feed address";
        return result;
    }

    std::string body;
    bool tooLarge = false;
    const auto failed = downloader.get(
        s.feedUrl, allowDownload,
        [&](std::string_view piece) {
            // Tested before appending, so `body` never grows past the limit: with 1,048,000 bytes
            // held, a piece of 1,000 would make 1,049,000 and stops the download.
            if (body.size() + piece.size() > maxFeedBytes) {
                tooLarge = true;
                return false;
            }
            body.append(piece);
            return true;
        });
    // Asked before `failed`, so the message names the real cause whatever the downloader reports
    // for a download stopped by its callback.
    if (tooLarge) {
        result.reason = "the update feed is too large";
        return result;
    }
    if (failed) {
        result.reason = "the update feed cannot be read: " + *failed;
        return result;
    }

    auto feed = readFeed(body, *key);
    if (auto* why = std::get_if<std::string>(&feed)) {
        result.reason = *why;
        return result;
    }
    Release release = std::move(std::get<Release>(feed));
    // The signature proves who signed, not which program it is for; one key may sign several.
    if (release.statement.identifier != s.identifier) {
        result.reason = "the release is for another program: " + release.statement.identifier;
        return result;
    }
    // No order is a failure of its own; reporting it as up to date would hide that this copy can
    // no longer find updates.
    const auto order = compareVersions(release.statement.version, s.runningVersion);
    if (!order) {
        result.reason = "versions " + release.statement.version + " and " + s.runningVersion + " cannot be compared";
        return result;
    }
    // Zero is the same version and a negative order an older one; neither is offered.
    if (*order <= 0) {
        result.kind = CheckResult::Kind::UpToDate;
        return result;
    }
    result.kind = CheckResult::Kind::Newer;
    result.release = std::move(release);
    return result;
}

std::variant<Prepared, std::string> prepareRelease(const Settings& s, const Statement& statement,
                                                   platform::Downloader& downloader,
                                                   const ProgressFunction& progress) {
    // Whatever can be refused without touching the disk is refused first, before there is a folder
    // to clean up.
    if (!maySelfUpdate(s)) return std::string(managedCopyText);
    if (auto refused = allowDownload(statement.url)) return *refused;
    // Held through the download, unpacking and checks until this function returns. finishRelease
    // takes the lock anew, so it can succeed only after that.
    UpdateLock lock(parentOf(s.bundlePath));
    if (!lock.held()) return std::string(busyText);

    // The work folder sits beside the bundle, on its file system, so the swap is a rename.
    std::string pattern = parentOf(s.bundlePath) + "/" + workPrefix + "XXXXXX";
    // mkdtemp writes the chosen name over the X's in `pattern` and makes the folder with mode
    // 0700, which finishRelease later insists on.
    if (!::mkdtemp(pattern.data())) return "cannot make a work folder: " + std::string(std::strerror(errno));
    const std::string work = pattern;
    // From here on each refusal must return through this, or the half-made work folder would be
    // left beside the bundle.
    auto fail = [&work](std::string reason) -> std::variant<Prepared, std::string> {
        removeTree(work);
        return reason;
    };

    const std::string archivePath = work + "/" + downloadName;
    // Opened for reading too, since unpackRelease reads the archive back through this same
    // descriptor. O_EXCL and O_NOFOLLOW make sure the file is a new one and not something already
    // at that name.
    platform::UniqueFd file(::open(archivePath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) return fail("cannot create the download: " + std::string(std::strerror(errno)));

    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> hash(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!hash || EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) != 1) return fail("SHA-256 is not available");

    std::uint64_t received = 0;
    std::optional<std::string> stopReason;
    const auto failed = downloader.get(
        statement.url, allowDownload,
        [&](std::string_view piece) {
            // `received` never passes the signed size, so the subtraction cannot wrap, while a sum
            // could overflow. With size 1000 and 900 received, a piece of 150 exceeds the 100 left
            // and is refused before it is written.
            if (piece.size() > statement.size - received) {
                stopReason = "the archive is larger than its signed size";
                return false;
            }
            if (!writeAll(file.get(), piece)) {
                stopReason = "cannot write the download: " + std::string(std::strerror(errno));
                return false;
            }
            EVP_DigestUpdate(hash.get(), piece.data(), piece.size());
            received += piece.size();
            // An empty `progress` is allowed and simply not called.
            if (progress) progress(received, statement.size);
            return true;
        });
    // Our own reason for stopping comes before the downloader's, which would only say that the
    // transfer broke off.
    if (stopReason) return fail(*stopReason);
    if (failed) return fail("the download failed: " + *failed);
    // A connection may close early without an error. The digest would catch that too, but this
    // says what happened.
    if (received != statement.size) {
        return fail("the download ended early, at " + std::to_string(received) + " of " +
                    std::to_string(statement.size) + " bytes");
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    EVP_DigestFinal_ex(hash.get(), digest, &digestSize);
    // Nothing is unpacked, and no program from the release is run, until the digest matches the
    // signed one.
    if (hex(digest, digestSize) != statement.sha256) return fail("the archive's bytes differ from the signed digest");

    const std::string unpacked = work + "/" + unpackedName;
    // unpackRelease wants an empty folder, so the bundle gets one apart from the archive.
    if (::mkdir(unpacked.c_str(), 0700) != 0) return fail("cannot make a work folder: " + std::string(std::strerror(errno)));
    if (auto refused = unpackRelease(file.get(), unpacked)) return fail(*refused);

    const std::string bundle = unpacked + "/" + bundleFolderName;
    if (auto refused = refuseBundleIdentity(s, bundle, statement.version)) return fail(*refused);
    // This runs a program out of the new bundle, so it has to stay after the digest and identity
    // checks.
    if (auto refused = bundlePassesOwnCheck(bundle)) return fail("the new bundle fails its own check: " + *refused);

    // What finish checks again before it swaps anything.
    writeStateFile(work + "/" + statementName, statement.bytes);
    // The signature covers the statement byte for byte, so the text is stored as it was signed and
    // not rebuilt from its fields.
    writeStateFile(work + "/" + signatureName, statement.signature);
    ::unlink(archivePath.c_str());
    // The work folder now belongs to the caller, and finishRelease is what consumes it.
    return Prepared{work, statement.version};
}

std::optional<std::string> bundlePassesOwnCheck(const std::string& bundlePath) {
    const std::string helper = bundlePath + "/Contents/MacOS/tarnwick-update";
    int pipeFds[2];
    if (!platform::openPipe(pipeFds)) return std::string(std::strerror(errno));
    // Our copy of the pipe's write end is closed right after the start. While it stayed open, the
    // loop below would never see the end of the output.
    const pid_t pid = spawnProgram(helper, {"verify"}, false, pipeFds[1]);
    ::close(pipeFds[1]);
    std::string output;
    char buffer[4096];
    // The output is read to its end before waiting for the child; waiting first could hang both
    // sides once the child had filled the pipe.
    while (true) {
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Reading goes on past the limit so the child never blocks, but the rest is dropped. The
        // size is tested before adding, so at most 4095 + 4096 bytes are kept.
        if (output.size() < 4096) output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    // When the start failed no one holds the write end, so the loop above ended at once and there
    // is no child to wait for.
    if (pid < 0) return std::string("its helper cannot be started");
    const int status = waitForChild(pid);
    if (status == 0) return std::nullopt;
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    // The last line is the reason: "checking\nbad seal\n" loses its final line break above and
    // then gives "bad seal". Without that trimming the search would find the final break and leave
    // nothing.
    if (const auto nl = output.rfind('\n'); nl != std::string::npos) output.erase(0, nl + 1);
    return output.empty() ? "status " + std::to_string(status) : output;
}

std::optional<std::string> finishRelease(const Settings& s, const std::string& workDir,
                                         const FinishOptions& options) {
    // The work folder must be one this user made beside this bundle, as prepareRelease does.
    const fs::path work(workDir);
    struct stat info {};
    // lstat does not follow a symbolic link, so a link to a suitable folder is refused as well.
    // The parent is compared as a path, so it must be spelled as in the settings.
    if (work.parent_path() != fs::path(parentOf(s.bundlePath)) ||
        !work.filename().string().starts_with(workPrefix) || ::lstat(workDir.c_str(), &info) != 0 ||
        !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 0777) != 0700) {
        // The folder is left alone here, since nothing yet shows that it is ours to delete. Later
        // refusals remove it through cleanupAnd.
        return std::string("not a prepared update: ") + workDir;
    }
    auto cleanupAnd = [&workDir](std::string reason) -> std::optional<std::string> {
        removeTree(workDir);
        return reason;
    };
    if (!maySelfUpdate(s)) return cleanupAnd(managedCopyText);

    std::string reason;
    const auto key = keyOf(s, &reason);
    if (!key) return cleanupAnd(reason);
    const auto text = readStateFile(workDir + "/" + statementName);
    const auto signature = readStateFile(workDir + "/" + signatureName);
    if (!text || !signature) return cleanupAnd("not a prepared update: " + workDir);
    // Time and perhaps another process lie between the two steps, so the version to install is
    // taken from a signature checked now.
    auto checked = readStatement(*text, *signature, *key);
    if (auto* why = std::get_if<std::string>(&checked)) return cleanupAnd(*why);
    const Statement statement = std::get<Statement>(checked);
    const std::string newBundle = workDir + "/" + unpackedName + "/" + bundleFolderName;
    if (auto refused = refuseBundleIdentity(s, newBundle, statement.version)) return cleanupAnd(*refused);

    // Kept until the function returns, so it also covers the swap, the wait for the new version
    // and any swap back.
    UpdateLock lock(parentOf(s.bundlePath));
    if (!lock.held()) return cleanupAnd(busyText);
    // Another update may have finished between this helper's start and the lock.
    const auto current = platform::host().bundleInfoAt(s.bundlePath + "/Contents").shortVersion;
    // A version that cannot be read compares unequal too, and refuses the update.
    if (current != s.runningVersion) return cleanupAnd("this copy changed while the update was prepared");

    // The deadline uses the steady clock, so a change of the system time neither shortens nor
    // stretches the wait.
    if (options.waitForPid > 0) {
        const auto deadline = std::chrono::steady_clock::now() + oldInstanceExit;
        while (platform::processRunning(options.waitForPid)) {
            if (std::chrono::steady_clock::now() > deadline) {
                // Nobody else would say why the window went away and nothing came back.
                writeStateFile(failureFile(s), "The update to " + statement.version + " was not installed: Tarnwick did not quit in time.");
                return cleanupAnd("Tarnwick did not quit for the update");
            }
            std::this_thread::sleep_for(pollInterval);
        }
    }
    const std::string executable = s.bundlePath + "/Contents/MacOS/Tarnwick";
    // Asked even after the wait, because an instance other than `waitForPid` may be running from
    // the same bundle.
    if (platform::executableRunning(executable, ::getpid())) {
        return cleanupAnd("Tarnwick is running; quit it first or update from its menu");
    }

    // Up to here a refusal leaves the installed bundle untouched; after this, failures have to go
    // through the swap back below.
    if (auto failed = platform::exchangeFolders(s.bundlePath, newBundle)) return cleanupAnd("cannot swap the bundles: " + *failed);
    // From here the old bundle is at `newBundle`'s path and the new one in place.

    std::optional<std::string> failure;
    pid_t started = -1;
    // A mark left by an earlier start is deleted before the launch, so that the loop below cannot
    // take it for this one's.
    if (options.launch) {
        ::unlink(shownMarkFile(s).c_str());
        started = spawnProgram(executable, {}, true, -1);
        if (started < 0) {
            failure = "the new version cannot be started";
        } else {
            const auto deadline = std::chrono::steady_clock::now() + options.shownTimeout;
            while (true) {
                // A missing mark or one for another version does not count. The mark is read
                // before asking whether the program has ended, so one that showed its page and
                // quit between two polls is a success.
                if (readStateFile(shownMarkFile(s)) == statement.version) break;
                int raw = 0;
                if (::waitpid(started, &raw, WNOHANG) == started) {
                    // The child has been reaped and its number may be used again, so it is cleared
                    // to keep the code below from signalling it.
                    started = -1;
                    failure = "the new version quit before showing its page";
                    break;
                }
                if (std::chrono::steady_clock::now() > deadline) {
                    failure = "the new version did not show its page within " +
                              std::to_string(options.shownTimeout.count()) + " seconds";
                    break;
                }
                std::this_thread::sleep_for(pollInterval);
            }
        }
    } else if (auto refused = bundlePassesOwnCheck(s.bundlePath)) {
        failure = "the new version fails its own check in place: " + *refused;
    }

    if (!failure) {
        // The work folder holds the earlier bundle by now, so this gives up the way back.
        removeTree(workDir);
        return std::nullopt;
    }

    // The new version must be gone before the folders are swapped back, or it would run on beside
    // the relaunched earlier one.
    if (started > 0) {
        // It is asked to quit the orderly way, so it stops any server child it started.
        ::kill(started, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + oldInstanceExit;
        int raw = 0;
        // waitpid gives 0 while the child still runs. After the grace it is killed, and
        // waitForChild then collects it.
        while (::waitpid(started, &raw, WNOHANG) != started) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(started, SIGKILL);
                waitForChild(started);
                break;
            }
            std::this_thread::sleep_for(pollInterval);
        }
    }
    // The same exchange undoes itself: the earlier bundle returns to its place and the new one to
    // the work folder.
    if (auto failed = platform::exchangeFolders(s.bundlePath, newBundle)) {
        // Both bundles are still whole, one of them at the work path; leave them for a person.
        return "the update failed (" + *failure + ") and swapping back failed too: " + *failed +
               "; the earlier version is at " + newBundle;
    }
    writeStateFile(failureFile(s), "The update to " + statement.version + " was undone: " + *failure + ".");
    // The same path now names the earlier bundle again. The reason is written before this start,
    // so it is there to be shown.
    if (options.launch) spawnProgram(executable, {}, true, -1);
    removeTree(workDir);
    return failure;
}

}  // namespace tarnwick::update
