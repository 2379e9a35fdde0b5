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
