// Security: the malware scan with its report, the Site Lock and the debug log.

const PUBLIC_WP = "WordPress.org";
const siteLocks = {};
const siteDebug = {};
const lockLoading = {};
const debugLoading = {};
// Reports describe a site at one moment, so they live only in the page.
const scanReports = {};
const scanRunning = {};

siteLoaders.lock = {
  path: "/lock", cache: siteLocks, loading: lockLoading,
  running: (n) => ["Checking site lock", "Reading Site Lock status for " + n + ".", "Checking", 35, ["Connect", "Read plugin", "Render security"]],
  done: (n) => ["Site lock status refreshed", n + " Site Lock status is up to date.", ["Connected", "Status read", "Security updated"], "Site lock refreshed", n + " status is up to date."],
  failed: ["Site lock status failed", ["Connect", "Read plugin", "Stopped"]],
};
siteLoaders.debug = {
  path: "/debug?lines=200", cache: siteDebug, loading: debugLoading,
  running: (n) => ["Reading debug log", "Checking wp-config.php and debug.log for " + n + ".", "Reading", 35, ["Read wp-config", "Read debug.log", "Render security"]],
  done: (n) => ["Debug log refreshed", n + " debug status and latest log lines are up to date.", ["Config read", "Log read", "Security updated"], "Debug log refreshed", n + " debug log is up to date."],
  failed: ["Debug log failed", ["Read wp-config", "Read debug.log", "Stopped"]],
};
function loadLockStatus(name, loud) {
  return loadSiteData("lock", name, loud);
}
function loadDebugStatus(name, loud) {
  return loadSiteData("debug", name, loud);
}

function setBadge(id, text, tone) {
  const b = $(id);
  b.textContent = text;
  if (tone) b.dataset.tone = tone; else delete b.dataset.tone;
}

function lowerFirst(s) {
  return s ? s.charAt(0).toLowerCase() + s.slice(1) : s;
}

// ---- Security scan

const FINDING_LABELS = {
  "checksum-core": "Modified or unexpected core files",
  "checksum-plugin": "Plugin files that differ from " + PUBLIC_WP,
  "plugin-unverifiable": "Plugins that could not be verified",
  "php-in-uploads": "PHP files inside uploads",
  "double-extension": "PHP hidden behind another extension",
  "htaccess-redirect": "Redirects to other sites",
  "htaccess-cloak": "Rules that treat search engines differently",
  "htaccess-php-uploads": "PHP execution enabled in uploads",
  "ini-prepend": "PHP configured to run a file before every request",
  "unknown-root-php": "Unknown PHP files at the site root",
  "hidden-dir": "Hidden directories",
  "padded-file": "Files padded to hide their code",
  "recent-change": "Recently changed files",
  "recent-change-more": "Recently changed files",
  "ceiling": "Scan limits",
  "db-url-hijack": "Site address changed in the database",
  "db-option-inject": "Injected markup in site options",
  "db-post-inject": "Injected markup in posts and pages",
  "db-plugin-path": "Active plugin with an unusual path",
  "db-admin-suspicious": "Administrator accounts that look manufactured",
  "db-admin-count": "Administrator accounts",
  "db-partial": "Database checks that did not run",
  "baseline-added": "New since the last backup",
  "baseline-changed": "Changed since the last backup",
  "baseline-removed": "Missing since the last backup",
};

function findingLabel(f) {
  if (FINDING_LABELS[f.kind]) return FINDING_LABELS[f.kind];
  if (f.kind.startsWith("code-")) return "Suspicious code: " + f.title;
  return f.title;
}

function asText(v) {
  return typeof v === "string" ? v : v === undefined || v === null ? "" : String(v);
}

