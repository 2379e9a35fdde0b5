// Tools: plugins and themes, database cleanup, search and replace. Every
// change on the site goes through the program, which takes a snapshot first.

// The word changes per action; this first entry binds the field's listeners.
requireWord("toolDialog", "toolConfirm", "toolGo", "DELETE");

const tools = {
  site: "",
  items: null, loading: false, error: "",
  ticked: new Set(),
  cleanup: null, counting: false, countError: "", cleanTicked: new Set(),
  preview: null, previewing: false, previewError: "",
};
let toolRun = null;

function toolsPath(site, tail) {
  return "/api/sites/" + encodeURIComponent(site) + tail;
}

function kindWord(kind, n) {
  return n === 1 ? kind : kind + "s";
}

// Drops everything that belongs to another site.
function resetTools(site) {
  Object.assign(tools, {
    site, items: null, loading: false, error: "", cleanup: null, counting: false, countError: "",
    preview: null, previewing: false, previewError: "",
  });
  tools.ticked.clear();
  tools.cleanTicked.clear();
}

// ---- Plugins and themes

function extKey(e) {
  return e.kind + ":" + e.name;
}
function extActive(e) {
  return String(e.status || "").startsWith("active");
}
function extHasUpdate(e) {
  return e.update === "available";
}
function extOrder(a, b) {
  if (a.kind !== b.kind) return a.kind === "plugin" ? -1 : 1;
  if (extActive(a) !== extActive(b)) return extActive(a) ? -1 : 1;
  return a.name < b.name ? -1 : a.name > b.name ? 1 : 0;
}

function normalisedItems(list) {
  return (Array.isArray(list) ? list : [])
    .filter((e) => e && typeof e === "object" && (e.kind === "plugin" || e.kind === "theme") && typeof e.name === "string")
    .map((e) => ({
      kind: e.kind, name: e.name, title: typeof e.title === "string" ? e.title : "",
      status: String(e.status || ""), version: String(e.version || ""), update: String(e.update || ""),
      update_version: String(e.update_version || ""),
      search: (e.name + "\n" + (typeof e.title === "string" ? e.title : "")).toLowerCase(),
    }))
    .sort(extOrder);
}

// One request for the site the lists belong to: tools[flag] is set while it
// runs, tools[errorKey] takes a failure's summary, and an answer that
// arrives after the selection moved on is dropped.
async function requestForSite(tail, options, flag, errorKey, apply, failed) {
  const site = selected;
  if (!site) return;
  tools[flag] = true;
  tools[errorKey] = "";
  render();
  try {
    const res = await api(toolsPath(site, tail), options);
    if (tools.site === site) apply(res);
  } catch (err) {
    if (tools.site === site) {
      tools[errorKey] = errorSummary(err);
      if (failed) failed(err);
    }
  } finally {
    if (tools.site === site) tools[flag] = false;
  }
  render();
}

function loadExtensions() {
  return requestForSite("/extensions", undefined, "loading", "error", (res) => {
    tools.items = normalisedItems(res.items);
    const keys = new Set(tools.items.map(extKey));
    for (const k of Array.from(tools.ticked)) if (!keys.has(k)) tools.ticked.delete(k);
  }, () => { tools.items = null; });
}

function extButton(label, act, key, tone) {
  const b = el("button", "btn small" + (tone ? " " + tone : ""), label);
  b.type = "button";
  b.dataset.act = act;
  b.dataset.key = act + ":" + key;
  b.disabled = actionBusy;
  return b;
}

