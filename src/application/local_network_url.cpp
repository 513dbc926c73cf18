/*
 * Cuts the host out of a URL and judges it by its text alone, without a name lookup. A bracketed
 * host must be an IPv6 address; any other is tried as a dotted IPv4 address first and as a name
 * after that. What cannot be parsed is answered with false.
 */
#include "application/local_network_url.h"

#include "foundation/types.h"

#include <arpa/inet.h>
#include <cstring>

namespace ironfern {
namespace local_network_url_detail {

// Only a is folded to lower case, so b must be given in lower case. a need not be terminated,
// which lets callers pass a piece of the URL.
bool equal_ignoring_case(const char *a, u32 a_length, const char *b)
{
    if (std::strlen(b) != a_length)
        return false;
    for (u32 i = 0; i < a_length; ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] - 'A' + 'a') : a[i];
        if (x != b[i])
            return false;
    }
    return true;
}

bool is_local_ipv4(const u8 *a)
{
    // The bytes are in network order, as inet_pton writes them. For 172.16/12 the mask keeps the
    // high four bits of the second byte: 31 & 0xf0 is 16 and passes, 32 & 0xf0 is 32 and does not.
    return a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168) ||
           (a[0] == 169 && a[1] == 254);
}

bool is_local_ipv6(const u8 *a)
{
    static const u8 loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(a, loopback, 16) == 0)
        return true;
    // The first mask drops the lowest bit, so both fc and fd match; the second keeps the top two
    // bits, so fe80 to febf match.
    if ((a[0] & 0xfe) == 0xfc || (a[0] == 0xfe && (a[1] & 0xc0) == 0x80))
        return true;
    // An IPv4-mapped address is judged by its IPv4 part.
    static const u8 mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(a, mapped, 12) == 0 && is_local_ipv4(a + 12);
}

bool is_local_host(const char *host, u32 length, bool bracketed)
{
    // inet_pton needs terminated text, so the longest host is 255 characters plus the zero.
    if (length == 0 || length >= 256)
        return false;
    char text[256];
    std::memcpy(text, host, length);
    text[length] = 0;
    u8 address[16];
    if (bracketed)
        return inet_pton(AF_INET6, text, address) == 1 && is_local_ipv6(address);
    // A valid dotted address is decided here either way; a public one never reaches the name
    // rules.
    if (inet_pton(AF_INET, text, address) == 1)
        return is_local_ipv4(address);
    if (equal_ignoring_case(host, length, "localhost"))
        return true;
    bool has_dot = false;
    bool all_digits_and_dots = true;
    for (u32 i = 0; i < length; ++i) {
        char c = host[i];
        bool name_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '.';
        if (!name_char)
            return false;
        has_dot |= c == '.';
        all_digits_and_dots &= (c >= '0' && c <= '9') || c == '.';
    }
    // A number that inet_pton refused ("2130706433", "127.1") is not a name the LAN resolves: refuse it.
    if (all_digits_and_dots)
        return false;
    if (!has_dot)
        return true;
    // The length must exceed 6 so that a name stands before the suffix: "nas.local" passes,
    // ".local" alone does not.
    return length > 6 && equal_ignoring_case(host + length - 6, 6, ".local");
}

} // namespace local_network_url_detail

bool is_local_network_url(const char *url)
{
    if (!url)
        return false;
    const char *scheme_end = std::strstr(url, "://");
    if (!scheme_end || scheme_end == url)
        return false;
    const char *authority = scheme_end + 3;
    // The authority stops at the first '/', '?' or '#', so an '@' or ':' further on in the URL
    // cannot move the host.
    u32 authority_length = u32(std::strcspn(authority, "/?#"));
    // Credentials before '@' are not part of the host.
    const char *host = authority;
    for (u32 i = 0; i < authority_length; ++i)
        if (authority[i] == '@')
            host = authority + i + 1;
    u32 host_length = u32(authority + authority_length - host);
    if (host_length > 0 && host[0] == '[') {
        const char *close = static_cast<const char *>(std::memchr(host, ']', host_length));
        if (!close)
            return false;
        return local_network_url_detail::is_local_host(host + 1, u32(close - host - 1), true);
    }
    const char *colon = static_cast<const char *>(std::memchr(host, ':', host_length));
    // Outside brackets the first colon starts the port: "localhost:8080" is cut to its first 9
    // characters.
    if (colon)
        host_length = u32(colon - host);
    return local_network_url_detail::is_local_host(host, host_length, false);
}

} // namespace ironfern