// Only what the page uses, every field of the right type.
function normalisedReport(r) {
  const n = (v) => Number(v) || 0;
  return {
    site: asText(r.site), verdict: asText(r.verdict), started_at: asText(r.started_at), duration: asText(r.duration),
    critical: n(r.critical), warnings: n(r.warnings), infos: n(r.infos), files_read: n(r.files_read), php_files: n(r.php_files),
    core_verified: r.core_verified === true, plugins_verified: r.plugins_verified === true, database_checked: r.database_checked === true,
    baseline: asText(r.baseline), skipped: (Array.isArray(r.skipped) ? r.skipped : []).map(asText),
    findings: (Array.isArray(r.findings) ? r.findings : []).filter((f) => f && typeof f === "object").map((f) => ({
      severity: asText(f.severity), kind: asText(f.kind), path: asText(f.path), title: asText(f.title), detail: asText(f.detail),
      evidence: asText(f.evidence), modified: asText(f.modified), size: n(f.size),
    })),
  };
}

function scanState(name) {
  const r = scanReports[name];
  if (name && scanRunning[name]) return "running";
  if (!r) return "none";
  if (r.error !== undefined) return "failed";
  if (r.critical > 0) return "critical";
  if (r.warnings > 0) return "warnings";
  return "clean";
}

function reportLine(r) {
  return r.files_read.toLocaleString("en-US") + " files read (" + r.php_files.toLocaleString("en-US") + " PHP) in " + r.duration;
}

function renderVerdict(name, st, r) {
  const strip = $("scanVerdict");
  const rows = {
    running: ["Scanning", "blue", "Scanning " + name + "…", "This reads every PHP file on the server and can take a minute or two on a large site. Nothing on the site is changed.", "radar"],
    none: ["Not scanned", "", name ? "This site has not been scanned yet" : "Choose a site to scan",
      "A scan reads every PHP file over SSH and compares core and plugin files with the originals on " + PUBLIC_WP + ". It changes nothing on the site.", "shield"],
    failed: ["Failed", "bad", "The scan could not run", r && r.error !== undefined ? errorSummary({ message: r.error }) : "", "error"],
  };
  let row = rows[st];
  if (!row) {
    const detail = reportLine(r) + ", " + lowerFirst(relativeTime(r.started_at)) + ".";
    row = st === "critical" ? [r.critical + " critical", "bad", r.verdict, detail, "error"]
      : st === "warnings" ? [r.warnings + " to review", "warn", r.verdict, detail, "warning"]
        : ["Clean", "good", r.verdict, detail, "check_circle"];
  }
  setBadge("scanBadge", row[0], row[1]);
  strip.dataset.tone = row[1] || "plain";
  $("scanVerdictTitle").textContent = row[2];
  $("scanVerdictDetail").textContent = row[3];
  $("scanVerdictIcon").textContent = row[4];
  const btn = $("scanBtn");
  btn.textContent = st === "running" ? "Scanning…" : st === "none" ? "Scan now" : "Scan again";
  btn.disabled = !name || st === "running";
}

function scanPass(label, ok, hover) {
  const li = el("li", ok ? "pass ok" : "pass");
  li.title = hover;
  li.append(icon(ok ? "check_circle" : "error"), el("span", "", label));
  return li;
}

function findingGroups(findings) {
  const groups = [];
  const byKey = new Map();
  for (const f of findings) {
    const key = f.severity + "\n" + f.kind;
    let g = byKey.get(key);
    if (!g) {
      g = { severity: f.severity, label: findingLabel(f), detail: f.detail, items: [] };
      byKey.set(key, g);
      groups.push(g);
    }
    g.items.push(f);
  }
  return groups;
}

function findingRow(f) {
  const li = el("li", "finding");
  const where = el("span", "finding-path mono", f.path || f.title);
  where.title = f.path || f.title;
  li.append(where);
  if (f.evidence) li.append(el("code", "finding-evidence", f.evidence));
  const meta = [];
  if (f.size) meta.push(formatBytes(f.size));
  if (f.modified) meta.push("changed " + lowerFirst(relativeTime(f.modified)));
  if (meta.length) li.append(el("span", "finding-meta muted", meta.join(" · ")));
  return li;
}