function extRow(e) {
  const key = extKey(e);
  const row = el("div", "ext-row");
  row.dataset.ext = key;
  const tick = el("input");
  tick.type = "checkbox";
  tick.checked = tools.ticked.has(key);
  tick.dataset.key = "tick:" + key;
  tick.setAttribute("aria-label", "Select " + (e.title || e.name));
  const text = el("div", "ext-text");
  const title = el("span", "ext-title", e.title || e.name);
  title.title = e.title || e.name;
  text.append(title, el("span", "ext-sub mono", e.name + (e.version ? " · v" + e.version : "")));
  const marks = el("div", "ext-marks");
  if (extHasUpdate(e)) {
    const badge = el("span", "badge", e.update_version ? e.version + " → " + e.update_version : "new");
    badge.dataset.tone = "blue";
    marks.append(badge);
  }
  const status = el("span", "badge", extActive(e) ? "Active" : "Inactive");
  if (extActive(e)) status.dataset.tone = "good";
  marks.append(status);
  const actions = el("div", "ext-actions");
  if (extHasUpdate(e)) actions.append(extButton("Update", "update", key, "primary"));
  if (e.kind === "plugin" && extActive(e)) actions.append(extButton("Deactivate", "deactivate", key));
  if (!extActive(e)) actions.append(extButton("Activate", "activate", key));
  if (!(e.kind === "theme" && extActive(e))) actions.append(extButton("Delete", "delete", key, "danger-ghost"));
  row.append(tick, text, marks, actions);
  return row;
}

function toolNote(text, tone) {
  const p = el("p", "empty ext-note", text);
  if (tone) p.dataset.tone = tone;
  return p;
}

function renderExtensions() {
  const site = currentSite();
  const list = $("extList");
  const items = tools.items || [];
  const updates = items.filter(extHasUpdate);
  $("extCount").textContent = tools.items ? String(items.length) : "—";
  $("extUpdates").hidden = updates.length === 0;
  $("extUpdates").textContent = updates.length + (updates.length === 1 ? " update" : " updates");
  $("extUpdateAll").hidden = updates.length === 0;
  $("extUpdateAllText").textContent = "Update all (" + updates.length + ")";
  $("extUpdateAll").disabled = !site || actionBusy;
  $("extReload").disabled = !site || actionBusy || tools.loading;
  const n = tools.ticked.size;
  $("extBar").hidden = n === 0;
  $("extPicked").textContent = n + " selected";
  $("extBar").querySelectorAll("button").forEach((b) => { b.disabled = actionBusy && b.dataset.bulk !== "clear"; });

  if (tools.loading && !tools.items) { list.replaceChildren(toolNote("Reading plugins and themes…")); return; }
  if (tools.error) {
    const box = el("div", "ext-note");
    box.append(el("p", "empty-title", "Could not read the list"), el("p", "empty", tools.error));
    list.replaceChildren(box);
    return;
  }
  if (!tools.items) { list.replaceChildren(); return; }
  if (!items.length) { list.replaceChildren(toolNote("No plugins or themes found.")); return; }
  drawExtensionRows(list);
}

// The rows are built once per answer; a redraw or a keystroke of the filter
// only shows, hides and updates the rows already there, which keeps a list
// of hundreds quick.
let extDrawn = { items: null, rows: [], groups: {}, none: null };
function drawExtensionRows(list) {
  if (extDrawn.items !== tools.items) {
    const nodes = [];
    const rows = [];
    const groups = {};
    for (const e of tools.items) {
      if (!groups[e.kind]) {
        groups[e.kind] = el("h3", "ext-group", e.kind === "plugin" ? "Plugins" : "Themes");
        nodes.push(groups[e.kind]);
      }
      const row = extRow(e);
      rows.push([e, row, row.querySelector("input"), row.querySelectorAll("button")]);
      nodes.push(row);
    }
    const none = toolNote("Nothing matches that filter.");
    nodes.push(none);
    extDrawn = { items: tools.items, rows, groups, none };
    list.replaceChildren(...nodes);
  } else if (extDrawn.none.parentNode !== list) {
    list.replaceChildren(...Object.values(extDrawn.groups), ...extDrawn.rows.map((r) => r[1]), extDrawn.none);
    // Headings go back before their first row.
    for (const kind of Object.keys(extDrawn.groups)) {
      const first = extDrawn.rows.find((r) => r[0].kind === kind);
      if (first) list.insertBefore(extDrawn.groups[kind], first[1]);
    }
  }
  const q = $("extFilter").value.trim().toLowerCase();
  const seen = {};
  for (const [e, row, tick, buttons] of extDrawn.rows) {
    const show = !q || e.search.includes(q);
    if (row.hidden === show) row.hidden = !show;
    if (show) seen[e.kind] = true;
    const ticked = tools.ticked.has(extKey(e));
    if (tick.checked !== ticked) tick.checked = ticked;
    for (const b of buttons) if (b.disabled !== actionBusy) b.disabled = actionBusy;
  }
  for (const kind of Object.keys(extDrawn.groups)) extDrawn.groups[kind].hidden = !seen[kind];
  extDrawn.none.hidden = Object.keys(seen).length > 0;
}

