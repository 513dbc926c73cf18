#include "application/local_network_url.h"

#include <gtest/gtest.h>

namespace ironfern::application_test {
namespace {

TEST(LocalNetworkUrl, OnlyLoopbackAndLocalNetworkHostsAreAccepted)
{
    struct Case {
        const char *url;
        bool local;
    };
    const Case cases[] = {
        {"http://127.0.0.1:14032/data", true},           // loopback
        {"http://localhost/data", true},                 // loopback by name
        {"http://LOCALHOST:80", true},                   // names are not case-sensitive
        {"http://192.168.1.20/game", true},              // private ranges
        {"http://10.0.0.5", true},                       //
        {"http://172.31.255.1/x", true},                 // top of 172.16/12
        {"http://172.32.0.1/x", false},                  // just outside it
        {"http://169.254.3.4/x", true},                  // link-local
        {"http://[::1]:8080/x", true},                   // IPv6 loopback
        {"http://[fd12:3456::1]/x", true},               // unique local
        {"http://[fe80::1]/x", true},                    // link-local
        {"http://[2001:db8::1]/x", false},               // a global IPv6 address
        {"http://[::ffff:8.8.8.8]/x", false},            // a mapped public IPv4 address
        {"http://buildserver:14032/", true},             // a LAN name without a domain
        {"http://buildserver.local/", true},             // multicast DNS
        {"http://example.com/game", false},              // a public host
        {"http://8.8.8.8/", false},                      // a public address
        {"http://127.0.0.1@evil.example.com/", false},   // credentials do not make a host local
        {"http://evil.example.com#@127.0.0.1/", false},  // neither does a fragment
        {"http://2130706433/", false},                   // a bare number is not a LAN name
        {"127.0.0.1/data", false},                       // no scheme
        {"http:///data", false},                         // no host
        {nullptr, false},                                // nothing given
    };
    for (const Case &c : cases)
        EXPECT_EQ(is_local_network_url(c.url), c.local) << (c.url ? c.url : "(null)");
}

} // namespace
} // namespace ironfern::application_test
