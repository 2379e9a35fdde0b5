// The site screens against real WordPress sites through the real WP-CLI: the
// overview shows the site's own versions, a user made in the Users view exists
// in WordPress, a migration lands on the second site under its own address, a
// plugin update fetches its package from a loopback source, and Activity shows
// what all of that wrote. The tests run in order on the same two sites.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { tmpdir } from "node:os";
import { launch, openPage, startServer } from "./helpers.mjs";
import { startMariaDB, makeWordPress, servePhp, wp, wpCliBin } from "./wordpress.mjs";

let dir;
let db;
let server;
let browser;
let root;
let stagingRoot;
let skip = "";

before(async () => {
  dir = await mkdtemp(path.join(process.env.SW_TMP || tmpdir(), "wordpress-"));
  db = await startMariaDB(dir);
  if (db.skip) {
    skip = db.skip;
    if (process.env.CI) throw new Error(skip);
    return;
  }
  root = path.join(dir, "shop");
  stagingRoot = path.join(dir, "staging");
  await makeWordPress(db, root, "http://shop.test", "shop");
  await makeWordPress(db, stagingRoot, "http://staging.test", "staging");
  server = await startServer(async () => ({ shop: { name: "shop", root }, staging: { name: "staging", root: stagingRoot } }),
    { env: () => ({ PATH: wpCliBin }) });
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.close();
  if (db && db.stop) await db.stop();
  if (dir) await rm(dir, { recursive: true, force: true });
});

test("the overview of a real site shows its WordPress and PHP versions", async (t) => {
  if (skip) return t.skip(skip);
  const { page, errors } = await openPage(browser.context, server.url);
  await page.click('.site-row[data-site="shop"]');
  const version = wp(root, ["core", "version"]).trim();
  const php = wp(root, ["eval", "echo PHP_VERSION;"]).trim();
  await page.waitForFunction((v) => document.querySelector(".fact-tile .fact-value").textContent === v, version, { timeout: 60000 });
  const facts = await page.locator(".fact-tile").allTextContents();
  assert.equal(facts[0], "WordPress" + version);
  assert.equal(facts[1], "PHP" + php);
  assert.equal(await page.locator("#statusTitle").textContent(), "Never backed up");
  assert.deepEqual(errors, []);
  await page.close();
});

test("a user created in the Users view exists in WordPress", async (t) => {
  if (skip) return t.skip(skip);
  const { page } = await openPage(browser.context, server.url);
  await page.click('.site-row[data-site="shop"]');
  await page.click('.tab[data-jump="users"]');
  await page.waitForSelector('#usersBody tr[data-user]', { timeout: 60000 });
  assert.deepEqual(await page.locator("#usersBody tr td:nth-child(2)").allTextContents(), ["admin"]);
  await page.click("#userCreateBtn");
  await page.fill("#userLogin", "newbie");
  await page.fill("#userEmail", "newbie@example.test");
  await page.selectOption("#userRoleField", "editor");
  await page.fill("#userDisplay", "<b>New</b> Bie");
  await page.click("#userGo");
  await page.waitForSelector('#userAlert[data-tone="success"]', { timeout: 60000 });
  assert.equal(wp(root, ["user", "get", "newbie", "--field=email"]).trim(), "newbie@example.test");
  assert.equal(wp(root, ["user", "get", "newbie", "--field=roles"]).trim(), "editor");
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => document.querySelectorAll("#usersBody tr[data-user]").length === 2, null, { timeout: 60000 });
  const row = page.locator("#usersBody tr", { hasText: "newbie" });
  assert.equal(await row.locator("td:nth-child(5)").textContent(), wp(root, ["user", "get", "newbie", "--field=display_name"]).trim());
  assert.equal(await page.locator("#usersBody b").count(), 0);
  await page.close();
});

// The stage titles a progress block shows, in the order they appeared.
async function watchTitles(page, block) {
  await page.evaluate((id) => {
    const title = document.querySelector("#" + id + " .pb-title");
    window.seenTitles = [];
    new MutationObserver(() => {
      const t = title.textContent;
      if (t && window.seenTitles[window.seenTitles.length - 1] !== t) window.seenTitles.push(t);
    }).observe(title, { childList: true, characterData: true, subtree: true });
  }, block);
  return () => page.evaluate(() => window.seenTitles);
}