function drawFindings(r) {
  const box = $("scanFindings");
  if (!r.findings.length) {
    const clean = el("div", "box");
    clean.dataset.tone = "good";
    const p = el("p");
    p.append(el("strong", "", "Nothing suspicious in " + r.files_read.toLocaleString("en-US") + " files"),
      document.createTextNode(" No PHP in uploads, no self-decoding code, no planted redirects, no modified core files."));
    clean.append(icon("check_circle"), p);
    box.replaceChildren(clean);
    return;
  }
  const groups = findingGroups(r.findings);
  box.replaceChildren(...groups.map((g) => {
    const d = el("details", "finding-group");
    d.dataset.severity = g.severity;
    d.open = g.severity === "critical" || groups.length <= 3;
    const sum = el("summary");
    const sev = el("span", "badge", g.severity);
    sev.dataset.tone = g.severity === "critical" ? "bad" : g.severity === "warning" ? "warn" : "blue";
    sum.append(sev, el("span", "finding-label", g.label), el("span", "count", String(g.items.length)));
    d.append(sum);
    if (g.detail) d.append(el("p", "finding-detail muted", g.detail));
    const list = el("ul", "finding-list");
    d.append(list);
    // A closed group gets its rows when it is first opened.
    const fill = () => { if (!list.firstChild) list.append(...g.items.map(findingRow)); };
    if (d.open) fill(); else d.addEventListener("toggle", fill);
    return d;
  }));
}

// The report's markup is rebuilt only when the report itself changed, so a
// redraw keeps the groups a person opened or closed.
let drawnReport = null;
function renderReport(r) {
  $("scanResult").hidden = !r;
  if (!r || r === drawnReport) return;
  drawnReport = r;
  const verified = (ok) => (ok ? "Compared with " + PUBLIC_WP : "Could not compare with " + PUBLIC_WP);
  $("scanPasses").replaceChildren(
    scanPass("Files", true, "Every PHP file read for tampering"),
    scanPass("Core", r.core_verified, verified(r.core_verified)),
    scanPass("Plugins", r.plugins_verified, verified(r.plugins_verified)),
    scanPass("Database", r.database_checked, r.database_checked ? "Options, posts and users read" : "Database could not be read"),
    scanPass("Backup", !!r.baseline, r.baseline ? "Compared with backup of " + r.baseline : "No file backup to compare with"));
  const counts = [["Critical", r.critical], ["Warnings", r.warnings], ["Notes", r.infos], ["Files read", r.files_read]];
  $("scanCounts").replaceChildren(...counts.map(([label, n]) => {
    const d = el("div", "scan-count");
    if (label === "Critical" && n > 0) d.dataset.tone = "bad";
    if (label === "Warnings" && n > 0) d.dataset.tone = "warn";
    d.append(el("dt", "", label), el("dd", "", n.toLocaleString("en-US")));
    return d;
  }));
  const skipped = $("scanSkipped");
  skipped.hidden = !r.skipped.length;
  const list = el("ul", "skipped-list");
  list.append(...r.skipped.map((s) => el("li", "", s)));
  const p = el("div");
  p.append(el("strong", "", "Not everything could be checked"), list);
  skipped.replaceChildren(icon("warning"), p);
  drawFindings(r);
  $("scanNext").hidden = !(r.critical > 0 || r.warnings > 0);
  $("scanRestoreText").textContent = r.baseline ? "Restore the backup of " + r.baseline : "Restore from a backup made before this";
}

function reportText(name, r) {
  const lines = ["Security scan — " + name, r.verdict, reportLine(r) + " at " + r.started_at, ""];
  if (r.skipped.length) lines.push("Not checked:", ...r.skipped.map((s) => "  - " + s), "");
  for (const f of r.findings) {
    lines.push("[" + f.severity.toUpperCase() + "] " + f.title + (f.path ? "  " + f.path : ""));
    if (f.evidence) lines.push("    " + f.evidence);
    if (f.detail) lines.push("    " + f.detail);
  }
  return lines.join("\n");
}

async function copyReport() {
  const r = scanReports[selected];
  if (!r || r.error !== undefined) return;
  try {
    await navigator.clipboard.writeText(reportText(selected, r));
    showToast("success", "Report copied", "Paste it into an email or a ticket.");
  } catch (err) {
    showToast("error", "Could not copy", String((err && err.message) || err));
  }
}

