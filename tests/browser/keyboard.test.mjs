// Keyboard control: the command palette, shortcuts, dialogs that trap and
// return focus, the remove-site flow, icons that render, and screenshots.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdir, stat, writeFile } from "node:fs/promises";
import path from "node:path";
import { launch, openPage, startServer, standardFixture, makeLocalSite, makeSet, fakeCases, ODD, shot } from "./helpers.mjs";

const EVIL = "<img src=x onerror=\"window.__hit=1\">&amp;";

let browser;
let server;

before(async () => {
  server = await startServer(async (ctx) => {
    const sites = await standardFixture(ctx);
    const root = path.join(ctx.home, "sites", "spare");
    await makeLocalSite(root);
    sites.spare = { name: "spare", root };
    // A local Docker stack; the fake docker takes it down.
    const stack = path.join(ctx.home, "wp-dock");
    await mkdir(path.join(stack, "html"), { recursive: true });
    await writeFile(path.join(stack, "docker-compose.yml"), "services:\n  wpcli:\n    image: wordpress:cli\n");
    ctx.dockerCases = path.join(ctx.tmp, "docker-cases");
    await fakeCases(ctx.dockerCases, [{ when: "compose down*", stdout: "Container wp-dock-wordpress-1 Removed\n" }]);
    sites.dock = { name: "dock", root: path.join(stack, "html") + "/", url: "http://localhost:8080" };
    await makeSet(ctx.backups, EVIL, {
      site: "spare", scope: "database", createdAt: "2026-10-10T10:10:10Z", source: "<b>root</b>", tablePrefix: "<i>p_",
      files: { "database.sql.gz": "q" },
    });
    return sites;
  }, { env: (ctx) => ({ SW_FAKE_DOCKER_CASES: ctx.dockerCases }) });
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.close();
});

const labels = (page) => page.locator("#paletteList .palette-label").allTextContents();
const active = (page) => page.locator("#paletteList .palette-item.active .palette-label").textContent();

test("the palette lists sites, views and actions, filters and runs from the keyboard", async () => {
  const { page } = await openPage(browser.context, server.url);
  await page.keyboard.press("Control+k");
  assert.equal(await page.locator("#paletteDialog").isVisible(), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), "paletteInput");
  assert.deepEqual(await labels(page), [ODD, "Back up " + ODD, "alpha", "Back up alpha", "dock", "Back up dock", "spare", "Back up spare",
    "Sites", "Backups", "Migrate", "Updates", "Tools", "Users", "Security", "Servers", "Activity",
    "Add site", "Refresh everything", "Preferences"]);
  const hints = await page.locator("#paletteList .palette-hint").allTextContents();
  assert.deepEqual(hints.slice(0, 8), ["Remote", "Backup", "alpha.example", "Backup", "localhost:8080", "Backup", "Local", "Backup"]);
  assert.deepEqual(hints.slice(-3), ["Action", "Action", "⌘,"]);

  await page.keyboard.type("  ALP ");
  assert.deepEqual(await labels(page), ["alpha", "Back up alpha"]);
  assert.equal(await active(page), "alpha");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowDown");
  assert.equal(await active(page), "Back up alpha", "no wrap at the end");
  await page.keyboard.press("ArrowUp");
  await page.keyboard.press("ArrowUp");
  assert.equal(await active(page), "alpha", "no wrap at the start");
  await page.keyboard.press("Enter");
  assert.equal(await page.locator("#paletteDialog").isHidden(), true);
  assert.equal(await page.evaluate(() => document.body.dataset.view), "overview");
  assert.equal(await page.locator("#siteName").textContent(), "alpha");

  await page.keyboard.press("Control+k");
  assert.equal(await page.locator("#paletteInput").inputValue(), "", "entries are built fresh");
  await page.keyboard.type("no such thing");
  assert.equal(await page.locator("#paletteList").textContent(), "Nothing matches.");
  await page.fill("#paletteInput", "activ");
  await page.hover("#paletteList .palette-item");
  await page.click("#paletteList .palette-item");
  assert.equal(await page.evaluate(() => document.body.dataset.view), "activity");
  await page.close();
});

test("a per-site view from the palette without a site shows Sites", async () => {
  const { page } = await openPage(browser.context, server.url);
  await page.click('.rail-btn[data-jump="sites"]');
  assert.equal(await page.locator('.rail-btn[data-jump="updates"]').isDisabled(), true);
  assert.equal(await page.getAttribute('.rail-btn[data-jump="updates"]', "title"), "Choose a site first");
  await page.keyboard.press("Control+k");
  await page.keyboard.type("Updates");
  await page.keyboard.press("Enter");
  assert.equal(await page.evaluate(() => document.body.dataset.view), "sites");
  await page.close();
});

