// WP-CLI's checksum output, as the real program prints it, turned into findings.
#include <gtest/gtest.h>

#include "malscan/checksums.hpp"

namespace sitewarden::malscan {
namespace {

std::optional<Error> failed(std::string text) { return Error(std::move(text)).setExitStatus(1); }

TEST(MalscanChecksums, CleanCoreVerifies) {
    auto r = coreOutcome("Success: WordPress installation verifies against checksums.\n", std::nullopt);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->empty());
}

TEST(MalscanChecksums, ModifiedAndExtraCoreFilesFromTheErrorText) {
    // WP-CLI writes the warnings to standard error and exits with status 1;
    // the runner's error carries them after the failure prefix.
    auto r = coreOutcome("",
                         failed("exit status 1: Warning: File doesn't verify against checksum: wp-includes/version.php\n"
                                "Warning: File doesn't verify against checksum: readme.html\n"
                                "Warning: File should not exist: wp-admin/x.php\n"
                                "Error: WordPress installation doesn't verify against checksums."));
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)[0].Path, "wp-includes/version.php");
    EXPECT_EQ((*r)[0].Severity, "critical");
    EXPECT_EQ((*r)[0].Title, "Modified core file");
    EXPECT_EQ((*r)[0].Evidence, "does not match the WordPress.org checksum");
    EXPECT_EQ((*r)[1].Path, "readme.html");
    EXPECT_EQ((*r)[1].Severity, "warning");
    EXPECT_EQ((*r)[1].Detail,
              "This file is often removed or edited on purpose as a hardening step, so a mismatch here is usually harmless.");
    EXPECT_EQ((*r)[2].Path, "wp-admin/x.php");
    EXPECT_EQ((*r)[2].Title, "Unexpected file in core");
    EXPECT_EQ((*r)[2].Evidence, "not part of the WordPress release");
    EXPECT_EQ((*r)[2].Kind, "checksum-core");
}

TEST(MalscanChecksums, CoreWithoutAnAnswer) {
    EXPECT_EQ(coreOutcome("", std::nullopt).error().text(), "wp-cli returned no checksum result");
    EXPECT_EQ(coreOutcome("", failed("exit status 1: Error: This does not seem to be a WordPress installation."))
                  .error()
                  .text(),
              "wp-cli did not recognise the folder as a WordPress installation, so files could not be compared with "
              "the originals");
}

TEST(MalscanChecksums, PluginRowsInWpCliJsonFormat) {
    // What "wp plugin verify-checksums --all --format=json" prints on
    // standard output, with its summary on standard error.
    const char* out =
        R"([{"plugin_name":"akismet","file":"akismet.php","message":"Checksum does not match"},)"
        R"({"plugin_name":"akismet","file":"shell.php","message":"File was added"},)"
        R"({"plugin_name":"forms","file":"wp-content\/plugins\/forms\/x.php","message":"File should not exist"},)"
        R"({"plugin_name":"forms","file":"readme.txt","message":"Something else"},)"
        R"({"plugin_name":"premium","file":"","message":"Could not retrieve the checksums for version 2.0 of plugin premium, skipping."}])"
        "\n";
    auto r = checksumOutcome(out, "", failed("exit status 1: Error: No plugins verified (2 failed)."), "plugin");
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->size(), 5u);
    EXPECT_EQ((*r)[0].Path, "wp-content/plugins/akismet/akismet.php");
    EXPECT_EQ((*r)[0].Title, "Modified plugin file");
    EXPECT_EQ((*r)[0].Severity, "warning");
    EXPECT_EQ((*r)[0].Evidence, "Checksum does not match");
    // "File was added" is how WP-CLI reports a file the release lacks.
    EXPECT_EQ((*r)[1].Path, "wp-content/plugins/akismet/shell.php");
    EXPECT_EQ((*r)[1].Title, "Unexpected file in plugin");
    EXPECT_EQ((*r)[2].Path, "wp-content/plugins/forms/x.php");
    EXPECT_EQ((*r)[2].Title, "Unexpected file in plugin");
    EXPECT_EQ((*r)[3].Title, "Checksum notice in plugin");
    EXPECT_EQ((*r)[3].Detail, "Something else");
    EXPECT_EQ((*r)[4].Kind, "plugin-unverifiable");
    EXPECT_EQ((*r)[4].Severity, "info");
    EXPECT_EQ((*r)[4].Path, "wp-content/plugins/premium");
    EXPECT_EQ((*r)[4].Title, "premium could not be verified");
}

