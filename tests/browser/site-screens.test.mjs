// The site screens (Overview, Migrate, Updates, Users, Activity) against a
// real store, backup folder and history. Site information and users come from
// the endpoints of the site-administration work; until those answer here, the
// tests that need their answers give the page the documented shapes through
// the browser's request routing and say so where they do.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { launch, openPage, startServer, makeSet, makeLocalSite, fakeCases, shot } from "./helpers.mjs";

const XSS = "<img src=x onerror=alert(1)>";
let browser;
let server;
const today = new Date();
// Up to an hour ago, but today even just after midnight: the timeline counts local days.
const freshAt = new Date(Math.max(Date.now() - 3600 * 1000, new Date(today.getFullYear(), today.getMonth(), today.getDate()).getTime())).toISOString();
const eightDays = new Date(Date.now() - 8 * 86400 * 1000).toISOString();
const at = (daysBack, hour) => new Date(today.getFullYear(), today.getMonth(), today.getDate() - daysBack, hour, 15).toISOString();

async function fixture(ctx) {
  const { home, backups, tmp, config } = ctx;
  const sites = {};
  for (const name of ["alpha", "beta", "gamma"]) {
    const root = path.join(home, "sites", name);
    await makeLocalSite(root);
    sites[name] = { name, root };
  }
  sites.alpha.url = "https://alpha.example";
  sites.beta.url = "https://beta.example";
  sites.alpha.schedule = { every: "daily", keep: 7, scope: "full" };
  sites.broken = { name: "broken", root: path.join(home, "sites", "missing") };
  const cases = path.join(tmp, "wp-cases");
  await fakeCases(cases, [{ when: "db export -*", stdout: "-- dump\nCREATE TABLE wp_posts (id int);\n" }]);
  ctx.cases = cases;
  await makeSet(backups, "alpha-fresh", { site: "alpha", scope: "full", createdAt: freshAt,
    files: { "public.tar.gz": "p".repeat(3000), "database.sql.gz": "d".repeat(1000) } });
  await makeSet(backups, "beta-old", { site: "beta", scope: "content-db", createdAt: eightDays,
    files: { "wp-content.tar.gz": "c".repeat(2048) } });
  // Two days ago a scheduled backup of alpha failed: the scheduler records it as an "error".
  const events = [
    { at: at(3, 9), site: "alpha", kind: "backup", message: "Full backup " + XSS, ok: true, source: "user" },
    { at: at(2, 3), site: "alpha", kind: "error", message: "Scheduled backup of alpha failed: disk full", ok: false, source: "schedule" },
    { at: at(0, 8), site: "alpha", kind: "restore", message: "Restored alpha today", ok: true, source: "user" },
    { at: at(0, 9), site: "beta", kind: "backup", message: "Backup of beta failed", ok: false, source: "user" },
  ];
  await writeFile(path.join(path.dirname(config), "history.jsonl"), events.map((e) => JSON.stringify(e)).join("\n") + "\n");
  return sites;
}

before(async () => {
  server = await startServer(fixture, { env: (ctx) => ({ SW_FAKE_WP_CASES: ctx.cases }) });
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.close();
});

// Answers the site-information endpoint with the given shape per site.
async function routeInfo(page, answers) {
  await page.route(/\/api\/sites\/[^/]+\/info$/, (route) => {
    const name = decodeURIComponent(new URL(route.request().url()).pathname.split("/")[3]);
    const a = answers[name];
    if (!a) return route.fulfill({ status: 500, contentType: "application/json", body: JSON.stringify({ error: "wp: command not found", details: "wp: command not found\nwhole log" }) });
    return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(a) });
  });
}

// A screenshot of the page as it is, in each theme.
async function shotThemes(page, name) {
  for (const theme of ["light", "dark"]) {
    await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
    await shot(page, name + "-" + theme);
  }
}

