#pragma once
// The process's LC_NUMERIC set to a locale whose decimal point is a comma, as GTK's start
// sets it for a German user, for as long as the object lives; the earlier locale is put back
// afterwards.
//
//   tarnwick::test::CommaDecimalLocale comma;
//   if (!comma.active()) GTEST_SKIP() << comma.why();
//
// It takes such a locale from the system when there is one, else the one the build
// generates into its own folder (localedef, from Debian's `locales`).

#include <string>

namespace tarnwick::test {

class CommaDecimalLocale {
public:
    CommaDecimalLocale();
    ~CommaDecimalLocale();
    CommaDecimalLocale(const CommaDecimalLocale&) = delete;
    CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;

    bool active() const { return active_; }
    const std::string& why() const { return why_; }  // when not active

private:
    bool active_ = false;
    std::string why_;
    std::string savedNumeric_;
    bool hadLocpath_ = false;
    std::string savedLocpath_;
};

}  // namespace tarnwick::test
