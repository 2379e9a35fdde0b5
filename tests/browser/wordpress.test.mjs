// The site screens against a real WordPress through the real WP-CLI: the
// overview shows the site's own versions, and a user made in the Users view
// exists in WordPress afterwards.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import path from "node:path";
import { tmpdir } from "node:os";
import { launch, openPage, startServer } from "./helpers.mjs";
import { startMariaDB, makeWordPress, wp, wpCliBin } from "./wordpress.mjs";

let dir;
let db;
let server;
let browser;
let root;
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
  await makeWordPress(db, root, "http://shop.test", "shop");
  server = await startServer(async () => ({ shop: { name: "shop", root } }), { env: () => ({ PATH: wpCliBin }) });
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