async function openOverview(page, name) {
  await page.click(`.site-row[data-site="${name}"]`);
  await page.waitForSelector("#statusCard:not([hidden])");
}

test("the status card picks its row: fatal error, stale backup, unreachable, never backed up", async () => {
  const { page, errors } = await openPage(browser.context, server.url, { waitFor: null });
  await routeInfo(page, {
    alpha: { core_version: "6.4.2", php_version: "8.2.7", plugin_updates: 0, theme_updates: 0,
      notice: "WordPress is throwing a fatal error, so this was read with plugins and themes disabled. " + XSS },
    beta: { core_version: "6.4.2", php_version: "", plugin_updates: 2, theme_updates: 0, update_available: true },
    gamma: { core_version: "6.5", php_version: "8.1" },
  });
  await page.reload();
  await page.waitForSelector(".site-row");
  const cases = [
    ["alpha", "alarm", "bug_report", "This site has a fatal error", XSS, "Restore a backup"],
    ["beta", "warn", "schedule", "Backed up 8 days ago", "Content + DB backup, 2.0 KiB · not scheduled · 3 updates available", "Schedule backups"],
    ["gamma", "alarm", "error", "Never backed up", "Nothing can be restored for this site yet.", "Back up now"],
    ["broken", "alarm", "error", "Could not reach this site", "WP-CLI is not available on the server. Sitewarden needs it, or php with mysqldump, to export the database.", "Try again"],
  ];
  for (const [name, tone, iconName, title, detail, action] of cases) {
    await page.click('[data-jump="sites"].rail-btn');
    await openOverview(page, name);
    await page.waitForFunction((t) => document.getElementById("statusTitle").textContent === t, title);
    assert.equal(await page.locator("#statusCard").getAttribute("data-tone"), tone, name);
    assert.equal(await page.locator("#statusIcon").textContent(), iconName, name);
    assert.equal(await page.locator("#statusDetail").textContent(), detail, name);
    assert.equal(await page.locator("#statusAction").textContent(), action, name);
  }
  // Scanned without PHP: "Unknown"; the facts count this site's sets.
  await page.click('[data-jump="sites"].rail-btn');
  await openOverview(page, "beta");
  const facts = await page.locator(".fact-tile").allTextContents();
  assert.deepEqual(facts, ["WordPress6.4.2", "PHPUnknown", "Backups1", "Stored2.0 KiB"]);
  // "Schedule backups" brings the Run control into view with the focus.
  await page.click("#statusAction");
  assert.equal(await page.evaluate(() => document.activeElement.id), "scheduleEvery");
  // Site text is never markup.
  assert.equal(await page.locator("#statusCard img, .history img").count(), 0);
  await shotThemes(page, "overview");
  assert.deepEqual(errors, []);
  await page.close();
});

test("a failed scan leaves the overview and the facts saying so, with the details in the console", async () => {
  const { page } = await openPage(browser.context, server.url);
  await routeInfo(page, {});
  await openOverview(page, "beta");
  await page.click("#statusAction"); // whatever the row, the loud scan fails
  await page.waitForSelector('#pageStatus[data-tone="error"]');
  assert.equal(await page.locator("#opTitle").textContent(), "Scan failed");
  assert.equal(await page.locator("#statusTitle").textContent(), "Could not reach this site");
  assert.match(await page.locator(".fact-tile").first().textContent(), /Scan failed/);
  assert.match(await page.locator("#console").textContent(), /whole log/);
  await page.close();
});

