// Migrate: one site onto another, with a typed confirmation and timed stages.
requireWord("migrateDialog", "migrateConfirm", "migrateGo", "MIGRATE");

let migrationCopied = null;
const ARCHIVE_CHANGED = /file changed as we read it|Archive changed while reading/i;

function fillSiteSelect(select, value) {
  const names = state.sites.map((s) => String(s.name));
  const same = select.options.length === names.length && names.every((n, i) => select.options[i].value === n);
  if (!same) {
    select.replaceChildren(...names.map((n) => {
      const o = el("option", "", n);
      o.value = n;
      return o;
    }));
  }
  select.value = value;
}

function siteSub(name) {
  const site = findSite(name);
  return site ? (site.host ? String(site.host) : tildePath(site.root)) : "";
}

function paintAvatar(node, name) {
  node.textContent = siteInitial(name);
  node.style.background = name ? siteColor(name) : "";
}

function migrationPair() {
  const names = state.sites.map((s) => String(s.name));
  let source = $("migSource").value;
  let target = $("migTarget").value;
  if (migrationCopied !== selected) {
    migrationCopied = selected;
    if (selected) source = selected;
  }
  if (!names.includes(source)) source = names.includes(selected) ? selected : names[0] || "";
  if (!names.includes(target)) target = names.find((n) => n !== source) || "";
  return { source, target };
}

function migrationSentence(source, target) {
  const box = $("migSentence");
  box.replaceChildren();
  if (!source || !target) { box.textContent = "Choose a source and a target to see what will happen."; return; }
  if (source === target) { box.textContent = "Source and target are the same site. Choose a different target."; return; }
  box.append("Everything on ", el("strong", "", target), " is replaced by " + source + ". This cannot be undone.");
  const from = $("migFrom").value;
  const to = $("migTo").value;
  if (from && to) box.append(" Every reference to " + from + " becomes " + to + ".");
}

function renderMigration() {
  if (activeView !== "migration") return;
  const { source, target } = migrationPair();
  fillSiteSelect($("migSource"), source);
  fillSiteSelect($("migTarget"), target);
  paintAvatar($("migSourceAvatar"), source);
  paintAvatar($("migTargetAvatar"), target);
  $("migSourceSub").textContent = siteSub(source);
  $("migTargetSub").textContent = siteSub(target);
  paintAvatar($("migFromAvatar"), source);
  paintAvatar($("migToAvatar"), target);
  $("migFromName").textContent = source || "—";
  $("migToName").textContent = target || "—";
  $("migScopeBadge").textContent = scopeLabel(migrationScope);
  // The dialog can pick a scope with no card; the first card keeps the focus then.
  const focusable = ["content-db", "full"].includes(migrationScope) ? migrationScope : "content-db";
  document.querySelectorAll("#migScopeCards [data-migration-scope]").forEach((card) => {
    card.setAttribute("aria-checked", String(card.dataset.migrationScope === migrationScope));
    card.tabIndex = card.dataset.migrationScope === focusable ? 0 : -1;
  });
  const off = state.sites.length < 2 || actionBusy;
  $("migSource").disabled = off;
  $("migTarget").disabled = off;
  $("migrateBtn").disabled = off;
  migrationSentence(source, target);
}

// The same site on both sides moves the other select to the first different site.
function pickMigrationSide(changed) {
  const names = state.sites.map((s) => String(s.name));
  const src = $("migSource");
  const dst = $("migTarget");
  if (src.value === dst.value) {
    const other = changed === src ? dst : src;
    other.value = names.find((n) => n !== changed.value) || "";
  }
  renderMigration();
}

function openMigration() {
  const source = $("migSource").value;
  const target = $("migTarget").value;
  if (state.sites.length < 2) { showToast("warning", "Migration needs two sites", "Add a source and target site before migrating."); return; }
  if (!source || !target || source === target) { showToast("warning", "Choose two different sites", "Source and target must be different."); return; }
  const d = $("migrateDialog");
  prepareDialog(d);
  d.dataset.source = source;
  d.dataset.target = target;
  $("migrateSummary").textContent = "Migrate " + source + " to " + target + ". Source backup will be created first; target can be overwritten.";
  $("migrateScope").value = migrationScope;
  migrateWarning();
  openDialog(d, $("migrateConfirm"));
}

