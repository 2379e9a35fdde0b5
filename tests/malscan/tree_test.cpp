// The tree-scan program run by the real php on small fixtures, and the
// own-address filter.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <filesystem>

#include "malscan/tree.hpp"
#include "support/tempdir.hpp"

namespace sitewarden::malscan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    test::writeText(p, text);
}

void makeOld(const fs::path& root) {
    auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
    for (auto& e : fs::recursive_directory_iterator(root))
        if (!e.is_symlink()) fs::last_write_time(e.path(), old);
}

config::Site siteAt(const fs::path& root) {
    config::Site s;
    s.Name = "t";
    s.Root = root.string();
    return s;
}

std::vector<std::string> kindsAndPaths(const TreeResult& r) {
    std::vector<std::string> out;
    for (const auto& f : r.Findings) out.push_back(f.Severity + " " + f.Kind + " " + f.Path);
    return out;
}

TEST(MalscanTree, RulesOnASmallSite) {
    test::TempDir tmp;
    fs::path root = tmp / "site";
    put(root / "wp-config.php", "<?php\n");
    put(root / "index.html", "<p>");
    put(root / ".git/config", "x");
    put(root / "node_modules/x/.hidden/a.php", "<?php eval($x);");
    put(root / ".well-known/acme.txt", "x");
    put(root / "wp-content/themes/t/.cache/a.txt", "x");
    put(root / "wp-content/uploads/shell.php", "");
    put(root / "wp-content/uploads/.htaccess", "AddHandler application/x-httpd-php .jpg\n");
    put(root / ".htaccess", "RewriteEngine On\nRewriteRule ^ https://%{HTTP_HOST}%{REQUEST_URI} [R=301,L]\n");
    std::string three = "<?php\n$a = 1;\neval($code);\n$f = create_function('', 'x');\nassert($s);\n";
    put(root / "wp-content/plugins/p/three.php", three);
    put(root / "wp-content/plugins/p/long.php", "<?php\n// " + std::string(300, 'q') + " eval($x);\n");
    put(root / "wp-content/plugins/p/padded.php", "<?php" + std::string(250, ' ') + "echo 1;");
    makeOld(root);

    auto r = runTreeScan(nullptr, 0, 0, siteAt(root));
    ASSERT_TRUE(r) << r.error().text();
    // The redirect to the request's own host stays here; the own-address
    // filter removes it. .git, node_modules and .well-known give nothing.
    EXPECT_EQ(kindsAndPaths(*r), (std::vector<std::string>{
                                     "critical htaccess-redirect .htaccess",
                                     "critical htaccess-php-uploads wp-content/uploads/.htaccess",
                                     "critical php-in-uploads wp-content/uploads/shell.php",
                                     "warning hidden-dir wp-content/themes/t/.cache",
                                     "warning code-eval-var wp-content/plugins/p/long.php",
                                     "warning padded-file wp-content/plugins/p/padded.php",
                                     "warning code-eval-var wp-content/plugins/p/three.php",
                                     "warning code-assert-var wp-content/plugins/p/three.php",
                                     "warning code-create-func wp-content/plugins/p/three.php",
                                 }));
    ASSERT_EQ(r->Findings.size(), 9u);
    EXPECT_EQ(r->Findings[4].Evidence, "line 2: // " + std::string(197, 'q') + " \u2026");
    EXPECT_EQ(r->Findings[6].Evidence, "line 3: eval($code);");
    EXPECT_EQ(r->Findings[7].Evidence, "line 5: assert($s);");
    EXPECT_EQ(r->Findings[8].Evidence, "line 4: $f = create_function('', 'x');");
    EXPECT_EQ(r->FilesRead, 10);
    EXPECT_EQ(r->PHPFiles, 5);
    EXPECT_EQ(filterOwnRedirects(r->Findings, "https://www.shop.example/").size(), 8u);
    EXPECT_EQ(filterOwnRedirects(r->Findings, "").size(), 9u);
}

TEST(MalscanTree, HostileTreeStaysInsideTheRootAndGivesOneReport) {
    test::TempDir tmp;
    fs::path root = tmp / "site";
    put(root / "wp-config.php", "<?php\n");
    put(tmp / "outside/evil.php", "<?php eval(base64_decode('x'));");
    fs::create_directory_symlink(tmp / "outside", root / "out");
    fs::create_directory_symlink(tmp / "outside/evil.php", root / "evil.php");
    fs::create_directories(root / "a/b");
    fs::create_directory_symlink("../..", root / "a/b/loop");
    put(root / "wp-content/uploads/line\nbreak.php", "");
    put(root / "wp-content/uploads/bad\xff\xfe.php", "");
    std::string big = "<?php\n" + std::string(3 << 20, ' ') + "eval($x);\n";
    put(root / "wp-content/plugins/big/big.php", big);

    auto r = runTreeScan(nullptr, 0, 0, siteAt(root));
    ASSERT_TRUE(r) << r.error().text();
    std::vector<std::string> paths;
    for (const auto& f : r->Findings) {
        paths.push_back(f.Path);
        EXPECT_EQ(f.Path.find("outside"), std::string::npos) << f.Path;
        EXPECT_NE(f.Kind, "code-eval-var") << "the 3 MiB file is above the size limit";
    }
    EXPECT_NE(std::find(paths.begin(), paths.end(), "wp-content/uploads/line\nbreak.php"), paths.end());
    EXPECT_NE(std::find(paths.begin(), paths.end(), "wp-content/uploads/bad\ufffd\ufffd.php"), paths.end());
    EXPECT_EQ(r->FilesRead, 4);

    // With a limit above its size the big file is read and matched.
    auto wide = runTreeScan(nullptr, 7, 4 << 20, siteAt(root));
    ASSERT_TRUE(wide);
    bool matched = false;
    for (const auto& f : wide->Findings) matched = matched || f.Kind == "code-eval-var";
    EXPECT_TRUE(matched);
}

TEST(MalscanTree, StartErrors) {
    test::TempDir tmp;
    auto missing = runTreeScan(nullptr, 0, 0, siteAt(tmp / "nope"));
    EXPECT_EQ(missing.error().text(), "The site folder was not found on the server.");
    fs::create_directories(tmp / "a/b");
    EXPECT_EQ(runTreeScan(nullptr, 0, 0, siteAt(tmp / "a/b")).error().text(),
              "No wp-config.php in the site folder, so this does not look like a WordPress site.");
    EXPECT_EQ(parseTreeOutput("PHP Notice: x\n{\"findings\":[],\"files_read\":3,\"php_files\":1}")->FilesRead, 3);
    EXPECT_EQ(parseTreeOutput("Segmentation fault\n").error().text(),
              "the file scan returned something unexpected: Segmentation fault");
}

TEST(MalscanTree, OwnAddress) {
    EXPECT_EQ(ownHost(" HTTPS://www.Shop.example:8443/path?x"), "shop.example");
    EXPECT_EQ(ownHost("//cdn.example/x"), "cdn.example");
    EXPECT_EQ(ownHost(""), "");
    EXPECT_TRUE(redirectTargetsHost("RewriteRule ^ https://www.shop.example/$1 [R]", "shop.example"));
    EXPECT_TRUE(redirectTargetsHost("RewriteRule ^ https://%{HTTP_HOST}%{REQUEST_URI}", "shop.example"));
    EXPECT_FALSE(redirectTargetsHost("Redirect 301 / https://shop.example.evil.net/", "shop.example"));
    EXPECT_FALSE(redirectTargetsHost("Redirect 301 / /local", "shop.example"));
}

}  // namespace
}  // namespace sitewarden::malscan
