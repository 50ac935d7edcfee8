// The updater's GTK windows: which buttons the offer has and what each answers, text shown
// as text, and the progress window's Cancel.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <vector>

#include "gtk_test_support.h"
#include "platform/gtk/gtk_update_dialogs.h"

namespace tarnwick::test {
namespace {

using platform::OfferChoice;

// The update windows that are open now.
std::vector<GtkWindow*> updateWindows() {
    std::vector<GtkWindow*> out;
    // GTK gives the caller the list nodes but not the windows in them, so the list is freed below
    // and the returned pointers hold no reference. They are good until the window is destroyed,
    // which is why the tests fetch them again after waiting.
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        auto* w = GTK_WINDOW(l->data);
        const char* title = gtk_window_get_title(w);
        // A window may have no title, and building a std::string from null is undefined, so the
        // pointer is tested first. Hidden windows are left out.
        if (title && std::string(title) == "Software Update" && gtk_widget_get_visible(GTK_WIDGET(w))) out.push_back(w);
    }
    g_list_free(all);
    return out;
}

// Walks depth first, a parent before its children and siblings in the container's own order. The
// button order compared in the tests rests on this.
void collect(GtkWidget* widget, std::vector<GtkWidget*>& out) {
    out.push_back(widget);
    if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* l = children; l; l = l->next) collect(GTK_WIDGET(l->data), out);
        g_list_free(children);
    }
}

std::vector<GtkWidget*> widgetsOf(GtkWindow* window) {
    std::vector<GtkWidget*> out;
    collect(GTK_WIDGET(window), out);
    return out;
}

// Buttons without a label, such as those that hold just an icon, give null here and are skipped,
// so an exact comparison covers the labelled ones.
std::vector<std::string> buttonLabels(GtkWindow* window) {
    std::vector<std::string> labels;
    for (GtkWidget* w : widgetsOf(window)) {
        if (GTK_IS_BUTTON(w) && gtk_button_get_label(GTK_BUTTON(w))) labels.emplace_back(gtk_button_get_label(GTK_BUTTON(w)));
    }
    return labels;
}

// gtk_label_get_text gives what is displayed, with markup already parsed away. A title shown as
// markup would therefore come back without its tags.
std::vector<std::string> labelTexts(GtkWindow* window) {
    std::vector<std::string> texts;
    for (GtkWidget* w : widgetsOf(window)) {
        if (GTK_IS_LABEL(w)) texts.emplace_back(gtk_label_get_text(GTK_LABEL(w)));
    }
    return texts;
}

void click(GtkWindow* window, const std::string& label) {
    for (GtkWidget* w : widgetsOf(window)) {
        if (GTK_IS_BUTTON(w) && gtk_button_get_label(GTK_BUTTON(w)) && label == gtk_button_get_label(GTK_BUTTON(w))) {
            // This emits the signal directly, with no pointer event. A handler may destroy the
            // window and leave the collected pointers dangling, so the loop is left at once.
            gtk_button_clicked(GTK_BUTTON(w));
            return;
        }
    }
    ADD_FAILURE() << "no button " << label;
}

TEST(UpdateDialogs, OfferAnswersWithTheButtonChosenAndShowsTextAsText) {
    auto dialogs = platform::gtk::makeGtkUpdateDialogs();
    struct Case {
        const char* button;
        OfferChoice choice;
    };
    // One dialogs object serves all three rounds, so the later ones also show that an offer can
    // follow an answered one.
    for (const Case c : {Case{"Install and Relaunch", OfferChoice::Install}, Case{"Later", OfferChoice::Later},
                         Case{"Skip This Version", OfferChoice::Skip}}) {
        std::optional<OfferChoice> chosen;
        platform::UpdateOffer offer;
        offer.title = "Tarnwick <b>0.2.0</b> is available";
        offer.message = "You have 0.1.0.";
        offer.notes = "Faster start.";
        dialogs->showOffer(offer, [&](OfferChoice choice) { chosen = choice; });
        // The wait must succeed before front() is called, which is undefined on an empty vector.
        ASSERT_TRUE(spinUntil([] { return updateWindows().size() == 1; }));
        GtkWindow* window = updateWindows().front();
        // Comparing the whole vector fixes the order and rules out a further labelled button.
        EXPECT_EQ(buttonLabels(window), (std::vector<std::string>{"Skip This Version", "Later", "Install and Relaunch"}));
        const auto texts = labelTexts(window);
        EXPECT_NE(std::find(texts.begin(), texts.end(), "Tarnwick <b>0.2.0</b> is available"), texts.end());
        click(window, c.button);
        // Waiting for the window to go as well as for the answer keeps the next round from finding
        // this round's window.
        ASSERT_TRUE(spinUntil([&] { return chosen.has_value() && updateWindows().empty(); }));
        EXPECT_EQ(*chosen, c.choice) << c.button;
    }
}

TEST(UpdateDialogs, ACopyLeftToItsInstallerOffersNoInstall) {
    auto dialogs = platform::gtk::makeGtkUpdateDialogs();
    std::optional<OfferChoice> chosen;
    platform::UpdateOffer offer;
    offer.title = "Tarnwick 0.2.0 is available";
    offer.message = "This copy of Tarnwick is updated by whoever installed it.";
    offer.canInstall = false;
    dialogs->showOffer(offer, [&](OfferChoice choice) { chosen = choice; });
    ASSERT_TRUE(spinUntil([] { return updateWindows().size() == 1; }));
    EXPECT_EQ(buttonLabels(updateWindows().front()), std::vector<std::string>{"OK"});
    click(updateWindows().front(), "OK");
    ASSERT_TRUE(spinUntil([&] { return chosen.has_value(); }));
    // The lone OK still gives an answer, the same one as Later, so the callback runs for this kind
    // of offer too.
    EXPECT_EQ(*chosen, OfferChoice::Later);
}

TEST(UpdateDialogs, ProgressCancelAsksTheOwnerWhichClosesIt) {
    auto dialogs = platform::gtk::makeGtkUpdateDialogs();
    int cancels = 0;
    dialogs->showProgress("Downloading Tarnwick 0.2.0", [&] { ++cancels; });
    // No turn of the loop comes between opening the window and this call, so progress set before
    // the window has been seen must still show in it.
    dialogs->setProgress(0.25, "1.0 MB of 4.0 MB");
    ASSERT_TRUE(spinUntil([] { return updateWindows().size() == 1; }));
    GtkWindow* window = updateWindows().front();
    GtkProgressBar* bar = nullptr;
    for (GtkWidget* w : widgetsOf(window)) {
        if (GTK_IS_PROGRESS_BAR(w)) bar = GTK_PROGRESS_BAR(w);
    }
    ASSERT_NE(bar, nullptr);
    // 0.25 has an exact binary form, and it matches 1.0 of 4.0 MB in the text.
    EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(bar), 0.25);
    const auto texts = labelTexts(window);
    EXPECT_NE(std::find(texts.begin(), texts.end(), "1.0 MB of 4.0 MB"), texts.end());

    // Cancel only asks; the window stays until the download has really stopped.
    click(window, "Cancel");
    // Lets pending events run, so a window that closed itself on Cancel would be gone before the
    // count below.
    drainEvents();
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(updateWindows().size(), 1u);
    dialogs->closeProgress();
    ASSERT_TRUE(spinUntil([] { return updateWindows().empty(); }));
}

}  // namespace
}  // namespace tarnwick::test
