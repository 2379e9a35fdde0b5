// Formats.
function formatBytes(value) {
  let n = Number(value) || 0;
  if (n <= 0) return "0 B";
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
  return i === 0 ? Math.round(n) + " B" : n.toFixed(1) + " " + units[i];
}

function relativeTime(text) {
  const t = Date.parse(text || "");
  if (!text || Number.isNaN(t)) return "None";
  const ms = Math.max(0, Date.now() - t);
  if (ms < 60000) return "Just now";
  const m = Math.floor(ms / 60000);
  if (m < 60) return m + " min ago";
  const h = Math.floor(m / 60);
  if (h < 48) return h + " hours ago";
  return Math.floor(h / 24) + " days ago";
}

const dateFormat = new Intl.DateTimeFormat("en-GB", {
  day: "2-digit", month: "2-digit", year: "numeric", hour: "2-digit", minute: "2-digit", hourCycle: "h23",
});
function formatDate(text) {
  const t = Date.parse(text);
  return Number.isNaN(t) ? String(text || "") : dateFormat.format(new Date(t));
}

function scopeLabel(scope) {
  const s = String(scope || "");
  if (s === "content-db") return "Content + DB";
  return s ? s.charAt(0).toUpperCase() + s.slice(1) : "";
}

function tildePath(path) {
  const p = String(path || "");
  const home = String(state.home_dir || "").replace(/\/+$/, "");
  if (home && (p === home || p.startsWith(home + "/"))) return "~" + p.slice(home.length);
  return p;
}

function siteColor(name) {
  const s = String(name || "");
  let h = 0;
  for (let i = 0; i < s.length; i++) h = (Math.imul(h, 31) + s.charCodeAt(i)) >>> 0;
  return SITE_COLORS[h % 10];
}

function siteInitial(name) {
  const s = String(name || "");
  return s ? Array.from(s)[0].toUpperCase() : "?";
}

function backupSize(backup) {
  const files = Array.isArray(backup.files) ? backup.files : [];
  return files.reduce((sum, f) => sum + (Number(f && f.bytes) || 0), 0);
}

// Per-site facts about the backups, rebuilt once per state answer so a
// redraw of 200 sites does not walk 2,000 sets for each of them.
let index = null;
function dayKey(d) {
  return d.getFullYear() * 10000 + (d.getMonth() + 1) * 100 + d.getDate();
}
function buildIndex() {
  const latest = new Map();
  const size = new Map();
  const days = new Map();
  const failedDays = new Map();
  let total = 0;
  for (const b of state.backups) {
    if (!b || typeof b !== "object") continue;
    const site = String(b.site);
    if (!latest.has(site)) latest.set(site, b);
    const bytes = backupSize(b);
    total += bytes;
    size.set(site, (size.get(site) || 0) + bytes);
    const t = Date.parse(b.created_at);
    if (!Number.isNaN(t)) {
      if (!days.has(site)) days.set(site, new Set());
      days.get(site).add(dayKey(new Date(t)));
    }
  }
  for (const e of recentFailures) {
    if (!failedBackup(e)) continue;
    const t = Date.parse(e.at);
    if (Number.isNaN(t)) continue;
    const site = String(e.site);
    if (!failedDays.has(site)) failedDays.set(site, new Set());
    failedDays.get(site).add(dayKey(new Date(t)));
  }
  index = { latest, size, days, failedDays, total };
}
// A scheduled backup that fails is recorded as an "error" of the scheduler,
// so those count as failed backups too.
function failedBackup(e) {
  return e.ok === false && (e.kind === "backup" || (e.kind === "error" && e.source === "schedule" && !!e.site));
}
function facts() {
  if (!index) buildIndex();
  return index;
}
function latestBackup(name) {
  return facts().latest.get(String(name)) || null;
}
function siteStorage(name) {
  return facts().size.get(String(name)) || 0;
}

function dayStates(site, n) {
  const name = String(site && typeof site === "object" ? site.name : site);
  const ok = facts().days.get(name);
  const failed = facts().failedDays.get(name);
  const out = [];
  const today = new Date();
  for (let i = n - 1; i >= 0; i--) {
    const key = dayKey(new Date(today.getFullYear(), today.getMonth(), today.getDate() - i));
    out.push(ok && ok.has(key) ? "ok" : failed && failed.has(key) ? "failed" : "");
  }
  return out;
}

function plural(n, word) {
  return n + " " + word + (n === 1 ? "" : "s");
}

function currentSite() {
  return state.sites.find((s) => s && s.name === selected) || null;
}

function siteAddress(site) {
  if (!site) return "";
  if (site.url) return String(site.url);
  const info = siteInfo[site.name];
  return info && !info.error && info.url ? String(info.url) : "";
}

function findSite(name) {
  return state.sites.find((s) => s.name === name) || null;
}

function savePinned() {
  storeSet("vantor-pinned", JSON.stringify(Array.from(pinned)));
}

function togglePin(name) {
  if (pinned.has(name)) pinned.delete(name); else pinned.add(name);
  savePinned();
  render();
}

// A scan that never reached WordPress proves nothing, so it counts as unknown.
function updateCount(name) {
  const info = siteInfo[name];
  if (!info || info.error || !info.core_version) return null;
  return (Number(info.plugin_updates) || 0) + (Number(info.theme_updates) || 0) + (info.update_available ? 1 : 0);
}

// Where schedules run, from the background agent's status; empty when the
// route is absent here.
function backgroundSentence() {
  const b = backgroundState;
  if (!b) return null;
  if (b.supported === false) return { text: b.error || "Background backups are not available on this system.", tone: "warn" };
  if (b.error) return { text: String(b.error), tone: "warn" };
  if (b.loaded && b.stale) return { text: "Set up for an older copy of the app — turn it off and on to fix.", tone: "warn" };
  if (b.loaded) return { text: "Your system checks every 15 minutes, also after a restart.", tone: "on" };
  if (b.installed) return { text: "Set up but not running — turn it off and on to fix.", tone: "warn" };
  return { text: "Runs only while this window is open.", tone: "plain" };
}

function siteBackups(name) {
  return state.backups.filter((b) => b.site === name);
}

const shortDay = new Intl.DateTimeFormat("en-GB", { weekday: "short", day: "numeric", month: "short" });
const shortClock = new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit" });
const dayMonth = new Intl.DateTimeFormat("en-GB", { day: "numeric", month: "short" });
function localDay(d) {
  return d.getFullYear() + "-" + String(d.getMonth() + 1).padStart(2, "0") + "-" + String(d.getDate()).padStart(2, "0");
}