test("the schedule form shows hour 0 as 00:00, saves at once and turns off with an empty schedule", async () => {
  const { page } = await openPage(browser.context, server.url);
  await openOverview(page, "alpha");
  assert.equal(await page.locator("#scheduleEvery").inputValue(), "daily");
  assert.equal(await page.locator("#scheduleHour").inputValue(), "0");
  assert.equal(await page.locator("#scheduleHour option:checked").textContent(), "00:00");
  assert.equal(await page.locator("#scheduleKeep").inputValue(), "7");
  assert.match(await page.locator("#autoSentence").textContent(),
    /^A full backup of alpha runs every day around 00:00, while Sitewarden is open\. It has not run yet\.$/);
  assert.equal(await page.locator("#autoBadge").textContent(), "On");

  await page.selectOption("#scheduleHour", "5");
  await page.waitForSelector("#toast:not([hidden])");
  assert.equal(await page.locator("#toastTitle").textContent(), "Schedule saved");
  assert.equal(await page.locator("#toastDetail").textContent(), "alpha will back itself up every day.");
  let stored = JSON.parse(await readFile(server.config, "utf8"));
  assert.equal(stored.sites.alpha.schedule.hour, 5);
  assert.equal(stored.sites.alpha.schedule.keep, 7);

  await page.selectOption("#scheduleEvery", "");
  await page.waitForFunction(() => document.getElementById("toastTitle").textContent === "Schedule turned off");
  assert.equal(await page.locator("#toastDetail").textContent(), "alpha will only be backed up when you ask.");
  stored = JSON.parse(await readFile(server.config, "utf8"));
  assert.ok(!stored.sites.alpha.schedule || !stored.sites.alpha.schedule.every);
  assert.equal(await page.locator("#autoBadge").textContent(), "Off");
  assert.equal(await page.locator("#scheduleHour").inputValue(), "3");
  assert.equal(await page.locator("#scheduleHour").isDisabled(), true);
  assert.equal(await page.locator("#autoSentence").textContent(),
    "alpha is only backed up when you ask. Pick a rhythm to have it happen on its own.");
  // Back on, for the tests after this one.
  await page.selectOption("#scheduleEvery", "daily");
  await page.waitForFunction(() => document.getElementById("autoBadge").textContent === "On");
  await page.close();
});

test("the timeline counts a failed scheduled backup and a cell opens that site's day in Activity", async () => {
  const { page, errors } = await openPage(browser.context, server.url);
  await openOverview(page, "alpha");
  const cells = page.locator("#timeline .cell");
  assert.equal(await cells.count(), 30);
  const states = await cells.evaluateAll((list) => list.map((c) => (c.classList.contains("ok") ? "ok" : c.classList.contains("failed") ? "failed" : "")));
  assert.equal(states[29], "ok", "today has the fresh set");
  assert.equal(states[27], "failed", "the scheduler's error two days ago is a failed day");
  assert.equal(states.filter((s) => s === "ok").length, 1);
  assert.equal(await page.locator("#timelineSummary").textContent(), "1 of 30 days backed up, 1 failed");
  assert.match(await cells.nth(27).getAttribute("title"), /^\w{3} \d{1,2} \w{3}: backup failed$/);

  await cells.nth(29).click();
  await page.waitForSelector("#historyList .history-row");
  assert.equal(await page.locator("#dayChip").isHidden(), false);
  assert.equal(await page.locator("#historySite").inputValue(), "alpha");
  assert.deepEqual(await page.locator(".history-message").allTextContents(), ["Restored alpha today"]);

  await page.click("#clearDayBtn");
  await page.waitForFunction(() => document.querySelectorAll(".history-row").length === 3);
  assert.equal(await page.locator("#dayChip").isHidden(), true);
  assert.deepEqual(await page.locator(".history-site").allTextContents(), ["alpha", "alpha", "alpha"]);
  // The scheduler's event is marked as scheduled and as a failure; site text stays text.
  assert.equal(await page.locator(".history-row.failed").count(), 1);
  assert.match(await page.locator(".history-row.failed").textContent(), /Scheduled/);
  assert.equal(await page.locator(".history-message img").count(), 0);
  assert.ok((await page.locator(".history-message").allTextContents()).includes("Full backup " + XSS));
  assert.deepEqual(errors, []);
  await page.close();
});

