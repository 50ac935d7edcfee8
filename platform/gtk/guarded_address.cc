/*
 * Decides whether a request would reach a given port on this machine, by working out the address's
 * port and host and testing the host as a name, then as IPv4, then as IPv6. Only the text of the
 * address is examined; no name is looked up.
 */
#include "platform/gtk/guarded_address.h"

#include <arpa/inet.h>
#include <glib.h>

#include <string>

namespace tarnwick::platform::gtk {

namespace {

bool endsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

bool isLoopbackV4(const unsigned char* a) {
    // 0.0.0.0 as a destination is this machine too.
    return a[0] == 127 || (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0);
}

bool isLoopbackHost(std::string host) {
    // "LocalHost." becomes "localhost": with lower case and no final dots, the comparisons below
    // need one spelling only.
    for (auto& c : host) c = static_cast<char>(g_ascii_tolower(c));
    while (!host.empty() && host.back() == '.') host.pop_back();
    if (host == "localhost" || endsWith(host, ".localhost")) return true;
    unsigned char v4[4];
    if (inet_pton(AF_INET, host.c_str(), v4) == 1) return isLoopbackV4(v4);
    unsigned char v6[16];
    if (inet_pton(AF_INET6, host.c_str(), v6) != 1) return false;
    bool zeroFirst10 = true;
    for (int i = 0; i < 10; ++i) zeroFirst10 = zeroFirst10 && v6[i] == 0;
    if (!zeroFirst10) return false;
    // ::1 and ::
    if (v6[10] == 0 && v6[11] == 0 && v6[12] == 0 && v6[13] == 0 && v6[14] == 0 && (v6[15] == 1 || v6[15] == 0)) {
        return true;
    }
    // ::ffff:a.b.c.d
    return v6[10] == 0xff && v6[11] == 0xff && isLoopbackV4(v6 + 12);
}

}  // namespace

bool isGuardedAddress(std::string_view uri, std::uint16_t port) {
    const std::string text(uri);
    g_autoptr(GUri) parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
    // What cannot be parsed as an address with a host goes nowhere on the network.
    if (!parsed || !g_uri_get_host(parsed)) return false;
    int target = g_uri_get_port(parsed);
    if (target < 0) {
        const char* scheme = g_uri_get_scheme(parsed);
        target = g_ascii_strcasecmp(scheme, "https") == 0 || g_ascii_strcasecmp(scheme, "wss") == 0 ? 443 : 80;
    }
    return target == port && isLoopbackHost(g_uri_get_host(parsed));
}

}  // namespace tarnwick::platform::gtk
