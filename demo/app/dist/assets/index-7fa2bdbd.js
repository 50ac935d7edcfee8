// The board's front end: three views of the agents' sessions, the menu-bar card, and the
// desktop functions when the page runs inside the desktop program.

const NAMES = { claude: "Claude Code", codex: "Codex", antigravity: "Antigravity" };
const VIEWS = ["now", "board", "usage"];
const STATE_LABELS = { permission: "Waiting", working: "Working", idle: "Idle", done: "Done" };
const BACKGROUND_TEXTS = {
  enabled: "On: the board keeps running after the window closes.",
  requires_approval: "Waiting for your approval in the system settings.",
  not_found: "Not available in this installation.",
  not_registered: "Off: the board stops when you quit Tarnwick.",
};

// The token comes in the address fragment, which the browser never sends to the server.
const token = new URLSearchParams(location.hash.slice(1)).get("token") || "";
const query = new URLSearchParams(location.search);
const desk = window.tarnwickDesktop;

const state = {
  view: "now",
  sessions: [],
  agents: [],
  drafts: [],
  filter: "",
  error: "",
  refreshSeconds: Number(localStorage.getItem("tarnwick.refresh")) || 5,
};

const $ = (id) => document.getElementById(id);

function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === "class") node.className = value;
    else if (key === "dataset") Object.assign(node.dataset, value);
    else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value);
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : String(child));
  }
  return node;
}

function displayName(provider) {
  if (typeof provider !== "string") return "";
  if (NAMES[provider]) return NAMES[provider];
  return provider.split(/(\s+)/).map((w) => w.charAt(0).toUpperCase() + w.slice(1).toLowerCase()).join("");
}

function ago(iso) {
  const time = Date.parse(iso);
  if (Number.isNaN(time)) return "";
  const seconds = Math.max(0, Math.round((Date.now() - time) / 1000));
  if (seconds < 10) return "just now";
  if (seconds < 60) return `${seconds} s ago`;
  if (seconds < 3600) return `${Math.round(seconds / 60)} min ago`;
  if (seconds < 86400) return `${Math.round(seconds / 3600)} h ago`;
  return `${Math.round(seconds / 86400)} d ago`;
}

function until(iso) {
  const time = Date.parse(iso);
  if (Number.isNaN(time)) return "";
  const minutes = Math.round((time - Date.now()) / 60000);
  if (minutes <= 0) return "resets now";
  if (minutes < 60) return `resets in ${minutes} min`;
  if (minutes < 1440) return `resets in ${Math.round(minutes / 60)} h`;
  return `resets in ${Math.round(minutes / 1440)} d`;
}

async function api(path) {
  const response = await fetch(`/api${path}`, {
    headers: { Authorization: `Bearer ${token}` },
    cache: "no-store",
  });
  if (response.status === 401) throw new Error("unauthorized");
  if (!response.ok) throw new Error(`the server answered ${response.status}`);
  return response.json();
}

const objects = (value) => (Array.isArray(value) ? value.filter((v) => v && typeof v === "object") : []);
const isWaiting = (s) => s.state === "permission" && s.approval && typeof s.approval === "object";
const ticketOf = (s) => (s.ticket && typeof s.ticket === "object" ? s.ticket : null);
const place = (s) => s.project || s.cwd || "";

function matches(session) {
  if (!state.filter) return true;
  const ticket = ticketOf(session);
  const text = [displayName(session.provider), place(session), session.approval?.summary, ticket?.title, ticket?.id]
    .filter((v) => typeof v === "string")
    .join(" ")
    .toLowerCase();
  return text.includes(state.filter);
}

function notice(text) {
  $("notice").textContent = text || "";
  $("notice").hidden = !text;
}

let toastTimer = 0;
function toast(text) {
  const box = $("toast");
  box.textContent = text;
  box.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { box.hidden = true; }, 3500);
}

// Sessions

function sessionItem(session) {
  const ticket = ticketOf(session);
  const waiting = isWaiting(session);
  const title = waiting && typeof session.approval.summary === "string" ? session.approval.summary : ticket?.title || "No task";
  const meta = [displayName(session.provider), place(session), ago(session.activity_at)].filter(Boolean).join(" · ");
  const item = el("li", { class: `session ${waiting ? "waiting" : ""}` },
    el("span", { class: `dot ${session.state || ""}`, title: STATE_LABELS[session.state] || session.state || "" }),
    el("div", { class: "text" },
      el("div", { class: "title" }, title),
      waiting && ticket?.title ? el("div", { class: "ticket" }, ticket.title) : null,
      el("div", { class: "meta" }, meta)));
  if (ticket && typeof ticket.id === "string") {
    item.tabIndex = 0;
    item.classList.add("link");
    item.addEventListener("click", () => openTicket(ticket.id));
    item.addEventListener("keydown", (e) => { if (e.key === "Enter") openTicket(ticket.id); });
  }
  return item;
}

