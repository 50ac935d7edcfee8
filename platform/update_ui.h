#pragma once
// The updater's windows: the offer of a new version, a message, and the download's
// progress with a Cancel button. The core decides every text and what each answer does;
// the platform only shows them, on the main thread, in front of the main window.

#include <functional>
#include <string>

namespace tarnwick::platform {

enum class OfferChoice { Install, Later, Skip };

struct UpdateOffer {
    std::string title;    // "Tarnwick 0.2.0 is available"
    std::string message;  // one or two sentences under the title
    std::string notes;    // the release notes, plain text, shown as they are
    // False when this copy must be left to its installer: the offer then has one button
    // that closes it (answered as Later).
    bool canInstall = true;
};

class UpdateDialogs {
public:
    virtual ~UpdateDialogs() = default;
    // `done` is called once, with the button chosen (closing the window counts as Later).
    virtual void showOffer(const UpdateOffer& offer, std::function<void(OfferChoice)> done) = 0;
    virtual void showMessage(const std::string& title, const std::string& text) = 0;
    // A window with a progress bar and Cancel; `cancel` is called when Cancel is chosen or
    // the window is closed. Showing it again replaces the earlier one.
    virtual void showProgress(const std::string& title, std::function<void()> cancel) = 0;
    // A fraction from 0 to 1, or below 0 for "working, no measure".
    virtual void setProgress(double fraction, const std::string& text) = 0;
    virtual void closeProgress() = 0;
};

}  // namespace tarnwick::platform
