// Tests of the main page itself: its markup, style sheets and script order, its tokens, fonts and texts.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { JSDOM, ResourceLoader, VirtualConsole } = require("jsdom");
const { WEB_DIR, webFile, loadPage, fakeBridge, onlineView, settle } = require("./helpers");

const PAGE_IDS = [
  "app", "startup-loader", "startup-loader-status", "language-select", "btn-settings", "your-computer-title",
  "kavlud-id", "btn-copy-id", "pairing-code", "btn-rotate-pairing", "connect-title", "connect-input",
  "btn-connect", "connect-notice", "connect-notice-text", "permissions-banner", "permissions-banner-text",
  "btn-permissions-show", "active-sessions", "session-panel", "session-status", "session-meta", "session-sas",
  "session-sas-code", "connection-trace", "btn-copy-trace", "connection-trace-meta", "connection-trace-list",
  "session-metrics", "btn-copy-metrics", "session-metrics-meta", "session-metrics-grid", "session-host-view",
  "session-viewers", "session-viewers-list", "remote-panel", "remote-video", "remote-frame", "btn-end-session",
  "status-pill", "status-label", "footer-version", "btn-recents", "recents-popover", "recents-title",
  "recents-grid", "recents-empty", "settings-overlay", "settings-title", "btn-close-settings",
  "settings-unattended-enabled", "settings-unattended-password-wrap", "settings-unattended-password",
  "settings-wake-on-lan-wrap", "settings-wake-on-lan-enabled", "settings-wake-on-lan-hint",
  "settings-debug-sharing-enabled", "settings-error", "btn-save-settings", "connecting-overlay",
  "connecting-title", "connecting-message", "connecting-sas", "connecting-sas-code", "btn-cancel-connect",
  "password-overlay", "password-title", "btn-close-password", "password-hint", "password-input",
  "password-error", "btn-confirm-password", "incoming-overlay", "incoming-pairing-code", "btn-decline",
  "btn-accept",
];

const SCRIPTS = [
  "kit/module.js", "kit/clock.js", "kit/bridge.js", "kit/pairing.js", "kit/text.js", "kit/clipboard.js", "i18n-messages.js", "i18n.js", "boot.js", "connection-trace.js", "session-metrics.js",
  "remote-frame-canvas.js", "relay-video-decoder.js", "scroll-wheel.js", "remote-window.js",
  "session/common.js", "session/manager.js", "session/election.js", "session/health.js", "session/input.js", "session/files.js",
  ...["common", "recents-view", "updates-view", "session-views", "views", "runtime", "state", "status", "permissions", "layout", "viewers", "watch",
    "managers", "signaling", "pending", "answering", "remote-desktop", "device-card", "recents", "incoming", "updates",
    "connect", "sas", "settings", "session-panel", "transport-events", "file-routing", "startup", "main"].map((name) => "main/" + name + ".js"),
];

test("the page has every element id once, and nothing else has one", async () => {
  const { document } = await loadPage();
  const ids = [...document.querySelectorAll("[id]")].map((el) => el.id);
  assert.deepEqual([...ids].sort(), [...PAGE_IDS].sort());
  assert.equal(document.getElementById("app").className, "app");
  for (const id of ["startup-loader", "language-select", "kavlud-id", "connect-input", "session-panel", "status-pill", "recents-popover"]) {
    assert.ok(document.getElementById("app").contains(document.getElementById(id)), `${id} inside the app root`);
  }
  const overlays = [...document.querySelectorAll(".overlay")];
  assert.deepEqual(overlays.map((o) => o.id), ["settings-overlay", "connecting-overlay", "password-overlay", "incoming-overlay"]);
  for (const overlay of overlays) {
    assert.equal(overlay.parentElement, document.body, `${overlay.id} is a sibling of the app root`);
    assert.ok(overlay.classList.contains("hidden"));
    assert.equal(overlay.getAttribute("aria-hidden"), "true");
    const sheets = overlay.querySelectorAll(":scope > .sheet[role=dialog]");
    assert.equal(sheets.length, 1, `${overlay.id} holds one sheet`);
  }
});