function fill(list, items, empty) {
  const text = state.error && !state.sessions.length ? "Not available." : empty;
  list.replaceChildren(...(items.length ? items : [el("li", { class: "empty" }, text)]));
}

function renderNow() {
  const shown = state.sessions.filter(matches);
  const waiting = shown.filter(isWaiting);
  const active = shown.filter((s) => !isWaiting(s) && s.state !== "done");
  $("waiting-count").textContent = waiting.length ? String(waiting.length) : "";
  fill($("waiting-list"), waiting.map(sessionItem), "No agent is waiting for you.");
  fill($("active-list"), active.map(sessionItem), "No agent is working right now.");
}

function renderBoard() {
  for (const column of document.querySelectorAll(".column")) {
    const wanted = column.dataset.state;
    const list = column.querySelector("ul");
    if (wanted === "draft") {
      const drafts = state.drafts.filter((d) => !state.filter || d.toLowerCase().includes(state.filter));
      column.hidden = drafts.length === 0;
      list.replaceChildren(...drafts.map((title) => el("li", { class: "session draft" }, el("div", { class: "text" }, el("div", { class: "title" }, title), el("div", { class: "meta" }, "Not started")))));
      continue;
    }
    const items = state.sessions.filter((s) => s.state === wanted && matches(s)).map(sessionItem);
    fill(list, items, "Nothing here");
  }
}

// Set through the style object: the page's content policy refuses inline style attributes.
function meter(percent) {
  const fill = el("span", { class: "fill" });
  fill.style.width = `${percent}%`;
  return fill;
}

function renderUsage() {
  const agents = state.agents.filter((a) => !state.filter || String(a.name || "").toLowerCase().includes(state.filter));
  fill($("usage-list"), agents.map((agent) => el("li", { class: "agent" },
    el("div", { class: "title" }, typeof agent.name === "string" ? agent.name : displayName(agent.provider) || "An agent"),
    objects(agent.limits).map((limit) => {
      const left = Number.isInteger(limit.left) ? Math.max(0, Math.min(100, limit.left)) : null;
      return el("div", { class: `limit ${left !== null && left <= 14 ? "low" : ""}` },
        el("span", { class: "window" }, typeof limit.window === "string" ? limit.window : ""),
        el("span", { class: "meter" }, meter(left ?? 0)),
        el("span", { class: "left" }, left === null ? "?" : `${limit.left}% left`),
        el("span", { class: "muted small" }, until(limit.resets_at)));
    }))), "No usage reported yet.");
  const done = state.sessions.filter((s) => s.state === "done" && matches(s));
  fill($("review-list"), done.map(sessionItem), "Nothing to review.");
}

function render() {
  renderNow();
  renderBoard();
  renderUsage();
}

// Views and panels

function showView(view) {
  if (!VIEWS.includes(view)) return;
  state.view = view;
  for (const section of document.querySelectorAll(".view")) section.hidden = section.dataset.view !== view;
  for (const tab of document.querySelectorAll(".tabs button")) tab.setAttribute("aria-selected", String(tab.dataset.view === view));
}

function closePanels() {
  for (const panel of document.querySelectorAll(".panel.floating")) panel.hidden = true;
}

function openPanel(id, focus) {
  closePanels();
  $(id).hidden = false;
  if (focus) $(focus).focus();
}

function openTicket(id) {
  const sessions = state.sessions.filter((s) => ticketOf(s)?.id === id);
  const ticket = sessions.map(ticketOf)[0];
  $("ticket-id").textContent = id;
  $("ticket-title").textContent = ticket?.title || "This task is not on the board.";
  fill($("ticket-sessions"), sessions.map(sessionItem), "No agent works on it.");
  openPanel("ticket-panel");
}

function runCommand(word) {
  switch (word) {
    case "now":
    case "board":
    case "usage":
      closePanels();
      showView(word);
      break;
    case "search":
      closePanels();
      $("search").focus();
      $("search").select();
      break;
    case "new-ticket":
      openPanel("new-ticket-panel", "new-ticket-title");
      break;
    case "settings":
      openPanel("settings-panel", "refresh-select");
      break;
    default:
      break;
  }
}

// Desktop functions, present only inside the desktop program.

function showBackground(reply) {
  const status = reply && typeof reply.status === "string" ? reply.status : "not_registered";
  $("background-toggle").checked = Boolean(reply?.enabled);
  $("background-status").textContent = BACKGROUND_TEXTS[status] || status;
}

