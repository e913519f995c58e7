#pragma once

// Product settings: where the program finds its backend and the public
// endpoints it uses. Each has a built-in value; development and tests may
// override it with an environment variable (listed in the README).
// Certificate verification is never switched off; a test CA is trusted
// through TAVRO_CA_FILE instead.

#include <string>
#include <vector>

namespace settings {

// Backend base URLs in fail-over order, each ending in "/". TAVRO_API_BASE_URLS (comma-separated).
std::vector<std::string> APIBaseURLs();

// The version file on the primary host and on its mirror. TAVRO_VERSION_URLS (comma-separated).
std::vector<std::string> VersionURLs();

// The Telegram bot's link; callers append "?start=<parameter>". TAVRO_BOT_LINK.
std::string BotLink();

// IP-echo endpoint used by the internet probe. TAVRO_IP_ECHO_URL.
std::string IPEchoURL();

// A large file on a server that honours Range requests, for the speed test. TAVRO_SPEEDTEST_URL.
std::string SpeedTestURL();

// Base of Telegram's share endpoint, ending in "/". TAVRO_SHARE_BASE_URL.
std::string ShareBaseURL();

// Extra CA bundle (PEM) trusted besides the system's, empty when unset. TAVRO_CA_FILE.
std::string CAFile();

}  // namespace settings