test("shortcuts switch views, focus the search and open preferences", async () => {
  const { page } = await openPage(browser.context, server.url);
  const view = () => page.evaluate(() => document.body.dataset.view);
  await page.click('.site-row[data-site="alpha"]');
  await page.keyboard.press("Control+2");
  assert.equal(await view(), "backups");
  assert.equal(await page.locator("#siteName").textContent(), "alpha", "the selection stays");
  await page.keyboard.press("Control+3");
  assert.equal(await view(), "activity");
  await page.keyboard.press("Control+1");
  assert.equal(await view(), "sites");
  await page.fill("#siteSearch", "alp");
  await page.keyboard.press("Control+3");
  await page.keyboard.press("Control+f");
  assert.equal(await view(), "sites");
  assert.equal(await page.evaluate(() => document.activeElement.id), "siteSearch");
  assert.equal(await page.evaluate(() => document.activeElement.selectionEnd - document.activeElement.selectionStart), 3);
  await page.keyboard.press("Control+,");
  assert.equal(await page.locator("#prefsDialog").isVisible(), true);
  await page.keyboard.press("Escape");
  assert.equal(await page.locator("#prefsDialog").isHidden(), true);
  await page.close();
});

test("the scope cards are one radio group for the keyboard", async () => {
  const { page } = await openPage(browser.context, server.url + "#view=backups&site=alpha");
  await page.waitForSelector("#backupsBody tr");
  assert.deepEqual(await page.locator("#scopeCards [data-scope]").evaluateAll((c) => c.map((x) => x.tabIndex)), [0, -1, -1, -1]);
  await page.focus('[data-scope="full"]');
  await page.keyboard.press("ArrowRight");
  assert.equal(await page.evaluate(() => document.activeElement.dataset.scope), "content-db");
  assert.equal(await page.getAttribute('[data-scope="content-db"]', "aria-checked"), "true");
  assert.equal(await page.locator("#backupBtnLabel").textContent(), "Backup Content + DB");
  await page.keyboard.press("ArrowLeft");
  await page.keyboard.press("ArrowLeft");
  assert.equal(await page.evaluate(() => document.activeElement.dataset.scope), "database", "wraps to the last");
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement.id), "backupBtn");
  await page.close();
});

test("dialogs keep Tab inside and give focus back when they close", async () => {
  const { page } = await openPage(browser.context, server.url + "#view=backups&site=alpha");
  await page.waitForSelector("#backupsBody tr");
  const opener = '#backupsBody tr[data-backup="alpha-latest"] [data-act="delete"]';
  await page.focus(opener);
  await page.keyboard.press("Enter");
  assert.equal(await page.evaluate(() => document.activeElement.id), "deleteBackupConfirm");
  const seen = new Set();
  for (let i = 0; i < 12; i++) {
    await page.keyboard.press(i % 3 === 2 ? "Shift+Tab" : "Tab");
    const inside = await page.evaluate(() => !!document.activeElement.closest("#deleteBackupDialog"));
    assert.ok(inside, "Tab " + i + " left the dialog");
    seen.add(await page.evaluate(() => document.activeElement.id || document.activeElement.textContent));
  }
  assert.ok(seen.has("Cancel"));
  await page.keyboard.press("Escape");
  assert.equal(await page.evaluate(() => document.activeElement.dataset.key), "delete:alpha-latest");
  // A backdrop click closes an unlocked dialog.
  await page.keyboard.press("Enter");
  await page.mouse.click(5, 5);
  assert.equal(await page.locator("#deleteBackupDialog").isHidden(), true);
  await page.close();
});