async function runScan() {
  const site = selected;
  if (!site || scanRunning[site]) return;
  scanRunning[site] = true;
  render();
  const steps = ["Connect", "Read files", "Verify core", "Verify plugins", "Report"];
  const stop = startOperationStages([
    { title: "Scanning " + site, detail: "Reading every PHP file over SSH and looking for signs of tampering.", status: "Reading files", progress: 20, steps, step: 1, ms: 6000 },
    { title: "Scanning " + site, detail: "Comparing core files with the originals published by " + PUBLIC_WP + ".", status: "Verifying core", progress: 55, steps, step: 2, ms: 9000 },
    { title: "Scanning " + site, detail: "Comparing plugin files with their published releases.", status: "Verifying plugins", progress: 80, steps, step: 3, ms: 60000 },
  ]);
  try {
    const res = await api("/api/sites/" + encodeURIComponent(site) + "/malware-scan", { method: "POST" });
    stop();
    const r = normalisedReport(res);
    scanReports[site] = r;
    const tone = r.critical > 0 ? "error" : r.warnings > 0 ? "warning" : "success";
    setOperation(tone, "Scan finished", r.verdict + ". " + r.files_read.toLocaleString("en-US") + " files read in " + r.duration + ".",
      r.critical > 0 ? "Attention" : "Complete", 100,
      ["Connected", "Files read", r.core_verified ? "Core verified" : "Core not verified",
        r.plugins_verified ? "Plugins verified" : "Plugins not verified", "Reported"], 4);
    showToast(r.critical > 0 ? "error" : r.warnings > 0 ? "warning" : "success",
      r.critical > 0 ? "Security scan needs attention" : "Security scan finished", r.verdict);
    appendLog("Security scan of " + site + ": " + r.verdict + " (" + r.files_read + " files, " + r.duration + ")");
    const critical = r.findings.filter((f) => f.severity === "critical");
    if (critical.length) appendLog(critical.map((f) => "  CRITICAL " + (f.path || "-") + " — " + f.title).join("\n"));
  } catch (err) {
    stop();
    scanReports[site] = { error: err.message || "Unknown error" };
    setOperation("error", "Scan failed", errorSummary(err), "Failed", null, ["Connect", "Read files", "Stopped"]);
    showToast("error", "Security scan failed", errorSummary(err));
    logFailure("Security scan failed", err);
  } finally {
    scanRunning[site] = false;
    render();
  }
}

// ---- Site Lock

function renderLock(name) {
  const st = name ? siteLocks[name] : undefined;
  const err = st && st.error !== undefined;
  const known = st && !err;
  const installed = known && st.installed === true;
  const enabled = known && st.enabled === true;
  let row;
  if (err) row = ["Error", "bad", "Could not be checked", "Not checked yet", errorSummary({ message: st.error }), "bad"];
  else if (!known) row = ["Not checked", "", "Not checked yet", "Not checked yet", "Protection is not installed yet. Turn it on to require a password.", ""];
  else if (enabled) row = ["Active", "good", "Installed", "Enabled", "Frontend protection is active. Visitors must enter the password.", "good"];
  else if (installed) row = ["Installed", "blue", "Installed", "Disabled", "Protection is installed. Set a password to switch it on.", "info"];
  else row = ["Not installed", "warn", "Not installed", "Disabled", "Protection is not installed yet. Turn it on to require a password.", "warn"];
  setBadge("lockBadge", row[0], row[1]);
  $("lockPlugin").textContent = row[2];
  $("lockProtection").textContent = row[3];
  $("lockNotice").textContent = row[4];
  if (row[5]) $("lockNotice").dataset.tone = row[5]; else delete $("lockNotice").dataset.tone;
  $("lockConfig").textContent = known ? (st.config_path ? String(st.config_path) : "None") : "Not checked yet";
  const off = !name || actionBusy;
  const sw = $("lockSwitch");
  sw.checked = enabled;
  sw.disabled = off || !installed;
  $("lockPassword").disabled = off;
  const primary = $("lockPrimary");
  primary.hidden = enabled;
  primary.textContent = installed ? "Turn on protection" : "Install and turn on protection";
  primary.disabled = off;
  $("lockRemove").hidden = !installed;
  $("lockRemove").disabled = off;
}