function findExt(key) {
  return (tools.items || []).find((e) => extKey(e) === key) || null;
}

function failedNames(failed) {
  return failed && typeof failed === "object" ? Object.keys(failed).map((k) => [k, String(failed[k])]) : [];
}

// One action on names of one kind; reports its own outcome and throws on error.
async function extensionAction(kind, names, action) {
  const site = selected;
  const verb = { activate: "Activated", deactivate: "Deactivated", delete: "Deleted", update: "Updated" }[action];
  try {
    const res = await api(toolsPath(site, "/extensions"), {
      method: "POST", body: { kind, names, action, snapshot: action !== "activate", yes: true },
    });
    const out = res.result && typeof res.result === "object" ? res.result : {};
    if (answerLog(res)) appendLog(answerLog(res));
    const done = Array.isArray(out.done) ? out.done : [];
    const failed = failedNames(out.failed);
    if (failed.length) {
      showToast("warning", done.length + " done, " + failed.length + " failed", failed.map(([n, why]) => n + ": " + why).join(" · "));
    } else {
      showToast("success", verb + " " + done.length + " " + kindWord(kind, done.length), out.snapshot ? "Snapshot saved first." : "");
    }
  } catch (err) {
    showToast("error", "Could not " + action + " " + kind, errorSummary(err));
    logFailure("Could not " + action + " " + kind, err);
    throw err;
  } finally {
    tools.ticked.clear();
    if (tools.site === site) loadExtensions();
    if (action === "update") refreshDashboard(false);
  }
}

async function busyRun(fn) {
  setBusy(true);
  try { await fn(); } catch (err) { /* already reported */ } finally { setBusy(false); }
}

function startExtensionAction(kind, names, action) {
  if (!names.length || actionBusy) return;
  if (action !== "delete") { busyRun(() => extensionAction(kind, names, action)); return; }
  const n = names.length;
  const word = kindWord(kind, n);
  openToolConfirm({
    title: "Delete " + n + " " + word,
    strong: "This removes the files from the server.",
    text: names.join(", ") + " will be deleted from " + selected + ". Settings stored in the database stay; the code goes.",
    note: "A full backup is taken first, so the " + word + " can be restored from it.",
    word: "DELETE", button: "Delete",
    run: () => extensionAction(kind, names, "delete"),
  });
}

function bulkAction(action) {
  if (action === "clear") { tools.ticked.clear(); render(); return; }
  const picked = (tools.items || []).filter((e) => tools.ticked.has(extKey(e)));
  if (!picked.length) return;
  const kinds = new Set(picked.map((e) => e.kind));
  if (kinds.size > 1) {
    showToast("warning", "Pick plugins or themes, not both", "Run the action on one kind at a time.");
    return;
  }
  startExtensionAction(picked[0].kind, picked.map((e) => e.name), action);
}

