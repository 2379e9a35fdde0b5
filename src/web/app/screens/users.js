// Users: the site's WordPress accounts, with create, change and delete.
requireWord("deleteUserDialog", "deleteUserConfirm", "deleteUserGo", "DELETE USER");

const USER_ROLES = ["subscriber", "contributor", "author", "editor", "administrator"];

function userRoles(u) {
  return Array.isArray(u.roles) ? u.roles.map(String) : typeof u.roles === "string" && u.roles ? u.roles.split(/[,\s]+/) : [];
}

function matchingUsers(users) {
  const q = $("userSearch").value.trim().toLowerCase();
  const role = $("userRole").value;
  return users.filter((u) => {
    const roles = userRoles(u);
    const text = [u.login, u.email, u.display_name, roles.join(" ")].map((v) => String(v || "")).join(" ").toLowerCase();
    return (!q || text.includes(q)) && (!role || roles.includes(role));
  });
}

function userRow(u) {
  const row = el("tr");
  row.dataset.user = String(u.id);
  const roles = userRoles(u);
  const badge = el("span", "badge", roles.length ? roles.join(", ") : "-");
  badge.dataset.tone = roles.includes("administrator") ? "warn" : "blue";
  const roleCell = el("td");
  roleCell.append(badge);
  const actions = el("td", "actions");
  const edit = el("button", "btn small", "Edit");
  edit.type = "button";
  edit.dataset.act = "edit";
  edit.dataset.key = "edit-user:" + u.id;
  const del = el("button", "btn small danger-ghost", "Delete");
  del.type = "button";
  del.dataset.act = "delete";
  del.dataset.key = "delete-user:" + u.id;
  edit.disabled = actionBusy;
  del.disabled = actionBusy;
  actions.append(edit, del);
  row.append(el("td", "mono", u.id), el("td", "strong", u.login), el("td", "", u.email), roleCell,
    el("td", "", u.display_name ? u.display_name : "-"), actions);
  return row;
}

function renderUsers() {
  if (activeView !== "users") return;
  const site = currentSite();
  const name = site ? site.name : "";
  const cached = siteUsers[name];
  const loading = !!usersLoading[name];
  $("usersRefreshBtn").disabled = !site || actionBusy;
  $("userCreateBtn").disabled = !site || actionBusy;
  const body = $("usersBody");
  const empty = (title, detail, label) => {
    $("usersTable").hidden = true;
    $("usersEmpty").hidden = false;
    $("usersEmptyTitle").textContent = title;
    $("usersEmptyDetail").textContent = detail;
    $("usersEmptyBtn").textContent = label;
    $("usersEmptyBtn").disabled = !site || actionBusy;
  };
  if (!cached && loading) {
    $("usersCount").textContent = "—";
    $("usersTable").hidden = false;
    $("usersEmpty").hidden = true;
    const rows = [];
    for (let i = 0; i < 4; i++) {
      const tr = el("tr", "placeholder-row");
      for (let c = 0; c < 6; c++) { const td = el("td"); td.append(el("span", "placeholder-bar")); tr.append(td); }
      rows.push(tr);
    }
    body.replaceChildren(...rows);
    return;
  }
  if (cached && cached.error) {
    $("usersCount").textContent = "0";
    body.replaceChildren();
    empty("Could not load users", errorSummary({ message: cached.error }), "Try again");
    return;
  }
  const users = cached && Array.isArray(cached.users) ? cached.users.filter((u) => u && typeof u === "object") : [];
  const shown = matchingUsers(users);
  $("usersCount").textContent = String(shown.length);
  if (!shown.length) {
    body.replaceChildren();
    empty("No users visible", users.length ? "No users match the current search or role filter."
      : "Refresh users for the selected site to manage accounts.", "Refresh users");
    return;
  }
  $("usersTable").hidden = false;
  $("usersEmpty").hidden = true;
  const focusKey = document.activeElement && body.contains(document.activeElement) ? document.activeElement.dataset.key : "";
  body.replaceChildren(...shown.map(userRow));
  if (focusKey) {
    const again = body.querySelector('[data-key="' + CSS.escape(focusKey) + '"]');
    if (again && !again.disabled) again.focus({ preventScroll: true });
  }
}

function openUserDialog(user) {
  const d = $("userDialog");
  prepareDialog(d);
  d.dataset.userId = user ? String(user.id) : "";
  d.dataset.site = selected;
  $("userTitle").textContent = user ? "Edit user" : "Create user";
  $("userGo").textContent = user ? "Save changes" : "Create user";
  $("userLogin").value = user ? String(user.login || "") : "";
  $("userLogin").readOnly = !!user;
  $("userEmail").value = user ? String(user.email || "") : "";
  $("userEmail").required = !user;
  const first = user ? userRoles(user)[0] : "";
  $("userRoleField").value = USER_ROLES.includes(first) ? first : "subscriber";
  $("userPassword").value = "";
  $("userDisplay").value = user ? String(user.display_name || "") : "";
  openDialog(d, user ? $("userEmail") : $("userLogin"));
}

