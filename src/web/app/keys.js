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
  const dialog = topDialog();
  if (e.key === "Tab") { trapTab(e); return; }
  if (e.key === "Escape") {
    if (!$("siteMenu").hidden) { e.preventDefault(); closeMenu(true); return; }
    if (!$("shortcuts").hidden) { e.preventDefault(); $("shortcuts").hidden = true; return; }
    return;
  }
  if (mod && e.key === "Enter") {
    if (!dialog) return;
    // Buttons of a hidden part of the dialog (a wizard's other steps) do not count.
    const btn = Array.from(dialog.querySelectorAll("button.primary, button.danger")).find((b) => !b.disabled && b.getClientRects().length > 0);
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
    if (activeView === "users") { $("userSearch").focus(); $("userSearch").select(); return; }
    if (activeView !== "sites") setView("sites", false);
    $("siteSearch").focus(); $("siteSearch").select();
  } else if (k === "1" || k === "2" || k === "3") {
    e.preventDefault();
    setView({ 1: "sites", 2: "backups", 3: "activity" }[k], k === "1");
  } else if (k === "/") { e.preventDefault(); toggleShortcuts(); }
}
