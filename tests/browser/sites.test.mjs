// The site list: search, sorting, pins, picking, the site menu and the headline.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { launch, openPage, startServer, makeSet, makeLocalSite } from "./helpers.mjs";

let browser;
let server;

// gamma: old and large; alpha: fresh and small; beta: never backed up.
async function fixture({ home, backups }) {
  const sites = {};
  for (const name of ["alpha", "beta", "gamma"]) {
    const root = path.join(home, "sites", name);
    await makeLocalSite(root);
    sites[name] = { name, root };
  }
  sites.beta = { name: "beta", root: "/srv/beta", host: "beta.internal", user: "deploy", port: 22 };
  sites.gamma.host = "gamma.example";
  sites.gamma.user = "deploy";
  sites.gamma.port = 22;
  await makeSet(backups, "alpha-new", { site: "alpha", scope: "database", createdAt: new Date().toISOString(), files: { "database.sql.gz": "a".repeat(100) } });
  await makeSet(backups, "gamma-old", { site: "gamma", scope: "full", createdAt: "2026-01-02T03:04:05Z", files: { "public.tar.gz": "g".repeat(5000) } });
  return sites;
}

before(async () => {
  server = await startServer(fixture);
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.close();
});

const order = (page) => page.locator(".site-row:not([hidden])").evaluateAll((rows) => rows.map((r) => r.dataset.site));

test("search filters by name, root and host, and says when nothing matches", async () => {
  const { page } = await openPage(browser.context, server.url);
  const cases = [
    ["", ["alpha", "beta", "gamma"]],
    ["BET", ["beta"]],
    ["gamma.example", ["gamma"]],
    ["/sites/al", ["alpha"]],
    ["  alpha  ", ["alpha"]],
  ];
  for (const [text, want] of cases) {
    await page.fill("#siteSearch", text);
    assert.deepEqual(await order(page), want, "search " + JSON.stringify(text));
  }
  await page.fill("#siteSearch", "zzz");
  assert.deepEqual(await order(page), []);
  assert.equal(await page.locator("#siteList").isHidden(), true);
  assert.equal(await page.locator("#sitesEmptyTitle").textContent(), "No sites match your search");
  assert.equal(await page.locator("#sitesEmptyDetail").textContent(), "Try another name, host or path, or clear the search.");
  assert.equal(await page.locator("#emptyAddSiteBtn").isHidden(), true);
  await page.click("#clearSearchBtn");
  assert.equal(await page.locator("#siteSearch").inputValue(), "");
  assert.equal(await page.evaluate(() => document.activeElement.id), "siteSearch");
  assert.equal(await page.locator("#clearSearchBtn").isHidden(), true);
  assert.deepEqual(await order(page), ["alpha", "beta", "gamma"]);
  await page.close();
});

test("sorting and pins order the list and are kept in local storage", async () => {
  const { page } = await openPage(browser.context, server.url);
  const sorts = [
    ["name", ["alpha", "beta", "gamma"]],
    ["backup", ["beta", "gamma", "alpha"]],
    ["storage", ["gamma", "alpha", "beta"]],
  ];
  for (const [value, want] of sorts) {
    await page.selectOption("#siteSort", value);
    assert.deepEqual(await order(page), want, "sort " + value);
    assert.equal(await page.evaluate(() => localStorage.getItem("vantor-site-sort")), value);
  }
  // Pin alpha under "Oldest backup first": it leads, the never-backed-up site follows.
  await page.selectOption("#siteSort", "backup");
  await page.click('.site-row[data-site="alpha"] [data-act="menu"]');
  assert.equal(await page.locator(".menu-pin-label").textContent(), "Pin to top");
  await page.click('#siteMenu [data-menu="pin"]');
  assert.deepEqual(await order(page), ["alpha", "beta", "gamma"]);
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem("vantor-pinned"))), ["alpha"]);
  assert.equal(await page.locator('.site-row[data-site="alpha"] .pin-mark').count(), 1);

  await page.reload();
  await page.waitForSelector(".site-row");
  assert.equal(await page.locator("#siteSort").inputValue(), "backup");
  assert.deepEqual(await order(page), ["alpha", "beta", "gamma"]);
  await page.click('.site-row[data-site="alpha"] [data-act="menu"]');
  assert.equal(await page.locator(".menu-pin-label").textContent(), "Unpin");
  await page.click('#siteMenu [data-menu="pin"]');
  assert.deepEqual(await order(page), ["beta", "gamma", "alpha"]);
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem("vantor-pinned"))), []);
  await page.evaluate(() => { localStorage.removeItem("vantor-site-sort"); localStorage.removeItem("vantor-pinned"); });
  await page.close();
});

