"use strict";

(function () {
  const VIEWS = ["sites", "overview", "backups", "migration", "updates", "tools", "users", "security", "servers", "activity"];
  const perSiteViews = ["overview", "migration", "updates", "tools", "users", "security"];
  const SITE_COLORS = ["#1b7f4c", "#0f8b8d", "#2c6fb3", "#3e8e5a", "#5b6ea8", "#0b7a6a", "#7d8a2f", "#8f6b3a", "#4a6f8a", "#5c7f3f"];
  const MONTH_MS = 31 * 86400000;

  const state = { sites: [], backups: [], backup_dir: "", home_dir: "" };
  let selected = "";
  let activeView = "sites";
  let query = "";
  let actionBusy = false;
  let recentFailures = [];
  let backgroundState = null;
  let logLines = ["Ready."];
  const siteInfo = {};
  const operationState = { visible: false, tone: "idle", title: "", detail: "", status: "", progress: 0, steps: [], current: 0 };

  const $ = (id) => document.getElementById(id);

  // Server text only ever reaches the page through textContent.
  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  function icon(name) {
    const node = el("span", "icon", name);
    node.setAttribute("aria-hidden", "true");
    return node;
  }

  // Storage can throw (disabled in the web view); the defaults apply then.
  function storeGet(key) {
    try { return window.localStorage.getItem(key); } catch (e) { return null; }
  }
  function storeSet(key, value) {
    try { window.localStorage.setItem(key, value); } catch (e) { /* defaults stay */ }
  }

  async function api(path, options) {
    const opts = Object.assign({}, options || {});
    opts.headers = Object.assign({ Accept: "application/json" }, opts.headers || {});
    if (opts.body !== undefined && typeof opts.body !== "string") {
      opts.body = JSON.stringify(opts.body);
      opts.headers["Content-Type"] = "application/json";
    }
    let response;
    try {
      response = await fetch(path, opts);
    } catch (err) {
      throw requestError("Could not reach Sitewarden", String((err && err.message) || err), 0);
    }
    let body = {};
    try { body = await response.json(); } catch (e) { body = {}; }
    if (body === null || typeof body !== "object") body = {};
    if (!response.ok) {
      const status = response.statusText || "HTTP " + response.status;
      const error = typeof body.error === "string" && body.error ? body.error : "";
      const details = typeof body.details === "string" && body.details ? body.details : error || status;
      throw requestError(error || status, details, response.status);
    }
    return body;
  }

  function requestError(message, details, status) {
    const err = new Error(message);
    err.details = details;
    err.status = status;
    return err;
  }

  const knownFailures = [
    [/critical error on this website/i, "WordPress on this site is throwing a fatal error, so WP-CLI could not run. Check the site in a browser; a plugin or theme is usually the cause."],
    [/could not resolve hostname/i, "The server address could not be found. Check the host in the site settings for a typo."],
    [/permission denied \(publickey/i, "The server refused the SSH key. Check that the key in the site settings is the one the server accepts."],
    [/connection refused/i, "The server refused the connection. Check the SSH port, and that the server is running."],
    [/connection timed out|operation timed out/i, "The server did not answer in time. It may be offline, or a firewall may be blocking SSH."],
    [/host key verification failed/i, "The server's SSH fingerprint has changed. Connect once from a terminal to confirm it before retrying."],
    [/no space left on device/i, "The disk is full. Free some space, or point the backup folder somewhere with more room."],
    [/wp-cli|command not found: wp|wp: command not found/i, "WP-CLI is not available on the server. Sitewarden needs it, or php with mysqldump, to export the database."],
    [/not a wordpress install/i, "That path does not contain a WordPress installation. Check the site root in the settings."],
    [/access denied for user/i, "The database refused the login in wp-config.php. The credentials there may be out of date."],
    [/tar: [\s\S]*cannot open|no such file or directory/i, "A file or folder in the site root could not be read. Check the path and its permissions."],
  ];

  function errorSummary(err) {
    const text = String((err && (err.message || err.details || err.error)) || "Unknown error");
    for (const [pattern, sentence] of knownFailures) {
      if (pattern.test(text)) return sentence;
    }
    const lines = text.split("\n");
    const line = lines.find((l) => l.trim() !== "" && !l.trim().startsWith("** "));
    return line !== undefined ? line : lines[0];
  }

  function errorDetails(err) {
    return String((err && (err.details || err.message)) || "Unknown error").trim();
  }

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

  function sameDay(a, b) {
    return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
  }

  function dayStates(site, n) {
    const name = site && typeof site === "object" ? site.name : site;
    const out = [];
    const today = new Date();
    for (let i = n - 1; i >= 0; i--) {
      const day = new Date(today.getFullYear(), today.getMonth(), today.getDate() - i);
      const hit = (text) => { const t = Date.parse(text); return !Number.isNaN(t) && sameDay(new Date(t), day); };
      if (state.backups.some((b) => b && b.site === name && hit(b.created_at))) out.push("ok");
      else if (recentFailures.some((e) => e.kind === "backup" && e.site === name && hit(e.at))) out.push("failed");
      else out.push("");
    }
    return out;
  }

  function plural(n, word) {
    return n + " " + word + (n === 1 ? "" : "s");
  }

  function currentSite() {
    return state.sites.find((s) => s && s.name === selected) || null;
  }

  // Live Activity console.
  function lineTone(line) {
    const t = line.toLowerCase();
    if (/failed|failure|\berror\b|could not|cannot|denied|refused|no such|not found|timed out/.test(t)) return "bad";
    if (/warning|warn:|skipped|skipping|missing|nothing to/.test(t)) return "warn";
    if (/done|completed|finished|created|written|success|saved|copied|restored|removed|ready/.test(t)) return "ok";
    return "";
  }

  function drawLog() {
    const box = $("console");
    const atBottom = box.scrollHeight - box.scrollTop - box.clientHeight <= 24;
    box.replaceChildren(...logLines.map((line) => el("div", "line " + lineTone(line), line)));
    if (atBottom) box.scrollTop = box.scrollHeight;
  }

  function log(text) {
    const s = String(text === undefined || text === null ? "" : text);
    logLines = s === "" ? ["Done."] : s.split("\n");
    drawLog();
  }

  function appendLog(text) {
    if (logLines.length === 1 && logLines[0] === "Ready.") logLines = [];
    logLines = logLines.concat(String(text).split("\n"));
    drawLog();
  }

  function logFailure(title, err) {
    log(title + "\n\n" + errorDetails(err));
  }

  // Operation block.
  let opHideTimer = 0;
  function setOperation(tone, title, detail, status, progress, steps, currentStep) {
    const prev = operationState.steps;
    const list = Array.isArray(steps) && steps.length ? steps.slice(0, 4)
      : prev.length ? prev : ["Prepare", "Run command", "Refresh list"];
    let pct = progress;
    if (pct === undefined || pct === null) {
      if (tone === "error") pct = Math.round(((list.length - 1) / list.length) * 100);
      else if (tone === "success" || tone === "warning") pct = 100;
      else pct = 42;
    }
    let current = currentStep;
    if (current === undefined || current === null) current = tone === "success" || tone === "warning" ? list.length - 1 : 0;
    Object.assign(operationState, {
      visible: true, tone, title: title || "", detail: detail || "", status: status || "", progress: pct, steps: list, current,
    });
    clearTimeout(opHideTimer);
    if (tone === "success") opHideTimer = setTimeout(hideOperation, 6000);
    drawOperation();
  }

  function hideOperation() {
    clearTimeout(opHideTimer);
    operationState.visible = false;
    drawOperation();
  }

  function drawSteps(list, labels, tone, current) {
    const defaults = ["Prepare", "Run command", "Refresh list", "Done"];
    const failedAt = tone === "error" ? labels.length - 1 : current;
    Array.from(list.children).forEach((pill, i) => {
      pill.textContent = labels[i] || defaults[i];
      pill.hidden = i >= labels.length;
      let mark = "";
      if (tone === "success" || tone === "warning") mark = "done";
      else if (tone === "error") mark = i < failedAt ? "done" : i === failedAt ? "failed" : "";
      else mark = i < current ? "done" : i === current ? "active" : "";
      pill.className = mark;
    });
  }

  function drawOperation() {
    const box = $("pageStatus");
    box.hidden = !operationState.visible;
    box.dataset.tone = operationState.tone;
    $("opTitle").textContent = operationState.title;
    $("opDetail").textContent = operationState.detail;
    $("opStatus").textContent = operationState.status;
    $("opBar").style.width = Math.max(0, Math.min(100, operationState.progress)) + "%";
    drawSteps($("opSteps"), operationState.steps, operationState.tone, operationState.current);
  }

  function startOperationStages(stages, dialogProgressId) {
    let i = 0;
    let timer = 0;
    const show = () => {
      const s = stages[i];
      setOperation("running", s.title, s.detail, s.status, s.progress, s.steps, s.step);
      if (dialogProgressId) setProgressBlock(dialogProgressId, true, s.title, s.status, s.progress, s.step, "running");
      if (s.log) appendLog(s.log);
      if (i < stages.length - 1) timer = setTimeout(() => { i++; show(); }, s.ms || 1400);
    };
    if (stages.length) show();
    return () => clearTimeout(timer);
  }

  function toneFromStatus(status) {
    const s = String(status || "").toLowerCase();
    if (s.includes("fail") || s.includes("error")) return "error";
    if (s.includes("warn")) return "warning";
    if (s.includes("complete") || s.includes("done")) return "success";
    return "running";
  }

  // Dialog progress blocks appear with the dialogs of later screens.
  function setProgressBlock(id, visible, title, status, progress, currentStep, tone) {
    const block = $(id);
    if (!block) return;
    block.hidden = !visible;
    const t = tone || toneFromStatus(status);
    block.dataset.tone = t;
    const q = (sel) => block.querySelector(sel);
    if (q(".pb-title")) q(".pb-title").textContent = title || "";
    if (q(".pb-status")) q(".pb-status").textContent = status || "";
    if (q(".bar-fill")) q(".bar-fill").style.width = (Number(progress) || 0) + "%";
    const steps = q(".steps");
    if (steps) {
      const cur = Number(currentStep) || 0;
      Array.from(steps.children).forEach((pill, i) => {
        pill.className = t === "success" || t === "warning" ? "done"
          : i < cur ? "done" : i === cur ? (t === "error" ? "failed" : "active") : "";
      });
    }
  }

  function setModalAlert(id, tone, title, detail, full) {
    const box = $(id);
    if (!box) return;
    box.replaceChildren();
    if (!title && !detail) { box.hidden = true; return; }
    box.hidden = false;
    box.dataset.tone = tone || "error";
    box.append(el("strong", "", title || ""), document.createTextNode(detail ? " " + detail : ""));
    if (full) box.append(el("pre", "", full));
  }

  function resetModalFeedback(dialog) {
    if (!dialog) return;
    dialog.querySelectorAll(".modal-alert").forEach((a) => { a.hidden = true; a.replaceChildren(); });
    dialog.querySelectorAll(".progress-block").forEach((p) => { p.hidden = true; });
  }

  function setDialogLocked(dialog, flag) {
    if (!dialog) return;
    dialog.dataset.locked = flag ? "true" : "";
    dialog.querySelectorAll("input, select, button").forEach((c) => { c.disabled = !!flag; });
  }

  // Toast.
  let toastTimer = 0;
  let toastActionFn = null;
  function showToast(tone, title, detail, action) {
    const op = $("pageStatus");
    if (operationState.visible && operationState.title === title && !op.hidden) {
      const r = op.getBoundingClientRect();
      if (r.bottom > 0 && r.right > 0 && r.top < window.innerHeight && r.left < window.innerWidth) return;
    }
    const names = { success: "check_circle", error: "error", warning: "warning" };
    const box = $("toast");
    box.dataset.tone = tone || "info";
    $("toastIcon").textContent = names[tone] || "info";
    $("toastTitle").textContent = title || "";
    $("toastDetail").textContent = detail || "";
    const btn = $("toastAction");
    toastActionFn = action && typeof action.run === "function" ? action.run : null;
    btn.hidden = !toastActionFn;
    btn.textContent = toastActionFn ? action.label || "Open" : "";
    box.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => { box.hidden = true; }, toastActionFn ? 8000 : 4200);
  }

  function setBusy(flag) {
    actionBusy = !!flag;
    render();
  }

  // Drawing.
  function siteAddress(site) {
    if (!site) return "";
    if (site.url) return String(site.url);
    const info = siteInfo[site.name];
    return info && !info.error && info.url ? String(info.url) : "";
  }

  function renderSiteHeader() {
    const site = currentSite();
    const avatar = $("siteAvatar");
    avatar.textContent = site ? siteInitial(site.name) : "?";
    avatar.style.background = site ? siteColor(site.name) : "";
    $("siteName").textContent = site ? site.name : "No site selected";
    $("siteName").title = site ? String(site.name) : "";
    $("siteBadge").textContent = site ? (site.host ? "Remote" : "Local") : "Empty";
    $("siteBadge").dataset.tone = site ? (site.host ? "blue" : "good") : "";
    const address = siteAddress(site);
    const view = $("viewSiteBtn");
    view.disabled = !address;
    view.title = address ? address : "Scan site or create a local WordPress site first";
  }

  function renderSites() {
    const list = $("siteList");
    const n = state.sites.length;
    $("sitesCount").textContent = plural(n, "site") + " managed";
    const shown = state.sites.filter((s) => {
      if (!s || typeof s !== "object") return false;
      if (!query) return true;
      return [s.name, s.root, s.host].some((v) => String(v || "").toLowerCase().includes(query));
    }).sort((a, b) => String(a.name).localeCompare(String(b.name)));
    const rows = shown.map((site) => {
      const row = el("div", "site-row" + (site.name === selected ? " selected" : ""));
      row.tabIndex = 0;
      row.setAttribute("role", "button");
      row.setAttribute("aria-label", "Open " + site.name);
      row.dataset.site = site.name;
      const avatar = el("span", "avatar", siteInitial(site.name));
      avatar.style.background = siteColor(site.name);
      const main = el("div", "site-main");
      const title = el("div", "site-title");
      const info = siteInfo[site.name];
      const badge = info && info.error ? ["Attention", "warn"] : site.host ? ["Remote", "blue"] : ["Local", "good"];
      const b = el("span", "badge dot", badge[0]);
      b.dataset.tone = badge[1];
      title.append(el("span", "site-name", site.name), b);
      main.append(title, el("div", "site-sub mono", site.host ? site.host : tildePath(site.root)));
      const latest = state.backups.find((x) => x && x.site === site.name);
      const health = el("div", "site-health");
      const strip = el("span", "strip");
      strip.title = "Backups in the last 14 days";
      const days = dayStates(site, 14);
      for (const d of days) strip.append(el("i", d));
      health.append(strip, el("span", "muted", days.filter((d) => d === "ok").length + "/14"),
        latest ? el("span", "", "Backed up " + relativeTime(latest.created_at))
          : el("span", "alarm", "No backup yet"));
      main.append(health);
      row.append(avatar, main);
      return row;
    });
    list.replaceChildren(...rows);
    const empty = $("sitesEmpty");
    empty.hidden = rows.length > 0;
    list.hidden = rows.length === 0;
    if (n > 0 && rows.length === 0) {
      $("sitesEmptyTitle").textContent = "No sites match your search";
      $("sitesEmptyDetail").textContent = "Try another name, host or path, or clear the search.";
    } else {
      $("sitesEmptyTitle").textContent = "No sites yet";
      $("sitesEmptyDetail").textContent = "Add a site this app can reach over SSH, or start a local WordPress site to try it out.";
    }
  }

  function renderBackups() {
    const body = $("backupsBody");
    const backups = state.backups.filter((b) => b && typeof b === "object" && (!selected || b.site === selected));
    body.replaceChildren(...backups.map((backup) => {
      const row = el("tr");
      const first = el("td");
      const head = el("div", "strong", scopeLabel(backup.scope) + " backup");
      if (!selected) head.append(" ", el("span", "tag", backup.site));
      first.append(head, el("div", "mono muted", backup.name));
      const snap = el("td");
      const created = el("div", "", formatDate(backup.created_at));
      created.title = String(backup.created_at || "");
      const files = Array.isArray(backup.files) ? backup.files.length + 1 : 1;
      snap.append(created, el("div", "muted", formatBytes(backupSize(backup)) + " · " + plural(files, "file")));
      const status = el("td");
      const badge = el("span", "badge dot", "Completed");
      badge.dataset.tone = "good";
      status.append(badge);
      row.append(first, snap, status);
      return row;
    }));
    $("backupsCount").textContent = plural(backups.length, "backup");
    $("backupsEmpty").hidden = backups.length > 0;
    $("backupsTable").hidden = backups.length === 0;
    $("backupDir").textContent = tildePath(state.backup_dir);
    $("backupDir").parentElement.hidden = !state.backup_dir;
  }

  function renderOverview() {
    const facts = $("overviewFacts");
    const site = currentSite();
    facts.replaceChildren();
    if (!site) return;
    const add = (k, v) => { facts.append(el("dt", "", k), el("dd", "mono", v)); };
    add("Root", tildePath(site.root));
    add("Address", siteAddress(site) || "Unknown");
    add("Host", site.host || "Local");
    const info = siteInfo[site.name];
    if (info && info.error) add("Scan", "Could not reach this site: " + errorSummary({ message: info.error }));
  }

  function render() {
    renderSiteHeader();
    renderSites();
    renderBackups();
    renderOverview();
    drawOperation();
    $("refreshBtn").disabled = actionBusy;
    setView(activeView, false);
  }

  function setView(view, focusSites) {
    let v = VIEWS.includes(view) ? view : "sites";
    if (perSiteViews.includes(v) && !currentSite()) v = "sites";
    const firstOpen = v !== activeView;
    activeView = v;
    document.body.dataset.view = v;
    const site = currentSite();
    const sitePage = perSiteViews.includes(v) || (v === "backups" && !!site);
    $("siteBar").hidden = !sitePage;
    document.querySelectorAll("[data-jump]").forEach((btn) => {
      const j = btn.dataset.jump;
      const perSite = perSiteViews.includes(j) || btn.classList.contains("tab");
      if (!btn.dataset.title) btn.dataset.title = btn.title || "";
      if (perSite && !site) { btn.disabled = true; btn.title = "Choose a site first"; }
      else { btn.disabled = false; btn.title = btn.dataset.title; }
      const active = j === v && (btn.classList.contains("tab") ? sitePage : !(sitePage && j === "backups"));
      btn.classList.toggle("active", active);
      if (active) btn.setAttribute("aria-current", "page"); else btn.removeAttribute("aria-current");
    });
    document.querySelectorAll("section[data-view]").forEach((s) => {
      s.hidden = !s.dataset.view.split(/\s+/).includes(v);
    });
    if (firstOpen && v === "activity") markHistorySeen();
    if (focusSites && v === "sites") $("siteSearch").focus({ preventScroll: true });
  }

  // Badge count of unseen failures; the route exists only in the desktop build.
  function postBadge() {
    const seen = Date.parse(storeGet("vantor-history-seen") || "");
    const count = Number.isNaN(seen) ? recentFailures.length
      : recentFailures.filter((e) => Date.parse(e.at) > seen).length;
    fetch("/api/badge", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ count }) })
      .catch(() => {});
  }

  function markHistorySeen() {
    storeSet("vantor-history-seen", new Date().toISOString());
    postBadge();
  }

  async function loadRecentFailures() {
    try {
      const body = await api("/api/history?failed=1");
      const since = Date.now() - MONTH_MS;
      recentFailures = (Array.isArray(body.events) ? body.events : [])
        .filter((e) => e && typeof e === "object" && Date.parse(e.at) >= since);
    } catch (e) {
      recentFailures = [];
    }
    postBadge();
  }

  async function loadSiteInfo(name, loud) {
    if (!name) return;
    if (loud) setOperation("running", "Scanning site", "Reading WordPress version, PHP, updates and users for " + name + ".", "Scanning", 35, ["Connect WP-CLI", "Read site", "Update screen"], 1);
    try {
      siteInfo[name] = await api("/api/sites/" + encodeURIComponent(name) + "/info");
      if (loud) {
        setOperation("success", "Scan complete", "WordPress, PHP, updates and users for " + name + " were read.", "Complete", 100, ["Connected", "Site read", "Screen updated"]);
        showToast("success", "Scan complete", name + " was scanned.");
      }
    } catch (err) {
      siteInfo[name] = { error: err.message || "Unknown error" };
      if (loud) {
        setOperation("error", "Scan failed", errorSummary(err), "Failed", null, ["Connect WP-CLI", "Read signals", "Stopped"]);
        showToast("error", "Scan failed", errorSummary(err));
        logFailure("Scan failed", err);
      }
    }
    render();
  }

  // The one reload: every action ends here so the screen catches up.
  async function load() {
    const body = await api("/api/state");
    state.sites = Array.isArray(body.sites) ? body.sites.filter((s) => s && typeof s === "object") : [];
    state.backups = Array.isArray(body.backups) ? body.backups : [];
    state.backup_dir = typeof body.backup_dir === "string" ? body.backup_dir : "";
    state.home_dir = typeof body.home_dir === "string" ? body.home_dir : "";
    await loadRecentFailures();
    if ((!selected && state.sites.length) || (selected && !currentSite())) {
      selected = state.sites.length ? String(state.sites[0].name) : "";
    }
    render();
    if (selected) loadSiteInfo(selected, false);
  }

  async function refreshDashboard(loud) {
    if (loud) setOperation("running", "Refreshing", "Syncing sites, backups and the dashboard.", "Refreshing", 35, ["Read config", "Load backups", "Update screen"], 1);
    try {
      await load();
      if (loud) {
        setOperation("success", "Dashboard refreshed", "Sites and backups are up to date.", "Complete", 100, ["Config read", "Backups loaded", "Screen updated"]);
        showToast("success", "Dashboard refreshed", "The dashboard is up to date.");
        appendLog("Dashboard refreshed.");
      }
    } catch (err) {
      if (loud) {
        setOperation("error", "Refresh failed", errorSummary(err), "Failed", null, ["Read config", "Load backups", "Stopped"]);
        showToast("error", "Refresh failed", errorSummary(err));
      }
      logFailure("Refresh failed", err);
    }
  }

  // Theme: the head script already painted the right one; this keeps it in step.
  let themePin = (/[?&]theme=(light|dark)/.exec(location.search) || [])[1] || "";
  function storedTheme() {
    const v = storeGet("vantor-theme");
    return v === "light" || v === "dark" ? v : "system";
  }
  function applyTheme() {
    const mode = storedTheme();
    const dark = window.matchMedia && window.matchMedia("(prefers-color-scheme: dark)").matches;
    const theme = themePin || (mode === "system" ? (dark ? "dark" : "light") : mode);
    document.documentElement.setAttribute("data-theme", theme);
    document.querySelectorAll("[data-theme-mode]").forEach((b) => {
      b.setAttribute("aria-checked", String(b.dataset.themeMode === mode));
    });
  }
  function chooseTheme(mode) {
    themePin = "";
    storeSet("vantor-theme", mode);
    applyTheme();
  }

  // Hash route, e.g. "#view=updates&site=name".
  function applyHashRoute() {
    const params = new URLSearchParams(location.hash.replace(/^#/, ""));
    const site = params.get("site");
    if (site !== null && state.sites.some((s) => s.name === site)) { selected = site; render(); }
    const view = params.get("view");
    if (view) setView(view, false);
  }

  function openSite(name) {
    selected = name;
    render();
    setView("overview", false);
    loadSiteInfo(name, false);
  }

  function jump(btn) {
    const view = btn.dataset.jump;
    if (!btn.classList.contains("tab") && !perSiteViews.includes(view)) {
      selected = "";
      render();
    }
    setView(view, true);
    $("workspace").scrollTo({ top: 0, behavior: "smooth" });
    window.scrollTo({ top: 0, behavior: "smooth" });
  }

  function openPrefs() {
    const d = $("prefsDialog");
    applyTheme();
    if (!d.open) d.showModal();
  }

  const shortcutRows = [
    ["⌘K", "Sites, views and actions"], ["⌘,", "Preferences"], ["⌘R", "Refresh everything"],
    ["⌘F", "Search the current list"], ["⌘1 ⌘2 ⌘3", "Sites, Backups, Activity"],
    ["⌘⏎", "Confirm the open dialog"], ["Esc", "Close the dialog"], ["⌘/", "This list"],
  ];
  function toggleShortcuts() {
    const box = $("shortcuts");
    if (!box.firstChild) {
      const card = el("div", "shortcuts-card");
      card.append(el("h2", "", "Keyboard"));
      for (const [keys, text] of shortcutRows) {
        const row = el("div", "shortcut-row");
        row.append(el("kbd", "", keys), el("span", "", text));
        card.append(row);
      }
      box.append(card);
    }
    box.hidden = !box.hidden;
  }

  function onKey(e) {
    const mod = e.metaKey || e.ctrlKey;
    const dialog = document.querySelector("dialog[open]");
    if (mod && e.key === "Enter") {
      if (!dialog) return;
      const btn = Array.from(dialog.querySelectorAll("button.primary, button.danger")).find((b) => !b.disabled);
      if (btn) { e.preventDefault(); btn.click(); }
      return;
    }
    if (!mod) return;
    const k = e.key.toLowerCase();
    if (k === ",") { e.preventDefault(); openPrefs(); }
    else if (k === "r") { e.preventDefault(); refreshDashboard(true); }
    else if (k === "f") {
      e.preventDefault();
      if (activeView !== "sites") setView("sites", false);
      $("siteSearch").focus(); $("siteSearch").select();
    } else if (k === "1" || k === "2" || k === "3") {
      e.preventDefault();
      setView({ 1: "sites", 2: "backups", 3: "activity" }[k], k === "1");
    } else if (k === "/") { e.preventDefault(); toggleShortcuts(); }
    else if (k === "k") { e.preventDefault(); }
  }

  function bind() {
    document.querySelectorAll("[data-jump]").forEach((btn) => btn.addEventListener("click", () => jump(btn)));
    $("refreshBtn").addEventListener("click", () => refreshDashboard(true));
    $("prefsBtn").addEventListener("click", openPrefs);
    document.querySelectorAll("[data-theme-mode]").forEach((b) => b.addEventListener("click", () => chooseTheme(b.dataset.themeMode)));
    $("opDismiss").addEventListener("click", hideOperation);
    $("toastAction").addEventListener("click", () => {
      const fn = toastActionFn;
      $("toast").hidden = true;
      if (fn) fn();
    });
    $("shortcuts").addEventListener("click", () => { $("shortcuts").hidden = true; });
    $("siteSearch").addEventListener("input", (e) => { query = e.target.value.trim().toLowerCase(); render(); });
    $("viewSiteBtn").addEventListener("click", () => {
      const address = siteAddress(currentSite());
      if (address) window.open(address, "_blank", "noopener");
    });
    const list = $("siteList");
    list.addEventListener("click", (e) => {
      const row = e.target.closest(".site-row");
      if (row) openSite(row.dataset.site);
    });
    list.addEventListener("keydown", (e) => {
      const row = e.target.closest(".site-row");
      if (!row || e.target !== row) return;
      if (e.key === "Enter" || e.key === " ") { e.preventDefault(); openSite(row.dataset.site); }
      else if (e.key === "ArrowDown" && row.nextElementSibling) { e.preventDefault(); row.nextElementSibling.focus(); }
      else if (e.key === "ArrowUp" && row.previousElementSibling) { e.preventDefault(); row.previousElementSibling.focus(); }
    });
    $("copyLogBtn").addEventListener("click", async () => {
      try {
        await navigator.clipboard.writeText(logLines.join("\n"));
        appendLog("Activity copied to clipboard.");
        showToast("success", "Activity copied", "The current log is on your clipboard.");
      } catch (err) {
        appendLog("Copy failed: " + ((err && err.message) || err));
        showToast("error", "Copy failed", String((err && err.message) || err));
      }
    });
    $("clearLogBtn").addEventListener("click", () => {
      log("Ready.");
      showToast("success", "Activity cleared", "The live activity log is clean.");
    });
    document.querySelectorAll("dialog").forEach((d) => d.addEventListener("click", (e) => {
      if (e.target === d && !d.dataset.locked) d.close();
    }));
    document.addEventListener("keydown", onKey);
    if (window.matchMedia) {
      const mq = window.matchMedia("(prefers-color-scheme: dark)");
      if (mq.addEventListener) mq.addEventListener("change", applyTheme);
    }
  }

  function start() {
    bind();
    applyTheme();
    drawLog();
    render();
    load().then(applyHashRoute, (err) => {
      logFailure("Initial load failed", err);
      setOperation("error", "Initial load failed", errorSummary(err), "Failed", null, ["Read config", "Load backups", "Stopped"]);
    });
    fetch("/api/background").then((r) => (r.ok ? r.json() : null)).then((b) => { backgroundState = b; }, () => { backgroundState = null; });
  }

  // Names other screens call.
  window.sitewarden = {
    api, load, refreshDashboard, render, setView, setBusy, setOperation, startOperationStages, setProgressBlock,
    setModalAlert, resetModalFeedback, setDialogLocked, showToast, log, appendLog, logFailure, errorSummary,
    errorDetails, loadSiteInfo, formatBytes, relativeTime, scopeLabel, siteColor, siteInitial, tildePath, dayStates,
    get backgroundState() { return backgroundState; },
  };

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