async function updateAll() {
  const site = selected;
  const items = (tools.items || []).filter(extHasUpdate);
  if (!site || !items.length || actionBusy) return;
  setBusy(true);
  let done = 0;
  const failed = [];
  let snapshot = "";
  try {
    for (const kind of ["plugin", "theme"]) {
      const names = items.filter((e) => e.kind === kind).map((e) => e.name);
      if (!names.length) continue;
      const res = await api(toolsPath(site, "/extensions"), {
        method: "POST", body: { kind, names, action: "update", snapshot: !snapshot, yes: true },
      });
      if (answerLog(res)) appendLog(answerLog(res));
      const out = res.result && typeof res.result === "object" ? res.result : {};
      if (out.snapshot) snapshot = String(out.snapshot);
      done += Array.isArray(out.done) ? out.done.length : 0;
      failed.push(...failedNames(out.failed));
    }
    if (failed.length) showToast("warning", "Updated " + done + ", " + failed.length + " failed", failed.map(([n, why]) => n + ": " + why).join(" · "));
    else showToast("success", "Updated " + done + (done === 1 ? " item" : " items"), snapshot ? "Snapshot saved first." : "");
  } catch (err) {
    showToast("error", "Update all stopped", errorSummary(err));
    logFailure("Update all stopped", err);
  } finally {
    setBusy(false);
    tools.ticked.clear();
    if (tools.site === site) loadExtensions();
    refreshDashboard(false);
  }
}

// ---- Database cleanup

function countCleanup() {
  return requestForSite("/cleanup", undefined, "counting", "countError", (res) => {
    tools.cleanup = (Array.isArray(res.items) ? res.items : []).filter((i) => i && typeof i === "object" && typeof i.key === "string")
      .map((i) => ({ key: i.key, label: String(i.label || i.key), detail: String(i.detail || ""), count: Number(i.count) || 0, safe: i.safe === true }));
    tools.cleanTicked = new Set(tools.cleanup.filter((i) => i.safe && i.count > 0).map((i) => i.key));
  }, () => { tools.cleanup = null; });
}

function tickedCleanup() {
  return (tools.cleanup || []).filter((i) => tools.cleanTicked.has(i.key) && i.count > 0);
}

function renderCleanup() {
  const box = $("cleanList");
  $("cleanCount").disabled = !currentSite() || actionBusy || tools.counting;
  $("cleanGo").disabled = actionBusy || tickedCleanup().length === 0;
  if (tools.counting) { box.replaceChildren(toolNote("Counting…")); return; }
  if (tools.countError) {
    const d = el("div", "ext-note");
    d.append(el("p", "empty-title", "Could not count"), el("p", "empty", tools.countError));
    box.replaceChildren(d);
    return;
  }
  if (!tools.cleanup) { box.replaceChildren(toolNote("Press Count to see what can be removed.")); return; }
  if (!tools.cleanup.length) { box.replaceChildren(toolNote("Nothing could be counted on this site.")); return; }
  box.replaceChildren(...tools.cleanup.map((i) => {
    const row = el("label", "clean-row");
    const tick = el("input");
    tick.type = "checkbox";
    tick.dataset.clean = i.key;
    tick.checked = tools.cleanTicked.has(i.key) && i.count > 0;
    tick.disabled = i.count === 0 || actionBusy;
    const text = el("span", "clean-text");
    text.append(el("span", "clean-label", i.label), el("span", "muted", i.detail));
    row.append(tick, text, el("span", "clean-count", i.count.toLocaleString("en-GB")));
    return row;
  }));
}

function openCleanup() {
  const chosen = tickedCleanup();
  if (!chosen.length) return;
  const total = chosen.reduce((s, i) => s + i.count, 0);
  const optimize = $("cleanOptimize").checked;
  const site = selected;
  openToolConfirm({
    title: "Remove " + total + " rows from the database",
    text: "This deletes: " + chosen.map((i) => i.label + " (" + i.count + ")").join(", ") + "."
      + (optimize ? " Tables are optimised afterwards to reclaim the space." : ""),
    note: "A database backup is taken first. Anything removed is in it.",
    word: "CLEAN", button: "Clean",
    run: async () => {
      const res = await api(toolsPath(site, "/cleanup"), { method: "POST", body: { keys: chosen.map((i) => i.key), optimize, yes: true } });
      if (answerLog(res)) appendLog(answerLog(res));
      const out = res.result && typeof res.result === "object" ? res.result : {};
      const removed = out.removed && typeof out.removed === "object" ? Object.values(out.removed).reduce((s, n) => s + (Number(n) || 0), 0) : 0;
      const failed = failedNames(out.failed).length;
      const title = "Removed " + plural(removed, "row") + (failed ? ", " + plural(failed, "step") + " failed" : "");
      showToast(failed ? "warning" : "success", title, (out.optimized ? "Tables optimised. " : "") + (out.snapshot ? "Snapshot saved first." : ""));
      if (tools.site === site) { tools.cleanup = null; tools.cleanTicked.clear(); }
      refreshDashboard(false);
    },
  });
}