const LOCK_TITLES = { install: "Installing Site Lock", enable: "Enabling Site Lock", disable: "Disabling Site Lock", remove: "Removing Site Lock" };

// The password is read once and the field emptied before anything is sent,
// so it lives only in this call and never in page state.
function takePassword() {
  const pw = $("lockPassword").value;
  $("lockPassword").value = "";
  return pw;
}

function passwordMissing(pw) {
  if (pw.trim() !== "") return false;
  setModalAlert("lockAlert", "error", "Password required", "Set a password before enabling Site Lock.");
  return true;
}

async function lockAction(site, action, password) {
  const title = LOCK_TITLES[action];
  setModalAlert("lockAlert", "", "", "");
  setOperation("running", title, "Updating protection for " + site + ".", "Running", 50, ["Connect", "Write protection files", "Refresh status"], 1);
  appendLog(title + " for " + site + "...");
  const body = { action };
  // Only enabling needs the password; no other call carries it.
  if (action === "enable") body.password = password;
  try {
    const st = await api("/api/sites/" + encodeURIComponent(site) + "/lock", { method: "POST", body });
    siteLocks[site] = st;
    const on = st.enabled === true;
    setOperation("success", "Site Lock updated", site + (on ? " Site Lock is now enabled." : " Site Lock is now updated."), "Complete", 100,
      ["Connected", "Protection written", "Status refreshed"]);
    setModalAlert("lockAlert", "success", "Site Lock updated", on ? "The site is password protected." : "The requested action completed.");
    if (on) showToast("success", "Frontend locked", site + " now asks visitors for a password.");
    else showToast("success", "Frontend unlocked", site + " is publicly visible again.");
    appendLog("Site Lock " + action + " complete for " + site + ".");
    return st;
  } catch (err) {
    reportDialogFailure("lock", "Could not change protection", err, 50, 1, ["Connect", "Write protection files", "Stopped"]);
    return null;
  }
}

async function lockRun(fn) {
  if (!selected || actionBusy) return;
  setBusy(true);
  try { await fn(selected); } finally { setBusy(false); }
}

function turnOnLock() {
  const password = takePassword();
  if (passwordMissing(password)) return;
  lockRun(async (site) => {
    const st = siteLocks[site];
    if (!(st && st.installed === true)) {
      const now = await lockAction(site, "install");
      if (!now || now.installed !== true) return;
    }
    await lockAction(site, "enable", password);
  });
}

function toggleLock() {
  const st = siteLocks[selected];
  if (st && st.enabled === true) {
    takePassword();
    lockRun((site) => lockAction(site, "disable"));
    return;
  }
  const password = takePassword();
  if (passwordMissing(password)) { render(); return; }
  lockRun((site) => lockAction(site, "enable", password));
}

// ---- Debug log

function renderDebug(name) {
  const st = name ? siteDebug[name] : undefined;
  const err = st && st.error !== undefined;
  const known = st && !err;
  const on = known && st.wp_debug === true && st.wp_debug_log === true;
  if (err) setBadge("debugBadge", "Error", "bad");
  else if (!known) setBadge("debugBadge", "Not checked", "");
  else setBadge("debugBadge", on ? "Logging on" : "Logging off", on ? "good" : "warn");
  $("debugState").textContent = err ? "Error" : !known ? "Not checked yet" : on ? "Enabled" : "Disabled";
  $("debugFile").textContent = known ? (st.log_exists ? formatBytes(st.log_size) : "No log yet") + (on ? " · logging on" : " · logging off") : "Not checked yet";
  $("debugDisplay").textContent = known ? (st.debug_display ? "Visible to visitors" : "Hidden from visitors") : "Not checked yet";
  $("debugPath").textContent = known ? (st.log_path ? String(st.log_path) : "None") : "Not checked yet";
  const tail = $("debugTail");
  const lines = err ? errorSummary({ message: st.error }) : !known ? "Not checked yet"
    : typeof st.tail === "string" && st.tail !== "" ? st.tail.replace(/\n+$/, "")
      : st.log_exists ? "debug.log is empty." : "No debug.log exists yet.";
  if (tail.textContent !== lines) {
    tail.textContent = lines;
    tail.scrollTop = tail.scrollHeight;
  }
  const off = !name || actionBusy;
  const sw = $("debugSwitch");
  sw.checked = on;
  sw.disabled = off;
  $("debugRefresh").disabled = off;
  $("debugClear").disabled = off || !(known && st.log_exists);
}

