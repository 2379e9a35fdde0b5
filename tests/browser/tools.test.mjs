// The plugins and themes of the Tools view against a real WordPress through
// the real WP-CLI: the list (with a plugin whose title is hostile markup), its
// filter and ticks, and deactivating and deleting a plugin behind the typed
// confirmation, each after a snapshot.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import path from "node:path";
import { useRealSite, openView, waitToast, toastOf, noOverflow, shots, HOSTILE_TITLE } from "./realsite.mjs";
import { wp } from "./wordpress.mjs";

const plugins = () => JSON.parse(wp(site.root, ["plugin", "list", "--fields=name,status", "--format=json"]));

const site = useRealSite();

test("the plugin list shows real entries in order, refuses mixed kinds, and deactivates and deletes a plugin", async (t) => {
  const { skip, page, root, server } = site;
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

  const shown = () => page.$$eval("#extList .ext-row:not([hidden])", (rs) => rs.map((r) => r.dataset.ext));
  await page.fill("#extFilter", "DOOM");
  assert.deepEqual(await shown(), ["plugin:doomed"]);
  assert.deepEqual(await page.$$eval("#extList .ext-group:not([hidden])", (hs) => hs.map((h) => h.textContent)), ["Plugins"]);
  await page.fill("#extFilter", "no such thing");
  assert.deepEqual(await shown(), []);
  assert.equal(await page.textContent("#extList .ext-note:not([hidden])"), "Nothing matches that filter.");
  await page.fill("#extFilter", "");
  assert.deepEqual(await shown(), rows);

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
