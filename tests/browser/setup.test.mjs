// Preferences, the welcome card and the add-site and local-site dialogs on a
// fresh home with no ssh config (fake systemctl and docker).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFile, rm } from "node:fs/promises";
import path from "node:path";
import { themeShots } from "./shots.mjs";
import { fakeCases, launch, openPage, startServer } from "./helpers.mjs";

let browser, server;
const requests = [];

before(async () => {
  server = await startServer(null, {
    env: (ctx) => ({ SW_FAKE_SYSTEMCTL_STATE: path.join(ctx.tmp, "systemd"), SW_FAKE_DOCKER_CASES: path.join(ctx.tmp, "docker-cases") }),
  });
  await fakeCases(path.join(server.tmp, "docker-cases"), [
    { when: "compose up -d", stderr: "Error response from daemon: Bind for 127.0.0.1:8080 failed: port is already allocated\n", status: 1 },
  ]);
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.close();
});


// The fake programs' records: [program, ...arguments] per call.
async function fakeCalls(program) {
  const text = await readFile(server.fakeLog, "utf8").catch(() => "");
  const f = text.split("\0");
  const calls = [];
  for (let i = 0; i + 2 < f.length;) {
    const name = f[i];
    const argc = Number(f[i + 2]);
    const args = f.slice(i + 3, i + 3 + argc);
    const bytes = Number(f[i + 3 + argc]);
    i += 4 + argc;
    if (bytes > 0) i += f.slice(i).join("\0").slice(0, bytes).split("\0").length - 1;
    if (name === program) calls.push(args);
  }
  return calls;
}

test("preferences switch the background agent and keep the rest in local storage", async () => {
  const { page, errors } = await openPage(browser.context, server.url, { waitFor: "#welcomeCard:not([hidden])" });
  await page.click("#prefsBtn");
  await page.waitForSelector("#prefsBackground:not([hidden])");
  assert.equal(await page.locator("#prefsBackgroundText").textContent(), "Runs only while this window is open.");
  assert.equal(await page.locator("#prefsBackgroundBox").isChecked(), false);
  assert.equal(await page.locator('[data-pref-scope="full"]').getAttribute("aria-checked"), "true");
  assert.equal(await page.locator("#prefsBackupDir").textContent(), "~/Backups");
  await themeShots(page, "preferences");

  await page.click("#prefsBackgroundBox");
  await page.waitForFunction(() => /background/i.test(document.getElementById("toastTitle").textContent));
  assert.equal(await page.locator("#toastTitle").textContent(), "Background backups on");
  assert.equal(await page.locator("#toastDetail").textContent(), "Your system now runs your schedules even when the app is closed.");
  assert.equal(await page.locator("#prefsBackgroundText").textContent(), "Your system checks every 15 minutes, also after a restart.");
  assert.equal(await page.locator("#prefsBackgroundBox").isChecked(), true);
  assert.ok((await fakeCalls("systemctl")).some((a) => a.join(" ") === "--user enable --now com.sitewarden.schedule.timer"),
    JSON.stringify(await fakeCalls("systemctl")));

  await page.click("#prefsBackgroundBox");
  await page.waitForFunction(() => document.getElementById("toastTitle").textContent === "Background backups off");
  assert.equal(await page.locator("#prefsBackgroundText").textContent(), "Runs only while this window is open.");
  assert.ok((await fakeCalls("systemctl")).some((a) => a.join(" ") === "--user disable --now com.sitewarden.schedule.timer"));

  await page.click('[data-pref-scope="database"]');
  await page.click('[data-theme-mode="dark"]');
  assert.equal(await page.evaluate(() => localStorage.getItem("vantor-scope")), "database");
  assert.equal(await page.evaluate(() => localStorage.getItem("vantor-theme")), "dark");
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
  // Theme and scope stay in the page: reloading and reopening changes nothing on the system.
  const changes = async () => (await fakeCalls("systemctl")).filter((a) => !["is-enabled", "is-active"].includes(a[1])).length;
  const before = await changes();
  await page.reload();
  await page.waitForSelector("#welcomeCard:not([hidden])");
  await page.keyboard.press("Control+,");
  await page.waitForSelector("#prefsDialog[open]");
  assert.equal(await page.locator('[data-pref-scope="database"]').getAttribute("aria-checked"), "true");
  assert.equal(await page.locator('[data-theme-mode="dark"]').getAttribute("aria-checked"), "true");
  assert.equal(await page.locator("#prefsBackgroundBox").isChecked(), false);
  assert.equal(await changes(), before);
  await page.evaluate(() => { localStorage.removeItem("vantor-theme"); localStorage.removeItem("vantor-scope"); });
  assert.deepEqual(errors, []);
  await page.close();
});