test("a broken stored pin list or sort falls back to the defaults", async () => {
  const { page } = await openPage(browser.context, server.url);
  await page.evaluate(() => { localStorage.setItem("vantor-pinned", "{not json"); localStorage.setItem("vantor-site-sort", "size"); });
  await page.reload();
  await page.waitForSelector(".site-row");
  assert.equal(await page.locator("#siteSort").inputValue(), "name");
  assert.deepEqual(await order(page), ["alpha", "beta", "gamma"]);
  await page.evaluate(() => { localStorage.removeItem("vantor-site-sort"); localStorage.removeItem("vantor-pinned"); });
  await page.close();
});

test("rows show backup health, and the headline names the site without a backup", async () => {
  const { page } = await openPage(browser.context, server.url);
  const row = (n) => page.locator(`.site-row[data-site="${n}"]`);
  assert.match(await row("alpha").locator(".site-health").textContent(), /1\/14\s*Backed up Just now/);
  assert.equal(await row("alpha").locator(".strip").getAttribute("data-days"), "-------------o");
  assert.equal(await row("beta").locator(".strip").getAttribute("data-days"), "--------------");
  assert.match(await row("beta").locator(".site-health").textContent(), /0\/14\s*No backup yet/);
  assert.match(await row("gamma").locator(".site-health").textContent(), /Backed up \d+ days ago/);
  assert.equal(await row("gamma").locator(".site-sub").textContent(), "gamma.example");
  assert.equal(await page.locator("#headline").getAttribute("data-tone"), "bad");
  assert.equal(await page.locator("#headlineTitle").textContent(), "1 site has never been backed up");
  assert.equal(await page.locator("#headlineDetail").textContent(), "Nothing can be restored for them yet.");
  assert.equal(await page.locator("#headlineAction").textContent(), "Back up beta");
  // Storage bar: only sites with bytes, largest first.
  assert.deepEqual(await page.locator("#storageLegend .legend-name").allTextContents(), ["gamma", "alpha"]);
  assert.match(await page.locator("#storageBar .segment").first().getAttribute("title"), /^gamma: 4\.9 KiB$/);
  await page.close();
});

test("ticking sites shows the pick bar without opening a site", async () => {
  const { page } = await openPage(browser.context, server.url);
  await page.check('.site-row[data-site="beta"] input[type="checkbox"]');
  assert.equal(await page.locator("#pickCount").textContent(), "1 site selected");
  assert.equal(await page.evaluate(() => document.body.dataset.view), "sites");
  await page.check('.site-row[data-site="gamma"] input[type="checkbox"]');
  assert.equal(await page.locator("#pickCount").textContent(), "2 sites selected");
  // A search redraw keeps the ticks.
  await page.fill("#siteSearch", "gam");
  await page.fill("#siteSearch", "");
  assert.equal(await page.locator('.site-row[data-site="beta"] input[type="checkbox"]').isChecked(), true);
  await page.click("#pickClearBtn");
  assert.equal(await page.locator("#pickBar").isHidden(), true);
  await page.close();
});

