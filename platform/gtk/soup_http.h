#pragma once
// platform::Http on one shared libsoup session driven by GLib's default main context.

#include "platform/http.h"

typedef struct _SoupSession SoupSession;

namespace tarnwick::platform::gtk {

class GlibLoop;

class SoupHttp : public Http {
public:
    explicit SoupHttp(GlibLoop& loop);
    ~SoupHttp() override;
    SoupHttp(const SoupHttp&) = delete;
    SoupHttp& operator=(const SoupHttp&) = delete;

    void get(HttpRequest request, std::function<void(HttpResponse)> done) override;

private:
    void start(HttpRequest request, std::function<void(HttpResponse)> done);

    GlibLoop& loop_;
    SoupSession* session_ = nullptr;  // made on first use, on the main thread
};

}  // namespace tarnwick::platform::gtk