test("before any script runs: loader, placeholders, disabled buttons, Connecting", async () => {
  const { document } = await loadPage();
  const $ = (id) => document.getElementById(id);
  assert.equal(document.documentElement.lang, "en");
  assert.equal(document.title, "Kavlud");
  assert.ok(document.body.classList.contains("platform-linux"));
  assert.equal($("startup-loader").getAttribute("aria-busy"), "true");
  assert.equal($("startup-loader-status").textContent, "Loading");
  assert.equal($("kavlud-id").textContent, "- - -");
  assert.equal($("pairing-code").querySelector(".pairing-value").textContent, "-");
  for (const id of ["btn-copy-id", "btn-rotate-pairing", "btn-connect", "btn-confirm-password"]) assert.equal($(id).disabled, true, id);
  assert.equal($("status-label").textContent, "Connecting");
  assert.deepEqual([...$("status-pill").classList], ["status-pill", "connecting"]);
  assert.equal($("connect-input").maxLength, 11);
  assert.equal($("password-input").maxLength, 128);
  assert.equal($("session-status").getAttribute("aria-controls"), "connection-trace session-metrics");
  for (const id of ["session-panel", "session-metrics", "session-sas", "connect-notice", "recents-popover", "recents-empty", "remote-panel", "remote-frame"]) {
    assert.ok($(id).classList.contains("hidden"), `${id} starts hidden`);
  }
  assert.ok(!$("connection-trace").classList.contains("hidden"));
  assert.deepEqual([...$("language-select").options].map((o) => [o.value, o.textContent]), [
    ["en", "English"], ["sr", "Srpski"], ["ms", "Bahasa Melayu"], ["id", "Bahasa Indonesia"], ["th", "ไทย"],
  ]);
  for (const clear of document.querySelectorAll(".input-clear")) {
    assert.ok(clear.classList.contains("hidden"));
    assert.ok(clear.parentElement.classList.contains("input-wrap"));
    assert.ok(clear.parentElement.querySelector("input"), "beside its input");
  }
  assert.equal(document.querySelectorAll("[data-i18n]").length, 17);
  assert.equal(document.querySelector(".brand-period").textContent, ".");
  assert.equal($("footer-version").textContent, "0.1.0");
});

test("style sheets and scripts load in their order; no inline script or handler, so the policy holds", async () => {
  const { document } = await loadPage();
  assert.deepEqual([...document.querySelectorAll("link[rel=stylesheet]")].map((l) => l.getAttribute("href")), [
    "assets/fonts.css", "styles/base.css", "styles/chrome-linux.css", "styles/kavlud.css",
  ]);
  const scripts = [...document.querySelectorAll("script")];
  assert.deepEqual(scripts.map((s) => s.getAttribute("src")), SCRIPTS);
  for (const script of scripts) {
    assert.equal(script.getAttribute("defer"), "", `${script.src} deferred, written defer=""`);
    assert.equal(script.textContent, "");
    assert.equal(script.parentElement, document.body);
  }
  for (const el of document.querySelectorAll("*")) {
    for (const attr of el.attributes) assert.ok(!/^on/i.test(attr.name), `inline handler ${attr.name} on ${el.tagName}`);
  }
  assert.ok(!/javascript:/i.test(webFile("index.html")));
});

function rules(css, selector) {
  const out = {};
  const re = new RegExp(selector.replace(/[.*+?^${}()|[\]\\]/g, "\\$&") + "\\s*\\{([^}]*)\\}", "g");
  let m;
  while ((m = re.exec(css))) {
    for (const decl of m[1].split(";")) {
      const at = decl.indexOf(":");
      if (at > 0) out[decl.slice(0, at).trim()] = decl.slice(at + 1).trim();
    }
  }
  return out;
}

