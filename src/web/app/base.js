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

// The page runs beside the program (its own window, or a browser on the same
// machine for sitewarden-serve), so the platform the page sees is the program's.
const ON_MAC = /^Mac/i.test((navigator.userAgentData && navigator.userAgentData.platform) || navigator.platform || "");
const platformWords = ON_MAC
  ? { reveal: "Show in Finder", appearance: "Follow the Mac, or pick one." }
  : { reveal: "Show in folder", appearance: "Follow the system, or pick one." };
