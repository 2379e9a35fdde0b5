// Dialogs: focus returns to what opened them, even when a redraw replaced it.
let dialogsOpened = 0;
function openDialog(dialog, focusTarget) {
  const opener = document.activeElement;
  dialog.returnFocus = opener && opener !== document.body ? opener : null;
  dialog.returnKey = opener && opener.dataset ? opener.dataset.key || "" : "";
  if (!dialog.open) { dialog.openedAt = ++dialogsOpened; dialog.showModal(); }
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

// A dialog may open over another (the server wizard over add site): the
// last one opened is on top.
function topDialog() {
  const open = Array.from(document.querySelectorAll("dialog[open]"));
  return open.reduce((top, d) => (!top || (d.openedAt || 0) >= (top.openedAt || 0) ? d : top), null);
}

function trapTab(e) {
  const dialog = topDialog();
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

// Destructive dialogs name their confirmation word, its field and the button it enables.
const confirmWords = {};
function requireWord(dialogId, fieldId, buttonId, word) {
  confirmWords[dialogId] = [fieldId, buttonId, word];
}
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