test("the design tokens in force after the product sheet", () => {
  const base = rules(webFile("styles/base.css"), ":root");
  const product = rules(webFile("styles/kavlud.css").replace(/@media[^{]*\{[^}]*\{[^}]*\}\s*\}/g, ""), ":root");
  const tokens = Object.assign({}, base, product, rules(webFile("styles/kavlud.css"), "body.platform-linux"));
  const expected = {
    "--font": '"DM Sans", "Noto Sans Thai", system-ui, sans-serif',
    "--font-mono": '"DejaVu Sans Mono", monospace',
    "--bg": "#fcfbf7", "--bg-elevated": "#ffffff", "--surface": "#ffffff", "--surface-hover": "#eef1eb",
    "--border": "#e3e6de", "--text": "#242d2c", "--text-muted": "#737b75", "--text-dim": "#939b94",
    "--accent": "#c6532d", "--accent-2": "#517269", "--accent-glow": "#c6532d14", "--success": "#517269",
    "--error": "#b84335", "--notice": "#a95a31", "--titlebar": "#fcfbf7", "--radius": "10px", "--radius-sm": "6px",
    "--content-inset": "28px", "--home-columns": "47% 53%", "--text-on-accent": "#ffffff",
    "--shadow": "0 20px 48px rgba(61, 56, 72, 0.07)",
  };
  for (const [name, value] of Object.entries(expected)) assert.equal(tokens[name], value, name);
  assert.match(webFile("styles/kavlud.css"), /@media \(max-width: 720px\)\s*\{\s*:root\s*\{\s*--content-inset: 24px;/);
});

test("the fonts sheet names every font file that the build serves, and the logo is drawn as specified", () => {
  const css = webFile("assets/fonts.css");
  const faces = [...css.matchAll(/@font-face\s*\{([^}]*)\}/g)].map((m) => ({
    family: /font-family:\s*"([^"]+)"/.exec(m[1])[1],
    weight: /font-weight:\s*([^;]+);/.exec(m[1])[1],
    src: /url\("([^"]+)"\)/.exec(m[1])[1],
    range: (/unicode-range:\s*([^;]+);/.exec(m[1]) || [])[1] || null,
    swap: /font-display:\s*swap/.test(m[1]),
  }));
  assert.deepEqual(faces.map((f) => [f.family, f.weight, f.src, f.range, f.swap]), [
    ["DM Sans", "400 700", "fonts/dm-sans-latin.woff2", null, true],
    ["DM Sans", "400 700", "fonts/dm-sans-latin-ext.woff2", "U+0100-02BA", true],
    ["Manrope", "400 800", "fonts/manrope-latin.woff2", null, true],
    ["Manrope", "400 800", "fonts/manrope-latin-ext.woff2", "U+0100-02BA", true],
    ["Noto Sans Thai", "400 800", "fonts/noto-sans-thai.woff2", "U+0E00-0E7F", true],
  ]);
  const registered = fs.readFileSync(path.resolve(__dirname, "../../tools/web/CMakeLists.txt"), "utf8");
  for (const face of faces) assert.ok(registered.includes("/assets/" + face.src), `${face.src} is registered`);

  const logo = new JSDOM(webFile("assets/logo.svg"), { contentType: "image/svg+xml" }).window.document;
  const svg = logo.documentElement;
  assert.equal(svg.getAttribute("viewBox"), "-3 -3 34 34");
  assert.equal(svg.querySelector("title").textContent, "Kavlud");
  assert.equal(svg.querySelector("g").getAttribute("transform"), "rotate(-3 14 14.5)");
  const [rear, front] = [...svg.querySelectorAll("g > rect")];
  const geometry = (r) => ["x", "y", "width", "height", "rx", "fill"].map((a) => r.getAttribute(a)).join(" ");
  assert.equal(geometry(rear), "0 0 19 21 4 #e66b40");
  assert.equal(geometry(front), "9 9 18 19 4 #242d2c");
  const cuts = (r) => {
    const id = /url\(#([^)]+)\)/.exec(r.getAttribute("mask"))[1];
    return [...logo.getElementById(id).querySelectorAll("rect")].slice(1).map((c) => ["x", "y", "width", "height", "rx"].map((a) => c.getAttribute(a) ?? "0").join(" "));
  };
  assert.deepEqual(cuts(rear), ["5 5 9 11 0", "9 9 18 19 4"]);
  assert.deepEqual(cuts(front), ["14 14 8 9 0"]);
});