test("history filters: failures only, search typed quickly sends one request, an older answer is dropped", async () => {
  const { page } = await openPage(browser.context, server.url);
  const asked = [];
  let slowFirst = true;
  await page.route(/\/api\/history\?.*q=/, async (route) => {
    asked.push(new URL(route.request().url()).search);
    // The first search answer arrives after the second one.
    if (slowFirst) { slowFirst = false; await new Promise((r) => setTimeout(r, 700)); }
    await route.continue();
  });
  await page.click('[data-jump="activity"].rail-btn');
  await page.waitForSelector(".history-row");
  assert.equal(await page.locator(".history-row").count(), 4);
  assert.equal(await page.locator("#historyLede").textContent(), "Everything Sitewarden did, kept across restarts.");
  await page.check("#historyFailed");
  await page.waitForFunction(() => document.querySelectorAll(".history-row").length === 2);
  await page.uncheck("#historyFailed");
  await page.waitForFunction(() => document.querySelectorAll(".history-row").length === 4);

  await page.locator("#historySearch").pressSequentially("beta", { delay: 30 });
  await page.waitForFunction(() => document.querySelectorAll(".history-row").length === 1);
  assert.deepEqual(asked, ["?q=beta"]);
  // A slow answer for "b" must not replace the one for "be".
  await page.fill("#historySearch", "b");
  await new Promise((r) => setTimeout(r, 250));
  await page.fill("#historySearch", "restored");
  await page.waitForFunction(() => document.querySelectorAll(".history-row").length === 1
    && document.querySelector(".history-message").textContent === "Restored alpha today");
  await new Promise((r) => setTimeout(r, 900));
  assert.deepEqual(await page.locator(".history-message").allTextContents(), ["Restored alpha today"]);

  await page.fill("#historySearch", "nothing like this");
  await page.waitForSelector("#historyEmpty:not([hidden])");
  assert.equal(await page.locator("#historyEmpty").textContent(), "Nothing matches these filters.");
  for (const theme of ["light", "dark"]) {
    await page.fill("#historySearch", "");
    await page.waitForFunction(() => document.querySelectorAll(".history-row").length === 4);
    await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
    await shot(page, "activity-" + theme);
  }
  await page.close();
});

test("migrate: source follows the selection, equal sides move apart, the word gates the run, a failure is shown", async () => {
  const { page } = await openPage(browser.context, server.url);
  await page.click('.site-row[data-site="beta"] [data-act="migrate"]');
  await page.waitForSelector("#migSource");
  assert.equal(await page.locator("#migSource").inputValue(), "beta");
  assert.equal(await page.locator("#migTarget").inputValue(), "alpha");
  assert.equal(await page.locator("#migSentence").textContent(), "Everything on alpha is replaced by beta. This cannot be undone.");
  assert.equal(await page.locator("#migSentence strong").textContent(), "alpha");
  // Choosing the source as target moves the source to the first other site.
  await page.selectOption("#migTarget", "beta");
  assert.equal(await page.locator("#migSource").inputValue(), "alpha");
  await page.fill("#migFrom", "https://alpha.example");
  await page.fill("#migTo", "https://beta.test");
  assert.equal(await page.locator("#migSentence").textContent(),
    "Everything on beta is replaced by alpha. This cannot be undone. Every reference to https://alpha.example becomes https://beta.test.");
  await page.click('#migScopeCards [data-migration-scope="full"]');
  assert.equal(await page.locator("#migScopeBadge").textContent(), "Full");

  await page.click("#migrateBtn");
  await page.waitForSelector("#migrateDialog[open]");
  assert.equal(await page.locator("#migrateSummary").textContent(),
    "Migrate alpha to beta. Source backup will be created first; target can be overwritten.");
  assert.equal(await page.locator("#migrateWarning").textContent(), "This overwrites beta with alpha (Full). What is on beta now is replaced.");
  assert.equal(await page.locator("#migrateScope").inputValue(), "full");
  assert.equal(await page.evaluate(() => document.activeElement.id), "migrateConfirm");
  for (const word of ["migrate", "MIGRATE "]) {
    await page.fill("#migrateConfirm", word);
    assert.equal(await page.locator("#migrateGo").isDisabled(), true, word);
  }
  await page.fill("#migrateConfirm", "MIGRATE");
  await shot(page, "migrate-dialog");
  let body = null;
  await page.route("**/api/migrations", async (route) => {
    body = route.request().postDataJSON();
    await route.fulfill({ status: 500, contentType: "application/json",
      body: JSON.stringify({ error: "restore target: " + XSS, details: "restore target: " + XSS + "\n→ Creating backup...\nwhole log" }) });
  });
  await page.click("#migrateGo");
  await page.waitForSelector('#migrateAlert[data-tone="error"]');
  assert.deepEqual(body, { source: "alpha", target: "beta", scope: "full", from_url: "https://alpha.example", to_url: "https://beta.test", yes: true });
  assert.equal(await page.locator("#migrateAlert").textContent(), "Migration failed restore target: " + XSS);
  assert.equal(await page.locator("#opTitle").textContent(), "Migration failed");
  assert.match(await page.locator("#console").textContent(), /whole log/);
  assert.equal(await page.locator("#migrateAlert img, #console img").count(), 0);
  assert.equal(await page.locator("#migrateDialog").evaluate((d) => d.dataset.locked), "");
  await page.keyboard.press("Escape");
  await page.close();
});