async function saveUser(e) {
  e.preventDefault();
  const d = $("userDialog");
  if (d.dataset.locked || $("userGo").disabled) return;
  if (!$("userForm").reportValidity()) return;
  const site = d.dataset.site;
  const id = d.dataset.userId;
  const login = $("userLogin").value.trim();
  const fields = { login, email: $("userEmail").value.trim(), role: $("userRoleField").value,
    password: $("userPassword").value, display_name: $("userDisplay").value.trim() };
  const steps = ["Validate user", "Run WP-CLI", "Refresh users"];
  setBusy(true);
  setModalAlert("userAlert", "", "", "");
  setProgressBlock("userProgress", true, id ? "Updating user" : "Creating user", "Running", 55, 1);
  setDialogLocked(d, true);
  setOperation("running", id ? "Updating user" : "Creating user",
    id ? "Updating user " + id + " on " + site + "." : "Creating " + login + " on " + site + ".", "Running", 50, steps, 1);
  const path = "/api/sites/" + encodeURIComponent(site) + "/users" + (id ? "/" + encodeURIComponent(id) : "");
  try {
    const res = await api(path, { method: id ? "PATCH" : "POST", body: fields });
    setDialogLocked(d, false);
    $("userLogin").readOnly = !!id;
    $("userGo").disabled = true;
    const title = id ? "User updated" : "User created";
    const detail = site + " users were updated.";
    setProgressBlock("userProgress", true, title, "Complete", 100, 2);
    setModalAlert("userAlert", "success", title, detail);
    setOperation("success", title, detail, "Complete", 100, ["Validated", "WP-CLI complete", "Users refreshed"]);
    showToast("success", title, detail);
    log(answerLog(res).trim() ? answerLog(res) : "User saved.");
    loadUsers(site, false);
    loadSiteInfo(site, false);
  } catch (err) {
    setDialogLocked(d, false);
    $("userLogin").readOnly = !!id;
    reportDialogFailure("user", "User action failed", err, 55, 1, ["Validate user", "Run WP-CLI", "Stopped"]);
  } finally {
    setBusy(false);
  }
}

function openDeleteUser(user) {
  const d = $("deleteUserDialog");
  prepareDialog(d);
  d.dataset.userId = String(user.id);
  d.dataset.login = String(user.login || "");
  d.dataset.site = selected;
  $("deleteUserSummary").textContent = "Delete " + user.login + " (#" + user.id + ") from " + selected + "?";
  openDialog(d, $("deleteUserConfirm"));
}

async function confirmDeleteUser() {
  const d = $("deleteUserDialog");
  if (!confirmed(d) || d.dataset.locked) return;
  const { userId: id, login, site } = d.dataset;
  setBusy(true);
  setModalAlert("deleteUserAlert", "", "", "");
  setProgressBlock("deleteUserProgress", true, "Deleting " + login, "Running", 55, 1);
  lockDialog(d, true);
  setOperation("running", "Deleting user", "Deleting " + login + " from " + site + ".", "Running", 50, ["Confirm delete", "Run WP-CLI", "Refresh users"], 1);
  try {
    const res = await api("/api/sites/" + encodeURIComponent(site) + "/users/" + encodeURIComponent(id), { method: "DELETE" });
    lockDialog(d, false);
    clearConfirm(d);
    const detail = login + " was removed from " + site + ".";
    setProgressBlock("deleteUserProgress", true, "User deleted", "Complete", 100, 2);
    setModalAlert("deleteUserAlert", "success", "User deleted", detail);
    setOperation("success", "User deleted", detail, "Complete", 100, ["Confirmed", "WP-CLI complete", "Users refreshed"]);
    showToast("success", "User deleted", login + " was removed.");
    log(answerLog(res).trim() ? answerLog(res) : "User deleted.");
    loadUsers(site, false);
    loadSiteInfo(site, false);
  } catch (err) {
    lockDialog(d, false);
    reportDialogFailure("deleteUser", "Delete failed", err, 55, 1, ["Confirm delete", "Run WP-CLI", "Stopped"]);
  } finally {
    setBusy(false);
  }
}

function findUser(id) {
  const cached = siteUsers[selected];
  const users = cached && Array.isArray(cached.users) ? cached.users : [];
  return users.find((u) => u && String(u.id) === id) || null;
}

registerScreen({
  views: ["users"],
  bind() {
    $("usersRefreshBtn").addEventListener("click", () => loadUsers(selected, true));
    $("usersEmptyBtn").addEventListener("click", () => loadUsers(selected, true));
    $("userCreateBtn").addEventListener("click", () => openUserDialog(null));
    $("userSearch").addEventListener("input", renderUsers);
    $("userRole").addEventListener("change", renderUsers);
    $("userForm").addEventListener("submit", saveUser);
    $("deleteUserGo").addEventListener("click", confirmDeleteUser);
    $("usersBody").addEventListener("click", (e) => {
      const act = e.target.closest("[data-act]");
      const row = e.target.closest("tr[data-user]");
      const user = row && findUser(row.dataset.user);
      if (!act || !user) return;
      if (act.dataset.act === "edit") openUserDialog(user);
      else if (act.dataset.act === "delete") openDeleteUser(user);
    });
  },
  render: renderUsers,
  show(first) {
    if (!first) return;
    if (selected && !siteUsers[selected] && !usersLoading[selected]) loadUsers(selected, false);
    else renderUsers();
  },
  reload() {
    if (selected) loadUsers(selected, false);
  },
});
