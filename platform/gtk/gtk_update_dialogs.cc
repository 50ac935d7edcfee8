/*
 * Builds the updater's dialogs and returns without waiting for an answer, so results come back
 * later through the callbacks passed in. Each callback sits in a small heap object tied to its
 * dialog's "response" signal and is freed along with that connection. Offer and message dialogs
 * are on their own once shown and end at their first response. The progress dialog is the one
 * window tracked in a member: opening another replaces it, updates need it to be open, and it
 * closes with the object.
 */
#include "platform/gtk/gtk_update_dialogs.h"

#include <gtk/gtk.h>

#include <utility>

namespace tarnwick::platform::gtk {

namespace {

// Positive values, because GTK's built-in responses are negative: closing the window sends
// GTK_RESPONSE_DELETE_EVENT (-4), which can't be mistaken for a button here.
enum Response { SkipResponse = 1, LaterResponse = 2, InstallResponse = 3 };

// Null when there is no default application, it is not a GtkApplication, or it has no active
// window; newDialog then leaves the dialog without a parent.
GtkWindow* frontWindow() {
    GApplication* app = g_application_get_default();
    if (!app || !GTK_IS_APPLICATION(app)) return nullptr;
    return gtk_application_get_active_window(GTK_APPLICATION(app));
}

GtkWidget* newDialog(const std::string& title) {
    GtkWidget* dialog = gtk_dialog_new();
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    if (GtkWindow* parent = frontWindow()) {
        gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
    }
    gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
    gtk_container_set_border_width(GTK_CONTAINER(dialog), 12);
    return dialog;
}

GtkWidget* plainLabel(const std::string& text, bool bold) {
    GtkWidget* label = gtk_label_new(nullptr);
    if (bold) {
        // Markup only for the weight; the text itself is escaped, so a version or a reason
        // can never be read as markup.
        gchar* escaped = g_markup_escape_text(text.c_str(), -1);
        // The title "1.0 <beta>" becomes "<b>1.0 &lt;beta&gt;</b>" and shows as typed. Both
        // strings are ours to free, since the label keeps its own copy.
        gchar* markup = g_strdup_printf("<b>%s</b>", escaped);
        gtk_label_set_markup(GTK_LABEL(label), markup);
        g_free(markup);
        g_free(escaped);
    } else {
        gtk_label_set_text(GTK_LABEL(label), text.c_str());
    }
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    // Caps the natural width, so a long message wraps at about 60 characters instead of stretching
    // the window.
    gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
    return label;
}

GtkWidget* contentBox(GtkWidget* dialog) {
    GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_box_set_spacing(GTK_BOX(area), 10);
    return area;
}

struct OfferState {
    std::function<void(OfferChoice)> done;
};

// Calls `done` at most once. Anything but Install or Skip, including Escape and the close button,
// counts as Later.
void onOfferResponse(GtkDialog* dialog, gint response, gpointer data) {
    auto* state = static_cast<OfferState*>(data);
    // Moved out before the destroy, because the state belongs to the connection that the destroy
    // removes. The dialog is gone by the time `done` runs, so the callback may open another.
    auto done = std::exchange(state->done, nullptr);
    gtk_widget_destroy(GTK_WIDGET(dialog));
    if (!done) return;
    if (response == InstallResponse) {
        done(OfferChoice::Install);
    } else if (response == SkipResponse) {
        done(OfferChoice::Skip);
    } else {
        done(OfferChoice::Later);
    }
}

// Runs when the signal's closure is released, so the state is freed even if the dialog goes
// without a response.
void freeOffer(gpointer data, GClosure*) { delete static_cast<OfferState*>(data); }

struct ProgressState {
    std::function<void()> cancel;
};

// Leaves the window open; it goes when closeProgress is called. The callback is kept, so a second
// press calls it again.
void onProgressResponse(GtkDialog*, gint, gpointer data) {
    auto* state = static_cast<ProgressState*>(data);
    if (state->cancel) state->cancel();
}

void freeProgress(gpointer data, GClosure*) { delete static_cast<ProgressState*>(data); }

// Closing the progress window is a cancel, which the core answers by closing it.
gboolean keepOpen(GtkWidget* widget, GdkEvent*, gpointer) {
    gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_CANCEL);
    // TRUE marks the event as handled, which stops GTK from destroying the window by default.
    return TRUE;
}

class GtkUpdateDialogs final : public UpdateDialogs {
public:
    // The weak pointer set in showProgress points into this object, so the window must not outlive
    // it.
    ~GtkUpdateDialogs() override { closeProgress(); }

