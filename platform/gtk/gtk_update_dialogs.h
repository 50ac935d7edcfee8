#pragma once
// The updater's windows on GTK 3: the offer, messages, and the download's progress. Each
// is a plain dialog kept in front of the application's active window, never modal, so the
// main window stays usable while a download runs.

#include <memory>

#include "platform/update_ui.h"

namespace tarnwick::platform::gtk {

std::unique_ptr<UpdateDialogs> makeGtkUpdateDialogs();

}  // namespace tarnwick::platform::gtk
