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
  out.push({ icon: "add", label: "Add site", hint: "Action", run: openAddSite });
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

function bindPalette() {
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
}