test("updates: the pending list, the dialog, and a failed backup stops the update", async () => {
  const { page } = await openPage(browser.context, server.url);
  await routeInfo(page, {
    beta: { core_version: "6.4.2", core_update: "6.5", update_available: true, plugin_updates: 1, theme_updates: 1,
      plugins: [{ name: "akismet", title: XSS, version: "5.0", update_version: "5.1" }],
      themes: [{ name: "twentytwenty", title: "", version: "", update_version: "2.6" }] },
  });
  const updates = [];
  await page.route("**/api/updates", (route) => {
    updates.push(route.request().postDataJSON());
    return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ log: "✓ Updated 2 of 2 plugins" }) });
  });
  await page.reload();
  await page.waitForSelector(".site-row");
  await openOverview(page, "beta");
  await page.click('.tab[data-jump="updates"]');
  await page.waitForSelector(".pending-row");
  const rows = await page.locator(".pending-row").evaluateAll((list) => list.map((r) => Array.from(r.children).map((c) => c.textContent)));
  assert.deepEqual(rows, [["Core", "WordPress", "6.4.2 → 6.5"], ["Plugin", XSS, "5.0 → 5.1"], ["Theme", "twentytwenty", "? → 2.6"]]);
  await shotThemes(page, "updates");
  await page.uncheck("#updPlugins");
  await page.uncheck("#updThemes");
  await page.click("#updateBtn");
  assert.equal(await page.locator("#toastTitle").textContent(), "Choose update targets");
  await page.check("#updPlugins");
  await page.click("#updateBtn");
  await page.waitForSelector("#updatesDialog[open]");
  assert.equal(await page.locator("#updatesSummary").textContent(), "Update beta targets: plugins.");
  await page.fill("#updatesConfirm", "UPDATE");
  await page.click("#updatesGo");
  await page.waitForSelector('#updatesAlert[data-tone="success"]');
  assert.deepEqual(updates, [{ site: "beta", plugins: true, themes: false, core: false, yes: true }]);
  assert.match(await page.locator("#console").textContent(), /Updated 2 of 2 plugins.*Updates complete\./s);
  // A real full backup of beta was made first.
  const state = await page.evaluate(() => fetch("/api/state").then((r) => r.json()));
  assert.ok(state.backups.some((b) => b.site === "beta" && b.scope === "full"));
  await page.keyboard.press("Escape");

  // broken has no readable root: its backup fails, so no update is sent.
  await page.click('[data-jump="sites"].rail-btn');
  await openOverview(page, "broken");
  await page.click('.tab[data-jump="updates"]');
  await page.click("#updateBtn");
  await page.fill("#updatesConfirm", "UPDATE");
  await page.click("#updatesGo");
  await page.waitForSelector('#updatesAlert[data-tone="error"]');
  assert.match(await page.locator("#updatesAlert").textContent(), /^Backup failed — nothing was updated The backup could not be completed, so the update was not started\. /);
  assert.equal(updates.length, 1);
  assert.equal(await page.locator("#updatesGo").isDisabled(), false);
  await page.keyboard.press("Escape");
  await page.close();
});

