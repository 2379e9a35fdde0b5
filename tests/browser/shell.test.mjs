// The page frame: first load, text safety, themes, the hash route and failures.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, startServer, standardFixture, ODD } from "./helpers.mjs";

let browser;
let server;

before(async () => {
  server = await startServer(standardFixture);
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.close();
});

test("first load shows the sites and the backup sets", async () => {
  const { page, errors } = await openPage(browser.context, server.url);
  const names = await page.locator(".site-row .site-name").allTextContents();
  assert.deepEqual(names, [ODD, "alpha"]);
  assert.equal(await page.locator("#sitesCount").textContent(), "2 sites managed");
  assert.equal(await page.locator("#fleetSites").textContent(), "2");
  assert.equal(await page.locator("#fleetBackups").textContent(), "2");
  assert.equal(await page.locator("#fleetStored").textContent(), "7.0 KiB");
  await page.click('.rail-btn[data-jump="backups"]');
  await page.waitForSelector("#backupsBody tr");
  const rows = page.locator("#backupsBody tr");
  assert.equal(await rows.count(), 2);
  assert.match(await rows.first().textContent(), /Database backup\s*alpha/);
  assert.match(await rows.first().textContent(), /alpha-latest/);
  assert.match(await rows.nth(1).textContent(), /01\/12\/2026, \d\d:00.*6\.0 KiB · 3 files/);
  assert.equal(await page.locator("#siteBar").isHidden(), true);
  assert.equal(await page.locator("#createPanel").isHidden(), true);
  assert.deepEqual(errors, []);
  await page.close();
});

test("a site name with markup characters is shown as text everywhere", async () => {
  const { page } = await openPage(browser.context, server.url);
  assert.equal(await page.locator("#workspace b").count(), 0);
  const row = page.locator('.site-row[aria-label="Open <b>&\\"odd"]');
  assert.equal(await row.locator(".site-name").textContent(), ODD);
  assert.equal(await page.locator("#headlineAction").textContent(), "Back up " + ODD);
  await row.click();
  assert.equal(await page.locator("#siteName").textContent(), ODD);
  assert.equal(await page.locator("#siteAvatar").textContent(), "<");
  assert.equal(await page.locator("#siteBadge").textContent(), "Remote");
  await page.keyboard.press("Control+k");
  assert.deepEqual((await page.locator(".palette-label").allTextContents()).slice(0, 2), [ODD, "Back up " + ODD]);
  assert.equal(await page.locator("#paletteList b").count(), 0);
  await page.close();
});

test("theme choice is stored and painted before the page script runs", async () => {
  const { page } = await openPage(browser.context, server.url);
  await page.click("#prefsBtn");
  await page.click('[data-theme-mode="dark"]');
  assert.equal(await page.evaluate(() => localStorage.getItem("vantor-theme")), "dark");
  assert.equal(await page.getAttribute("html", "data-theme"), "dark");
  assert.equal(await page.getAttribute('[data-theme-mode="dark"]', "aria-checked"), "true");
  assert.equal(await page.getAttribute('[data-theme-mode="system"]', "aria-checked"), "false");

  // Hold the page script: whatever theme is set then came from the head script.
  let early = null;
  await page.route("**/assets/app.js*", async (route) => {
    early = await page.evaluate(() => document.documentElement.getAttribute("data-theme"));
    await route.continue();
  });
  await page.reload();
  await page.waitForSelector(".site-row");
  assert.equal(early, "dark");
  await page.unroute("**/assets/app.js*");

  await page.click("#prefsBtn");
  await page.click('[data-theme-mode="light"]');
  assert.equal(await page.getAttribute("html", "data-theme"), "light");
  await page.reload();
  await page.waitForSelector(".site-row");
  assert.equal(await page.getAttribute("html", "data-theme"), "light");
  assert.equal(await page.evaluate(() => localStorage.getItem("vantor-theme")), "light");
  await page.evaluate(() => localStorage.removeItem("vantor-theme"));
  await page.close();
});

test("system mode follows the colour-scheme preference", async () => {
  const page = await browser.context.newPage();
  await page.emulateMedia({ colorScheme: "dark" });
  await page.goto(server.url);
  await page.waitForSelector(".site-row");
  assert.equal(await page.getAttribute("html", "data-theme"), "dark");
  await page.emulateMedia({ colorScheme: "light" });
  await page.waitForFunction(() => document.documentElement.dataset.theme === "light");
  await page.close();
});

test("the address pin wins over the stored theme until a mode is chosen", async () => {
  const { page } = await openPage(browser.context, server.url + "&theme=dark");
  await page.evaluate(() => localStorage.setItem("vantor-theme", "light"));
  await page.reload();
  await page.waitForSelector(".site-row");
  assert.equal(await page.getAttribute("html", "data-theme"), "dark");
  await page.click("#prefsBtn");
  await page.click('[data-theme-mode="light"]');
  assert.equal(await page.getAttribute("html", "data-theme"), "light");
  await page.evaluate(() => localStorage.removeItem("vantor-theme"));
  await page.close();
});