TEST(MalscanChecksums, NoticesAroundTheArrayAreIgnored) {
    auto r = checksumOutcome("PHP Notice: x in y\n[]\nSuccess: Verified 3 of 3 plugins.", "", std::nullopt, "plugin");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(checksumOutcome("", "", std::nullopt, "plugin").error().text(), "wp-cli returned no checksum data");
}

// Standard error of real WP-CLI when the checksum service cannot be reached
// at all, and when it answers that it has no checksums for a plugin.
constexpr const char* kOfflineWarnings =
    "Warning: Failed to get url 'https://downloads.wordpress.org/plugin-checksums/akismet/5.0.2.json': "
    "stream_socket_client(): php_network_getaddresses: getaddrinfo for downloads.wordpress.org failed: Name or "
    "service not known\n"
    "Warning: Could not retrieve the checksums for version 5.0.2 of plugin akismet, skipping.\n";
constexpr const char* kPremiumWarnings =
    "Warning: Couldn't fetch response from https://downloads.wordpress.org/plugin-checksums/shop-pro/2.1.json "
    "(HTTP code 404).\n"
    "Warning: Could not retrieve the checksums for version 2.1 of plugin shop-pro, skipping.\n"
    "Warning: Could not retrieve the version for plugin custom-bits, skipping.\n";

TEST(MalscanChecksums, UnreachableServiceFailsThePluginCheck) {
    auto r = checksumOutcome("Success: Verified 0 of 1 plugins (1 skipped).\n", kOfflineWarnings, std::nullopt, "plugin");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "the server could not reach WordPress.org to fetch checksums");
}

TEST(MalscanChecksums, PluginsWithoutPublishedChecksumsAreUnverifiable) {
    auto r = checksumOutcome("Success: Verified 1 of 3 plugins (2 skipped).\n", kPremiumWarnings, std::nullopt, "plugin");
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].Title, "shop-pro could not be verified");
    EXPECT_EQ((*r)[0].Path, "wp-content/plugins/shop-pro");
    EXPECT_EQ((*r)[1].Path, "wp-content/plugins/custom-bits");
    auto clean = checksumOutcome("Success: Verified 3 of 3 plugins.\n", "", std::nullopt, "plugin");
    ASSERT_TRUE(clean);
    EXPECT_TRUE(clean->empty());
}

TEST(MalscanChecksums, DescribeWpError) {
    struct Case {
        const char* error;
        const char* want;
    } cases[] = {
        {"exec: \"wp\": executable file not found in $PATH",
         "wp-cli is not installed on the server, so files could not be compared with the originals"},
        {"exit status 127: bash: line 1: wp: command not found",
         "wp-cli is not installed on the server, so files could not be compared with the originals"},
        {"exit status 1: Error: This does not seem to be a WordPress installation.\nPass --path=`path/to/wordpress`",
         "wp-cli did not recognise the folder as a WordPress installation, so files could not be compared with the "
         "originals"},
        {"exit status 1: Error: Failed to get url 'https://api.wordpress.org/core/checksums/1.0/?version=6.4': cURL "
         "error 6: Could not resolve host: api.wordpress.org.",
         "the server could not reach WordPress.org to fetch checksums"},
        {"exit status 1: PHP Deprecated:  Creation of dynamic property in x.php on line 3",
         "wp-cli did not return a result; the server's PHP printed warnings instead of running the command"},
        {"exit status 1: Error: RuntimeException: Failed to get url "
         "'https://api.wordpress.org/core/checksums/1.0/?version=6.1.9&locale=en_US': stream_socket_client(): "
         "php_network_getaddresses: getaddrinfo for api.wordpress.org failed",
         "the server could not reach WordPress.org to fetch checksums"},
        {"exit status 255:\n\n  something odd happened\nsecond line", "something odd happened"},
        {"exit status 1: Error: Too many arguments.", "Too many arguments."},
    };
    for (const auto& c : cases) EXPECT_EQ(describeWPError(Error(c.error)).text(), c.want) << c.error;
}

}  // namespace
}  // namespace sitewarden::malscan
