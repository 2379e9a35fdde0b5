"use strict";

(function () {
  const VIEWS = ["sites", "overview", "backups", "migration", "updates", "tools", "users", "security", "servers", "activity"];
  const perSiteViews = ["overview", "migration", "updates", "tools", "users", "security"];
  const SITE_COLORS = ["#1b7f4c", "#0f8b8d", "#2c6fb3", "#3e8e5a", "#5b6ea8", "#0b7a6a", "#7d8a2f", "#8f6b3a", "#4a6f8a", "#5c7f3f"];
  const MONTH_MS = 31 * 86400000;
  const SCOPES = ["full", "content-db", "content", "database"];

  const state = { sites: [], backups: [], backup_dir: "", home_dir: "" };
  let selected = "";
  let activeView = "sites";
  let query = "";
  let actionBusy = false;
  let recentFailures = [];
  let backupScope = readScope();
  let pinned = readPinned();
  let siteSort = readSort();
  const picked = new Set();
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

  function readScope() {
    const v = storeGet("vantor-scope");
    return SCOPES.includes(v) ? v : "full";
  }
  function readSort() {
    const v = storeGet("vantor-site-sort");
    return v === "backup" || v === "storage" ? v : "name";
  }
  function readPinned() {
    try {
      const v = JSON.parse(storeGet("vantor-pinned") || "[]");
      return new Set(Array.isArray(v) ? v.filter((x) => typeof x === "string") : []);
    } catch (e) {
      return new Set();
    }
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
      if (e.kind !== "backup") continue;
      const t = Date.parse(e.at);
      if (Number.isNaN(t)) continue;
      const site = String(e.site);
      if (!failedDays.has(site)) failedDays.set(site, new Set());
      failedDays.get(site).add(dayKey(new Date(t)));
    }
    index = { latest, size, days, failedDays, total };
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
    const stop = () => clearTimeout(timer);
    // The step shown when the request ended, so a failure can name it.
    stop.stage = () => (stages.length ? stages[i].step || 0 : 0);
    return stop;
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
    $("removeSiteBtn").disabled = !site || actionBusy;
  }

  function renderFleet() {
    const n = state.sites.length;
    $("fleet").dataset.empty = n === 0 ? "true" : "";
    $("fleetSites").textContent = String(n);
    $("fleetBackups").textContent = String(state.backups.length);
    $("fleetStored").textContent = formatBytes(facts().total);
    let updates = 0;
    for (const s of state.sites) updates += updateCount(s.name) || 0;
    $("fleetUpdates").textContent = String(updates);
    $("fleetUpdatesTile").dataset.tone = updates > 0 ? "warn" : "";
  }

  let storageAnimated = false;
  function renderStorage() {
    const parts = state.sites.map((s) => ({ name: s.name, bytes: siteStorage(s.name) }))
      .filter((p) => p.bytes > 0).sort((a, b) => b.bytes - a.bytes);
    const total = parts.reduce((sum, p) => sum + p.bytes, 0);
    const box = $("storage");
    box.dataset.empty = total === 0 || parts.length < 2 ? "true" : "";
    if (box.dataset.empty) { $("storageBar").replaceChildren(); $("storageLegend").replaceChildren(); return; }
    const bar = $("storageBar");
    bar.classList.toggle("animate", !storageAnimated);
    storageAnimated = true;
    bar.replaceChildren(...parts.map((p) => {
      const seg = el("span", "segment");
      seg.style.width = (p.bytes / total) * 100 + "%";
      seg.style.background = siteColor(p.name);
      seg.title = p.name + ": " + formatBytes(p.bytes);
      return seg;
    }));
    $("storageLegend").replaceChildren(...parts.map((p) => {
      const item = el("li");
      const dot = el("span", "legend-dot");
      dot.style.background = siteColor(p.name);
      item.append(dot, el("span", "legend-name", p.name), el("span", "muted", formatBytes(p.bytes)));
      return item;
    }));
  }

  let headlineAction = null;
  function renderHeadline() {
    const box = $("headline");
    const n = state.sites.length;
    box.dataset.empty = n === 0 ? "true" : "";
    if (n === 0) return;
    const never = state.sites.filter((s) => !latestBackup(s.name));
    let u = 0;
    let scanned = 0;
    for (const s of state.sites) {
      u += updateCount(s.name) || 0;
      const info = siteInfo[s.name];
      if (info && !info.error) scanned++;
    }
    let tone, iconName, title, detail, action = null;
    if (never.length > 0) {
      const m = never.length;
      tone = "bad"; iconName = "error";
      title = m === 1 ? "1 site has never been backed up" : m + " sites have never been backed up";
      detail = "Nothing can be restored for them yet.";
      const first = never[0].name;
      action = { label: "Back up " + first, run: () => { openSite(first); runBackupQuiet(); } };
    } else if (u > 0) {
      tone = "warn"; iconName = "update";
      title = u === 1 ? "1 update available" : u + " updates available";
      detail = "Every site has a backup, so updating is safe to try.";
      action = { label: "Review updates", run: () => setView("updates", false) };
    } else {
      tone = "good"; iconName = "check_circle";
      const k = n - scanned;
      if (scanned === 0) {
        title = "All sites are backed up";
        detail = "Scan a site to see its WordPress and PHP versions and pending updates.";
      } else if (k > 0) {
        title = "All sites are backed up";
        detail = k === 1 ? "1 site not scanned yet." : k + " sites not scanned yet.";
      } else {
        title = "Everything is backed up and up to date";
        detail = n === 1 ? "1 site" : n + " sites";
      }
    }
    box.dataset.tone = tone;
    $("headlineIcon").textContent = iconName;
    $("headlineTitle").textContent = title;
    $("headlineDetail").textContent = detail;
    headlineAction = action;
    const btn = $("headlineAction");
    btn.hidden = !action;
    btn.textContent = action ? action.label : "";
    btn.disabled = !!action && never.length > 0 && actionBusy;
  }

  let bulkLabel = "";
  function renderPickBar() {
    for (const name of Array.from(picked)) if (!findSite(name)) picked.delete(name);
    const n = picked.size;
    $("pickBar").dataset.empty = n === 0 ? "true" : "";
    $("pickCount").textContent = n === 1 ? "1 site selected" : n + " sites selected";
    const btn = $("pickBackupBtn");
    btn.textContent = bulkLabel || "Back up selected";
    btn.disabled = actionBusy || !!bulkLabel;
    $("pickClearBtn").disabled = !!bulkLabel;
  }

  const collator = new Intl.Collator(undefined, { sensitivity: "base", numeric: true });
  function matches(site) {
    return !query || [site.name, site.root, site.host].some((v) => String(v || "").toLowerCase().includes(query));
  }

  function sortedSites() {
    const list = state.sites.slice();
    const latestTime = (s) => {
      const b = latestBackup(s.name);
      const t = b ? Date.parse(b.created_at) : 0;
      return Number.isNaN(t) ? 0 : t;
    };
    return list.sort((a, b) => {
      const pa = pinned.has(a.name), pb = pinned.has(b.name);
      if (pa !== pb) return pa ? -1 : 1;
      let d = 0;
      if (siteSort === "backup") d = latestTime(a) - latestTime(b);
      else if (siteSort === "storage") d = siteStorage(b.name) - siteStorage(a.name);
      return d !== 0 ? d : collator.compare(String(a.name), String(b.name));
    });
  }

  const stripsDrawn = new Set();
  const CELL = 7;
  const GAP = 2;
  function stripGradient(days) {
    const stops = [];
    days.forEach((d, i) => {
      const colour = d === "ok" ? "var(--green)" : d === "failed" ? "var(--red)" : "var(--border)";
      const a = i * (CELL + GAP);
      stops.push(colour + " " + a + "px " + (a + CELL) + "px", "transparent " + (a + CELL) + "px " + (a + CELL + GAP) + "px");
    });
    return "linear-gradient(to right, " + stops.join(", ") + ")";
  }
  function siteRow(site) {
    const name = String(site.name);
    const row = el("div", "site-row" + (name === selected ? " selected" : ""));
    row.tabIndex = 0;
    row.setAttribute("role", "button");
    row.setAttribute("aria-label", "Open " + name);
    row.dataset.site = name;
    row.dataset.key = "row:" + name;

    const pick = el("label", "pick");
    const box = el("input");
    box.type = "checkbox";
    box.checked = picked.has(name);
    box.dataset.act = "pick";
    box.setAttribute("aria-label", "Select " + name);
    pick.append(box);

    const avatar = el("span", "avatar", siteInitial(name));
    avatar.style.background = siteColor(name);

    const main = el("div", "site-main");
    const title = el("div", "site-title");
    if (pinned.has(name)) {
      const pin = icon("push_pin");
      pin.classList.add("pin-mark");
      pin.title = "Pinned";
      title.append(pin);
    }
    const info = siteInfo[name];
    const badge = info && info.error ? ["Attention", "warn"] : site.host ? ["Remote", "blue"] : ["Local", "good"];
    const b = el("span", "badge dot", badge[0]);
    b.dataset.tone = badge[1];
    const nameEl = el("span", "site-name", name);
    nameEl.title = name;
    title.append(nameEl, b);
    main.append(title, el("div", "site-sub mono", site.host ? site.host : tildePath(site.root)));

    const versions = [];
    if (info && !info.error && info.core_version) versions.push("WP " + info.core_version);
    if (info && !info.error && info.php_version) versions.push("PHP " + info.php_version);
    const count = updateCount(name);
    if (versions.length || count !== null) {
      const line = el("div", "site-version");
      if (versions.length) line.append(el("span", "muted", versions.join(" · ")));
      if (count !== null) {
        const u = el("span", "badge", count > 0 ? plural(count, "update") : "Up to date");
        u.dataset.tone = count > 0 ? "warn" : "good";
        line.append(u);
      }
      main.append(line);
    }

    const latest = latestBackup(name);
    const health = el("div", "site-health");
    const strip = el("span", "strip");
    strip.title = "Backups in the last 14 days";
    strip.setAttribute("role", "img");
    if (!stripsDrawn.has(name)) { strip.classList.add("animate"); stripsDrawn.add(name); }
    const days = dayStates(site, 14);
    // One element per strip, not fourteen: the cells are a painted gradient.
    strip.dataset.days = days.map((d) => (d === "ok" ? "o" : d === "failed" ? "f" : "-")).join("");
    strip.style.backgroundImage = stripGradient(days);
    strip.setAttribute("aria-label", days.filter((d) => d === "ok").length + " of the last 14 days have a backup");
    health.append(strip, el("span", "muted", days.filter((d) => d === "ok").length + "/14"),
      latest ? el("span", "backed", "Backed up " + relativeTime(latest.created_at))
        : el("span", "alarm", "No backup yet"));
    main.append(health);

    const foot = el("div", "site-foot");
    if (site.schedule && site.schedule.every) {
      const auto = el("span", "badge", "Auto");
      auto.dataset.tone = "blue";
      auto.title = "Scheduled backups are on";
      foot.append(auto);
    }
    const backupBtn = el("button", "btn small", "Back up");
    backupBtn.type = "button";
    backupBtn.dataset.act = "backup";
    backupBtn.dataset.key = "backup:" + name;
    const migrateBtn = el("button", "btn small", "Migrate");
    migrateBtn.type = "button";
    migrateBtn.dataset.act = "migrate";
    const more = el("button", "icon-btn");
    more.type = "button";
    more.dataset.act = "menu";
    more.dataset.key = "menu:" + name;
    more.title = "More actions";
    more.setAttribute("aria-label", "More actions");
    more.setAttribute("aria-haspopup", "menu");
    more.setAttribute("aria-expanded", String(menuSite === name && !$("siteMenu").hidden));
    more.append(icon("more_horiz"));
    foot.append(el("span", "spacer"), backupBtn, migrateBtn, more);
    main.append(foot);

    row.append(pick, avatar, main);
    return row;
  }

  function renderSites() {
    const list = $("siteList");
    const n = state.sites.length;
    $("sitesCount").textContent = plural(n, "site") + " managed";
    $("siteSort").value = siteSort;
    $("addSiteBtn").disabled = actionBusy;
    $("localSiteBtn").disabled = actionBusy;
    const focusKey = document.activeElement && list.contains(document.activeElement) ? document.activeElement.dataset.key : "";
    siteRows = new Map();
    const rows = sortedSites().map((site) => {
      const row = siteRow(site);
      siteRows.set(row, site);
      return row;
    });
    list.replaceChildren(...rows);
    if (focusKey) {
      const again = list.querySelector('[data-key="' + CSS.escape(focusKey) + '"]');
      if (again) again.focus({ preventScroll: true });
    }
    applySearch();
  }

  // A keystroke in the search only hides and shows the rows already drawn.
  let siteRows = new Map();
  function applySearch() {
    const list = $("siteList");
    let shown = 0;
    for (const [row, site] of siteRows) {
      const hit = matches(site);
      if (row.hidden === hit) row.hidden = !hit;
      if (hit) shown++;
    }
    $("clearSearchBtn").hidden = $("siteSearch").value === "";
    const n = state.sites.length;
    const empty = $("sitesEmpty");
    empty.hidden = shown > 0;
    list.hidden = shown === 0;
    $("emptyAddSiteBtn").hidden = n > 0;
    if (n > 0 && shown === 0) {
      $("sitesEmptyTitle").textContent = "No sites match your search";
      $("sitesEmptyDetail").textContent = "Try another name, host or path, or clear the search.";
    } else {
      $("sitesEmptyTitle").textContent = "No sites yet";
      $("sitesEmptyDetail").textContent = "Add a site this app can reach over SSH, or start a local WordPress site to try it out.";
    }
  }

  function renderCreatePanel() {
    document.querySelectorAll("#scopeCards [data-scope]").forEach((card) => {
      const on = card.dataset.scope === backupScope;
      card.setAttribute("aria-checked", String(on));
      card.tabIndex = on ? 0 : -1;
    });
    $("backupBtnLabel").textContent = actionBusy ? "Working..." : "Backup " + scopeLabel(backupScope);
    $("backupBtn").disabled = actionBusy || !currentSite();
  }

  function backupFileCount(backup) {
    return (Array.isArray(backup.files) ? backup.files.length : 0) + 1;
  }

  function actionButton(iconName, label, act, name) {
    const btn = el("button", "icon-btn");
    btn.type = "button";
    btn.title = label;
    btn.setAttribute("aria-label", label);
    btn.dataset.act = act;
    btn.dataset.key = act + ":" + name;
    btn.append(icon(iconName));
    return btn;
  }

  // The table can hold thousands of rows, so it is only built while it is on screen.
  let backupsDirty = true;
  let backupsGeneration = 0;
  const FIRST_ROWS = 60;
  const CHUNK_ROWS = 250;
  function renderBackups() {
    backupsDirty = false;
    const body = $("backupsBody");
    const focusKey = document.activeElement && body.contains(document.activeElement) ? document.activeElement.dataset.key : "";
    const backups = state.backups.filter((b) => b && typeof b === "object" && (!selected || b.site === selected));
    const rows = (list) => list.map((backup) => {
      const row = el("tr", "backup-row");
      row.dataset.backup = backup.name;
      const first = el("td");
      const head = el("div", "strong", scopeLabel(backup.scope) + " backup");
      if (!selected) head.append(" ", el("span", "tag", backup.site));
      first.append(head, el("div", "mono muted", backup.name));
      const snap = el("td");
      const created = el("div", "", formatDate(backup.created_at));
      created.title = String(backup.created_at || "");
      snap.append(created, el("div", "muted", formatBytes(backupSize(backup)) + " · " + plural(backupFileCount(backup), "file")));
      const status = el("td");
      const badge = el("span", "badge dot", "Completed");
      badge.dataset.tone = "good";
      status.append(badge);
      const actions = el("td", "actions");
      const restore = actionButton("settings_backup_restore", "Restore backup", "restore", backup.name);
      const del = actionButton("delete", "Delete backup", "delete", backup.name);
      restore.disabled = actionBusy;
      del.disabled = actionBusy;
      del.classList.add("danger-icon");
      actions.append(actionButton("download", "Download files", "download", backup.name),
        actionButton("info", "View details", "details", backup.name), restore, del);
      row.append(first, snap, status, actions);
      return row;
    });
    // The first screenfuls at once, the rest a chunk per frame, so opening
    // the list of thousands of sets does not freeze the window.
    const generation = ++backupsGeneration;
    body.replaceChildren(...rows(backups.slice(0, FIRST_ROWS)));
    let next = FIRST_ROWS;
    const more = () => {
      if (generation !== backupsGeneration || next >= backups.length) return;
      body.append(...rows(backups.slice(next, next + CHUNK_ROWS)));
      next += CHUNK_ROWS;
      requestAnimationFrame(more);
    };
    if (next < backups.length) requestAnimationFrame(more);
    if (focusKey) {
      const again = body.querySelector('[data-key="' + CSS.escape(focusKey) + '"]');
      if (again && !again.disabled) again.focus({ preventScroll: true });
    }
    $("backupsCount").textContent = plural(backups.length, "backup");
    $("backupsEmpty").hidden = backups.length > 0;
    $("backupsTable").hidden = backups.length === 0;
    $("firstBackupBtn").disabled = !currentSite() || actionBusy;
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
    renderFleet();
    renderStorage();
    renderHeadline();
    renderSites();
    renderPickBar();
    renderCreatePanel();
    renderOverview();
    drawOperation();
    backupsDirty = true;
    $("refreshBtn").disabled = actionBusy;
    $("backupRefreshBtn").disabled = actionBusy;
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
      if (btn.dataset.title === undefined) btn.dataset.title = btn.title || "";
      if (perSite && !site) { btn.disabled = true; btn.title = "Choose a site first"; }
      else { btn.disabled = false; btn.title = btn.dataset.title; }
      const active = j === v && (btn.classList.contains("tab") ? sitePage : !(sitePage && j === "backups"));
      btn.classList.toggle("active", active);
      if (active) btn.setAttribute("aria-current", "page"); else btn.removeAttribute("aria-current");
    });
    document.querySelectorAll("section[data-view]").forEach((s) => {
      s.hidden = !s.dataset.view.split(/\s+/).includes(v) || s.dataset.empty === "true";
    });
    if (!site) $("createPanel").hidden = true;
    if (v === "backups" && backupsDirty) renderBackups();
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

  async function loadRecentFailures(pending) {
    try {
      const body = await (pending || api("/api/history?failed=1"));
      const since = Date.now() - MONTH_MS;
      recentFailures = (Array.isArray(body.events) ? body.events : [])
        .filter((e) => e && typeof e === "object" && Date.parse(e.at) >= since);
    } catch (e) {
      recentFailures = [];
    }
    index = null;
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
    // Both requests go out at once; the failures are still applied after the state.
    const failures = api("/api/history?failed=1");
    failures.catch(() => {});
    const body = await api("/api/state");
    state.sites = Array.isArray(body.sites) ? body.sites.filter((s) => s && typeof s === "object") : [];
    state.backups = Array.isArray(body.backups) ? body.backups.filter((b) => b && typeof b === "object") : [];
    state.backup_dir = typeof body.backup_dir === "string" ? body.backup_dir : "";
    state.home_dir = typeof body.home_dir === "string" ? body.home_dir : "";
    index = null;
    await loadRecentFailures(failures);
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

  // After an action the reload can fail on its own; say so without hiding the action's result.
  async function reloadAfterAction() {
    try { await load(); } catch (err) { appendLog("Reload failed: " + errorSummary(err)); }
  }

  // Backups.
  function backupStages(site) {
    const steps = ["Check tools", "Archive files", "Export database", "Refresh list"];
    const label = scopeLabel(backupScope);
    return [
      { title: "Backup starting", detail: "Checking WP-CLI, tar, database tools and site access for " + site + ".", status: "Checking", progress: 12, steps, step: 0, ms: 1200, log: "Step 1/4: checking backup tools and site access." },
      { title: "Archiving files", detail: "Creating the " + label + " file archive for " + site + ".", status: "Archiving", progress: 38, steps, step: 1, ms: 1700, log: "Step 2/4: archiving backup files." },
      { title: "Exporting database", detail: "Exporting database data when this backup scope includes it.", status: "Exporting", progress: 64, steps, step: 2, ms: 1700, log: "Step 3/4: exporting database when needed." },
      { title: "Finalizing backup", detail: "Writing the manifest and refreshing the backup list.", status: "Finalizing", progress: 86, steps, step: 3, ms: 1800, log: "Step 4/4: finalizing manifest and dashboard state." },
    ];
  }

  async function runBackup() {
    const site = selected;
    if (!site) return;
    const scope = backupScope;
    setBusy(true);
    log("Running " + scope + " backup for " + site + "...");
    const stages = backupStages(site);
    const stop = startOperationStages(stages);
    try {
      let res;
      try {
        res = await api("/api/backups", { method: "POST", body: { site, scope } });
      } catch (err) {
        stop();
        const reached = stop.stage();
        const summary = errorSummary(err);
        setOperation("error", "Backup failed", summary, "Failed", null, stages[0].steps.slice(0, reached + 1));
        showToast("error", "Backup failed", summary);
        logFailure("Backup failed", err);
        throw err;
      }
      stop();
      const text = typeof res.log === "string" ? res.log : "";
      const warned = /file changed as we read it|Archive changed while reading/i.test(text);
      const title = warned ? "Backup complete with warnings" : "Backup complete";
      setOperation(warned ? "warning" : "success", title,
        warned ? "The backup was saved, but wp-content changed while archiving. Check Activity for details."
          : "The backup was saved and the list has been refreshed.",
        warned ? "Warning" : "Complete", 100, stages[0].steps, 3);
      showToast(warned ? "warning" : "success", title, site + " has a fresh " + scopeLabel(scope) + " backup.");
      log((text ? text.replace(/\n+$/, "") + "\n" : "") + "Backup complete: " + String(res.path || ""));
      await reloadAfterAction();
    } finally {
      setBusy(false);
    }
  }

  function runBackupQuiet() {
    return runBackup().catch(() => { /* already reported */ });
  }

  async function bulkBackup() {
    const names = state.sites.map((s) => s.name).filter((n) => picked.has(n));
    if (!names.length || actionBusy) return;
    const failed = [];
    for (let i = 0; i < names.length; i++) {
      bulkLabel = "Backing up " + (i + 1) + " of " + names.length + "…";
      selected = names[i];
      render();
      try { await runBackup(); } catch (err) { failed.push(names[i]); }
    }
    bulkLabel = "";
    if (failed.length) showToast("error", "Some backups failed", failed.join(", ") + " could not be backed up. See Activity.");
    else showToast("success", "Backups complete", plural(names.length, "site") + " were backed up.");
    picked.clear();
    render();
    await refreshDashboard(false);
  }

  async function revealBackup(name) {
    try {
      await api("/api/reveal", { method: "POST", body: { backup: name || "" } });
    } catch (err) {
      showToast("error", "Could not open the folder", errorSummary(err));
    }
  }

  function findBackup(name) {
    return state.backups.find((b) => b.name === name) || null;
  }

  // Dialogs: focus returns to what opened them, even when a redraw replaced it.
  function openDialog(dialog, focusTarget) {
    const opener = document.activeElement;
    dialog.returnFocus = opener && opener !== document.body ? opener : null;
    dialog.returnKey = opener && opener.dataset ? opener.dataset.key || "" : "";
    if (!dialog.open) dialog.showModal();
    if (focusTarget) focusTarget.focus();
  }

  function returnFocus(dialog) {
    let target = dialog.returnFocus;
    if ((!target || !target.isConnected) && dialog.returnKey) {
      target = document.querySelector('[data-key="' + CSS.escape(dialog.returnKey) + '"]');
    }
    if (!target || !target.isConnected || target.disabled || target.closest("[hidden]")) {
      target = document.querySelector(".main section:not([hidden]) h1, .main section:not([hidden]) h2");
      if (target) target.tabIndex = -1;
    }
    dialog.returnFocus = null;
    if (target) target.focus({ preventScroll: true });
  }

  function focusables(root) {
    return Array.from(root.querySelectorAll("button, [href], input, select, textarea, [tabindex]"))
      .filter((n) => n.tabIndex >= 0 && !n.disabled && n.getClientRects().length > 0);
  }

  function trapTab(e) {
    const dialog = document.querySelector("dialog[open]");
    if (!dialog || e.key !== "Tab") return;
    const list = focusables(dialog);
    if (!list.length) { e.preventDefault(); return; }
    const first = list[0];
    const last = list[list.length - 1];
    const inside = dialog.contains(document.activeElement);
    if (!inside) { e.preventDefault(); first.focus(); }
    else if (e.shiftKey && document.activeElement === first) { e.preventDefault(); last.focus(); }
    else if (!e.shiftKey && document.activeElement === last) { e.preventDefault(); first.focus(); }
  }

  const confirmWords = {
    restoreDialog: ["restoreConfirm", "restoreGo", "RESTORE"],
    deleteBackupDialog: ["deleteBackupConfirm", "deleteBackupGo", "DELETE BACKUP"],
    removeSiteDialog: ["removeSiteConfirm", "removeSiteGo", "DELETE"],
  };
  // Exact, case-sensitive and untrimmed: "restore" or "RESTORE " do not count.
  function confirmed(dialog) {
    const word = confirmWords[dialog.id];
    return !!word && $(word[0]).value === word[2];
  }
  function syncConfirm(dialog) {
    const word = confirmWords[dialog.id];
    if (word) $(word[1]).disabled = !!dialog.dataset.locked || !confirmed(dialog);
  }
  function lockDialog(dialog, flag) {
    setDialogLocked(dialog, flag);
    if (!flag) syncConfirm(dialog);
  }
  function clearConfirm(dialog) {
    const word = confirmWords[dialog.id];
    if (word) $(word[0]).value = "";
    syncConfirm(dialog);
  }
  function prepareDialog(dialog) {
    resetModalFeedback(dialog);
    lockDialog(dialog, false);
    clearConfirm(dialog);
  }

  // Backup details.
  const longDate = new Intl.DateTimeFormat("en-GB", { day: "numeric", month: "long", year: "numeric" });
  const clock = new Intl.DateTimeFormat("en-GB", { hour: "2-digit", minute: "2-digit", hourCycle: "h23" });
  function shortHash(hash) {
    const h = String(hash || "");
    return h.length > 20 ? h.slice(0, 10) + "…" + h.slice(-8) : h;
  }
  function downloadLink(backup, file) {
    const a = el("a", "icon-btn");
    a.href = "/api/download?backup=" + encodeURIComponent(backup) + "&file=" + encodeURIComponent(file);
    a.setAttribute("download", file);
    a.title = "Download " + file;
    a.setAttribute("aria-label", "Download " + file);
    a.append(icon("download"));
    return a;
  }
  let detailsTarget = null;
  function openDetails(backup) {
    detailsTarget = backup;
    const d = $("detailsDialog");
    $("detailsHead").textContent = scopeLabel(backup.scope) + " · " + formatBytes(backupSize(backup));
    const t = Date.parse(backup.created_at);
    const when = Number.isNaN(t) ? String(backup.created_at || "") : longDate.format(new Date(t)) + " at " + clock.format(new Date(t));
    $("detailsWhen").textContent = when + " · " + backup.site;
    const files = Array.isArray(backup.files) ? backup.files : [];
    const rows = files.map((f) => {
      const li = el("li");
      const text = el("div", "file-text");
      text.append(el("span", "file-name mono", f.name));
      const hash = el("span", "muted mono", shortHash(f.sha256));
      hash.title = String(f.sha256 || "");
      text.append(hash);
      li.append(icon("description"), text, el("span", "file-size", formatBytes(f.bytes)), downloadLink(backup.name, String(f.name)));
      return li;
    });
    const manifest = el("li");
    const mtext = el("div", "file-text");
    mtext.append(el("span", "file-name mono", "manifest.json"), el("span", "muted", "What this backup contains"));
    manifest.append(icon("data_object"), mtext, el("span", "file-size", ""), downloadLink(backup.name, "manifest.json"));
    $("detailsFiles").replaceChildren(...rows, manifest);
    const factsBox = $("detailsFacts");
    factsBox.replaceChildren();
    const add = (k, v, mono) => { factsBox.append(el("dt", "", k), el("dd", mono ? "mono" : "", v)); };
    add("Site", backup.site);
    add("Source", backup.source ? tildePath(backup.source) : "Unknown", true);
    add("Saved in", tildePath(backup.path), true);
    add("Table prefix", backup.table_prefix ? backup.table_prefix : "Default", true);
    $("detailsVerify").hidden = true;
    $("detailsVerifyBtn").disabled = false;
    openDialog(d);
  }

  // Reads every file of the set back on the server; the answer lists each file.
  async function verifyDetails() {
    const backup = detailsTarget;
    if (!backup) return;
    const btn = $("detailsVerifyBtn");
    const box = $("detailsVerify");
    btn.disabled = true;
    box.hidden = false;
    box.dataset.tone = "info";
    box.replaceChildren(icon("info"), el("p", "", "Verifying " + backup.name + "..."));
    try {
      const res = await api("/api/backups/" + encodeURIComponent(backup.name) + "/verify", { method: "POST", body: {} });
      if (detailsTarget !== backup) return;
      const files = Array.isArray(res.files) ? res.files : [];
      const text = el("div");
      if (res.ok) {
        text.append(el("p", "", "Backup verified. " + plural(files.length, "file") + " read back intact: sizes, checksums and archive contents match."));
      } else {
        text.append(el("p", "", "This backup is damaged. Do not rely on it for a restore."));
        const list = el("ul", "verify-problems");
        for (const f of files) if (!f.ok) list.append(el("li", "mono", f.name + ": " + f.problem));
        text.append(list);
      }
      box.dataset.tone = res.ok ? "good" : "bad";
      box.replaceChildren(icon(res.ok ? "check_circle" : "warning"), text);
      showToast(res.ok ? "success" : "error", res.ok ? "Backup verified" : "Backup is damaged", backup.name);
    } catch (err) {
      box.dataset.tone = "bad";
      box.replaceChildren(icon("error"), el("p", "", "Could not verify: " + errorSummary(err)));
      showToast("error", "Could not verify backup", errorSummary(err));
    } finally {
      btn.disabled = false;
    }
  }

  // Restore.
  function restoreScopes(scope) {
    if (scope === "full") return ["full", "database"];
    if (scope === "content-db") return ["content-db", "content", "database"];
    return [String(scope)];
  }
  let restoreTarget = null;
  function openRestore(backup) {
    restoreTarget = backup;
    const d = $("restoreDialog");
    prepareDialog(d);
    $("restoreSummary").textContent = backup.name + " for " + backup.site + ". This action can overwrite files and/or the database.";
    $("restoreWarning").textContent = "This overwrites " + backup.site + ". Its current files and database are replaced and cannot be recovered.";
    $("restoreScopes").replaceChildren(...restoreScopes(backup.scope).map((scope, i) => {
      const label = el("label", "radio");
      const input = el("input");
      input.type = "radio";
      input.name = "restoreScope";
      input.value = scope;
      input.checked = i === 0;
      label.append(input, document.createTextNode(" " + scopeLabel(scope)));
      return label;
    }));
    openDialog(d, $("restoreConfirm"));
  }

  async function confirmRestore() {
    const d = $("restoreDialog");
    const backup = restoreTarget;
    if (!backup || !confirmed(d) || d.dataset.locked) return;
    const site = String(backup.site);
    const choice = d.querySelector('input[name="restoreScope"]:checked');
    const scope = choice ? choice.value : String(backup.scope);
    const steps = ["Verify backup", "Restore site", "Refresh list"];
    setBusy(true);
    setModalAlert("restoreAlert", "", "", "");
    lockDialog(d, true);
    log("Running restore...");
    const stop = startOperationStages([
      { title: "Verifying backup", detail: "Checking " + backup.name + " before restoring " + site + ".", status: "Verifying", progress: 18, steps, step: 0, ms: 1300, log: "Step 1/3: verifying backup manifest and files." },
      { title: "Restoring site", detail: "Restoring selected backup scope to " + site + ".", status: "Restoring", progress: 58, steps, step: 1, ms: 2400, log: "Step 2/3: restoring site files and/or database." },
      { title: "Refreshing", detail: "Reloading backup and site state after restore.", status: "Refreshing", progress: 86, steps, step: 2, ms: 1600, log: "Step 3/3: refreshing dashboard state." },
    ], "restoreProgress");
    try {
      const res = await api("/api/restores", { method: "POST", body: { site, backup: backup.name, scope, yes: true } });
      stop();
      lockDialog(d, false);
      setProgressBlock("restoreProgress", true, "Restore complete", "Complete", 100, 2);
      setModalAlert("restoreAlert", "success", "Restore complete", site + " was restored successfully.");
      clearConfirm(d);
      const detail = site + " has been restored from " + backup.name + ".";
      setOperation("success", "Restore complete", detail, "Complete", 100, steps);
      showToast("success", "Restore complete", detail);
      const text = typeof res.log === "string" ? res.log.replace(/\n+$/, "") : "";
      log((text ? text + "\n" : "") + "Restore complete.");
      await reloadAfterAction();
    } catch (err) {
      stop();
      const reached = stop.stage();
      lockDialog(d, false);
      const summary = errorSummary(err);
      setProgressBlock("restoreProgress", true, "Restore failed", "Failed", [18, 58, 86][reached], reached, "error");
      setModalAlert("restoreAlert", "error", "Restore failed", summary);
      setOperation("error", "Restore failed", summary, "Failed", null, steps.slice(0, reached + 1));
      showToast("error", "Restore failed", summary);
      logFailure("Restore failed", err);
    } finally {
      setBusy(false);
    }
  }

  // Delete, with an undo while the set sits in the trash.
  let deleteTarget = null;
  function openDeleteBackup(backup) {
    deleteTarget = backup;
    const d = $("deleteBackupDialog");
    prepareDialog(d);
    const n = Array.isArray(backup.files) ? backup.files.length : 0;
    $("deleteBackupSummary").textContent = "Delete " + backup.name + " for " + backup.site + "? This removes " + n + " backup file(s) and the manifest.";
    openDialog(d, $("deleteBackupConfirm"));
  }

  async function confirmDeleteBackup() {
    const d = $("deleteBackupDialog");
    const backup = deleteTarget;
    if (!backup || !confirmed(d) || d.dataset.locked) return;
    const name = String(backup.name);
    setBusy(true);
    setModalAlert("deleteBackupAlert", "", "", "");
    setProgressBlock("deleteBackupProgress", true, "Deleting " + name, "Running", 58, 1);
    lockDialog(d, true);
    setOperation("running", "Deleting backup", "Deleting " + name + " from disk.", "Deleting", 45, ["Verify backup", "Delete files", "Refresh backups"], 1);
    log("Deleting backup " + name + "...");
    try {
      await api("/api/backups/" + encodeURIComponent(name), { method: "DELETE" });
      lockDialog(d, false);
      clearConfirm(d);
      setProgressBlock("deleteBackupProgress", true, "Backup deleted", "Complete", 100, 2);
      setModalAlert("deleteBackupAlert", "success", "Backup deleted", name + " was removed from disk.");
      setOperation("success", "Backup deleted", name + " was removed.", "Complete", 100, ["Backup verified", "Files deleted", "Backups refreshed"]);
      log("Backup deleted: " + name);
      await reloadAfterAction();
      d.close();
      showToast("success", "Deleted " + name, "Gone from the list. Undo brings it back.", { label: "Undo", run: () => undeleteBackup(name) });
    } catch (err) {
      lockDialog(d, false);
      const summary = errorSummary(err);
      setProgressBlock("deleteBackupProgress", true, "Delete failed", "Failed", 58, 1, "error");
      setModalAlert("deleteBackupAlert", "error", "Could not delete backup", summary);
      setOperation("error", "Could not delete backup", summary, "Failed", null, ["Verify backup", "Delete files"]);
      showToast("error", "Could not delete backup", summary);
      logFailure("Delete backup failed", err);
    } finally {
      setBusy(false);
    }
  }

  async function undeleteBackup(name) {
    try {
      await api("/api/backups/" + encodeURIComponent(name) + "/undelete", { method: "POST" });
      await reloadAfterAction();
      showToast("success", "Backup restored", name + " is back in the list.");
    } catch (err) {
      showToast("error", "Could not undo", errorSummary(err));
    }
  }

  // Remove a site.
  function isLocalDocker(site) {
    return !!site && !site.host && /^https?:\/\/(localhost|127\.0\.0\.1)(:|\/|$)/.test(String(site.url || ""))
      && /\/html\/?$/.test(String(site.root || ""));
  }
  let removeTarget = null;
  function openRemoveSite(name) {
    const site = findSite(name);
    if (!site) return;
    removeTarget = site;
    const d = $("removeSiteDialog");
    prepareDialog(d);
    $("removeSiteSummary").textContent = "Remove " + site.name + " from Sitewarden?";
    const docker = isLocalDocker(site);
    $("removeDockerBox").hidden = !docker;
    $("removeDockerStack").checked = true;
    $("removeDockerFiles").checked = false;
    openDialog(d, $("removeSiteConfirm"));
  }

  function setStepLabels(blockId, labels) {
    const list = $(blockId).querySelector(".steps");
    list.replaceChildren(...labels.map((l) => el("li", "", l)));
  }

  async function confirmRemoveSite() {
    const d = $("removeSiteDialog");
    const site = removeTarget;
    if (!site || !confirmed(d) || d.dataset.locked) return;
    const name = String(site.name);
    const stack = isLocalDocker(site) && $("removeDockerStack").checked;
    const files = stack && $("removeDockerFiles").checked;
    const steps = stack ? ["Confirm", "Remove Docker stack", "Update config", "Refresh sites"] : ["Confirm", "Update config", "Refresh sites"];
    setStepLabels("removeSiteProgress", steps);
    setBusy(true);
    setModalAlert("removeSiteAlert", "", "", "");
    setProgressBlock("removeSiteProgress", true, "Removing " + name, "Running", 58, 1);
    lockDialog(d, true);
    setOperation("running", "Removing site", stack ? "Removing " + name + " Docker stack and dashboard profile." : "Removing " + name + " from the local dashboard config.", "Removing", 50, steps, 1);
    try {
      const query = stack ? (files ? "?local=true&files=true" : "?local=true&files=false") : "";
      const res = await api("/api/sites/" + encodeURIComponent(name) + query, { method: "DELETE" });
      lockDialog(d, false);
      clearConfirm(d);
      setProgressBlock("removeSiteProgress", true, "Site removed", "Complete", 100, steps.length - 1);
      setModalAlert("removeSiteAlert", "success", "Site removed", name + " was removed from Sitewarden.");
      setOperation("success", "Site removed", name + " was removed from Sitewarden.", "Removed", 100, ["Confirmed", "Config updated", "Sites refreshed"]);
      showToast("success", "Site removed", name + " was removed from Sitewarden.");
      const text = res && typeof res.log === "string" ? res.log.trim() : "";
      log("Remove site complete:" + (text ? "\n" + text : ""));
      pinned.delete(name);
      savePinned();
      picked.delete(name);
      selected = "";
      await reloadAfterAction();
    } catch (err) {
      lockDialog(d, false);
      const summary = errorSummary(err);
      setProgressBlock("removeSiteProgress", true, "Remove failed", "Failed", 58, 1, "error");
      setModalAlert("removeSiteAlert", "error", "Could not remove site", summary, errorDetails(err));
      setOperation("error", "Could not remove site", summary, "Failed", null, steps.slice(0, 2));
      showToast("error", "Could not remove site", summary);
      logFailure("Remove site failed", err);
    } finally {
      setBusy(false);
    }
  }

  // Site menu.
  let menuSite = "";
  let menuButton = null;
  function openMenu(button, name) {
    const menu = $("siteMenu");
    if (!menu.hidden && menuSite === name) { closeMenu(true); return; }
    const site = findSite(name);
    if (!site) return;
    menuSite = name;
    menuButton = button;
    const item = (k) => menu.querySelector('[data-menu="' + k + '"]');
    const address = siteAddress(site);
    item("open").disabled = !address;
    item("open").title = address ? address : "Scan the site first to learn its address";
    const latest = latestBackup(name);
    item("folder").disabled = !latest;
    item("folder").title = latest ? "" : "No backups for this site yet";
    menu.querySelector(".menu-pin-label").textContent = pinned.has(name) ? "Unpin" : "Pin to top";
    item("remove").disabled = actionBusy;
    menu.hidden = false;
    button.setAttribute("aria-expanded", "true");
    const r = button.getBoundingClientRect();
    const w = menu.offsetWidth;
    const h = menu.offsetHeight;
    let left = r.right - w;
    if (left < 8) left = 8;
    let top = r.bottom + 6;
    if (top + h > window.innerHeight - 8) top = r.top - 6 - h;
    menu.style.left = left + "px";
    menu.style.top = top + "px";
    const first = menuItems()[0];
    if (first) first.focus({ preventScroll: true });
  }

  function menuItems() {
    return Array.from($("siteMenu").querySelectorAll("[role=menuitem]")).filter((b) => !b.disabled);
  }

  function closeMenu(refocus) {
    const menu = $("siteMenu");
    if (menu.hidden) return;
    menu.hidden = true;
    const btn = menuButton && menuButton.isConnected ? menuButton
      : document.querySelector('[data-key="' + CSS.escape("menu:" + menuSite) + '"]');
    if (btn) {
      btn.setAttribute("aria-expanded", "false");
      if (refocus) btn.focus({ preventScroll: true });
    }
    menuButton = null;
  }

  function chooseMenu(action) {
    const name = menuSite;
    closeMenu(action !== "remove");
    const site = findSite(name);
    if (!site) return;
    selected = name;
    render();
    if (action === "open") {
      const address = siteAddress(site);
      if (address) window.open(address, "_blank", "noopener");
    } else if (action === "scan") {
      loadSiteInfo(name, true);
    } else if (action === "folder") {
      const latest = latestBackup(name);
      if (latest) revealBackup(latest.name);
    } else if (action === "pin") {
      togglePin(name);
    } else if (action === "remove") {
      const btn = document.querySelector('[data-key="' + CSS.escape("menu:" + name) + '"]');
      if (btn) btn.focus({ preventScroll: true });
      openRemoveSite(name);
    }
  }

  // Command palette.
  let paletteEntries = [];
  let paletteShown = [];
  let paletteIndex = 0;
  function buildPalette() {
    const out = [];
    for (const site of state.sites) {
      const name = String(site.name);
      const hint = site.url ? String(site.url).replace(/^https?:\/\//, "") : site.host ? "Remote" : "Local";
      out.push({ icon: "language", label: name, hint, run: () => openSite(name) });
      out.push({ icon: "database", label: "Back up " + name, hint: "Backup", run: () => { openSite(name); runBackupQuiet(); } });
    }
    const views = [["sites", "Sites", "grid_view"], ["backups", "Backups", "database"], ["migration", "Migrate", "sync_alt"],
      ["updates", "Updates", "update"], ["tools", "Tools", "build"], ["users", "Users", "group"],
      ["security", "Security", "shield"], ["servers", "Servers", "dns"], ["activity", "Activity", "history"]];
    for (const [view, label, iconName] of views) {
      out.push({ icon: iconName, label, hint: "View", run: () => { setView(view, true); $("workspace").scrollTo({ top: 0 }); } });
    }
    out.push({ icon: "add", label: "Add site", hint: "Action", run: () => openDialog($("addSiteDialog")) });
    out.push({ icon: "refresh", label: "Refresh everything", hint: "Action", run: () => refreshDashboard(true) });
    out.push({ icon: "settings", label: "Preferences", hint: "⌘,", run: openPrefs });
    return out;
  }

  function openPalette() {
    const d = $("paletteDialog");
    if (d.open) { $("paletteInput").focus(); return; }
    const other = document.querySelector("dialog[open]");
    if (other) return;
    closeMenu(false);
    paletteEntries = buildPalette();
    $("paletteInput").value = "";
    filterPalette();
    openDialog(d, $("paletteInput"));
  }

  function filterPalette() {
    const q = $("paletteInput").value.trim().toLowerCase();
    paletteShown = paletteEntries.filter((e) => e.label.toLowerCase().includes(q));
    paletteIndex = 0;
    drawPalette();
  }

  function drawPalette() {
    const list = $("paletteList");
    const input = $("paletteInput");
    if (!paletteShown.length) {
      list.replaceChildren(el("li", "palette-empty", "Nothing matches."));
      input.removeAttribute("aria-activedescendant");
      return;
    }
    list.replaceChildren(...paletteShown.map((entry, i) => {
      const li = el("li", "palette-item" + (i === paletteIndex ? " active" : ""));
      li.id = "palette-" + i;
      li.setAttribute("role", "option");
      li.setAttribute("aria-selected", String(i === paletteIndex));
      li.dataset.index = String(i);
      li.append(icon(entry.icon), el("span", "palette-label", entry.label), el("span", "palette-hint", entry.hint));
      return li;
    }));
    input.setAttribute("aria-activedescendant", "palette-" + paletteIndex);
  }

  function movePalette(to) {
    if (!paletteShown.length) return;
    const next = Math.max(0, Math.min(paletteShown.length - 1, to));
    if (next === paletteIndex) return;
    const list = $("paletteList");
    const old = list.children[paletteIndex];
    if (old) { old.classList.remove("active"); old.setAttribute("aria-selected", "false"); }
    paletteIndex = next;
    const cur = list.children[paletteIndex];
    cur.classList.add("active");
    cur.setAttribute("aria-selected", "true");
    cur.scrollIntoView({ block: "nearest" });
    $("paletteInput").setAttribute("aria-activedescendant", cur.id);
  }

  function runPalette(i) {
    const entry = paletteShown[i];
    if (!entry) return;
    $("paletteDialog").close();
    entry.run();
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
    if (!d.open) openDialog(d);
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
    if (e.key === "Tab") { trapTab(e); return; }
    if (e.key === "Escape") {
      if (!$("siteMenu").hidden) { e.preventDefault(); closeMenu(true); return; }
      if (!$("shortcuts").hidden) { e.preventDefault(); $("shortcuts").hidden = true; return; }
      return;
    }
    if (mod && e.key === "Enter") {
      if (!dialog) return;
      const btn = Array.from(dialog.querySelectorAll("button.primary, button.danger")).find((b) => !b.disabled);
      if (btn) { e.preventDefault(); btn.click(); }
      return;
    }
    if (!mod) return;
    const k = e.key.toLowerCase();
    if (k === "k") { e.preventDefault(); openPalette(); return; }
    if (dialog) {
      // Shortcuts other than the palette stay out of an open dialog's way.
      if (["r", ",", "f", "1", "2", "3", "/"].includes(k)) e.preventDefault();
      return;
    }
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
  }

  function bindSiteList() {
    const list = $("siteList");
    list.addEventListener("click", (e) => {
      const row = e.target.closest(".site-row");
      if (!row) return;
      const name = row.dataset.site;
      const act = e.target.closest("[data-act]");
      if (e.target.closest(".pick")) {
        if (act && act.dataset.act === "pick") {
          if (act.checked) picked.add(name); else picked.delete(name);
          renderPickBar();
          setView(activeView, false);
        }
        return;
      }
      if (act && act.dataset.act === "backup") { selected = name; render(); setView("backups", false); return; }
      if (act && act.dataset.act === "migrate") { selected = name; render(); setView("migration", false); return; }
      if (act && act.dataset.act === "menu") { e.stopPropagation(); openMenu(act, name); return; }
      openSite(name);
    });
    list.addEventListener("keydown", (e) => {
      const row = e.target.closest(".site-row");
      if (!row || e.target !== row) return;
      if (e.key === "Enter" || e.key === " ") { e.preventDefault(); openSite(row.dataset.site); }
      else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        const step = e.key === "ArrowDown" ? "nextElementSibling" : "previousElementSibling";
        let next = row[step];
        while (next && next.hidden) next = next[step];
        if (next) next.focus();
      }
    });
  }

  function bindBackups() {
    $("backupsBody").addEventListener("click", (e) => {
      const row = e.target.closest(".backup-row");
      if (!row) return;
      const backup = findBackup(row.dataset.backup);
      if (!backup) return;
      const act = e.target.closest("[data-act]");
      const what = act ? act.dataset.act : "details";
      if (what === "restore") openRestore(backup);
      else if (what === "delete") openDeleteBackup(backup);
      else openDetails(backup);
    });
    $("scopeCards").addEventListener("click", (e) => {
      const card = e.target.closest("[data-scope]");
      if (!card) return;
      backupScope = card.dataset.scope;
      renderCreatePanel();
    });
    $("scopeCards").addEventListener("keydown", (e) => {
      const dir = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 }[e.key];
      if (!dir) return;
      e.preventDefault();
      const i = (SCOPES.indexOf(backupScope) + dir + SCOPES.length) % SCOPES.length;
      backupScope = SCOPES[i];
      renderCreatePanel();
      $("scopeCards").querySelector('[data-scope="' + backupScope + '"]').focus();
    });
    $("backupBtn").addEventListener("click", runBackupQuiet);
    $("firstBackupBtn").addEventListener("click", runBackupQuiet);
    $("backupRefreshBtn").addEventListener("click", () => refreshDashboard(true));
    $("openBackupDirBtn").addEventListener("click", () => revealBackup(""));
    $("detailsRevealBtn").addEventListener("click", () => { if (detailsTarget) revealBackup(detailsTarget.name); });
    $("detailsVerifyBtn").addEventListener("click", verifyDetails);
    $("restoreGo").addEventListener("click", confirmRestore);
    $("deleteBackupGo").addEventListener("click", confirmDeleteBackup);
    $("removeSiteGo").addEventListener("click", confirmRemoveSite);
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
    $("siteSearch").addEventListener("input", (e) => {
      query = e.target.value.trim().toLowerCase();
      applySearch();
    });
    $("clearSearchBtn").addEventListener("click", () => {
      $("siteSearch").value = "";
      query = "";
      renderSites();
      $("siteSearch").focus();
    });
    $("siteSort").addEventListener("change", (e) => {
      siteSort = ["name", "backup", "storage"].includes(e.target.value) ? e.target.value : "name";
      storeSet("vantor-site-sort", siteSort);
      renderSites();
    });
    $("pickClearBtn").addEventListener("click", () => { picked.clear(); render(); });
    $("pickBackupBtn").addEventListener("click", bulkBackup);
    $("addSiteBtn").addEventListener("click", () => openDialog($("addSiteDialog")));
    $("emptyAddSiteBtn").addEventListener("click", () => openDialog($("addSiteDialog")));
    $("localSiteBtn").addEventListener("click", () => openDialog($("localSiteDialog")));
    $("headlineAction").addEventListener("click", () => { if (headlineAction) headlineAction.run(); });
    $("viewSiteBtn").addEventListener("click", () => {
      const address = siteAddress(currentSite());
      if (address) window.open(address, "_blank", "noopener");
      else showToast("warning", "No site URL known", "Scan the site first, or start a local WordPress site.");
    });
    $("removeSiteBtn").addEventListener("click", () => { if (selected) openRemoveSite(selected); });
    bindSiteList();
    bindBackups();

    const menu = $("siteMenu");
    menu.addEventListener("click", (e) => {
      const item = e.target.closest("[data-menu]");
      if (item && !item.disabled) chooseMenu(item.dataset.menu);
    });
    menu.addEventListener("keydown", (e) => {
      const items = menuItems();
      const i = items.indexOf(document.activeElement);
      if (e.key === "ArrowDown") { e.preventDefault(); items[(i + 1) % items.length].focus(); }
      else if (e.key === "ArrowUp") { e.preventDefault(); items[(i - 1 + items.length) % items.length].focus(); }
      else if (e.key === "Home") { e.preventDefault(); items[0].focus(); }
      else if (e.key === "End") { e.preventDefault(); items[items.length - 1].focus(); }
      else if (e.key === "Tab") { closeMenu(false); }
    });
    document.addEventListener("mousedown", (e) => {
      if (menu.hidden || menu.contains(e.target)) return;
      const btn = e.target.closest('[data-act="menu"]');
      if (btn && btn === menuButton) return;
      closeMenu(false);
    });
    window.addEventListener("resize", () => closeMenu(false));
    window.addEventListener("scroll", () => closeMenu(false), true);

    $("paletteInput").addEventListener("input", filterPalette);
    $("paletteInput").addEventListener("keydown", (e) => {
      if (e.key === "ArrowDown") { e.preventDefault(); movePalette(paletteIndex + 1); }
      else if (e.key === "ArrowUp") { e.preventDefault(); movePalette(paletteIndex - 1); }
      else if (e.key === "Enter" && !(e.metaKey || e.ctrlKey)) { e.preventDefault(); runPalette(paletteIndex); }
    });
    $("paletteList").addEventListener("click", (e) => {
      const li = e.target.closest(".palette-item");
      if (li) runPalette(Number(li.dataset.index));
    });
    $("paletteList").addEventListener("pointermove", (e) => {
      const li = e.target.closest(".palette-item");
      if (li) movePalette(Number(li.dataset.index));
    });

    Object.keys(confirmWords).forEach((id) => {
      $(confirmWords[id][0]).addEventListener("input", () => syncConfirm($(id)));
      $(confirmWords[id][0]).addEventListener("keydown", (e) => {
        // Enter in the word field must not submit the form around it.
        if (e.key === "Enter" && !(e.metaKey || e.ctrlKey)) e.preventDefault();
      });
    });
    document.querySelectorAll("dialog").forEach((d) => {
      d.addEventListener("click", (e) => {
        if (e.target === d && !d.dataset.locked) d.close();
      });
      d.querySelectorAll("[data-close]").forEach((b) => b.addEventListener("click", () => d.close()));
      d.addEventListener("close", () => returnFocus(d));
    });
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
    errorDetails, runBackup, runBackupQuiet, loadSiteInfo, formatBytes, relativeTime, scopeLabel, siteColor,
    siteInitial, tildePath, dayStates,
    get backgroundState() { return backgroundState; },
  };

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