test("bulk update backs each ticked site up first and skips the one whose backup fails", async () => {
  const { page } = await openPage(browser.context, server.url);
  const updates = [];
  await page.route("**/api/updates", (route) => {
    updates.push(route.request().postDataJSON().site);
    return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ log: "ok" }) });
  });
  for (const name of ["gamma", "broken"]) await page.check(`.site-row[data-site="${name}"] [data-act="pick"]`);
  await page.click("#pickUpdateBtn");
  await page.waitForSelector("#bulkUpdateDialog[open]");
  assert.equal(await page.locator("#bulkUpdateSummary").textContent(), "Update 2 sites: broken, gamma.");
  await page.fill("#bulkUpdateConfirm", "UPDATE");
  await page.click("#bulkUpdateGo");
  await page.waitForSelector('#bulkUpdateAlert[data-tone="error"]', { timeout: 60000 });
  assert.deepEqual(updates, ["gamma"]);
  assert.equal(await page.locator("#bulkUpdateAlert").textContent(),
    "Some sites failed broken did not complete. Sites whose backup failed were not updated. See Activity for details.");
  assert.match(await page.locator("#console").textContent(), /Backup failed for broken, so its update was skipped/);
  assert.match(await page.locator("#console").textContent(), /Updates complete for gamma\./);
  assert.equal(await page.locator('.site-row [data-act="pick"]:checked').count(), 0);
  await page.keyboard.press("Escape");
  await page.close();
});