    void showOffer(const UpdateOffer& offer, std::function<void(OfferChoice)> done) override {
        GtkWidget* dialog = newDialog("Software Update");
        GtkWidget* box = contentBox(dialog);
        gtk_box_pack_start(GTK_BOX(box), plainLabel(offer.title, true), FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), plainLabel(offer.message, false), FALSE, FALSE, 0);
        // Notes get a scrolling area of their own, as the dialog can't be resized to fit long
        // ones.
        if (!offer.notes.empty()) {
            GtkWidget* view = gtk_text_view_new();
            gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
            gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(view), FALSE);
            gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
            gtk_text_view_set_left_margin(GTK_TEXT_VIEW(view), 6);
            gtk_text_view_set_right_margin(GTK_TEXT_VIEW(view), 6);
            gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), offer.notes.c_str(),
                                     static_cast<gint>(offer.notes.size()));
            GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
            gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll), GTK_SHADOW_IN);
            gtk_widget_set_size_request(scroll, 460, 160);
            gtk_container_add(GTK_CONTAINER(scroll), view);
            gtk_box_pack_start(GTK_BOX(box), scroll, TRUE, TRUE, 0);
        }
        if (offer.canInstall) {
            gtk_dialog_add_button(GTK_DIALOG(dialog), "Skip This Version", SkipResponse);
            gtk_dialog_add_button(GTK_DIALOG(dialog), "Later", LaterResponse);
            gtk_dialog_add_button(GTK_DIALOG(dialog), "Install and Relaunch", InstallResponse);
            gtk_dialog_set_default_response(GTK_DIALOG(dialog), InstallResponse);
        } else {
            // With nothing to install the only button is OK, and `done` still hears Later.
            gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", LaterResponse);
            gtk_dialog_set_default_response(GTK_DIALOG(dialog), LaterResponse);
        }
        g_signal_connect_data(dialog, "response", G_CALLBACK(onOfferResponse), new OfferState{std::move(done)},
                              freeOffer, GConnectFlags(0));
        gtk_widget_show_all(dialog);
        gtk_window_present(GTK_WINDOW(dialog));
    }

    void showMessage(const std::string& title, const std::string& text) override {
        GtkWidget* dialog = newDialog("Software Update");
        GtkWidget* box = contentBox(dialog);
        gtk_box_pack_start(GTK_BOX(box), plainLabel(title, true), FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), plainLabel(text, false), FALSE, FALSE, 0);
        gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", GTK_RESPONSE_OK);
        g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
        gtk_widget_show_all(dialog);
        gtk_window_present(GTK_WINDOW(dialog));
    }

    void showProgress(const std::string& title, std::function<void()> cancel) override {
        closeProgress();
        progress_ = newDialog("Software Update");
        // Destroyed by closeProgress or with the application, whichever comes first.
        g_object_add_weak_pointer(G_OBJECT(progress_), reinterpret_cast<gpointer*>(&progress_));
        GtkWidget* box = contentBox(progress_);
        gtk_box_pack_start(GTK_BOX(box), plainLabel(title, true), FALSE, FALSE, 0);
        bar_ = gtk_progress_bar_new();
        gtk_widget_set_size_request(bar_, 360, -1);
        gtk_box_pack_start(GTK_BOX(box), bar_, FALSE, FALSE, 0);
        status_ = plainLabel("", false);
        gtk_box_pack_start(GTK_BOX(box), status_, FALSE, FALSE, 0);
        gtk_dialog_add_button(GTK_DIALOG(progress_), "Cancel", GTK_RESPONSE_CANCEL);
        g_signal_connect_data(progress_, "response", G_CALLBACK(onProgressResponse),
                              new ProgressState{std::move(cancel)}, freeProgress, GConnectFlags(0));
        g_signal_connect(progress_, "delete-event", G_CALLBACK(keepOpen), nullptr);
        gtk_widget_show_all(progress_);
        gtk_window_present(GTK_WINDOW(progress_));
    }

    void setProgress(double fraction, const std::string& text) override {
        // Reports that arrive after the window has closed are dropped here, before bar_ and
        // status_ are touched.
        if (!progress_) return;
        // A negative fraction means the total is unknown: each call moves the bar's block one
        // step. Otherwise 0.4 fills 40% and 1.2 is cut to 1.
        if (fraction < 0) {
            gtk_progress_bar_pulse(GTK_PROGRESS_BAR(bar_));
        } else {
            gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar_), fraction > 1 ? 1 : fraction);
        }
        gtk_label_set_text(GTK_LABEL(status_), text.c_str());
    }

    // Can be called with no window open, as showProgress and the destructor do.
    void closeProgress() override {
        if (progress_) gtk_widget_destroy(progress_);
        progress_ = nullptr;
    }

private:
    GtkWidget* progress_ = nullptr;
    // Owned by the progress window and not cleared with it, so this and status_ are valid only
    // while progress_ is set.
    GtkWidget* bar_ = nullptr;
    GtkWidget* status_ = nullptr;
};

}  // namespace

std::unique_ptr<UpdateDialogs> makeGtkUpdateDialogs() { return std::make_unique<GtkUpdateDialogs>(); }

}  // namespace tarnwick::platform::gtk
