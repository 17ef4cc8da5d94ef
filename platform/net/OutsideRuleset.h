#pragma once

// The nftables ruleset of the switch that blocks traffic outside the tunnel,
// as nft text, and the table it lives in. Pure: built and checked without
// the system.

#include "Tunnel/TunnelPlatform.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro {

// The service's own table; nothing else of the system's ruleset is touched.
inline constexpr std::string_view outsideBlockFamily = "inet";
inline constexpr std::string_view outsideBlockTable = "sstp_tavro";

// outsideRuleset is one nft transaction that replaces the table (made first
// if absent, so the delete never fails) with one whose output chain lets
// out only loopback, our tunnel devices, TCP to `endpoints`, DHCP, DHCPv6,
// ICMPv6 neighbour and router discovery and, with `allowLocalNetworks`, the
// private and link-local ranges; everything else is rejected at once (TCP
// with a reset, the rest with ICMP administratively prohibited). Its
// forward chain lets what the host forwards out by our tunnel devices
// only, the answers back, and with `allowLocalNetworks` the same ranges. It answers
// nothing when an endpoint's address is not an IPv4 or IPv6 address: text
// from outside never reaches nft unchecked.
// `allowDNS` lets DNS (port 53) out too: a run that has not yet found its
// server's addresses must be able to look its name up.
std::optional<std::string> outsideRuleset(const std::vector<LinkEndpoint>& endpoints, bool allowLocalNetworks,
                                          bool allowDNS = false);

// outsideRulesetRemoval deletes the table, absent or not, in one transaction.
std::string outsideRulesetRemoval();

} // namespace tavro