test("the add-site dialog with an empty ssh config: picker, lower-casing, and no search without a host", async () => {
  const { page, errors } = await openPage(browser.context, server.url, { waitFor: "#welcomeCard:not([hidden])" });
  page.on("request", (r) => requests.push(new URL(r.url()).pathname));
  await page.click("#addSiteBtn");
  await page.waitForSelector("#addSiteDialog[open]");
  // The two pickers fill from two requests; wait for both.
  await page.waitForSelector("#addKeyPick option", { state: "attached" });
  await page.waitForSelector("#addHostPick option", { state: "attached" });
  assert.deepEqual(await page.locator("#addHostPick option").allTextContents(), ["No servers set up yet — enter the details, or set one up"]);
  assert.deepEqual(await page.locator("#addKeyPick option").allTextContents(),
    ["Use my SSH agent — the default; tries every key the agent holds", "Choose another file…"]);
  assert.equal(await page.evaluate(() => document.activeElement.id), "addName");

  await page.click("#addUser");
  await page.keyboard.type("DePloy");
  await page.keyboard.press("ArrowLeft");
  await page.keyboard.press("ArrowLeft");
  await page.keyboard.type("X");
  assert.equal(await page.locator("#addUser").inputValue(), "deplxoy");
  assert.equal(await page.evaluate(() => document.getElementById("addUser").selectionStart), 5);

  await page.selectOption("#addKeyPick", { label: "Choose another file…" });
  assert.equal(await page.locator("#addKeyFile").isVisible(), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), "addKeyFile");

  const before = requests.length;
  await page.click("#addFindBtn");
  assert.equal(await page.locator("#toastTitle").textContent(), "Fill in the server first");
  assert.equal(await page.locator("#toastDetail").textContent(), "The host is needed before Sitewarden can look for WordPress.");
  assert.deepEqual(requests.slice(before), []);

  // A local folder without WordPress: the test says so and nothing is saved.
  await page.fill("#addRoot", server.home);
  await page.selectOption("#addKeyPick", "");
  await page.fill("#addUser", "");
  await page.click("#addTestBtn");
  await page.waitForFunction(() => document.getElementById("addTestBtn").textContent === "Test connection");
  assert.deepEqual(await page.locator("#addResult .check-row").evaluateAll((rows) => rows.map((r) => r.dataset.state)), ["ok", "ok", "warn"]);
  await themeShots(page, "addsite-empty");
  await page.click('#addSiteDialog [data-close]');
  assert.deepEqual(errors, []);
  await page.close();
});

