// The web-process extension that hands memory left over from the start back to the system.
//
// Before the server's page can show, the page process has loaded the warm-up page, the loader
// and perhaps a status page, and parsed the server's page. What they freed stays with glibc's
// allocator for reuse, about 3 MiB that the page process would carry for the rest of the
// run. Once a document of the server (an http or https address; the shell's own pages have
// none) has loaded, that is handed back: malloc_trim walks the heap once, in about a
// millisecond, after the page is on screen.
#include <malloc.h>
#include <webkit2/webkit-web-extension.h>

namespace {

void onDocumentLoaded(WebKitWebPage* page, gpointer) {
    const char* uri = webkit_web_page_get_uri(page);
    if (!uri) return;
    if (g_str_has_prefix(uri, "http://") || g_str_has_prefix(uri, "https://")) malloc_trim(0);
}

void onPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "document-loaded", G_CALLBACK(onDocumentLoaded), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_signal_connect(extension, "page-created", G_CALLBACK(onPageCreated), nullptr);
}