test("users: placeholders, the table as text, filters, create and delete dialogs, and a failed load", async () => {
  const { page } = await openPage(browser.context, server.url);
  const users = [
    { id: 1, login: "admin", email: "admin@example.com", display_name: XSS, roles: ["administrator"] },
    { id: 7, login: "ed", email: "ed@example.com", display_name: "", roles: ["editor"] },
    { id: 9, login: "sub", email: "s@example.com", display_name: "Sub Scriber", roles: [] },
  ];
  let release;
  const gate = new Promise((r) => { release = r; });
  const sent = [];
  await page.route(/\/api\/sites\/alpha\/users(\/\d+)?$/, async (route) => {
    const req = route.request();
    if (req.method() === "GET") { await gate; return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ users }) }); }
    sent.push([req.method(), new URL(req.url()).pathname, req.postDataJSON ? req.postDataJSON() : null]);
    return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ log: "Success: done" }) });
  });
  await openOverview(page, "alpha");
  await page.click('.tab[data-jump="users"]');
  await page.waitForSelector(".placeholder-row");
  assert.equal(await page.locator("#usersCount").textContent(), "—");
  assert.equal(await page.locator(".placeholder-row").count(), 4);
  release();
  await page.waitForSelector("#usersBody tr[data-user]");
  assert.equal(await page.locator("#usersCount").textContent(), "3");
  const cells = await page.locator("#usersBody tr").evaluateAll((rows) => rows.map((r) => Array.from(r.children).slice(0, 5).map((c) => c.textContent)));
  assert.deepEqual(cells, [["1", "admin", "admin@example.com", "administrator", XSS], ["7", "ed", "ed@example.com", "editor", "-"],
    ["9", "sub", "s@example.com", "-", "Sub Scriber"]]);
  assert.equal(await page.locator("#usersBody img").count(), 0);
  await shotThemes(page, "users");
  const filters = [["", "", 3], ["SCRIBER", "", 1], ["  example ", "editor", 1], ["", "administrator", 1], ["nobody", "", 0]];
  for (const [q, role, n] of filters) {
    await page.fill("#userSearch", q);
    await page.selectOption("#userRole", role);
    assert.equal(await page.locator("#usersBody tr[data-user]").count(), n, q + "/" + role);
    assert.equal(await page.locator("#usersCount").textContent(), String(n));
  }
  assert.equal(await page.locator("#usersEmptyDetail").textContent(), "No users match the current search or role filter.");
  await page.fill("#userSearch", "");
  await page.selectOption("#userRole", "");

  // Edit: login fixed, role preset to the first role; focus comes back to the button.
  await page.locator('tr[data-user="7"] [data-act="edit"]').focus();
  await page.keyboard.press("Enter");
  await page.waitForSelector("#userDialog[open]");
  assert.equal(await page.locator("#userTitle").textContent(), "Edit user");
  assert.equal(await page.locator("#userGo").textContent(), "Save changes");
  assert.equal(await page.locator("#userLogin").evaluate((i) => i.readOnly), true);
  assert.equal(await page.locator("#userRoleField").inputValue(), "editor");
  await page.fill("#userDisplay", "Ed Itor");
  await page.keyboard.press("Control+Enter");
  await page.waitForSelector('#userAlert[data-tone="success"]');
  assert.equal(await page.locator("#userGo").isDisabled(), true);
  assert.deepEqual(sent[0], ["PATCH", "/api/sites/alpha/users/7", { login: "ed", email: "ed@example.com", role: "editor", password: "", display_name: "Ed Itor" }]);
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => document.activeElement && document.activeElement.dataset.key === "edit-user:7");

  await page.click('tr[data-user="9"] [data-act="delete"]');
  await page.waitForSelector("#deleteUserDialog[open]");
  assert.equal(await page.locator("#deleteUserSummary").textContent(), "Delete sub (#9) from alpha?");
  await page.fill("#deleteUserConfirm", "DELETE USER");
  await page.click("#deleteUserGo");
  await page.waitForSelector('#deleteUserAlert[data-tone="success"]');
  assert.deepEqual(sent[1].slice(0, 2), ["DELETE", "/api/sites/alpha/users/9"]);
  await page.keyboard.press("Escape");

  // Another site whose users cannot be read shows the failure, not an empty table.
  await page.click('[data-jump="sites"].rail-btn');
  await openOverview(page, "broken");
  await page.click('.tab[data-jump="users"]');
  await page.waitForSelector("#usersEmpty:not([hidden])");
  await page.waitForFunction(() => document.getElementById("usersEmptyTitle").textContent === "Could not load users");
  assert.equal(await page.locator("#usersCount").textContent(), "0");
  assert.equal(await page.locator("#usersEmptyBtn").textContent(), "Try again");
  await page.close();
});

test("a row pressed while the list redraws still opens its site", async () => {
  const { page } = await openPage(browser.context, server.url);
  // The list may still be filling when the page is first drawn.
  const name = page.locator('.site-row[data-site="gamma"] .site-name');
  await name.waitFor({ state: "visible" });
  const box = await name.boundingBox();
  await page.mouse.move(box.x + 5, box.y + 5);
  await page.mouse.down();
  await page.evaluate(() => window.sitewarden.render());
  await page.mouse.up();
  await page.waitForFunction(() => document.body.dataset.view === "overview", null, { timeout: 5000 });
  assert.equal(await page.locator("#siteName").textContent(), "gamma");
  await page.close();
});

