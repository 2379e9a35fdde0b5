// Every name list and explanation the scanner's checks written in C++ use,
// kept together so that they are reviewed together. The file tree scan's
// own texts sit at the top of its PHP program.
#pragma once

#include <string_view>

namespace sitewarden::malscan::texts {

// The public WordPress site, named in checksum findings and errors, and the
// host of its API looked for in WP-CLI's error text.
inline constexpr std::string_view kWordPressSite = "WordPress.org";
inline constexpr std::string_view kWordPressAPIHost = "api.wordpress.org";

// Signs in WP-CLI's error text that the checksum service could not be reached.
inline constexpr std::string_view kUnreachableMarks[] = {
    "Could not resolve", "cURL", "getaddrinfo", "Failed to get url", kWordPressAPIHost,
};

// Hosts whose scripts and frames are expected in content: a host matches
// when it equals an entry or ends with "." and an entry.
inline constexpr std::string_view kKnownEmbeds[] = {
    // video
    "youtube.com", "youtube-nocookie.com", "youtu.be", "vimeo.com", "player.vimeo.com", "vimeocdn.com",
    "tiktok.com",
    // Google
    "google.com", "googleapis.com", "gstatic.com", "googletagmanager.com", "google-analytics.com",
    "maps.google.com", "docs.google.com", "recaptcha.net",
    // social networks
    "facebook.com", "facebook.net", "instagram.com", "twitter.com", "x.com", "twimg.com", "linkedin.com",
    // audio
    "spotify.com", "soundcloud.com", "w.soundcloud.com",
    // forms and marketing
    "typeform.com", "calendly.com", "hubspot.com", "hsforms.net", "mailchimp.com", "list-manage.com",
    // script and font CDNs
    "cloudflare.com", "cloudflareinsights.com", "cdnjs.cloudflare.com", "jsdelivr.net", "unpkg.com",
    "bootstrapcdn.com", "fontawesome.com",
    // hosted WordPress and avatars
    "wordpress.com", "wp.com", "gravatar.com",
    // maps
    "openstreetmap.org",
    // payments
    "stripe.com", "paypal.com", "paypalobjects.com",
};

// Looked for in a lower-cased e-mail address.
inline constexpr std::string_view kThrowawayMail[] = {
    "@mailinator.", "@guerrillamail.", "@tempmail.", "@10minutemail.", "@yopmail.", "@trashmail.",
    "@example.", "@test.com", "@localhost",
};

// Checksum verification.
inline constexpr std::string_view kCoreModifiedDetail =
    "This file differs from the original release. Someone or something changed it after installation, and core "
    "files are never edited legitimately.";
inline constexpr std::string_view kCoreHardeningDetail =
    "This file is often removed or edited on purpose as a hardening step, so a mismatch here is usually harmless.";
inline constexpr std::string_view kPluginModifiedDetail =
    "This file differs from the version the public WordPress directory publishes. That is sometimes a manual "
    "patch, sometimes an update that did not finish, and sometimes an injection. Reinstalling the plugin "
    "resolves all three.";
inline constexpr std::string_view kPluginUnverifiableDetail =
    "This plugin is not in the public WordPress directory, so there are no public checksums to compare its files "
    "with. Its files were still read by the file scan.";
// "Extra files inside " + kind + " directories ..." follows this.
inline constexpr std::string_view kExtraFileLead = "This file is not part of the release. ";

// Database checks.
inline constexpr std::string_view kURLHijackDetail =
    "WordPress believes it lives at a different address than the site profile says. Every visitor is sent there. "
    "This is the single most common outcome of a compromise and also what a botched migration looks like \u2014 "
    "either way it needs fixing.";
inline constexpr std::string_view kPluginPathDetail =
    "A plugin is activated from a path outside the plugins folder or a hidden name. Plugins installed normally "
    "never look like this.";
inline constexpr std::string_view kAdminCountDetail =
    "Every account that can change anything on the site. If there is one here you did not create, that is the "
    "finding.";

}  // namespace sitewarden::malscan::texts