// ---- Search and replace

function replaceFields() {
  return { search: $("replaceSearch").value, replace: $("replaceWith").value, all: $("replaceAll").checked };
}

// The real run is offered only for exactly what was previewed.
function previewMatches() {
  const p = tools.preview;
  const f = replaceFields();
  return !!p && p.dry && p.total > 0 && p.search === f.search && p.replace === f.replace && p.all === f.all;
}

function renderReplace() {
  const site = currentSite();
  const f = replaceFields();
  $("replacePreview").disabled = !site || actionBusy || tools.previewing || f.search.trim() === "";
  $("replaceGo").disabled = !site || actionBusy || !previewMatches();
  const box = $("replaceResult");
  const p = tools.preview;
  box.hidden = !tools.previewing && !tools.previewError && !p;
  if (tools.previewing) { box.replaceChildren(toolNote("Previewing…")); return; }
  if (tools.previewError) {
    box.replaceChildren(el("p", "empty-title", "Preview failed."), el("p", "empty", tools.previewError));
    return;
  }
  if (!p) { box.replaceChildren(); return; }
  if (p.total === 0) { box.replaceChildren(toolNote("No matches. Nothing would change.")); return; }
  const cols = p.tables.length;
  const head = el("p", "replace-total", p.total + (p.total === 1 ? " replacement" : " replacements") + " across "
    + cols + (cols === 1 ? " column" : " columns") + (p.dry ? " — preview, nothing written" : ""));
  const list = el("ul", "replace-list");
  for (const t of p.tables.slice(0, 40)) {
    const li = el("li");
    li.append(el("span", "mono replace-col", t.table + "." + t.column), el("span", "replace-n", String(t.replacements)));
    list.append(li);
  }
  const nodes = [head, list];
  if (cols > 40) nodes.push(el("p", "muted", "…and " + (cols - 40) + " more"));
  box.replaceChildren(...nodes);
}

function replaceResult(res, f) {
  const out = res.result && typeof res.result === "object" ? res.result : {};
  const tables = (Array.isArray(out.tables) ? out.tables : []).filter((t) => t && typeof t === "object")
    .map((t) => ({ table: String(t.table || ""), column: String(t.column || ""), replacements: Number(t.replacements) || 0 }));
  return { ...f, dry: out.dry_run !== false, total: Number(out.total) || 0, tables, snapshot: String(out.snapshot || "") };
}

function previewReplace() {
  const f = replaceFields();
  if (f.search.trim() === "") return undefined;
  tools.preview = null;
  return requestForSite("/replace", { method: "POST", body: { search: f.search, replace: f.replace, dry_run: true, all_tables: f.all } },
    "previewing", "previewError", (res) => { tools.preview = replaceResult(res, f); },
    (err) => appendLog("Preview failed.\n" + errorDetails(err)));
}

function openReplace() {
  if (!previewMatches()) return;
  const p = tools.preview;
  const site = selected;
  openToolConfirm({
    title: "Replace in " + site,
    text: p.total + (p.total === 1 ? " occurrence" : " occurrences") + " of " + p.search + " become "
      + (p.replace === "" ? "(nothing)" : p.replace) + ", everywhere in the database"
      + (p.all ? ", including tables outside the WordPress prefix" : "") + ".",
    note: "A database backup is taken first. If the result is wrong, restore it.",
    word: "REPLACE", button: "Replace",
    run: async () => {
      const res = await api(toolsPath(site, "/replace"), {
        method: "POST", body: { search: p.search, replace: p.replace, dry_run: false, all_tables: p.all, yes: true },
      });
      if (answerLog(res)) appendLog(answerLog(res));
      const done = replaceResult(res, p);
      showToast("success", "Replaced " + done.total + (done.total === 1 ? " occurrence" : " occurrences"), done.snapshot ? "Snapshot saved first." : "");
      if (tools.site === site) tools.preview = null;
      refreshDashboard(false);
    },
  });
}

