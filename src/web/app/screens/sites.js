requireWord("removeSiteDialog", "removeSiteConfirm", "removeSiteGo", "DELETE");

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
  $("pickUpdateBtn").disabled = actionBusy || !!bulkLabel;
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

function bindSiteList() {
  const list = $("siteList");
  // A redraw between press and release (the first quiet scan answering, say)
  // replaces the rows, and the browser then sends no click at all; the
  // release on the new row of the same site finishes what the press began.
  let pressed = null;
  list.addEventListener("pointerdown", (e) => {
    const row = e.target.closest(".site-row");
    const act = e.target.closest("[data-act]");
    pressed = row ? { node: e.target, site: row.dataset.site, act: act ? act.dataset.act : "" } : null;
  });
  list.addEventListener("pointerup", (e) => {
    const p = pressed;
    pressed = null;
    if (!p || p.node.isConnected || e.button !== 0) return;
    const row = e.target.closest(".site-row");
    if (!row || row.dataset.site !== p.site) return;
    const same = p.act ? row.querySelector('[data-act="' + p.act + '"]') : row;
    if (same) same.click();
  });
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
    if (act && act.dataset.act === "backup") { selected = name; setView("backups", false); render(); return; }
    if (act && act.dataset.act === "migrate") { selected = name; setView("migration", false); render(); return; }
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

function bindSiteMenu() {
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
    // The same site's button toggles the menu itself, even when a redraw
    // has replaced the element it was opened from.
    const btn = e.target.closest('[data-act="menu"]');
    if (btn && (btn === menuButton || btn.dataset.key === "menu:" + menuSite)) return;
    closeMenu(false);
  });
  window.addEventListener("resize", () => closeMenu(false));
  window.addEventListener("scroll", () => closeMenu(false), true);
}

let sitesDirty = true;
let idleQueued = false;
// Catches the hidden list up after the current interaction has been painted.
function whenIdle(fn) {
  if (idleQueued) return;
  idleQueued = true;
  const run = () => { idleQueued = false; fn(); };
  if (window.requestIdleCallback) window.requestIdleCallback(run, { timeout: 1000 });
  else setTimeout(run, 50);
}
function drawSiteList() {
  sitesDirty = false;
  renderFleet();
  renderStorage();
  renderHeadline();
  renderSites();
  renderPickBar();
}

registerScreen({
  views: ["sites"],
  bind() {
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
    $("addSiteBtn").addEventListener("click", openAddSite);
    $("emptyAddSiteBtn").addEventListener("click", openAddSite);
    $("localSiteBtn").addEventListener("click", openLocalSite);
    $("headlineAction").addEventListener("click", () => { if (headlineAction) headlineAction.run(); });
    $("removeSiteGo").addEventListener("click", confirmRemoveSite);
    bindSiteList();
    bindSiteMenu();
  },
  // Hundreds of rows: drawn only while the list is on screen, so opening a
  // site or switching its views never rebuilds them.
  render() {
    sitesDirty = true;
    if (activeView === "sites") drawSiteList();
    else whenIdle(() => { if (sitesDirty) drawSiteList(); });
  },
  show(first, focusSites) {
    if (sitesDirty) drawSiteList();
    if (focusSites) $("siteSearch").focus({ preventScroll: true });
  },
});