test("the hash route selects a site and a view, and survives a reload", async () => {
  const { page } = await openPage(browser.context, server.url + "#view=tools&site=alpha");
  await page.waitForFunction(() => document.body.dataset.view === "tools");
  assert.equal(await page.locator("#siteName").textContent(), "alpha");
  assert.ok(await page.locator('section[data-view="tools"]').first().isVisible());
  assert.match(await page.locator('section[data-view="tools"]').first().textContent(), /Plugins & themes/);
  assert.equal(await page.locator('section[data-view="sites"]').first().isHidden(), true);
  await page.reload();
  await page.waitForFunction(() => document.body.dataset.view === "tools");
  assert.equal(await page.locator("#siteName").textContent(), "alpha");
  assert.ok(await page.locator('.tab[data-jump="tools"]').evaluate((b) => b.classList.contains("active")));
  await page.close();
});

test("a site page of an unknown site falls back to the first site", async () => {
  const { page } = await openPage(browser.context, server.url + "#view=backups&site=nobody");
  await page.waitForFunction(() => document.body.dataset.view === "backups");
  assert.equal(await page.locator("#siteName").textContent(), ODD);
  assert.equal(await page.locator("#backupsEmpty").isVisible(), true);
  assert.equal(await page.locator("#firstBackupBtn").isEnabled(), true);
  await page.close();
});

test("a stopped server is reported in the operation block, toast and console", async () => {
  const own = await startServer(standardFixture);
  try {
    const { page } = await openPage(browser.context, own.url);
    await own.stop();
    await page.click("#refreshBtn");
    await page.waitForSelector('#pageStatus[data-tone="error"]');
    assert.equal(await page.locator("#opTitle").textContent(), "Refresh failed");
    assert.equal(await page.locator("#opDetail").textContent(), "Could not reach Sitewarden");
    assert.equal(await page.locator("#opSteps li.failed").textContent(), "Stopped");
    // The last known sites stay on screen.
    assert.equal(await page.locator(".site-row").count(), 2);
    await page.keyboard.press("Control+3");
    assert.match(await page.locator("#console").textContent(), /Refresh failed/);
    await page.click("#opDismiss");
    assert.equal(await page.locator("#pageStatus").isHidden(), true);
    await page.close();
  } finally {
    await own.close();
  }
});

test("a failed first load leaves the empty page and says why", async () => {
  const page = await browser.context.newPage();
  await page.route("**/api/state", (route) => route.fulfill({ status: 500, contentType: "application/json",
    body: JSON.stringify({ error: "read config: <i>boom</i>", details: "** warning preamble\nread config: <i>boom</i>" }) }));
  await page.goto(server.url);
  await page.waitForSelector('#pageStatus[data-tone="error"]');
  assert.equal(await page.locator("#opTitle").textContent(), "Initial load failed");
  assert.equal(await page.locator("#opDetail").textContent(), "read config: <i>boom</i>");
  assert.equal(await page.locator("#sitesEmptyTitle").textContent(), "No sites yet");
  assert.equal(await page.locator("#emptyAddSiteBtn").isVisible(), true);
  assert.equal(await page.locator("#fleet").isHidden(), true);
  assert.equal(await page.locator("#headline").isHidden(), true);
  await page.keyboard.press("Control+3");
  const lines = await page.locator("#console .line").allTextContents();
  assert.deepEqual(lines, ["Initial load failed", "", "** warning preamble", "read config: <i>boom</i>"]);
  assert.equal(await page.locator("#console i").count(), 0);
  await page.close();
});

test("loud refresh speaks once and the shortcut overlay lists the keys", async () => {
  const { page } = await openPage(browser.context, server.url);
  await page.click("#refreshBtn");
  await page.waitForSelector('#pageStatus[data-tone="success"]');
  assert.equal(await page.locator("#opTitle").textContent(), "Dashboard refreshed");
  // The block already says it, so the toast stays quiet.
  assert.equal(await page.locator("#toast").isHidden(), true);
  await page.keyboard.press("Control+/");
  assert.equal(await page.locator("#shortcuts h2").textContent(), "Keyboard");
  assert.deepEqual(await page.locator("#shortcuts .shortcut-row span").allTextContents(), [
    "Sites, views and actions", "Preferences", "Refresh everything", "Search the current list",
    "Sites, Backups, Activity", "Confirm the open dialog", "Close the dialog", "This list"]);
  await page.click("#shortcuts");
  assert.equal(await page.locator("#shortcuts").isHidden(), true);
  await page.close();
});