test("rows open by click and by keyboard, and arrows move between them", async () => {
  const { page } = await openPage(browser.context, server.url);
  await page.focus('.site-row[data-site="alpha"]');
  await page.keyboard.press("ArrowDown");
  assert.equal(await page.evaluate(() => document.activeElement.dataset.site), "beta");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowUp");
  assert.equal(await page.evaluate(() => document.activeElement.dataset.site), "beta");
  await page.keyboard.press("Enter");
  assert.equal(await page.evaluate(() => document.body.dataset.view), "overview");
  assert.equal(await page.locator("#siteName").textContent(), "beta");
  // Rows hidden by the search are skipped.
  await page.click('.rail-btn[data-jump="sites"]');
  await page.fill("#siteSearch", "/sites/");
  assert.deepEqual(await order(page), ["alpha", "gamma"]);
  await page.focus('.site-row[data-site="alpha"]');
  await page.keyboard.press("ArrowDown");
  assert.equal(await page.evaluate(() => document.activeElement.dataset.site), "gamma");
  await page.keyboard.press("ArrowUp");
  assert.equal(await page.evaluate(() => document.activeElement.dataset.site), "alpha");
  await page.fill("#siteSearch", "");
  await page.click('.rail-btn[data-jump="sites"]');
  await page.focus('.site-row[data-site="gamma"]');
  await page.keyboard.press(" ");
  assert.equal(await page.locator("#siteName").textContent(), "gamma");
  assert.equal(await page.locator("#siteBadge").textContent(), "Remote");
  // "Back up" on a row opens that site's backups without starting one.
  await page.click('.rail-btn[data-jump="sites"]');
  await page.click('.site-row[data-site="beta"] [data-act="backup"]');
  assert.equal(await page.evaluate(() => document.body.dataset.view), "backups");
  assert.equal(await page.locator("#siteName").textContent(), "beta");
  assert.equal(await page.locator("#pageStatus").isHidden(), true);
  assert.equal(await page.locator("#backupsEmpty").isVisible(), true);
  await page.close();
});

test("the site menu works from the keyboard and returns focus", async () => {
  const { page } = await openPage(browser.context, server.url);
  const button = '.site-row[data-site="beta"] [data-act="menu"]';
  await page.focus(button);
  await page.keyboard.press("Enter");
  assert.equal(await page.locator("#siteMenu").isVisible(), true);
  assert.equal(await page.getAttribute(button, "aria-expanded"), "true");
  // beta has no address and no backups.
  assert.equal(await page.locator('#siteMenu [data-menu="open"]').isDisabled(), true);
  assert.equal(await page.getAttribute('#siteMenu [data-menu="open"]', "title"), "Scan the site first to learn its address");
  assert.equal(await page.locator('#siteMenu [data-menu="folder"]').isDisabled(), true);
  assert.equal(await page.getAttribute('#siteMenu [data-menu="folder"]', "title"), "No backups for this site yet");
  assert.equal(await page.evaluate(() => document.activeElement.dataset.menu), "scan");
  await page.keyboard.press("ArrowDown");
  assert.equal(await page.evaluate(() => document.activeElement.dataset.menu), "pin");
  await page.keyboard.press("Escape");
  assert.equal(await page.locator("#siteMenu").isHidden(), true);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.key), "menu:beta");
  // The same button toggles it; a click elsewhere closes it.
  await page.click(button);
  await page.click(button);
  assert.equal(await page.locator("#siteMenu").isHidden(), true);
  await page.click(button);
  await page.mouse.click(1200, 800);
  assert.equal(await page.locator("#siteMenu").isHidden(), true);
  // Placement: right-aligned under the button, inside the window.
  await page.click(button);
  await page.locator("#siteMenu").evaluate((m) => Promise.all(m.getAnimations().map((a) => a.finished)));
  const b = await page.locator(button).boundingBox();
  const m = await page.locator("#siteMenu").boundingBox();
  assert.ok(Math.abs(m.x + m.width - (b.x + b.width)) < 1.5 && Math.abs(m.y - (b.y + b.height + 6)) < 1.5);
  await page.close();
});