test("the platform's own words: folder and appearance texts on Linux and on macOS", async () => {
  const { page } = await openPage(browser.context, server.url);
  await page.keyboard.press("Control+,");
  assert.equal(await page.locator("#appearanceText").textContent(), "Follow the system, or pick one.");
  assert.equal(await page.locator("#prefsRevealBtn").textContent(), "Show in folder");
  await page.close();
  const mac = await browser.context.newPage();
  await mac.addInitScript(() => {
    Object.defineProperty(Navigator.prototype, "userAgentData", { get: () => undefined });
    Object.defineProperty(Navigator.prototype, "platform", { get: () => "MacIntel" });
  });
  await mac.goto(server.url);
  await mac.waitForSelector(".site-row");
  await mac.keyboard.press("Control+,");
  assert.equal(await mac.locator("#appearanceText").textContent(), "Follow the Mac, or pick one.");
  assert.equal(await mac.locator("#prefsRevealBtn").textContent(), "Show in Finder");
  await mac.close();
});

test("a long history is drawn a page at a time as it is scrolled, and a reload keeps the place", async () => {
  const { page, errors } = await openPage(browser.context, server.url);
  const events = Array.from({ length: 2000 }, (_, i) => ({
    at: new Date(Date.now() - i * 60000).toISOString(), site: ["alpha", "beta"][i % 2], kind: "backup",
    message: "Event " + i, ok: i % 7 !== 0, source: "user",
  }));
  // The history endpoint's answer for thousands of events, filtered as the server would.
  await page.route(/\/api\/history(\?.*)?$/, (route) => {
    const q = new URL(route.request().url()).searchParams;
    const list = events.filter((e) => (q.get("failed") !== "1" || !e.ok) && (!q.get("site") || e.site === q.get("site")));
    return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ events: list, persistent: true }) });
  });
  const count = () => page.locator("#historyList .history-row").count();
  const scrollEnd = () => page.evaluate(() => { const l = document.getElementById("historyList"); l.scrollTop = l.scrollHeight; });
  await page.click('[data-jump="activity"].rail-btn');
  await page.waitForSelector(".history-row");
  const first = await count();
  assert.ok(first > 0 && first <= 200, "first page: " + first);
  for (let i = 0; i < 40 && (await count()) < 2000; i++) {
    const before = await count();
    await scrollEnd();
    await page.waitForFunction((n) => document.querySelectorAll("#historyList .history-row").length > n, before);
  }
  assert.deepEqual(await page.locator(".history-message").allTextContents(), events.map((e) => e.message), "every event once, in order");

  // A reload with the same filters keeps the rows drawn and the place in the list.
  const top = await page.evaluate(() => document.getElementById("historyList").scrollTop);
  assert.ok(top > 0);
  await page.evaluate(() => { document.querySelector(".history-row").dataset.old = "1"; });
  await page.click("#refreshBtn");
  await page.waitForFunction(() => !document.querySelector(".history-row").dataset.old, null, { timeout: 10000 });
  assert.equal(await count(), 2000);
  assert.equal(await page.evaluate(() => document.getElementById("historyList").scrollTop), top);

  // Another filter starts again at the top with a first page of its own.
  await page.check("#historyFailed");
  await page.waitForFunction(() => document.querySelector(".history-message").textContent === "Event 0"
    && document.querySelectorAll("#historyList .history-row.failed").length === document.querySelectorAll("#historyList .history-row").length);
  assert.equal(await page.evaluate(() => document.getElementById("historyList").scrollTop), 0);
  const failedFirst = await count();
  assert.ok(failedFirst <= 200 && failedFirst < events.filter((e) => !e.ok).length);

  // Keyboard: the list takes focus and End brings the next page.
  await page.focus("#historyList");
  await page.keyboard.press("End");
  await page.waitForFunction((n) => document.querySelectorAll("#historyList .history-row").length > n, failedFirst);
  assert.deepEqual(errors, []);
  await page.close();
});
