// Shared by the browser tests: a private sitewarden-serve with its own home,
// store and backup folder, and Debian's Chromium driven by playwright-core.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { mkdtemp, mkdir, rm, writeFile } from "node:fs/promises";
import { spawn } from "node:child_process";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const fakesDir = process.env.SW_FAKES || path.resolve(here, "../fakes");
export const serveBin = process.env.SW_SERVE;
export const shotsDir = process.env.SW_SHOTS || "";

const flags = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync"];

export async function launch({ headers } = {}) {
  const profile = await mkdtemp(path.join(process.env.SW_TMP || tmpdir(), "profile-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium", headless: true, args: flags, viewport: { width: 1280, height: 860 },
    extraHTTPHeaders: headers,
  });
  // Nothing the page asks for may leave the loopback server.
  await context.route(/^(?!http:\/\/127\.0\.0\.1:)/, (route) => route.abort());
  return {
    context,
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

// Opens the page and waits for the first answer to be drawn.
export async function openPage(context, url, { waitFor = ".site-row" } = {}) {
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(url);
  if (waitFor) await page.waitForSelector(waitFor, { state: "attached" });
  return { page, errors };
}

// Writes a backup set: real file bytes and a manifest carrying their digest and size.
export async function makeSet(backups, folder, { site, scope, createdAt, files, source = "", tablePrefix = "" }) {
  const dir = path.join(backups, folder);
  await mkdir(dir, { recursive: true });
  const entries = [];
  for (const [name, content] of Object.entries(files)) {
    const bytes = Buffer.from(content);
    await writeFile(path.join(dir, name), bytes);
    entries.push({ name, sha256: createHash("sha256").update(bytes).digest("hex"), bytes: bytes.length });
  }
  const manifest = { version: 1, site, scope, source, created_at: createdAt, files: entries };
  if (tablePrefix) manifest.table_prefix = tablePrefix;
  await writeFile(path.join(dir, "manifest.json"), JSON.stringify(manifest, null, 2));
  return dir;
}

// A WordPress-shaped folder: enough for tar and the table prefix reader.
export async function makeLocalSite(root) {
  await mkdir(path.join(root, "wp-content", "uploads"), { recursive: true });
  await writeFile(path.join(root, "wp-config.php"), "<?php\n$table_prefix = 'wp_';\ndefine('DB_NAME', 'shop');\n");
  await writeFile(path.join(root, "index.php"), "<?php\n// front door\n");
  await writeFile(path.join(root, "wp-content", "uploads", "logo.txt"), "logo bytes\n");
}

// Cases for a fake of tests/fakes (wp, docker, ...): one folder per case, tried in name order.
export async function fakeCases(dir, cases) {
  let i = 0;
  for (const c of cases) {
    const d = path.join(dir, String(i++).padStart(2, "0"));
    await mkdir(d, { recursive: true });
    await writeFile(path.join(d, "when"), c.when);
    if (c.stdout !== undefined) await writeFile(path.join(d, "stdout"), c.stdout);
    if (c.stderr !== undefined) await writeFile(path.join(d, "stderr"), c.stderr);
    if (c.status !== undefined) await writeFile(path.join(d, "status"), String(c.status));
  }
}

// Starts sitewarden-serve on a fresh home. `setup(home)` writes the store and sets.
// `env(ctx)`, run after the setup, adds variables; a PATH it gives goes first.
export async function startServer(setup, { env: extra = () => ({}) } = {}) {
  assert.ok(serveBin, "SW_SERVE must name the sitewarden-serve binary");
  const tmp = await mkdtemp(path.join(process.env.SW_TMP || tmpdir(), "serve-"));
  const home = path.join(tmp, "home");
  const backups = path.join(home, "Backups");
  await mkdir(backups, { recursive: true });
  const ctx = { tmp, home, backups, config: path.join(home, "config.json") };
  const sites = setup ? await setup(ctx) : {};
  await writeFile(ctx.config, JSON.stringify({ version: 1, sites: sites || {} }, null, 2));
  ctx.fakeLog = path.join(tmp, "fake.log");
  const more = extra(ctx);
  const env = {
    ...process.env, HOME: home, VANTOR_CONFIG: ctx.config, VANTOR_BACKUPS: backups, SW_FAKE_LOG: ctx.fakeLog,
    ...more, PATH: (more.PATH ? more.PATH + ":" : "") + fakesDir + ":" + process.env.PATH,
  };
  const child = spawn(serveBin, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => { stderr += d; });
  const url = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = /^Sitewarden is serving on (\S+)$/m.exec(out);
      if (m) resolve(m[1]);
    });
    child.on("exit", (code) => reject(new Error("sitewarden-serve ended early (" + code + "): " + stderr)));
  });
  return {
    ...ctx, url, child,
    get stderr() { return stderr; },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGTERM");
        await new Promise((r) => child.once("exit", r));
      }
    },
    async close() {
      await this.stop();
      await rm(tmp, { recursive: true, force: true });
    },
  };
}

// The two sites most tests use: a local one and a remote one whose name is markup.
export const ODD = "<b>&\"odd";
export async function standardFixture({ home, backups }) {
  const alphaRoot = path.join(home, "sites", "alpha");
  await makeLocalSite(alphaRoot);
  const now = new Date().toISOString();
  await makeSet(backups, "alpha-01-12-2026_10-00-00", {
    site: "alpha", scope: "full", createdAt: "2026-12-01T10:00:00Z", source: alphaRoot,
    files: { "public.tar.gz": "x".repeat(4096), "database.sql.gz": "y".repeat(2048) }, tablePrefix: "wp_",
  });
  await makeSet(backups, "alpha-latest", {
    site: "alpha", scope: "database", createdAt: now, source: alphaRoot, files: { "database.sql.gz": "z".repeat(1024) },
  });
  return {
    alpha: { name: "alpha", root: alphaRoot, url: "https://alpha.example" },
    [ODD]: { name: ODD, root: "/srv/www/odd", host: "web.example", user: "deploy", port: 22 },
  };
}

// Screenshots go to SW_SHOTS when it is set, once the entry animations ended.
export async function shot(page, name) {
  if (!shotsDir) return;
  await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {}))));
  await page.screenshot({ path: path.join(shotsDir, "sitewarden-" + name + ".png") });
}
