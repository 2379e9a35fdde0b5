const VIEWS = ["sites", "overview", "backups", "migration", "updates", "tools", "users", "security", "servers", "activity"];
const perSiteViews = ["overview", "migration", "updates", "tools", "users", "security"];
const SITE_COLORS = ["#1b7f4c", "#0f8b8d", "#2c6fb3", "#3e8e5a", "#5b6ea8", "#0b7a6a", "#7d8a2f", "#8f6b3a", "#4a6f8a", "#5c7f3f"];
const MONTH_MS = 31 * 86400000;
const SCOPES = ["full", "content-db", "content", "database"];

const state = { sites: [], backups: [], backup_dir: "", home_dir: "" };
let selected = "";
let activeView = "sites";
let query = "";
let actionBusy = false;
let recentFailures = [];
let backupScope = readScope();
let pinned = readPinned();
let siteSort = readSort();
const picked = new Set();
let backgroundState = null;
let logLines = ["Ready."];
const siteInfo = {};
const siteUsers = {};
const scanLoading = {};
const usersLoading = {};
let migrationScope = "content-db";
const operationState = { visible: false, tone: "idle", title: "", detail: "", status: "", progress: 0, steps: [], current: 0 };

const $ = (id) => document.getElementById(id);