async function setupDesktop() {
  $("desktop-panel").hidden = false;
  $("desktop-version").textContent = desk.version ? `Tarnwick ${desk.version}` : "";
  const toggle = $("background-toggle");
  try {
    showBackground(await desk.background());
  } catch (error) {
    $("background-status").textContent = error.message;
  }
  toggle.addEventListener("change", async () => {
    toggle.disabled = true;
    $("background-status").textContent = toggle.checked ? "Switching on…" : "Switching off…";
    try {
      showBackground(await desk.setBackground(toggle.checked));
    } catch (error) {
      $("background-status").textContent = error.message;
    } finally {
      toggle.disabled = false;
    }
  });
  $("restore-button").addEventListener("click", async () => {
    const result = $("restore-result");
    result.textContent = "Restoring…";
    try {
      const reply = await desk.restore();
      if (reply?.ok) result.textContent = "The backup was restored.";
      else if (reply?.error === "cancelled") result.textContent = "";
      else result.textContent = reply?.error || "The backup could not be restored.";
    } catch (error) {
      result.textContent = error.message;
    }
  });
  $("folder-button").addEventListener("click", async () => {
    try {
      const path = await desk.chooseFolder();
      $("folder-result").textContent = typeof path === "string" && path ? path : "No folder chosen.";
    } catch (error) {
      $("folder-result").textContent = error.message;
    }
  });
}

// Loading

async function refreshSessions() {
  try {
    const body = await api("/sessions");
    state.sessions = objects(body?.sessions);
    state.error = "";
  } catch (error) {
    state.error = error.message === "unauthorized"
      ? "This page needs the access token the desktop program gives it. Open it from Tarnwick."
      : `The board could not be loaded: ${error.message}.`;
  }
  notice(state.error);
}

async function refreshAgents() {
  try {
    state.agents = objects((await api("/agents/overview"))?.agents);
  } catch {
    // The sessions notice already says what is wrong.
  }
}

function schedule(task, seconds) {
  let timer = 0;
  // A bad answer must not stop the refreshing for good.
  const tick = async () => {
    try {
      await task();
    } catch (error) {
      console.error(error);
    }
    timer = setTimeout(tick, seconds() * 1000);
  };
  tick();
  return () => clearTimeout(timer);
}

function startBoard() {
  $("app").hidden = false;
  for (const tab of document.querySelectorAll(".tabs button")) tab.addEventListener("click", () => showView(tab.dataset.view));
  $("search").addEventListener("input", (e) => { state.filter = e.target.value.trim().toLowerCase(); render(); });
  $("new-ticket-button").addEventListener("click", () => runCommand("new-ticket"));
  $("settings-button").addEventListener("click", () => runCommand("settings"));
  for (const button of document.querySelectorAll("[data-close]")) button.addEventListener("click", closePanels);
  document.addEventListener("keydown", (e) => { if (e.key === "Escape") closePanels(); });
  $("new-ticket-panel").addEventListener("submit", (e) => {
    e.preventDefault();
    const title = $("new-ticket-title").value.trim();
    if (!title) return;
    state.drafts.push(title);
    $("new-ticket-title").value = "";
    closePanels();
    showView("board");
    render();
    toast(`“${title}” was added to the board.`);
  });
  const select = $("refresh-select");
  select.value = String(state.refreshSeconds);
  select.addEventListener("change", () => {
    state.refreshSeconds = Number(select.value) || 5;
    localStorage.setItem("tarnwick.refresh", String(state.refreshSeconds));
  });
  fetch("/api/version", { cache: "no-store" }).then((r) => r.json()).then((v) => {
    $("server-version").textContent = typeof v.version === "string" ? `Server ${v.version}` : "";
  }).catch(() => {});

  window.addEventListener("tarnwick:command", (e) => runCommand(e.detail));
  showView("now");
  if (desk) setupDesktop();

  let first = true;
  schedule(async () => {
    await refreshSessions();
    render();
    const ticket = query.get("t");
    if (first && ticket) openTicket(ticket);
    first = false;
  }, () => state.refreshSeconds);
  schedule(async () => { await refreshAgents(); renderUsage(); }, () => 30);
}

// The menu-bar card: how many agents wait, and a link to each one's task. Links open in a
// new window, which the desktop turns into the main window showing that task.
function renderCard() {
  if (state.error) {
    $("card-count").textContent = "Tarnwick cannot show the agents";
    $("card-list").replaceChildren(el("li", { class: "empty" }, state.error));
    return;
  }
  const waiting = state.sessions.filter(isWaiting);
  $("card-count").textContent = waiting.length === 0 ? "No agent is waiting"
    : waiting.length === 1 ? "1 agent is waiting" : `${waiting.length} agents are waiting`;
  fill($("card-list"), waiting.map((session) => {
    const ticket = ticketOf(session);
    const summary = typeof session.approval.summary === "string" ? session.approval.summary : "Needs your approval";
    const body = [
      el("div", { class: "title" }, `${displayName(session.provider) || "An agent"}: ${summary}`),
      el("div", { class: "meta" }, [ticket?.title, place(session), ago(session.activity_at)].filter(Boolean).join(" · ")),
    ];
    const href = ticket && typeof ticket.id === "string" ? `/?t=${encodeURIComponent(ticket.id)}` : "/";
    return el("li", {}, el("a", { href, target: "_blank" }, body));
  }), "You are all caught up.");
}

function startCard() {
  document.body.classList.add("menubar");
  $("card").hidden = false;
  schedule(async () => { await refreshSessions(); renderCard(); }, () => 3);
}

if (query.get("view") === "menubar") startCard();
else startBoard();