async function debugAction(action) {
  const site = selected;
  if (!site || actionBusy) return;
  const titles = { enable: "Enabling debug log", disable: "Disabling debug log", clear: "Clearing debug log" };
  setBusy(true);
  setModalAlert("debugAlert", "", "", "");
  setOperation("running", titles[action], "Updating WordPress debug settings for " + site + ".", "Running", 45, ["Read wp-config", "Apply setting", "Refresh log"], 1);
  try {
    siteDebug[site] = await api("/api/sites/" + encodeURIComponent(site) + "/debug", { method: "POST", body: { action, lines: 200 } });
    const detail = { enable: "Debug logging is on and display errors are hidden.", disable: "Debug logging is off.", clear: "debug.log has been cleared." }[action];
    setOperation("success", "Debug log updated", detail, "Complete", 100, ["Config read", "Setting applied", "Log refreshed"]);
    setModalAlert("debugAlert", "success", "Debug log updated", detail);
    showToast("success", "Debug log updated", site + " debug settings were updated.");
    appendLog("Debug log " + action + " complete for " + site + ".");
  } catch (err) {
    reportDialogFailure("debug", "Debug log failed", err, 45, 1, ["Read wp-config", "Apply setting", "Stopped"]);
  } finally {
    setBusy(false);
  }
}

function renderSecurity() {
  if (activeView !== "security") return;
  const name = currentSite() ? selected : "";
  const st = scanState(name);
  const r = scanReports[name];
  renderVerdict(name, st, r);
  renderReport(r && r.error === undefined ? r : null);
  renderLock(name);
  renderDebug(name);
  $("securityRefresh").disabled = !name || actionBusy;
}

registerScreen({
  views: ["security"],
  bind() {
    $("scanBtn").addEventListener("click", runScan);
    $("scanCopy").addEventListener("click", copyReport);
    $("scanRestore").addEventListener("click", () => setView("backups", false));
    $("scanReinstall").addEventListener("click", () => setView("updates", false));
    $("securityRefresh").addEventListener("click", () => loadLockStatus(selected, true));
    $("lockPrimary").addEventListener("click", turnOnLock);
    $("lockSwitch").addEventListener("change", toggleLock);
    $("lockRemove").addEventListener("click", () => { takePassword(); lockRun((site) => lockAction(site, "remove")); });
    $("lockPassword").addEventListener("keydown", (e) => {
      if (e.key === "Enter") { e.preventDefault(); if (!$("lockPrimary").hidden) turnOnLock(); }
    });
    $("debugSwitch").addEventListener("change", () => {
      const st = siteDebug[selected];
      debugAction(st && !st.error && st.wp_debug && st.wp_debug_log ? "disable" : "enable");
    });
    $("debugRefresh").addEventListener("click", () => loadDebugStatus(selected, true));
    $("debugClear").addEventListener("click", () => debugAction("clear"));
  },
  render: renderSecurity,
  show(first) {
    if (!first || !selected) { renderSecurity(); return; }
    if (!siteLocks[selected] && !lockLoading[selected]) loadLockStatus(selected, false);
    if (!siteDebug[selected] && !debugLoading[selected]) loadDebugStatus(selected, false);
    renderSecurity();
  },
  reload() {
    if (!selected) return;
    loadLockStatus(selected, false);
    loadDebugStatus(selected, false);
  },
});