test("a local WordPress that cannot start says so with the whole message", async () => {
  const { page } = await openPage(browser.context, server.url, { waitFor: "#welcomeCard:not([hidden])" });
  await page.click("#localSiteBtn");
  await page.waitForSelector("#localSiteDialog[open]");
  assert.equal(await page.locator("#localProgress").isHidden(), true);
  await page.fill("#localName", "playground");
  assert.equal(await page.locator("#localDir").getAttribute("placeholder"), "~/vantor/local/playground");
  await themeShots(page, "localsite");
  await page.click("#localGo");
  await page.waitForSelector("#localAlert:not([hidden])");
  assert.match(await page.locator("#localAlert strong").textContent(), /^Local WordPress could not start$/);
  assert.match(await page.locator("#localAlert").textContent(), /docker compose up -d: exit status 1/);
  assert.match(await page.locator("#localAlert pre").textContent(), /port is already allocated/);
  assert.equal(await page.locator("#localProgress .pb-title").textContent(), "Failed to start");
  assert.equal(await page.locator("#localName").inputValue(), "playground");
  assert.equal(await page.locator("#localGo").isDisabled(), false);
  await themeShots(page, "localsite-failed");
  await page.close();
});

test("the welcome card ticks from data only and stays away once hidden", async () => {
  const { page } = await openPage(browser.context, server.url, { waitFor: "#welcomeCard:not([hidden])" });
  const states = () => page.locator("#welcomeSteps [data-step]").evaluateAll((li) => li.map((l) => l.dataset.state));
  await page.waitForFunction(() => document.querySelector('#welcomeSteps [data-step="server"]').dataset.state === "next");
  assert.deepEqual(await states(), ["next", "", ""]);
  assert.equal(await page.locator("#sitesEmpty").isVisible(), false);
  // Opening the wizard is a click, not a server.
  await page.click("#welcomeServerBtn");
  await page.waitForSelector("#serverDialog[open]");
  await page.keyboard.press("Escape");
  await page.click('[data-jump="sites"]');
  assert.deepEqual(await states(), ["next", "", ""]);
  await page.click("#welcomeHideBtn");
  assert.equal(await page.locator("#welcomeCard").isHidden(), true);
  assert.equal(await page.locator("#sitesEmptyTitle").textContent(), "No sites yet");
  assert.equal(await page.locator("#sitesEmpty").isVisible(), true);
  await page.reload();
  await page.waitForSelector("#sitesEmpty:not([hidden])");
  assert.equal(await page.locator("#welcomeCard").isHidden(), true);
  await page.close();
});

test("a local WordPress starts, is added and selected, and its generated password is shown once", async () => {
  const cases = path.join(server.tmp, "docker-cases");
  await rm(cases, { recursive: true, force: true });
  await fakeCases(cases, [
    { when: "compose up -d", stdout: "Container playground-db-1 Started\n" },
    { when: "compose run --rm -T wpcli wp core is-installed", status: 1 },
    { when: "compose run --rm -T wpcli wp core install *", stdout: "Success: WordPress installed successfully.\n" },
  ]);
  const { page } = await openPage(browser.context, server.url, { waitFor: "#sitesEmpty:not([hidden])" });
  let answer = null;
  page.on("response", async (r) => { if (new URL(r.url()).pathname === "/api/local-sites") answer = await r.json(); });
  await page.click("#localSiteBtn");
  await page.fill("#localName", "playground");
  await page.click("#localGo");
  await page.waitForSelector("#localSiteDialog:not([open])", { state: "attached" });
  await page.waitForFunction(() => document.body.dataset.view === "overview");
  assert.equal(await page.locator("#siteName").textContent(), "playground");
  assert.equal(await page.locator("#opTitle").textContent(), "Local WordPress started");
  assert.ok(answer && answer.password && answer.url);
  await page.click('[data-jump="activity"]');
  const lines = await page.locator("#console .line").allTextContents();
  assert.ok(lines.includes("Local WordPress ready: " + answer.url), lines.join("\n"));
  assert.ok(lines.includes("Files: " + answer.root));
  assert.ok(lines.includes("Admin password: " + answer.password));
  // Given to the person once: not kept in the store nor in the page's storage.
  assert.doesNotMatch(await readFile(server.config, "utf8"), new RegExp(answer.password));
  assert.equal(await page.evaluate((pw) => Object.values(localStorage).some((v) => v.includes(pw)), answer.password), false);
  assert.equal(await page.locator("#localName").inputValue(), "");
  await page.close();
});
