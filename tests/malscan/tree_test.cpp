// The tree-scan program run by the real php on small fixtures, and the
// own-address filter.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <filesystem>
#include <map>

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

// One file per row with every finding it must give, in order, as
// "severity kind evidence". Each pattern is hit in mixed case and missed by a
// near neighbour that still holds its key word.
TEST(MalscanTree, EachCodePatternGivesItsFindingsAndNothingElse) {
    const std::string b64(440, 'Q');
    const struct {
        std::string rel, text;
        std::vector<std::string> want;
    } rows[] = {
        {"wp-content/plugins/p/decode.php", "<?php\n$a = 1;\n@EVAL ( Base64_Decode ('YQ=='));\n",
         {"critical code-eval-decode line 3: @EVAL ( Base64_Decode ('YQ=='));"}},
        {"wp-content/plugins/p/evalvar.php", "<?php\n  eval($payload);\n",
         {"warning code-eval-var line 2: eval($payload);"}},
        {"wp-content/plugins/p/evaluate.php", "<?php\n$x = evaluate($y); // eval is named here\n", {}},
        {"wp-content/plugins/p/assert.php", "<?php\nassert( $x > 1 );\nASSERT($checks['a'] );\n",
         {"warning code-assert-var line 3: ASSERT($checks['a'] );"}},
        {"wp-content/plugins/p/prege.php", "<?php\npreg_replace('/(.*)/e', $r, '');\npreg_replace('/a/i', $r, '');\n",
         {"critical code-preg-e line 2: preg_replace('/(.*)/e', $r, '');"}},
        {"wp-content/plugins/p/create.php", "<?php\n$f = Create_Function('$a', 'return $a;');\n",
         {"warning code-create-func line 2: $f = Create_Function('$a', 'return $a;');"}},
        {"wp-content/plugins/p/shell.php", "<?php\nexec($_SERVER['x']);\nShell_Exec ( $_GET['cmd']);\n",
         {"critical code-request-exec line 3: Shell_Exec ( $_GET['cmd']);"}},
        {"wp-content/plugins/p/varcall.php", "<?php\n$fn = $_POST['f'];\necho 1;\n$fn('x');\n",
         {"critical code-var-call line 2: $fn = $_POST['f'];"}},
        {"wp-content/plugins/p/b64.php", "<?php\n$short = '" + std::string(399, 'Q') + "';\n$blob = '" + b64 + "==';\n",
         {"warning code-long-b64 line 3: " + ("$blob = '" + b64).substr(0, 200) + " \u2026"}},
        {"wp-content/plugins/p/chr.php",
         "<?php\n$a = chr(1).chr(2);\n$s = chr(101).chr(118).chr(97).chr(108).chr(40).chr(36).chr(120).chr(41).chr(59);\n",
         {"warning code-chr-concat line 3: "
          "$s = chr(101).chr(118).chr(97).chr(108).chr(40).chr(36).chr(120).chr(41).chr(59);"}},
        {"wp-content/plugins/p/globals.php", "<?php\n$GLOBALS['x']($y);\n$globals[ \"_x\" ][ 12 ]($y);\n",
         {"warning code-globals-arr line 3: $globals[ \"_x\" ][ 12 ]($y);"}},
        {"wp-content/plugins/p/dropper.php",
         "<?php\nfile_put_contents($f, $x); file_get_contents($y);\nFile_Put_Contents('a', curl_exec($c));\n",
         {"warning code-file-put-remote line 3: File_Put_Contents('a', curl_exec($c));"}},
        {"wp-content/plugins/p/clean.php", "<?php\necho 'synchronous chrome $_SERVER';\n", {}},
        {"wp-content/plugins/p/several.php", "<?php\ncreate_function('', '');\neval($x);\n",
         {"warning code-eval-var line 3: eval($x);", "warning code-create-func line 2: create_function('', '');"}},
        {"wp-includes/core.php", "<?php\neval($x);\n", {"critical code-eval-var line 2: eval($x);"}},
        {"wp-content/uploads/up.php", "<?php\n$_GET['f']('x');\n",
         {"critical php-in-uploads ", "critical code-var-call line 2: $_GET['f']('x');"}},
        {"wp-content/plugins/p/pad.php", "<?php\n" + std::string(41, '\n') + "x();\n", {"warning padded-file "}},
        {"wp-content/plugins/p/notes.txt", "eval($x);\n", {}},
    };
    test::TempDir tmp;
    fs::path root = tmp / "site";
    put(root / "wp-config.php", "<?php\n");
    for (const auto& row : rows) put(root / row.rel, row.text);
    makeOld(root);

    auto r = runTreeScan(nullptr, 0, 0, siteAt(root));
    ASSERT_TRUE(r) << r.error().text();
    std::map<std::string, std::vector<std::string>> got;
    for (const auto& f : r->Findings) {
        got[f.Path].push_back(f.Severity + " " + f.Kind + " " + f.Evidence);
        EXPECT_FALSE(f.Title.empty() || f.Detail.empty() || f.Modified.empty()) << f.Kind;
        EXPECT_EQ(static_cast<std::uintmax_t>(f.Size), fs::file_size(root / f.Path)) << f.Path;
    }
    for (const auto& row : rows) {
        EXPECT_EQ(got[row.rel], row.want) << row.rel;
        got.erase(row.rel);
    }
    for (const auto& [path, kinds] : got) ADD_FAILURE() << "unexpected finding for " << path << ": " << kinds[0];
    EXPECT_EQ(r->PHPFiles, static_cast<int>(std::size(rows)));
}

// Recent changes past the first 40 are counted in one closing finding.
TEST(MalscanTree, RecentChangesAreListedUpToFortyThenCounted) {
    test::TempDir tmp;
    fs::path root = tmp / "site";
    put(root / "wp-config.php", "<?php\n");
    put(root / "wp-content/uploads/old.php", "<?php\n");
    makeOld(root);
    for (int i = 0; i < 45; i++) put(root / ("wp-content/plugins/p/f" + std::to_string(100 + i) + ".php"), "<?php\n");
    put(root / "wp-includes/new.js", "x");

    auto r = runTreeScan(nullptr, 3, 0, siteAt(root));
    ASSERT_TRUE(r) << r.error().text();
    // Walk order: the last folder listed is entered first.
    std::vector<std::string> want = {"info recent-change wp-includes/new.js",
                                     "critical php-in-uploads wp-content/uploads/old.php"};
    for (int i = 0; i < 39; i++) want.push_back("info recent-change wp-content/plugins/p/f" + std::to_string(100 + i) + ".php");
    want.push_back("info recent-change-more ");
    EXPECT_EQ(kindsAndPaths(*r), want);
    EXPECT_EQ(r->Findings.back().Title, "6 more files changed recently");
    EXPECT_EQ(r->Findings.front().Title, "Changed in the last 3 days");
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