test("a migration from the Migrate view moves the source onto the target under the target's address", async (t) => {
  if (skip) return t.skip(skip);
  wp(root, ["post", "create", "--post_type=post", "--post_status=publish", "--post_title=Moved along",
    "--post_content=See http://shop.test/about/ for more"]);
  const { page, errors } = await openPage(browser.context, server.url);
  await page.click('.site-row[data-site="shop"]');
  await page.click('.tab[data-jump="migration"]');
  assert.equal(await page.inputValue("#migSource"), "shop");
  assert.equal(await page.inputValue("#migTarget"), "staging");
  assert.equal(await page.locator("#migSentence").textContent(), "Everything on staging is replaced by shop. This cannot be undone.");
  await page.click("#migrateBtn");
  assert.equal(await page.locator("#migrateSummary").textContent(),
    "Migrate shop to staging. Source backup will be created first; target can be overwritten.");
  assert.equal(await page.inputValue("#migrateScope"), "content-db");
  await page.fill("#migrateConfirm", "migrate");
  assert.ok(await page.locator("#migrateGo").isDisabled(), "the word is case-sensitive");
  await page.fill("#migrateConfirm", "MIGRATE");
  const titles = await watchTitles(page, "migrateProgress");
  await page.click("#migrateGo");
  await page.waitForSelector('#migrateAlert[data-tone="success"], #migrateAlert[data-tone="warning"], #migrateAlert[data-tone="error"]',
    { timeout: 150000 });
  assert.equal(await page.locator("#migrateAlert").getAttribute("data-tone"), "success", await page.locator("#migrateAlert").textContent());
  assert.match(await page.locator("#migrateAlert").textContent(), /shop was migrated to staging\./);
  // The timed stages ran in their order up to the answer.
  const seen = await titles();
  const stages = ["Creating source backup", "Restoring target", "Syncing config", "Replacing URLs"];
  assert.equal(seen[seen.length - 1], "Migration complete");
  assert.deepEqual(seen.slice(0, -1), stages.slice(0, seen.length - 1));
  assert.equal(await page.locator("#opTitle").textContent(), "Migration complete");

  assert.equal(wp(stagingRoot, ["option", "get", "home"]).trim(), "http://staging.test");
  assert.equal(wp(stagingRoot, ["option", "get", "siteurl"]).trim(), "http://staging.test");
  assert.equal(wp(stagingRoot, ["post", "list", "--post_type=post", "--s=Moved", "--field=post_content"]).trim(),
    "See http://staging.test/about/ for more");
  assert.equal(wp(stagingRoot, ["user", "get", "newbie", "--field=email"]).trim(), "newbie@example.test", "the source's users came along");
  assert.equal(wp(root, ["option", "get", "home"]).trim(), "http://shop.test", "the source keeps its address");
  // The source backup is listed once the dialog closes.
  await page.keyboard.press("Escape");
  await page.click('.tab[data-jump="backups"]');
  await page.waitForSelector('#backupsBody tr[data-backup^="shop-"]');
  assert.deepEqual(errors, []);
  await page.close();
});

