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