function migrateWarning() {
  const d = $("migrateDialog");
  $("migrateWarning").textContent = "This overwrites " + d.dataset.target + " with " + d.dataset.source + " (" + scopeLabel(migrationScope) + "). What is on " + d.dataset.target + " now is replaced.";
}

async function confirmMigration() {
  const d = $("migrateDialog");
  if (!confirmed(d) || d.dataset.locked) return;
  const source = d.dataset.source;
  const target = d.dataset.target;
  const scope = migrationScope;
  const steps = ["Create source backup", "Restore target", "Sync config", "Replace URLs"];
  const stages = [
    { title: "Creating source backup", detail: "Creating a fresh backup of " + source + " before touching " + target + ".", status: "Backing up", progress: 18, steps, step: 0, ms: 1600, log: "Step 1/4: creating source backup." },
    { title: "Restoring target", detail: "Restoring selected migration scope into " + target + ".", status: "Restoring", progress: 46, steps, step: 1, ms: 2200, log: "Step 2/4: restoring target site." },
    { title: "Syncing config", detail: "Preserving target credentials and syncing table_prefix when needed.", status: "Syncing", progress: 68, steps, step: 2, ms: 1600, log: "Step 3/4: syncing target config." },
    { title: "Replacing URLs", detail: "Replacing source URLs with target URLs when the database is included.", status: "Replacing", progress: 88, steps, step: 3, ms: 1800, log: "Step 4/4: replacing URLs and finalizing." },
  ];
  setBusy(true);
  setModalAlert("migrateAlert", "", "", "");
  lockDialog(d, true);
  log("Running migration from " + source + " to " + target + "...");
  const stop = startOperationStages(stages, "migrateProgress");
  try {
    const res = await api("/api/migrations", { method: "POST",
      body: { source, target, scope, from_url: $("migFrom").value, to_url: $("migTo").value, yes: true } });
    stop();
    lockDialog(d, false);
    clearConfirm(d);
    const text = answerLog(res);
    const warned = ARCHIVE_CHANGED.test(text);
    const title = warned ? "Migration complete with warnings" : "Migration complete";
    const status = warned ? "Warning" : "Complete";
    const detail = source + " was migrated to " + target + ".";
    setProgressBlock("migrateProgress", true, title, status, 100, 3);
    setModalAlert("migrateAlert", warned ? "warning" : "success", title, detail);
    setOperation(warned ? "warning" : "success", title, detail, status, 100, steps);
    showToast(warned ? "warning" : "success", warned ? "Migration warning" : title, detail);
    log((text ? text + "\n" : "") + "Migration backup: " + String(res.path || ""));
    await reloadAfterAction();
  } catch (err) {
    stop();
    const reached = stop.stage();
    lockDialog(d, false);
    reportDialogFailure("migrate", "Migration failed", err, stages[reached].progress, reached, steps.slice(0, reached + 1));
  } finally {
    setBusy(false);
  }
}

function chooseMigrationScope(scope) {
  migrationScope = scope;
  renderMigration();
}

registerScreen({
  views: ["migration"],
  bind() {
    $("migSource").addEventListener("change", () => pickMigrationSide($("migSource")));
    $("migTarget").addEventListener("change", () => pickMigrationSide($("migTarget")));
    $("migFrom").addEventListener("input", () => migrationSentence($("migSource").value, $("migTarget").value));
    $("migTo").addEventListener("input", () => migrationSentence($("migSource").value, $("migTarget").value));
    $("migScopeCards").addEventListener("click", (e) => {
      const card = e.target.closest("[data-migration-scope]");
      if (card) chooseMigrationScope(card.dataset.migrationScope);
    });
    $("migScopeCards").addEventListener("keydown", (e) => {
      if (!["ArrowRight", "ArrowDown", "ArrowLeft", "ArrowUp"].includes(e.key)) return;
      e.preventDefault();
      chooseMigrationScope(migrationScope === "full" ? "content-db" : "full");
      $("migScopeCards").querySelector('[data-migration-scope="' + migrationScope + '"]').focus();
    });
    $("migrateBtn").addEventListener("click", openMigration);
    $("migrateScope").addEventListener("change", (e) => { migrationScope = e.target.value; migrateWarning(); renderMigration(); });
    $("migrateGo").addEventListener("click", confirmMigration);
  },
  render: renderMigration,
  show(first) {
    if (first) renderMigration();
  },
});