test("a plugin update from the Updates view installs the newer package from an offline source", async (t) => {
  if (skip) return t.skip(skip);
  const plugin = (version) => `<?php\n/*\n * Plugin Name: Tidy\n * Version: ${version}\n */\n`;
  await mkdir(path.join(root, "wp-content/plugins/tidy"), { recursive: true });
  await writeFile(path.join(root, "wp-content/plugins/tidy/tidy.php"), plugin("1.0"));
  // The 1.1 package, zipped with WordPress's own PclZip.
  const src = path.join(dir, "tidy-src");
  const www = path.join(dir, "www");
  await mkdir(path.join(src, "tidy"), { recursive: true });
  await mkdir(www, { recursive: true });
  await writeFile(path.join(src, "tidy/tidy.php"), plugin("1.1"));
  wp(root, ["eval", `require_once ABSPATH . 'wp-admin/includes/class-pclzip.php';
    $z = new PclZip( ${JSON.stringify(path.join(www, "tidy.1.1.zip"))} );
    if ( ! $z->create( ${JSON.stringify(path.join(src, "tidy"))}, PCLZIP_OPT_REMOVE_PATH, ${JSON.stringify(src)} ) ) { fwrite( STDERR, $z->errorInfo( true ) ); exit( 1 ); }`]);
  const web = await servePhp(www);
  const mu = path.join(root, "wp-content/mu-plugins/offline-updates.php");
  try {
    // WordPress believes 1.1 is out and may fetch it from loopback.
    await mkdir(path.dirname(mu), { recursive: true });
    await writeFile(mu, `<?php
add_filter( 'http_request_host_is_external', '__return_true' );
add_filter( 'http_allowed_safe_ports', function ( $ports ) { $ports[] = ${web.port}; return $ports; } );
add_filter( 'pre_site_transient_update_plugins', function () {
  $t = new stdClass(); $t->last_checked = time(); $t->checked = array( 'tidy/tidy.php' => '1.0' );
  $t->response = array( 'tidy/tidy.php' => (object) array( 'id' => 'tidy', 'slug' => 'tidy', 'plugin' => 'tidy/tidy.php',
    'new_version' => '1.1', 'url' => '', 'package' => 'http://localhost:${web.port}/tidy.1.1.zip' ) );
  $t->no_update = array(); $t->translations = array(); return $t;
} );
`);
    const { page, errors } = await openPage(browser.context, server.url);
    await page.click('.site-row[data-site="shop"]');
    await page.click('.tab[data-jump="updates"]');
    await page.waitForSelector("#updList .pending-row", { timeout: 60000 });
    assert.deepEqual(await page.locator("#updList .pending-row").evaluateAll((rows) => rows.map((r) => r.textContent)),
      ["Plugintidy1.0 → 1.1"], "WP-CLI lists the name when it has no title");
    // Plugins only, and no backup first: the migration test covers a backup of this site.
    await page.uncheck("#updThemes");
    await page.uncheck("#updBackupFirst");
    await page.click("#updateBtn");
    assert.equal(await page.locator("#updatesSummary").textContent(), "Update shop targets: plugins.");
    await page.fill("#updatesConfirm", "UPDATE");
    await page.click("#updatesGo");
    await page.waitForSelector('#updatesAlert[data-tone="success"], #updatesAlert[data-tone="error"]', { timeout: 120000 });
    assert.equal(await page.locator("#updatesAlert").getAttribute("data-tone"), "success", await page.locator("#updatesAlert").textContent());
    assert.equal(wp(root, ["plugin", "get", "tidy", "--field=version"]).trim(), "1.1");
    assert.match(await page.locator("#console").textContent(), /Success: Updated 1 of 1 plugins\.[\s\S]*Updates complete\./);
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    await rm(mu, { force: true });
    await web.stop();
  }
});

test("Activity shows the events those actions wrote, and its filters narrow them", async (t) => {
  if (skip) return t.skip(skip);
  const { page, errors } = await openPage(browser.context, server.url);
  // One real failure: a login WordPress already has.
  await page.click('.site-row[data-site="shop"]');
  await page.click('.tab[data-jump="users"]');
  await page.waitForSelector('#usersBody tr[data-user]', { timeout: 60000 });
  await page.click("#userCreateBtn");
  await page.fill("#userLogin", "admin");
  await page.fill("#userEmail", "other@example.test");
  await page.click("#userGo");
  await page.waitForSelector('#userAlert[data-tone="error"]', { timeout: 60000 });
  await page.keyboard.press("Escape");

  await page.click('.rail-btn[data-jump="activity"]');
  const rows = () => page.locator("#historyList .history-row").evaluateAll((list) => list.map((r) => ({
    site: r.querySelector(".history-site").textContent, message: r.querySelector(".history-message").textContent,
    failed: r.classList.contains("failed") })));
  const settle = (n) => page.waitForFunction((k) => document.querySelectorAll("#historyList .history-row").length === k, n);
  await settle(4);
  const all = await rows();
  assert.deepEqual(all.map((r) => r.site + ": " + r.message.replace(/:.*/s, "")), [
    "shop: Could not create user admin",
    "shop: Updated plugins",
    "staging: Content + DB migration shop → staging",
    "shop: Created user newbie (editor)",
  ]);
  assert.deepEqual(all.map((r) => r.failed), [true, false, false, false]);

  const cases = [
    { name: "site", act: () => page.selectOption("#historySite", "staging"), want: ["Content + DB migration shop → staging"] },
    { name: "failures", act: () => page.check("#historyFailed"), want: [] },
    { name: "site off", act: () => page.selectOption("#historySite", ""), want: [all[0].message] },
    { name: "failures off", act: () => page.uncheck("#historyFailed"), want: all.map((r) => r.message) },
    { name: "search", act: () => page.fill("#historySearch", "plugins"), want: ["Updated plugins"] },
  ];
  for (const c of cases) {
    await c.act();
    await settle(c.want.length);
    assert.deepEqual((await rows()).map((r) => r.message), c.want, c.name);
  }
  await page.fill("#historySearch", "nothing like this");
  await settle(0);
  assert.equal(await page.locator("#historyEmpty").textContent(), "Nothing matches these filters.");
  assert.deepEqual(errors, []);
  await page.close();
});