// ---- The one confirmation every change on a site goes through

function openToolConfirm(opts) {
  const d = $("toolDialog");
  requireWord("toolDialog", "toolConfirm", "toolGo", opts.word);
  prepareDialog(d);
  toolRun = opts.run;
  $("toolTitle").textContent = opts.title;
  const text = $("toolText");
  text.replaceChildren();
  if (opts.strong) text.append(el("strong", "", opts.strong), document.createTextNode(" "));
  text.append(document.createTextNode(opts.text));
  $("toolSnapshot").textContent = opts.note;
  $("toolWordLabel").textContent = "Type " + opts.word + " to continue";
  $("toolGo").textContent = opts.button || "Continue";
  openDialog(d, $("toolConfirm"));
}

async function confirmTool() {
  const d = $("toolDialog");
  if (!confirmed(d) || d.dataset.locked || !toolRun) return;
  const run = toolRun;
  lockDialog(d, true);
  setBusy(true);
  $("toolGo").disabled = true;
  setModalAlert("toolAlert", "", "", "");
  setProgressBlock("toolProgress", true, "Taking a snapshot first", "Backing up", 25, 0, "running");
  try {
    await run();
    lockDialog(d, false);
    clearConfirm(d);
    toolRun = null;
    d.close();
  } catch (err) {
    lockDialog(d, false);
    setModalAlert("toolAlert", "error", "That did not complete", errorSummary(err));
    logFailure("That did not complete", err);
    setProgressBlock("toolProgress", false);
    syncConfirm(d);
  } finally {
    if (d.dataset.locked) lockDialog(d, false);
    setBusy(false);
  }
}

function renderTools() {
  if (activeView !== "tools") return;
  // Lists of another site are never shown, not even for one frame.
  if (selected !== tools.site) {
    resetTools(selected);
    if (selected) { loadExtensions(); return; }
  }
  renderExtensions();
  renderCleanup();
  renderReplace();
}

registerScreen({
  views: ["tools"],
  bind() {
    $("extReload").addEventListener("click", loadExtensions);
    $("extFilter").addEventListener("input", renderExtensions);
    $("extUpdateAll").addEventListener("click", updateAll);
    $("extBar").addEventListener("click", (e) => {
      const b = e.target.closest("[data-bulk]");
      if (b && !b.disabled) bulkAction(b.dataset.bulk);
    });
    $("extList").addEventListener("change", (e) => {
      const row = e.target.closest("[data-ext]");
      if (!row || e.target.type !== "checkbox") return;
      if (e.target.checked) tools.ticked.add(row.dataset.ext); else tools.ticked.delete(row.dataset.ext);
      renderExtensions();
    });
    $("extList").addEventListener("click", (e) => {
      const act = e.target.closest("[data-act]");
      const row = e.target.closest("[data-ext]");
      const ext = row && findExt(row.dataset.ext);
      if (!act || !ext || act.disabled) return;
      startExtensionAction(ext.kind, [ext.name], act.dataset.act);
    });
    $("cleanCount").addEventListener("click", countCleanup);
    $("cleanList").addEventListener("change", (e) => {
      const key = e.target.dataset.clean;
      if (!key) return;
      if (e.target.checked) tools.cleanTicked.add(key); else tools.cleanTicked.delete(key);
      renderCleanup();
    });
    $("cleanGo").addEventListener("click", openCleanup);
    for (const id of ["replaceSearch", "replaceWith", "replaceAll"]) $(id).addEventListener("input", renderReplace);
    $("replaceAll").addEventListener("change", renderReplace);
    $("replacePreview").addEventListener("click", previewReplace);
    $("replaceGo").addEventListener("click", openReplace);
    $("toolGo").addEventListener("click", confirmTool);
  },
  render: renderTools,
  show(first) {
    if (!first) return;
    if (selected !== tools.site) resetTools(selected);
    if (!tools.items && !tools.loading && selected) loadExtensions();
    else renderTools();
  },
});