// The catalogue script as the build generates it from web/locales.
function catalogueScript() {
  const locales = path.join(WEB_DIR, "locales");
  const read = (name) => JSON.parse(fs.readFileSync(path.join(locales, name), "utf8"));
  const messages = {};
  for (const code of ["en", "sr", "ms", "id", "th"]) messages[code] = read(code + ".json");
  return `window.KavludMessages = ${JSON.stringify(messages)};\nwindow.KavludMessageAliases = ${JSON.stringify(read("aliases.json"))};\n`;
}

// The page with its real scripts, in their order, loaded through a resource
// loader that serves web/ as the asset scheme would.
class AssetLoader extends ResourceLoader {
  fetch(url) {
    const name = decodeURIComponent(new URL(url).pathname).replace(/^\//, "");
    if (name === "i18n-messages.js") return Promise.resolve(Buffer.from(catalogueScript()));
    const file = path.join(WEB_DIR, name);
    if (fs.existsSync(file)) return Promise.resolve(fs.readFileSync(file));
    return Promise.reject(new Error("not found: " + name));
  }
}

test("the page's own scripts run in order: globals published, ID painted, loader gone, languages switch", async () => {
  const errors = [];
  const virtualConsole = new VirtualConsole();
  virtualConsole.on("jsdomError", (e) => errors.push(e.message));
  virtualConsole.on("error", (e) => errors.push(String(e)));
  const bridge = fakeBridge({ bootstrap: () => onlineView(), get_app_state: () => onlineView() });
  const dom = new JSDOM(webFile("index.html"), {
    url: "https://kavlud.localhost/index.html",
    runScripts: "dangerously",
    resources: new AssetLoader(),
    virtualConsole,
    beforeParse(window) {
      window.KavludShell = bridge;
      // jsdom has no 2D canvas; the page's scripts treat a missing context as "nothing to draw".
      window.HTMLCanvasElement.prototype.getContext = () => null;
    },
  });
  const { window } = dom;
  await new Promise((resolve) => window.addEventListener("load", resolve, { once: true }));
  await settle();
  try {
    assert.deepEqual(errors, []);
    for (const name of ["KavludConnectionTrace", "KavludSessionMetrics"]) assert.equal(typeof window[name], "object", name);
    // The page's session class carries every part's methods, as node's does.
    const methods = (Class) => Object.getOwnPropertyNames(Class.prototype).sort();
    assert.deepEqual(methods(window.KavludSessionManager), methods(require("../session/manager.js").RemoteSessionManager));
    for (const name of [
      "__KAVLUD_HIDE_STARTUP_LOADER__", "__KAVLUD_SET_STARTUP_LOADER_STATUS__", "__KAVLUD_START_CONNECTION_CYCLE__",
      "__KAVLUD_SET_CONNECTION_ONLINE__", "__KAVLUD_ON_SERVER_OFFLINE__", "__KAVLUD_RESUME_CONNECTION_CYCLE__",
    ]) {
      assert.equal(typeof window[name], "function", name);
    }
    assert.equal(window.__KAVLUD_CONNECTION_PHASE__, "online");
    assert.equal(window.__KAVLUD_BOOTSTRAP_DONE__, true);
    assert.equal(window.document.getElementById("kavlud-id").textContent, "123\u202f456\u202f789");
    assert.equal(window.document.getElementById("status-label").textContent, "Ready");
    assert.ok(window.document.getElementById("startup-loader").classList.contains("is-hidden"));
    // The boot script's first call is the bootstrap; the localisation runtime
    // asks for the stored language on its own.
    assert.deepEqual(bridge.commands().filter((c) => c !== "get_language").slice(0, 1), ["bootstrap"]);
    assert.ok(window.document.getElementById("connection-trace").classList.contains("hidden"), "no session, no log");

    // The localisation runtime translates the static texts in place and
    // leaves the ID, the password and the language names alone.
    const $ = (id) => window.document.getElementById(id);
    const thai = JSON.parse(fs.readFileSync(path.join(WEB_DIR, "locales", "th.json"), "utf8"));
    window.KavludI18n.apply("th");
    await settle();
    assert.equal(window.document.documentElement.lang, "th");
    assert.equal($("your-computer-title").textContent, thai["Your computer"]);
    assert.equal($("status-label").textContent, thai["Ready"]);
    assert.equal($("btn-copy-id").getAttribute("aria-label"), thai["Copy ID"]);
    assert.equal($("connect-input").getAttribute("placeholder"), "000 000 000");
    assert.equal($("kavlud-id").textContent, "123\u202f456\u202f789");
    assert.equal($("language-select").options[0].textContent, "English");
    window.KavludConnectionTrace.reset({ sessionId: "s1" });
    window.KavludConnectionTrace.log("relay_video", "ok", "Settings");
    await settle();
    const item = $("connection-trace-list").lastElementChild;
    assert.equal(item.querySelector(".connection-trace-step").textContent, thai["Relay video"]);
    assert.equal(item.querySelector(".connection-trace-detail").textContent, "Settings", "log details are never translated");
    window.KavludI18n.apply("en");
    await settle();
    assert.equal($("your-computer-title").textContent, "Your computer");
  } finally {
    window.close();
  }
});

// Every text of the page and every word the scripts write is a key of the
// English catalogue (matched as the localisation runtime matches: white
// space, letter case and a trailing full stop or ellipsis do not count), so
// a language switch translates all of it. Runs once the catalogues are here.
const ENGLISH_CATALOGUE = path.join(WEB_DIR, "locales", "en.json");
test("the page's texts and the scripts' words are catalogue keys", { skip: !fs.existsSync(ENGLISH_CATALOGUE) }, async () => {
  const keys = Object.keys(JSON.parse(fs.readFileSync(ENGLISH_CATALOGUE, "utf8")));
  const normal = (s) => s.replace(/\s+/g, " ").trim();
  const simple = (s) => normal(s).replace(/(\.\.\.|\.\.|\.|\u2026|!)$/, "").toLowerCase();
  const known = new Set(keys.flatMap((k) => [normal(k), simple(k)]));
  const { document } = await loadPage();
  const texts = new Set();
  const walker = document.createTreeWalker(document.body, 4);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (node.parentElement.closest("#kavlud-id, #pairing-code, #incoming-pairing-code, .session-sas-code, #language-select")) continue;
    if (normal(node.textContent)) texts.add(normal(node.textContent));
  }
  for (const el of document.querySelectorAll("[title], [aria-label], [placeholder]")) {
    for (const name of ["title", "aria-label", "placeholder"]) if (el.getAttribute(name)) texts.add(normal(el.getAttribute(name)));
  }
  const written = [
    "Loading", "Connecting", "Offline", "Ready", "Copied", "Error", "Copy JSON", "Could not load metrics", "Loading\u2026",
    ...Object.values(require("../connection-trace.js").STEP_LABELS).filter((label) => !/_/.test(label)),
  ];
  const notKeys = new Set(["Kavlud", "kavlud", ".", "-", "v", "0.1.0", "\u2715", "000 000 000", "123 456"]);
  const missing = [...texts, ...written].filter((t) => !notKeys.has(t) && !known.has(normal(t)) && !known.has(simple(t)));
  assert.deepEqual(missing, []);
});
