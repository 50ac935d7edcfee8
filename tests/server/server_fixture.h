#pragma once
// The environment record for one test: fresh home and log folders in a temporary folder, a
// tool path beside them, and a machine identifier in the environment so nothing asks the
// real machine. The earlier record is put back afterwards.

#include <string>

#include "launcher/environment.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::test {

// Upper case on purpose: the shell hands the child the identifier in lower case.
inline constexpr const char* testMachineId =
    "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";

inline Environment recordIn(const TempDir& dir, std::int64_t port) {
    Environment e;
    e.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", dir.path()}, {"TARNWICK_MACHINE_ID", testMachineId}};
    e.userHome = dir.path();
    e.resources = dir / "Resources";
    e.appVersion = "9.8.7";
    e.port = port;
    e.logDir = dir / "logs";
    e.cli = dir / "tool";
    e.home = dir / "home";
    return e;
}

class ScopedRecord {
public:
    explicit ScopedRecord(Environment e) : saved_(record()) { setRecord(std::move(e)); }
    ~ScopedRecord() { setRecord(saved_); }
    ScopedRecord(const ScopedRecord&) = delete;
    ScopedRecord& operator=(const ScopedRecord&) = delete;

private:
    Environment saved_;
};

}  // namespace tarnwick::test
