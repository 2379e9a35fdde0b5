"use strict";

(function () {
  const state = { sites: [], backups: [], backup_dir: "", home_dir: "" };

  const $ = (id) => document.getElementById(id);

  // Server text only ever reaches the page through textContent.
  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  async function api(path, options) {
    let response;
    try {
      response = await fetch(path, Object.assign({ headers: { Accept: "application/json" } }, options || {}));
    } catch (err) {
      throw requestError("Could not reach Sitewarden", String((err && err.message) || err), 0);
    }
    const raw = await response.text();
    let body = {};
    let parseFailure = "";
    try {
      body = raw.trim() === "" ? {} : JSON.parse(raw);
    } catch (err) {
      parseFailure = String((err && err.message) || err);
      body = {};
    }
    if (body === null || typeof body !== "object") body = {};
    if (!response.ok) {
      const status = response.statusText || "HTTP " + response.status;
      const message = typeof body.error === "string" && body.error ? body.error : status;
      const details = typeof body.details === "string" && body.details ? body.details
        : typeof body.error === "string" && body.error ? body.error
        : raw.trim() || status;
      throw requestError(message, details, response.status);
    }
    if (parseFailure) {
      throw requestError("The answer from Sitewarden could not be read", parseFailure + "\n\n" + raw.slice(0, 2000), response.status);
    }
    return body;
  }

  function requestError(message, details, status) {
    const err = new Error(message);
    err.details = details;
    err.status = status;
    return err;
  }

  function formatBytes(value) {
    let n = Number(value) || 0;
    if (n <= 0) return "0 B";
    const units = ["B", "KiB", "MiB", "GiB", "TiB"];
    let i = 0;
    while (n >= 1024 && i < units.length - 1) {
      n /= 1024;
      i++;
    }
    return i === 0 ? Math.round(n) + " B" : n.toFixed(1) + " " + units[i];
  }

  const dateFormat = new Intl.DateTimeFormat("en-GB", {
    day: "2-digit", month: "2-digit", year: "numeric",
    hour: "2-digit", minute: "2-digit", hourCycle: "h23",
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

  function backupSize(backup) {
    const files = Array.isArray(backup.files) ? backup.files : [];
    return files.reduce((sum, f) => sum + (Number(f && f.bytes) || 0), 0);
  }

  function plural(n, word) {
    return n + " " + word + (n === 1 ? "" : "s");
  }

  function renderSites() {
    const body = $("sitesBody");
    body.replaceChildren();
    for (const site of state.sites) {
      if (!site || typeof site !== "object") continue;
      const row = el("tr");
      row.append(
        el("td", "strong", site.name),
        el("td", "mono", tildePath(site.root)),
        el("td", site.host ? "" : "muted", site.host ? site.host : "Local"),
        el("td", "mono", site.url || ""),
      );
      body.append(row);
    }
    const n = state.sites.length;
    $("sitesCount").textContent = plural(n, "site");
    $("sitesEmpty").hidden = n > 0;
    body.closest("table").hidden = n === 0;
  }

  function renderBackups() {
    const body = $("backupsBody");
    body.replaceChildren();
    const time = (b) => {
      const t = Date.parse(b && b.created_at);
      return Number.isNaN(t) ? -Infinity : t;
    };
    // Stable sort: sets with the same time keep the server's order.
    const backups = state.backups.filter((b) => b && typeof b === "object").sort((a, b) => time(b) - time(a));
    for (const backup of backups) {
      const row = el("tr");
      const created = el("td", "", formatDate(backup.created_at));
      created.title = String(backup.created_at || "");
      const site = el("td", "strong", backup.site);
      site.title = String(backup.name || "");
      row.append(site, el("td", "", scopeLabel(backup.scope)), created, el("td", "num", formatBytes(backupSize(backup))));
      body.append(row);
    }
    const n = backups.length;
    $("backupsCount").textContent = plural(n, "backup");
    $("backupsEmpty").hidden = n > 0;
    body.closest("table").hidden = n === 0;
    $("backupDir").textContent = tildePath(state.backup_dir);
    $("backupDir").parentElement.hidden = !state.backup_dir;
  }

  function render() {
    renderSites();
    renderBackups();
  }

  function showError(err) {
    $("errorTitle").textContent = (err && err.message) || "Something went wrong";
    $("errorDetails").textContent = (err && (err.details || err.message)) || "";
    $("error").hidden = false;
  }

  function clearError() {
    $("error").hidden = true;
    $("errorTitle").textContent = "";
    $("errorDetails").textContent = "";
  }

  let loading = false;

  async function load() {
    if (loading) return;
    loading = true;
    const button = $("refreshBtn");
    button.disabled = true;
    $("status").textContent = "Loading…";
    try {
      const body = await api("/api/state");
      state.sites = Array.isArray(body.sites) ? body.sites : [];
      state.backups = Array.isArray(body.backups) ? body.backups : [];
      state.backup_dir = typeof body.backup_dir === "string" ? body.backup_dir : "";
      state.home_dir = typeof body.home_dir === "string" ? body.home_dir : "";
      clearError();
      $("status").textContent = "Updated " + dateFormat.format(new Date());
    } catch (err) {
      showError(err);
      $("status").textContent = "Load failed";
      console.error("Load failed", err && err.message, err && err.details);
    } finally {
      render();
      loading = false;
      button.disabled = false;
    }
  }

  function applyTheme() {
    let stored = "";
    try { stored = localStorage.getItem("vantor-theme") || ""; } catch (e) { stored = ""; }
    const pin = /[?&]theme=(light|dark)/.exec(location.search);
    const dark = window.matchMedia && window.matchMedia("(prefers-color-scheme: dark)").matches;
    const theme = pin ? pin[1] : (stored === "light" || stored === "dark") ? stored : dark ? "dark" : "light";
    document.documentElement.setAttribute("data-theme", theme);
  }

  function start() {
    applyTheme();
    if (window.matchMedia) {
      const query = window.matchMedia("(prefers-color-scheme: dark)");
      if (query.addEventListener) query.addEventListener("change", applyTheme);
    }
    $("refreshBtn").addEventListener("click", () => { load(); });
    load();
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", start);
  } else {
    start();
  }
})();
