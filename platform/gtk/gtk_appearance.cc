#include "platform/gtk/gtk_appearance.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "platform/gtk/gtk_object.h"

namespace tarnwick::platform::gtk {

namespace {

constexpr const char* kSchema = "org.gnome.desktop.interface";
constexpr const char* kKey = "color-scheme";

struct Follower {
    GObjectPtr<GSettings> settings;
    // What GTK preferred before we looked (a settings file, an environment that set it):
    // "default" leaves it, only "prefer-dark" asks for more.
    gboolean ownPreference = FALSE;
};

void apply(GSettings* settings, const char*, gpointer data) {
    auto* follower = static_cast<Follower*>(data);
    g_autofree char* scheme = g_settings_get_string(settings, kKey);
    const gboolean dark = g_strcmp0(scheme, "prefer-dark") == 0 ? TRUE : follower->ownPreference;
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
}

}  // namespace

void followColourScheme() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source || !gtk_settings_get_default()) return;
    // An older desktop has the schema without the key; GSettings would abort on it.
    g_autoptr(GSettingsSchema) schema = g_settings_schema_source_lookup(source, kSchema, TRUE);
    if (!schema || !g_settings_schema_has_key(schema, kKey)) return;
    // Kept for the life of the process: the setting may change while the program runs.
    static Follower* follower = new Follower;
    if (follower->settings) return;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &follower->ownPreference, nullptr);
    follower->settings = GObjectPtr<GSettings>::adopt(g_settings_new(kSchema));
    g_signal_connect(follower->settings.get(), "changed::color-scheme", G_CALLBACK(apply), follower);
    apply(follower->settings.get(), kKey, follower);
}

}  // namespace tarnwick::platform::gtk
