// The Tools view against a real WordPress through the real WP-CLI: the
// plugin list (with a plugin whose title is hostile markup), deactivating and
// deleting a plugin behind the typed confirmation, the database cleanup of
// seeded rows, and search and replace with its preview.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import path from "node:path";
import { startRealSite, stopRealSite, openView, waitToast, toastOf, noOverflow, shots, HOSTILE_TITLE } from "./realsite.mjs";
import { wp } from "./wordpress.mjs";

const plugins = () => JSON.parse(wp(root, ["plugin", "list", "--fields=name,status", "--format=json"]));

let site;
let page;
let root;
let port;
let server;
let errors;
let skip = "";

before(async () => {
  site = await startRealSite();
  ({ skip, page, root, port, server, errors } = site);
});
after(() => stopRealSite(site));

test("the plugin list shows real entries in order, refuses mixed kinds, and deactivates and deletes a plugin", async (t) => {
  if (skip) return t.skip(skip);
  await openView(page, "tools");
  await page.waitForSelector("#extList .ext-row", { timeout: 60000 });
  const rows = await page.$$eval("#extList .ext-row", (rs) => rs.map((r) => r.dataset.ext));
  // Plugins before themes, active before inactive, then by name.
  const real = [...plugins().map((p) => ({ ...p, kind: "plugin" })),
    ...JSON.parse(wp(root, ["theme", "list", "--fields=name,status", "--format=json"])).map((p) => ({ ...p, kind: "theme" }))];
  const rank = (p) => (p.kind === "plugin" ? 0 : 2) + (p.status.startsWith("active") ? 0 : 1);
  real.sort((a, b) => rank(a) - rank(b) || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
  assert.deepEqual(rows, real.map((p) => p.kind + ":" + p.name));
  assert.ok(rows.includes("plugin:hostile") && rows.includes("plugin:doomed"));
  assert.deepEqual(await page.$$eval("#extList .ext-group", (hs) => hs.map((h) => h.textContent)), ["Plugins", "Themes"]);
  const hostile = page.locator('[data-ext="plugin:hostile"]');
  assert.equal(await hostile.locator(".ext-title").textContent(), HOSTILE_TITLE);
  assert.equal(await page.locator("#extList img").count(), 0);
  await noOverflow(page);
  // The active theme can be neither deactivated nor deleted.
  assert.deepEqual(await page.locator('[data-ext="theme:twentytwentythree"] .ext-actions button').allTextContents(), []);
  assert.deepEqual(await page.locator('[data-ext="plugin:doomed"] .ext-actions button').allTextContents(), ["Deactivate", "Delete"]);
  assert.deepEqual(await hostile.locator(".ext-actions button").allTextContents(), ["Activate", "Delete"]);

  await page.fill("#extFilter", "DOOM");
  assert.deepEqual(await page.$$eval("#extList .ext-row", (rs) => rs.map((r) => r.dataset.ext)), ["plugin:doomed"]);
  await page.fill("#extFilter", "no such thing");
  assert.equal(await page.textContent("#extList"), "Nothing matches that filter.");
  await page.fill("#extFilter", "");

  await page.click('[data-ext="plugin:hostile"] input[type=checkbox]');
  await page.click('[data-ext="theme:twentytwentythree"] input[type=checkbox]');
  assert.equal(await page.textContent("#extPicked"), "2 selected");
  await page.click('#extBar [data-bulk="activate"]');
  assert.deepEqual(await toastOf(page), { title: "Pick plugins or themes, not both", detail: "Run the action on one kind at a time." });
  await page.click('#extBar [data-bulk="clear"]');
  assert.ok(await page.isHidden("#extBar"));
  await shots(page, "tools-plugins");

  let answer = page.waitForResponse((r) => r.url().endsWith("/extensions") && r.request().method() === "POST", { timeout: 170000 });
  await page.click('[data-ext="plugin:doomed"] [data-act="deactivate"]');
  let result = (await (await answer).json()).result;
  assert.ok(result.snapshot, "a snapshot is taken first");
  assert.deepEqual(await waitToast(page, "Deactivated 1 plugin"), { title: "Deactivated 1 plugin", detail: "Snapshot saved first." });
  assert.equal(plugins().find((p) => p.name === "doomed").status, "inactive");
  await page.waitForFunction(() => document.querySelector('[data-ext="plugin:doomed"] .ext-marks').textContent === "Inactive", null, { timeout: 60000 });

  await page.click('[data-ext="plugin:doomed"] [data-act="delete"]');
  assert.equal(await page.textContent("#toolTitle"), "Delete 1 plugin");
  assert.equal(await page.textContent("#toolText"), "This removes the files from the server. doomed will be deleted from shop. Settings stored in the database stay; the code goes.");
  assert.equal(await page.textContent("#toolText strong"), "This removes the files from the server.");
  assert.equal(await page.textContent("#toolSnapshot"), "A full backup is taken first, so the plugin can be restored from it.");
  assert.equal(await page.textContent("#toolWordLabel"), "Type DELETE to continue");
  assert.equal(await page.textContent("#toolGo"), "Delete");
  await page.fill("#toolConfirm", "delete");
  assert.ok(await page.isDisabled("#toolGo"));
  await page.fill("#toolConfirm", "DELETE");
  answer = page.waitForResponse((r) => r.url().endsWith("/extensions") && r.request().method() === "POST", { timeout: 170000 });
  await page.click("#toolGo");
  result = (await (await answer).json()).result;
  assert.ok(result.snapshot);
  assert.ok(existsSync(path.resolve(server.backups, result.snapshot)),
    "the snapshot " + result.snapshot + " is a set in the backup folder");
  await page.waitForSelector("#toolDialog", { state: "hidden" });
  assert.equal(plugins().find((p) => p.name === "doomed"), undefined);
  await page.waitForFunction(() => !document.querySelector('[data-ext="plugin:doomed"]') && document.querySelector('[data-ext="plugin:warner"]'), null, { timeout: 60000 });
});

test("a cleanup preview shows the seeded counts and the cleanup removes them", async (t) => {
  if (skip) return t.skip(skip);
  const post = wp(root, ["post", "create", "--post_title=Draft", "--post_content=one", "--post_status=publish", "--porcelain"]).trim();
  wp(root, ["post", "update", post, "--post_content=two"]);
  wp(root, ["post", "update", post, "--post_content=three"]);
  for (let i = 0; i < 3; i++) wp(root, ["comment", "create", "--comment_post_ID=" + post, "--comment_content=buy " + i, "--comment_approved=spam"]);
  const count = (args) => Number(wp(root, [...args, "--format=count"]).trim());
  const revisions = count(["post", "list", "--post_type=revision"]);
  assert.ok(revisions > 0);
  assert.equal(await page.textContent("#cleanList"), "Press Count to see what can be removed.");
  await page.click("#cleanCount");
  await page.waitForSelector("#cleanList .clean-row", { timeout: 120000 });
  const items = await page.$$eval("#cleanList .clean-row", (rs) => rs.map((r) => ({
    key: r.querySelector("input").dataset.clean, label: r.querySelector(".clean-label").textContent,
    count: r.querySelector(".clean-count").textContent, ticked: r.querySelector("input").checked, disabled: r.querySelector("input").disabled })));
  const by = Object.fromEntries(items.map((i) => [i.key, i]));
  assert.deepEqual(by.spam, { key: "spam", label: "Spam comments", count: "3", ticked: true, disabled: false });
  // Revisions are not a safe kind: counted, not preselected.
  assert.deepEqual(by.revisions, { key: "revisions", label: "Post revisions", count: String(revisions), ticked: false, disabled: false });
  assert.ok(by.trash.disabled && !by.trash.ticked);
  await page.click('#cleanList input[data-clean="revisions"]');
  await shots(page, "tools-cleanup", "#cleanList");
  // Other safe kinds WordPress itself filled (auto-drafts, expired transients) go too.
  const chosen = items.filter((i) => i.ticked || i.key === "revisions");
  const total = chosen.reduce((s, i) => s + Number(i.count), 0);
  await page.click("#cleanGo");
  assert.equal(await page.textContent("#toolTitle"), "Remove " + total + " rows from the database");
  assert.equal(await page.textContent("#toolText"), "This deletes: " + chosen.map((i) => i.label + " (" + i.count + ")").join(", ")
    + ". Tables are optimised afterwards to reclaim the space.");
  assert.equal(await page.textContent("#toolSnapshot"), "A database backup is taken first. Anything removed is in it.");
  await page.fill("#toolConfirm", "CLEAN");
  await page.click("#toolGo");
  const done = await waitToast(page, "Removed " + total + " rows");
  assert.equal(done.detail, "Tables optimised. Snapshot saved first.");
  assert.equal(count(["comment", "list", "--status=spam"]), 0);
  assert.equal(count(["post", "list", "--post_type=revision"]), 0);
  assert.equal(await page.textContent("#cleanList"), "Press Count to see what can be removed.");
});

test("search and replace previews the real columns and replaces only what was previewed", async (t) => {
  if (skip) return t.skip(skip);
  wp(root, ["post", "create", "--post_title=Needle page", "--post_content=find the needle-phrase here", "--post_status=publish"]);
  assert.ok(await page.isDisabled("#replacePreview"));
  await page.fill("#replaceSearch", "needle-phrase");
  await page.fill("#replaceWith", "thread-phrase");
  await page.click("#replacePreview");
  await page.waitForSelector("#replaceResult .replace-total", { timeout: 120000 });
  const real = wp(root, ["search-replace", "needle-phrase", "thread-phrase", "--dry-run", "--report-changed-only", "--format=table"]);
  const cols = await page.$$eval("#replaceResult li .replace-col", (ls) => ls.map((l) => l.textContent));
  assert.ok(cols.includes("wp_posts.post_content"), cols.join(", "));
  for (const c of cols) {
    const [table, column] = c.split(".");
    assert.match(real, new RegExp(table + "\\s*\\|\\s*" + column), c);
  }
  assert.match(await page.textContent("#replaceResult .replace-total"), /^\d+ replacements? across \d+ columns? — preview, nothing written$/);
  assert.ok(await page.isEnabled("#replaceGo"));
  await page.fill("#replaceWith", "thread-phrase!");
  assert.ok(await page.isDisabled("#replaceGo"), "an edit after the preview needs a new preview");
  await page.fill("#replaceWith", "thread-phrase");
  assert.ok(await page.isEnabled("#replaceGo"));
  await shots(page, "tools-replace", "#replaceResult");
  await page.click("#replaceGo");
  assert.equal(await page.textContent("#toolTitle"), "Replace in shop");
  assert.match(await page.textContent("#toolText"), /^\d+ occurrences? of needle-phrase become thread-phrase, everywhere in the database\.$/);
  await page.fill("#toolConfirm", "REPLACE");
  await page.click("#toolGo");
  const done = await waitToast(page, (await page.textContent("#toolText")).replace(/^(\d+) (occurrences?).*$/, "Replaced $1 $2"));
  assert.equal(done.detail, "Snapshot saved first.");
  assert.match(wp(root, ["post", "list", "--s=thread-phrase", "--field=post_content"]), /find the thread-phrase here/);
  assert.ok(await page.isHidden("#replaceResult"));
  assert.deepEqual(errors, []);
});

test("a preview with more than 40 changed columns lists 40 and the rest as a count", async (t) => {
  if (skip) return t.skip(skip);
  const tables = Array.from({ length: 45 }, (_, i) => ({ table: "wp_t" + i, column: "c", replacements: 1 }));
  await page.route(/\/replace$/, (route) => route.fulfill({ contentType: "application/json",
    body: JSON.stringify({ log: "", result: { dry_run: true, total: 45, tables } }) }));
  await page.fill("#replaceSearch", "x");
  await page.click("#replacePreview");
  await page.waitForSelector("#replaceResult .replace-total");
  assert.equal(await page.locator("#replaceResult li").count(), 40);
  assert.equal(await page.textContent("#replaceResult .replace-total"), "45 replacements across 45 columns — preview, nothing written");
  assert.equal(await page.textContent("#replaceResult p.muted"), "…and 5 more");
  await page.unroute(/\/replace$/);
});
