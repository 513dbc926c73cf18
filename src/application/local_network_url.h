// Decides whether a data or bundle URL points into the local network. Game data read from a URL includes scripts
// the engine runs, so a development run may take it from this machine or the LAN, never from an arbitrary host:
// loopback and private addresses (127/8, 10/8, 172.16/12, 192.168/16, 169.254/16, ::1, fc00::/7, fe80::/10),
// "localhost", single-label host names and ".local" names count as local. Pure function, any thread.
//   if (!is_local_network_url(options.core.data_url)) { refuse }
#pragma once

namespace ironfern {

// False for null, for a URL without "scheme://" and for any other host.
bool is_local_network_url(const char *url);

} // namespace ironfern