test("a backup set whose name and manifest hold markup is shown as text", async () => {
  const { page } = await openPage(browser.context, server.url + "#view=backups&site=spare");
  await page.waitForSelector("#backupsBody tr");
  const row = page.locator("#backupsBody tr").first();
  assert.equal(await row.locator(".mono").textContent(), EVIL);
  await row.click();
  assert.deepEqual(await page.locator("#detailsFacts dd").allTextContents(),
    ["spare", "<b>root</b>", "~/Backups/" + EVIL, "<i>p_"]);
  await page.keyboard.press("Escape");
  await row.locator('[data-act="delete"]').click();
  assert.match(await page.locator("#deleteBackupSummary").textContent(), new RegExp("^Delete " + EVIL.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")));
  await page.keyboard.press("Escape");
  assert.equal(await page.locator("img:not(.brand-mark), b, i").count(), 0);
  assert.equal(await page.evaluate(() => window.__hit), undefined);
  await page.close();
});

test("removing a site needs DELETE, confirms with the keyboard and selects the next site", async () => {
  const { page } = await openPage(browser.context, server.url + "#view=overview&site=spare");
  await page.waitForFunction(() => document.body.dataset.view === "overview");
  assert.equal(await page.locator("#siteName").textContent(), "spare");
  await page.click("#removeSiteBtn");
  assert.equal(await page.locator("#removeSiteSummary").textContent(), "Remove spare from Sitewarden?");
  assert.equal(await page.locator("#removeDockerBox").isHidden(), true);
  await page.fill("#removeSiteConfirm", "delete");
  await page.keyboard.press("Control+Enter");
  assert.equal(await page.locator("#removeSiteProgress").isHidden(), true);
  const sent = [];
  page.on("request", (r) => { if (r.method() === "DELETE") sent.push(r.url().replace(/^.*\/api\//, "/api/")); });
  await page.fill("#removeSiteConfirm", "DELETE");
  await page.keyboard.press("Control+Enter");
  await page.waitForSelector('#removeSiteAlert[data-tone="success"]');
  assert.deepEqual(sent, ["/api/sites/spare"]);
  assert.equal(await page.locator("#removeSiteAlert").textContent(), "Site removed spare was removed from Sitewarden.");
  await page.keyboard.press("Escape");
  // The reload after the removal selects the first remaining site.
  await page.waitForFunction(() => document.querySelectorAll(".site-row").length === 3);
  assert.deepEqual(await page.locator(".site-row").evaluateAll((r) => r.map((x) => x.dataset.site)), [ODD, "alpha", "dock"]);
  assert.equal(await page.locator("#siteName").textContent(), ODD);
  const store = JSON.parse(await (await import("node:fs/promises")).readFile(server.config, "utf8"));
  assert.deepEqual(Object.keys(store.sites).sort(), [ODD, "alpha", "dock"].sort());

  // A local Docker site offers to take its stack down, and says so in the request.
  await page.click('.rail-btn[data-jump="sites"]');
  await page.click('.site-row[data-site="dock"] [data-act="menu"]');
  await page.click('#siteMenu [data-menu="remove"]');
  assert.equal(await page.locator("#removeDockerBox").isVisible(), true);
  assert.equal(await page.locator("#removeDockerStack").isChecked(), true);
  assert.equal(await page.locator("#removeDockerFiles").isChecked(), false);
  await page.check("#removeDockerFiles");
  await page.fill("#removeSiteConfirm", "DELETE");
  await page.click("#removeSiteGo");
  await page.waitForSelector('#removeSiteAlert[data-tone="success"]');
  assert.deepEqual(sent.slice(1), ["/api/sites/dock?local=true&files=true"]);
  // The stack went down and its folder with it.
  await assert.rejects(stat(path.join(server.home, "wp-dock")), { code: "ENOENT" });
  await page.close();
});

// Every icon on the main screens must come out of the font as one glyph:
// a name missing from the subset would be drawn as its letters, far wider.
test("icons render as glyphs of the embedded font, and screenshots of the main screens", async () => {
  const { page } = await openPage(browser.context, server.url);
  await page.evaluate(() => document.fonts.ready);
  const wide = async () => page.evaluate(() => Array.from(document.querySelectorAll(".icon"))
    .filter((n) => n.getClientRects().length > 0)
    .filter((n) => n.getBoundingClientRect().width > parseFloat(getComputedStyle(n).fontSize) * 1.3)
    .map((n) => n.textContent));
  const check = async (where) => assert.deepEqual(await wide(), [], where);
  for (const theme of ["light", "dark"]) {
    await page.evaluate((t) => localStorage.setItem("vantor-theme", t), theme);
    await page.goto(server.url);
    await page.waitForSelector(".site-row");
    await page.evaluate(() => document.fonts.ready);
    await check("sites");
    await shot(page, "sites-" + theme);
    await page.click('.site-row[data-site="alpha"] [data-act="menu"]');
    await check("site menu");
    await shot(page, "menu-" + theme);
    await page.keyboard.press("Escape");
    await page.click('.site-row[data-site="alpha"] [data-act="backup"]');
    await page.waitForSelector("#backupsBody tr");
    await check("backups");
    await shot(page, "backups-" + theme);
    await page.click('#backupsBody tr[data-backup="alpha-01-12-2026_10-00-00"] [data-act="details"]');
    await check("details");
    await shot(page, "details-" + theme);
    await page.keyboard.press("Escape");
    await page.click('#backupsBody tr[data-backup="alpha-01-12-2026_10-00-00"] [data-act="restore"]');
    await page.fill("#restoreConfirm", "RESTORE");
    await check("restore");
    await shot(page, "restore-" + theme);
    await page.keyboard.press("Escape");
    await page.keyboard.press("Control+k");
    await check("palette");
    await shot(page, "palette-" + theme);
    await page.keyboard.press("Escape");
    await page.click('.rail-btn[data-jump="backups"]');
    await check("all backups");
    await page.keyboard.press("Control+3");
    await check("activity");
    await shot(page, "activity-" + theme);
  }
  await page.evaluate(() => localStorage.removeItem("vantor-theme"));
  await page.close();
});
