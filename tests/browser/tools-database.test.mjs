// The database tools of the Tools view against a real WordPress through the
// real WP-CLI: the cleanup of seeded rows, and search and replace with its
// preview and the real run, each behind the typed confirmation.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useRealSite, openView, waitToast, shots } from "./realsite.mjs";
import { wp } from "./wordpress.mjs";


const site = useRealSite();

test("a cleanup preview shows the seeded counts and the cleanup removes them", async (t) => {
  const { skip, page, root, errors } = site;
  if (skip) return t.skip(skip);
  const post = wp(root, ["post", "create", "--post_title=Draft", "--post_content=one", "--post_status=publish", "--porcelain"]).trim();
  wp(root, ["post", "update", post, "--post_content=two"]);
  wp(root, ["post", "update", post, "--post_content=three"]);
  for (let i = 0; i < 3; i++) wp(root, ["comment", "create", "--comment_post_ID=" + post, "--comment_content=buy " + i, "--comment_approved=spam"]);
  const count = (args) => Number(wp(root, [...args, "--format=count"]).trim());
  const revisions = count(["post", "list", "--post_type=revision"]);
  assert.ok(revisions > 0);
  await openView(page, "tools");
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
  const { skip, page, root, errors } = site;
  if (skip) return t.skip(skip);
  wp(root, ["post", "create", "--post_title=Needle page", "--post_content=find the needle-phrase here", "--post_status=publish"]);
  assert.ok(await page.isDisabled("#replacePreview"));
  await page.fill("#replaceSearch", "needle-phrase");
  await page.fill("#replaceWith", "thread-phrase");
  await page.click("#replacePreview");
  await page.waitForSelector("#replaceResult .replace-total", { timeout: 120000 });
  // The columns WP-CLI itself names for the same dry run (tab-separated off a terminal).
  const real = wp(root, ["search-replace", "needle-phrase", "thread-phrase", "--dry-run", "--report-changed-only", "--format=table"])
    .split("\n").map((l) => l.split("\t")).filter((f) => f.length >= 3 && f[0] !== "Table").map((f) => f[0] + "." + f[1]);
  const cols = await page.$$eval("#replaceResult li .replace-col", (ls) => ls.map((l) => l.textContent));
  assert.ok(cols.includes("wp_posts.post_content"), cols.join(", "));
  assert.deepEqual([...cols].sort(), [...real].sort());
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
  const { skip, page, root, errors } = site;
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
